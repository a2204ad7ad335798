// The real zorvik-server executable as a child with a temporary HOME: the entry's argv table,
// a normal start and two instances on one HOME. Each start is on a HOME of the test's own, seeded
// as a user's would be (testing/seeded_server.h).
//
// The whole test process enters a network namespace and a private mount namespace of its own
// before any test runs (tests run as root; the user namespace stays the initial one, so the cases
// that drop to nobody still work). The servers it starts, the device simulator and the loopback HTTP server
// all share that namespace: nothing here can reach, or be reached from, the machine's network, and ports
// never collide with other test runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/app/gamepad_tab_pixels_testing.h"
#include "src/app/window_places_testing.h"
#include "src/assets/assets.h"
#include "src/base/base64.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/input/uinput/access.h"
#include "src/input/uinput/access_testing.h"
#include "src/protocol/command.h"
#include "src/protocol/messages.h"
#include "src/screen/backends.h"
#include "src/screen/cosmic.h"
#include "src/screen/x11_testing.h"
#include "src/singleinstance/singleinstance.h"
#include "src/ui/config_data.h"
#include "src/ui/config_window.h"
#include "src/ui/download_qr.h"
#include "src/ui/keys_tab.h"
#include "src/ui/palette.h"
#include "src/ui/settings_window.h"
#include "src/ui/text_injection_consent.h"
#include "src/ui/theme.h"
#include "src/ui/theme_mode.h"
#include "src/update/manifest_signer_testing.h"
#include "src/update/update.h"
#include "testing/bus_service.h"
#include "testing/child_process.h"
#include "testing/dbus_daemon.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/kept_alive.h"
#include "testing/device_sim/pairing_payload.h"
#include "testing/device_sim/screen_viewer.h"
#include "testing/fake_holder.h"
#include "testing/https_server.h"
#include "testing/ibus_daemon.h"
#include "testing/netns.h"
#include "testing/own_namespaces.h"
#include "testing/pipewire_daemon.h"
#include "testing/portal_standin.h"
#include "testing/pw_test_source.h"
#include "testing/qr_decode.h"
#include "testing/regex.h"
#include "testing/screen_text.h"
#include "testing/seeded_server.h"
#include "testing/temp_dir.h"
#include "testing/tray_host_standin.h"
#include "testing/udp_ports.h"
#include "testing/uinput_x_bridge.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::InOrder;
using zorvik::testing::ReadFile;
using zorvik::testing::SeededHome;
using zorvik::testing::ServerProcess;
using zorvik::testing::TempDir;
namespace access_test = input::uinput::access::test;

const std::string kServer = ZORVIK_SERVER_BINARY;

// The servers' firewall check runs for real. Besides the network, what it could reach outside
// is hidden: systemd and the system bus under /run (so no firewall service answers) and ufw's
// configuration. /sys/class is the tests' own too, so that a test can lay out the display
// connectors the program finds.
[[maybe_unused]] ::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(
    new zorvik::testing::OwnNamespaces({.mount = true, .tmpfs = {"/run", "/etc/ufw", "/sys/class"}}));

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
    n++;
  return n;
}

// UDP port p as the program pid holds it: sockets are bound to it, every one a descriptor of the
// program's, and no other program could take it; *bound gets their inodes.
bool ProgramHoldsPort(uint16_t p, const std::string& pid, std::vector<uint64_t>* bound) {
  *bound = zorvik::testing::UdpSocketsOnPort(p);
  if (bound->empty()) return false;
  for (uint64_t inode : *bound) {
    if (!zorvik::testing::HoldsSocket(inode, pid)) return false;
  }
  return !zorvik::testing::UdpPortFree(p);
}

// Nothing is bound to p, none of the sockets the program had there (bound) is open in it, and p is
// free to take.
bool ProgramLetGoOfPort(uint16_t p, const std::string& pid, const std::vector<uint64_t>& bound) {
  if (!zorvik::testing::UdpSocketsOnPort(p).empty()) return false;
  for (uint64_t inode : bound) {
    if (zorvik::testing::HoldsSocket(inode, pid)) return false;
  }
  return zorvik::testing::UdpPortFree(p);
}

// Waits until the program's main window has drawn, then moves it off the display's screen (there
// is no window manager there), so that what the screen shows is the test's own scene again.
void PutMainWindowAside(const ServerProcess& server, int screen_width) {
  unsigned long main = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &main);
  ASSERT_NE(main, 0u);
  user->MoveWindow(main, screen_width, 0);
  ASSERT_EQ(user->GeometryOf(main)->x, screen_width);
}

// The home's first paired device connected to its server in pencil mode and watching the whole of
// the first screen: key exchange, DTLS, VERSION and MODE_SWITCH, then the viewer's WATCH. Its receive
// buffer holds a whole screen of tiles.
struct PencilWatcher {
  std::unique_ptr<device_sim::DeviceSim> sim;
  std::optional<device_sim::ScreenViewer> view;
};
void WatchInPencilMode(const SeededHome& home, PencilWatcher* out) {
  namespace wire = device_sim::wire;
  auto sim = device_sim::DeviceSim::Create(home.Device(0), home.ServerKey(),
                                           {"127.0.0.1", static_cast<uint16_t>(home.port()), "127.0.0.1"});
  ASSERT_TRUE(sim) << sim.error().Text();
  out->sim = std::move(*sim);
  ASSERT_TRUE(out->sim->SetReceiveBuffer(8 << 20));
  ASSERT_TRUE(out->sim->KeyExchange());
  ASSERT_TRUE(out->sim->Handshake());
  ASSERT_TRUE(out->sim->Send(wire::Version()));
  ASSERT_TRUE(out->sim->Receive(5s));
  ASSERT_TRUE(out->sim->Send(wire::ModeSwitch(protocol::kModePencil)));
  out->view.emplace(*out->sim, wire::Watch(0, 0, 0, 0, 5, 4, 1));
  ASSERT_TRUE(out->view->Start());
}

const std::string kUsageTail =
    "  -autostart\n"
    "    \tstarted by the login autostart entry: stay in the tray\n"
    "  -v\tenable debug logging\n";

TEST(ExecutableTest, ArgvTable) {
  struct Case {
    std::vector<std::string> args;
    bool as_nobody;
    int want_status;
    std::vector<std::string> want_err;  // pieces of standard error, in order; empty: nothing at all
  };
  const std::string usage = "Usage of " + kServer + ":\n" + kUsageTail;
  const Case cases[] = {
      {{"--setup-input-access", "uaccess"},
       true,
       1,
       {"ERROR", "privileged subcommand refused", "this subcommand runs as root, through pkexec"}},
      {{"--open-firewall-ports", "ufw", "4444"},
       true,
       1,
       {"ERROR", "privileged subcommand refused", "this subcommand runs as root, through pkexec"}},
      {{"--remove-firewall-rules", "--bogus"}, true, 0, {}},
      {{"-setup-input-access"}, false, 2, {"flag provided but not defined: -setup-input-access\n" + usage}},
      {{"--open-firewall-ports=ufw"},
       false,
       2,
       {"flag provided but not defined: -open-firewall-ports\n" + usage}},
      {{"-remove-firewall-rules"},
       false,
       2,
       {"flag provided but not defined: -remove-firewall-rules\n" + usage}},
      {{"-v", "--setup-input-access"},
       false,
       2,
       {"flag provided but not defined: -setup-input-access\n" + usage}},
      {{"-v", "-bogus"}, false, 2, {"flag provided but not defined: -bogus\n" + usage}},
      {{"-v=maybe"}, false, 2, {"invalid boolean value \"maybe\" for -v: parse error\n" + usage}},
      {{"---autostart"}, false, 2, {"bad flag syntax: ---autostart\n" + usage}},
      {{"-h"}, false, 0, {usage}},
      {{"-v", "--help"}, false, 0, {usage}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown + (c.as_nobody ? "(as nobody)" : ""));
    TempDir home;
    ::chmod(home.path().c_str(), 0777);
    zorvik::testing::ChildOptions opts;
    opts.argv = {kServer};
    opts.argv.insert(opts.argv.end(), c.args.begin(), c.args.end());
    if (c.as_nobody) opts.argv = zorvik::testing::AsNobody(opts.argv);
    opts.env = {{"HOME", home.path().string()}};
    opts.unset_env = {"XDG_CONFIG_HOME"};
    opts.timeout = 20s;
    auto res = zorvik::testing::RunChild(opts);
    EXPECT_EQ(res.exit_code, c.want_status) << res.err;
    EXPECT_EQ(res.out, "");
    if (c.want_err.empty()) {
      EXPECT_EQ(res.err, "");
    } else if (c.want_status != 1) {
      EXPECT_EQ(res.err, c.want_err[0]);  // the flag outcomes print exactly this
    }
    size_t pos = 0;
    for (const auto& piece : c.want_err) {
      size_t at = res.err.find(piece, pos);
      ASSERT_NE(at, std::string::npos) << "missing " << piece << " in " << res.err;
      pos = at + piece.size();
    }
    // Nothing here opens the logs or the configuration.
    EXPECT_FALSE(fs::exists(home / ".config")) << "a config directory was created";
  }
}

// A normal start holds the claim with its holder record, serves instance.sock, logs its first
// record to standard error and server.log, and writes Debug records only with -v. A signal ends
// it with status 0 and lets the claim go.
TEST(ExecutableTest, NormalStartHoldsTheClaimUntilASignal) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "no flags");
    SeededHome home;
    const fs::path dir = home.ConfigDir();
    ServerProcess server(home.path(), verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{},
                         "a");
    ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
    // The server shares this test's network namespace, which is not the machine's.
    EXPECT_EQ(zorvik::testing::NetnsId(std::to_string(server.pid())), zorvik::testing::NetnsId());
    EXPECT_TRUE(zorvik::testing::OutsideMachineNetwork());
    EXPECT_EQ(ReadFile(dir / "instance.lock"),
              std::to_string(server.pid()) + "\n" + std::string(assets::Version()) + "\n");
    std::string log = ReadFile(dir / "server.log");
    ASSERT_FALSE(log.empty());
    std::string first = log.substr(0, log.find('\n'));
    EXPECT_NE(
        first.find("level=INFO msg=\"starting Zorvik Server\" version=" + std::string(assets::Version())),
        std::string::npos)
        << first;
    EXPECT_NE(log.find("msg=\"config loaded\" server_id="), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "server.json"));
    EXPECT_TRUE(singleinstance::Ask(dir, "state", 10s));
    const bool has_debug = server.Err().find("level=DEBUG") != std::string::npos;
    EXPECT_EQ(has_debug, verbose) << server.Err();
    if (verbose) {
      EXPECT_NE(server.Err().find("level=DEBUG msg=\"single-instance claim held\""), std::string::npos);
    }

    // A sub-command still runs while the server holds the claim.
    zorvik::testing::ChildOptions remove;
    remove.argv = {kServer, "--remove-firewall-rules"};
    remove.env = {{"HOME", home.path().string()}};
    EXPECT_EQ(zorvik::testing::RunChild(remove).exit_code, 0);

    EXPECT_EQ(server.Terminate(), 0) << server.Err();
    EXPECT_NE(server.Err().find("msg=\"received signal\" signal=SIGTERM"), std::string::npos) << server.Err();
    // Standard error and server.log carry the same record lines, the first being the start record;
    // crash.log has this start's banner.
    EXPECT_TRUE(zorvik::testing::RegexMatch(
        server.Err(), R"(time=\S+ level=INFO msg="starting Zorvik Server" version=\S+ teglo=\S+\n[^]*)"))
        << server.Err();
    EXPECT_EQ(ReadFile(dir / "server.log"), server.Err());
    EXPECT_TRUE(ReadFile(dir / "crash.log").starts_with("\n=== zorvik-server "));
    EXPECT_TRUE(fs::exists(dir / "instance.lock"));
    EXPECT_TRUE(singleinstance::Acquire(dir, "test")) << "the claim was not let go";
  }
}

// A log that cannot be opened (a directory stands where server.log goes) is told once through
// the desktop's notification service, here a stand-in on a private bus.
TEST(ExecutableTest, ALostLogIsToldThroughTheNotificationService) {
  SeededHome home;
  fs::create_directories(home.ConfigDir() / "server.log");
  zorvik::testing::DbusDaemon bus(zorvik::testing::DbusDaemon::Options{.tcp = false});
  ASSERT_TRUE(bus.Running());
  TempDir rec;
  zorvik::testing::BusService service(bus, "notifications.py", {(rec / "calls.jsonl").string(), "--mode", "ok"});
  ASSERT_TRUE(service.Running());
  auto old_bus = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
  env::Set("DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress());
  ServerProcess server(home.path(), {}, "a");
  old_bus ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
  EXPECT_NE(server.Err().find("could not open the log file"), std::string::npos) << server.Err();
  // Sent before start-up went on, so it is recorded by now; one call, with the log named.
  std::string calls = fs::exists(rec / "calls.jsonl") ? ReadFile(rec / "calls.jsonl") : "";
  EXPECT_EQ(Count(calls, "\n"), 1u) << calls;
  EXPECT_NE(calls.find("\"Zorvik is not recording a log\", \"Zorvik cannot write its log in "), std::string::npos)
      << calls;
  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

// Start-up hands the stored typing delay to the input back-end, clamped as the setting is: 80 ms
// written by hand acts as 50 ms.
TEST(ExecutableTest, StartUpAppliesTheStoredTypingDelay) {
  SeededHome home;
  const fs::path dir = home.ConfigDir();
  {
    auto cfg = home.Config();
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->SetTypeKeyDelayMs(9));
  }
  std::string json = ReadFile(dir / "server.json");
  json = zorvik::testing::RegexReplace(json, R"("type_key_delay_ms": *9)", "\"type_key_delay_ms\": 80");
  ASSERT_NE(json.find("\"type_key_delay_ms\": 80"), std::string::npos) << json;
  zorvik::testing::WriteFile(dir / "server.json", json);
  ServerProcess server(home.path(), {}, "delay");
  ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
  ASSERT_TRUE(server.WaitForErr("msg=\"uinput: typing pace set\" per_chord=50ms")) << server.Err();
}

// Two real instances on one HOME: the second asks the first to show itself and leaves before it
// touches server.json; the first shows one main window, raised over the window that covered it.
TEST(ExecutableTest, SecondInstanceHandsOver) {
  SeededHome home;
  const fs::path dir = home.ConfigDir();
  ServerProcess first(home.path(), {}, "first");
  unsigned long main = 0;
  auto user = zorvik::testing::UserAtMainWindow(first, &main);
  ASSERT_NE(main, 0u);
  const unsigned long cover = user->Cover(0, 0, 1024, 768);
  ASSERT_EQ(user->Stacking().back(), cover);
  const std::string config_before = ReadFile(dir / "server.json");
  const auto mtime_before = fs::last_write_time(dir / "server.json");

  ServerProcess second(home.path(), {"-v"}, "second", {"DISPLAY=" + first.Display()});
  EXPECT_EQ(second.Wait(), 0) << second.Err();
  EXPECT_NE(second.Err().find("Zorvik is already running; asked it to show its window, exiting"),
            std::string::npos)
      << second.Err();
  EXPECT_EQ(second.Err().find("config loaded"), std::string::npos) << second.Err();
  EXPECT_EQ(ReadFile(dir / "server.json"), config_before);
  EXPECT_EQ(fs::last_write_time(dir / "server.json"), mtime_before);

  ASSERT_TRUE(first.WaitForErr("a later start of Zorvik asked for the main window")) << first.Err();
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return user->Stacking().back() == main; }))
      << "the main window was not raised";
  EXPECT_EQ(user->FindAll("Zorvik"), std::vector<unsigned long>{main});
  EXPECT_EQ(Count(first.Err(), "a later start of Zorvik asked for the main window"), 1u) << first.Err();
  EXPECT_EQ(ReadFile(dir / "instance.lock"),
            std::to_string(first.pid()) + "\n" + std::string(assets::Version()) + "\n");

  ::kill(first.pid(), SIGINT);
  EXPECT_EQ(first.Wait(), 0) << first.Err();
  EXPECT_NE(first.Err().find("msg=\"received signal\" signal=SIGINT"), std::string::npos) << first.Err();
}

// A running instance of another version (a stand-in holder) is only asked for its state; the new
// start logs the refusal, shows the "still running" message in a window of its own and ends with
// status 0 once the user closed it, without loading the configuration.
TEST(ExecutableTest, AnotherVersionStillRunning) {
  SeededHome home({.seeded = false});
  const fs::path dir = home.ConfigDir();
  singleinstance::testing::FakeHolder holder(dir, "4242\n0.9.0\n");
  holder.Serve([](const std::string&, int) { return singleinstance::testing::FakeReply("ok\n"); });
  ServerProcess server(home.path(), {}, "other");
  auto user = zorvik::testing::UserAt(server);
  ASSERT_TRUE(user);
  const unsigned long w = user->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << server.Err();
  EXPECT_EQ(user->GeometryOf(w)->width, 400);
  EXPECT_EQ(user->GeometryOf(w)->height, 200);
  EXPECT_EQ(user->Hints(w), (zorvik::testing::X11User::SizeHints{400, 100, 0, 0}));
  EXPECT_EQ(user->ClassOf(w), (zorvik::testing::X11User::Class{"zorvik-server", "zorvik-server"}));
  // Still there: the start waits for the user.
  EXPECT_EQ(server.Wait(300ms), std::nullopt);
  user->Close(w);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string err = server.Err();
  EXPECT_EQ(holder.Requests(), std::vector<std::string>{"state\n"});
  EXPECT_NE(
      err.find("level=ERROR msg=\"another instance of Zorvik is already running; exiting\" config_dir=" +
               dir.string() + " running_version=0.9.0 this_version=" + std::string(assets::Version()) +
               " answer=\"\""),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("window failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("config loaded"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "server.json"));
}

// A new user's first start: the main window with its title, class and size; closing it (there is
// no tray here) ends the program through the ordinary shutdown.
TEST(ExecutableTest, AFreshHomeShowsTheMainWindowAndClosingItQuits) {
  SeededHome home({.seeded = false});
  ServerProcess server(home.path(), {}, "fresh");
  unsigned long w = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &w);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(user->ClassOf(w), (zorvik::testing::X11User::Class{"zorvik-server", "zorvik-server"}));
  auto g = user->GeometryOf(w);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->width, 520);
  EXPECT_EQ(g->height, 600);
  EXPECT_EQ(user->Hints(w), (zorvik::testing::X11User::SizeHints{520, 400, 0, 0}));
  EXPECT_TRUE(fs::exists(home.ConfigDir() / "server.json"));
  user->Close(w);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string err = server.Err();
  const size_t quit = err.find("msg=\"quit requested\"");
  const size_t down = err.find("msg=\"shutting down\"");
  const size_t done = err.find("msg=\"shutdown complete\"");
  EXPECT_NE(quit, std::string::npos) << err;
  EXPECT_LT(quit, down) << err;
  EXPECT_LT(down, done) << err;
  EXPECT_NE(done, std::string::npos) << err;
  EXPECT_EQ(err.find("window failed"), std::string::npos) << err;
}

// The configured UDP port is taken: the listen-failure message in a window of its own; closing it
// ends the program with status 0.
TEST(ExecutableTest, AHeldPortShowsTheListenFailureWindow) {
  SeededHome home;
  const int port = home.port();
  int held = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ServerProcess server(home.path(), {}, "held");
  auto user = zorvik::testing::UserAt(server);
  ASSERT_TRUE(user);
  // The main window has the same title: the message is the window of the message's size.
  unsigned long message = 0;
  ASSERT_TRUE(zorvik::testing::WaitFor(
      [&] {
        for (unsigned long w : user->FindAll("Zorvik")) {
          auto g = user->GeometryOf(w);
          if (g && g->width == 400 && g->height == 200) message = w;
        }
        return message != 0;
      },
      15s))
      << server.Err();
  EXPECT_EQ(user->Hints(message), (zorvik::testing::X11User::SizeHints{400, 100, 0, 0}));
  EXPECT_TRUE(server.WaitForErr("msg=\"cannot listen; exiting\" port=" + std::to_string(port))) << server.Err();
  EXPECT_EQ(server.Wait(300ms), std::nullopt);
  user->Close(message);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_NE(server.Err().find("shutdown complete"), std::string::npos) << server.Err();
  ::close(held);
}

// Without any display the main window cannot open: that is logged, and the program, which then
// has no way to be closed, ends through the ordinary quit.
TEST(ExecutableTest, WithoutADisplayTheWindowFailureEndsTheProgram) {
  SeededHome home;
  ServerProcess server(home.path(), {}, "nodisplay", {"DISPLAY="});
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string err = server.Err();
  const size_t failed = err.find("level=ERROR msg=\"window failed\" kind=0 error=");
  const size_t quit = err.find("msg=\"quit requested\"");
  EXPECT_NE(failed, std::string::npos) << err;
  EXPECT_NE(quit, std::string::npos) << err;
  EXPECT_LT(failed, quit) << err;
  EXPECT_NE(err.find("shutdown complete"), std::string::npos) << err;
}

// The main road as a process: a paired device runs the key exchange, DTLS and VERSION, then PEN,
// KEY and MOVE reach the tablet, keyboard and mouse devices of the /dev/uinput stand-in; SIGTERM
// stores the device's last-seen time, shuts down in order and lets the claim go.
TEST(ExecutableTest, DeviceInputReachesTheVirtualDevicesAndSigtermShutsDown) {
  namespace wire = device_sim::wire;
  SeededHome home({.paired = {"Sim"}});
  const fs::path dir = home.ConfigDir();
  const device_sim::PairedDevice& dev = home.Device(0);

  const fs::path uinput_log = home / "uinput.log";
  ServerProcess server(home.path(), {}, "e2e", {"ZORVIK_FAKE_UINPUT_LOG=" + uinput_log.string()});
  ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
  // Only loopback here: nothing to advertise on, and the server listens all the same.
  ASSERT_TRUE(server.WaitForErr("level=WARN msg=\"mDNS advertisement failed, devices must connect via cached IP\" "
                                "error=\"no suitable network interface: no suitable network interface found\""))
      << server.Err();
  EXPECT_NE(server.Err().find("msg=\"input backend ready\" gamepad=ready"), std::string::npos)
      << server.Err();

  auto sim = home.Connect(dev);
  ASSERT_TRUE(sim);
  ASSERT_TRUE(server.WaitForErr("msg=\"device connected\" device_id=" + dev.id)) << server.Err();

  ASSERT_TRUE(sim->Send(wire::PenSample({.flags = 3, .x = 30000, .y = 20000, .pressure = 4000})));
  ASSERT_TRUE(sim->Send(wire::Key(30, 1)));
  ASSERT_TRUE(sim->Send(wire::Key(30, 0)));
  ASSERT_TRUE(sim->Send(wire::Move(3, -4)));
  // Devices by order of opens: 1 mouse, 2 keyboard, 3 gamepad, 4 tablet, 5 absolute pointer.
  auto has = [&](const std::string& dev_no, const std::string& ev) {
    std::string log = ReadFile(uinput_log);
    // A report is one write, its events listed after "ev=" and separated by commas.
    return zorvik::testing::RegexSearch(log,
                                        "dev=" + dev_no + R"( write [^\n]* ev=([^ \n]*,)?)" + ev + R"(@)");
  };
  auto wait_has = [&](const std::string& d, const std::string& ev) {
    for (int i = 0; i < 500 && !has(d, ev); ++i) std::this_thread::sleep_for(10ms);
    return has(d, ev);
  };
  EXPECT_TRUE(wait_has("4", R"(3:0:\d+)")) << "no tablet ABS_X";   // EV_ABS ABS_X
  EXPECT_TRUE(wait_has("4", "1:330:1")) << "no tablet BTN_TOUCH";  // tip down
  EXPECT_TRUE(wait_has("2", "1:30:1")) << "no key press";          // KEY_A down
  EXPECT_TRUE(wait_has("2", "1:30:0")) << "no key release";
  EXPECT_TRUE(wait_has("1", "2:0:3")) << "no mouse REL_X 3";
  EXPECT_TRUE(wait_has("1", "2:1:-4")) << "no mouse REL_Y -4";

  EXPECT_EQ(server.Terminate(), 0) << server.Err();
  ASSERT_TRUE(InOrder(server.Err(), {"msg=\"received signal\" signal=SIGTERM", "msg=\"shutting down\"",
                                     "msg=\"device disconnected\" device_id=" + dev.id,
                                     "msg=\"server stopped listening\"", "msg=\"shutdown complete\""}));
  auto after = home.Config();
  ASSERT_TRUE(after);
  auto stored = after->GetDevice(dev.id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(
      zorvik::testing::RegexMatch(stored->last_seen, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << stored->last_seen;
  EXPECT_EQ(Count(ReadFile(uinput_log), "name=UI_DEV_DESTROY"), 5u) << "virtual devices left behind";
  EXPECT_TRUE(singleinstance::Acquire(dir, "test")) << "the claim was not let go";
}

// Without /dev/uinput (no shim: ENOENT) start-up shows the "Input Error" window and ends with
// status 1 once it is closed. A refused open starts the set-up flow, whose diagnosis finds no node
// on this machine: the same window, with the diagnosis failure, and status 1.
TEST(ExecutableTest, InputBackendFailureEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool without_shim;
    const char* want;
  };
  const Case cases[] = {
      {"no node", {}, true, "input backend: open mouse: "},
      {"open refused", {"ZORVIK_FAKE_UINPUT_FAIL=open:1=EACCES"}, false, "input backend: diagnose permissions: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeededHome home;
    ServerProcess server(home.path(), {}, "input", c.env, c.without_shim);
    auto user = zorvik::testing::UserAt(server);
    ASSERT_TRUE(user);
    const unsigned long w = user->WaitForWindow("Input Error");
    ASSERT_NE(w, 0u) << server.Err();
    EXPECT_EQ(user->GeometryOf(w)->width, 400);
    EXPECT_EQ(server.Wait(300ms), std::nullopt) << "ended before the message was closed";
    user->Close(w);
    EXPECT_EQ(server.Wait(), 1) << server.Err();
    const std::string err = server.Err();
    EXPECT_NE(err.find("msg=\"input backend initialization failed\""), std::string::npos) << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_EQ(err.find("Zorvik Server ready"), std::string::npos) << err;
    // Only a refusal is diagnosed; with no node at all there is nothing to set up.
    EXPECT_EQ(err.find("launching setup wizard") != std::string::npos, !c.without_shim) << err;
    EXPECT_TRUE(singleinstance::Acquire(home.ConfigDir(), "test")) << "the claim was not let go";
  }
}

// The update check of the real executable, its manifest address overridden to a plain-http
// loopback server and its start-up delay shortened. A manifest signed by a key the build does not
// carry fails verification: the failure is logged and the check time stored all the same, so a
// restart within a day asks nothing.
TEST(ExecutableTest, StartupUpdateCheckAgainstTheOverriddenAddress) {
  SeededHome home;
  auto http = zorvik::testing::HttpTestServer::StartHttp();
  update::testing::ManifestSigner stranger;
  const std::string body =
      update::testing::ManifestJson("99.0.0", WallTime(std::chrono::system_clock::now()));
  http->Route("/m.json", {.body = body});
  http->Route("/m.json.sig", {.body = stranger.Sign(body)});
  const std::vector<std::string> env = {"MAPLUME_UPDATE_URL=" + http->Url("/m.json"),
                                        "ZORVIK_TEST_UPDATE_DELAY_MS=300"};

  const auto started = std::chrono::system_clock::now();
  {
    ServerProcess server(home.path(), {}, "update", env);
    ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
    ASSERT_TRUE(server.WaitForErr("msg=\"update check failed\"")) << server.Err();
    ASSERT_TRUE(InOrder(
        server.Err(),
        {"msg=\"Zorvik Server ready\"",
         "level=WARN msg=\"update: manifest URL overridden by the environment; this is a rehearsal "
         "facility\" env=MAPLUME_UPDATE_URL manifest=" +
             http->Url("/m.json") + " signature=" + http->Url("/m.json.sig"),
         "level=WARN msg=\"update check failed\" reason=startup error=\"manifest signature did not verify"}));
    EXPECT_EQ(http->Requests(), (std::vector<std::string>{"/m.json", "/m.json.sig"}));
    EXPECT_EQ(server.Terminate(), 0) << server.Err();
  }
  const config::Config cfg = home.Stored();
  ASSERT_FALSE(cfg.last_update_check.IsZero()) << "no check time stored after the failure";
  // Stored in whole seconds at the check, between this test's start and now.
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  const int64_t started_s =
      std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
  EXPECT_GE(cfg.last_update_check.unix_seconds, started_s - 1);
  EXPECT_LE(cfg.last_update_check.unix_seconds, now_s);
  EXPECT_EQ(cfg.latest_version, "") << "a manifest that did not verify was kept";

  // Restarted within the day: the check is skipped, nothing is requested.
  ServerProcess again(home.path(), {"-v"}, "update-again", env);
  ASSERT_TRUE(again.WaitForErr("msg=\"update check: checked recently\" reason=startup")) << again.Err();
  EXPECT_EQ(http->Requests().size(), 2u);
  EXPECT_EQ(again.Terminate(), 0) << again.Err();
  EXPECT_EQ(again.Err().find("manifest URL overridden"), std::string::npos) << again.Err();
  EXPECT_EQ(http->Requests().size(), 2u);
}

// On an X display (Xvfb run by openbox), the program follows the active window and reports it
// to a device in pencil mode.
TEST(ExecutableTest, ReportsTheActiveWindowOfTheXDisplayToADeviceInPencilMode) {
  namespace wire = device_sim::wire;
  std::string why;
  auto x = zorvik::testing::XvfbServer::Start({.width = 800, .height = 600}, &why);
  ASSERT_TRUE(x) << why;
  auto wm = zorvik::testing::OpenboxWM::Start(x->display(), &why);
  ASSERT_TRUE(wm) << why;
  auto app = zorvik::testing::X11Client::Start(x->display(), &why);
  ASSERT_TRUE(app) << why;
  ASSERT_TRUE(app->Do("comm inkscape"));
  unsigned long a = app->NewWindow(0, 0, 400, 600, "drawing.svg - Inkscape");
  unsigned long b = app->NewWindow(400, 0, 400, 600, "Export");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(app->Do("activate " + std::to_string(a)));

  SeededHome home({.paired = {"Sim"}});

  // The machine's package database must not answer the version lookup: a stand-in first on PATH.
  fs::create_directories(home / "shims");
  zorvik::testing::WriteFile(home / "shims/dpkg-query",
                             "#!/bin/sh\ncase \"$1\" in -S) echo \"inkscape: $2\";; -W) echo 1.2.2-2;; esac\n");
  ::chmod((home / "shims/dpkg-query").c_str(), 0755);
  ServerProcess server(
      home.path(), {}, "window",
      {"DISPLAY=" + x->display(), "PATH=" + (home / "shims").string() + ":" + env::Get(env::kPath)});
  // The program's main window opens on the display and takes the focus; the user goes back to
  // the drawing.
  unsigned long main = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &main);
  ASSERT_NE(main, 0u);
  EXPECT_NE(server.Err().find("msg=\"window: detecting display server\" DISPLAY=" + x->display()),
            std::string::npos)
      << server.Err();
  ASSERT_TRUE(app->Do("activate " + std::to_string(a)));
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return user->ActiveWindow() == a; })) << user->ActiveWindow();

  auto sim = home.Connect(home.Device(0));
  ASSERT_TRUE(sim);
  auto receive_active = [&](const std::string& title) {
    auto want = protocol::EncodeActiveWindow(title, "inkscape", "1.2.2-2", "linux");
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      auto m = sim->Receive(1s);
      if (m && *m == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(sim->Send(wire::ModeSwitch(protocol::kModePencil)));
  EXPECT_TRUE(receive_active("drawing.svg - Inkscape")) << server.Err();
  ASSERT_TRUE(app->Do("activate " + std::to_string(b)));
  EXPECT_TRUE(receive_active("Export")) << server.Err();

  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

// On an X display, a device in pencil mode that watches gets the X screen streamed: SCREEN_CONFIG
// for its size and tiles whose canvas equals it; leaving pencil mode ends the stream.
TEST(ExecutableTest, StreamsTheXScreenToADeviceInPencilModeUntilItLeaves) {
  namespace wire = device_sim::wire;
  std::string why;
  auto x = zorvik::testing::XvfbServer::Start({.width = 640, .height = 400}, &why);
  ASSERT_TRUE(x) << why;
  screen::testutil::Drawer drawer(x->display());
  ASSERT_TRUE(drawer.ok());
  drawer.Fill({0, 0, 640, 400}, 0x203040);
  drawer.Fill({100, 80, 200, 120}, 0xE0E0E0);
  auto reference = screen::NewX11ForMonitor(x->display(), 0);
  ASSERT_TRUE(reference) << reference.error().Text();
  // The colour bytes of a packed image; the fourth byte of an X pixel carries nothing.
  auto colours = [](const uint8_t* pix, int w, int h, size_t stride) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) {
      for (int i = 0; i < w; ++i) out.insert(out.end(), pix + y * stride + 4 * i, pix + y * stride + 4 * i + 3);
    }
    return out;
  };
  auto screen_now = [&] {
    auto img = (*reference)->CaptureRegion({0, 0, 640, 400});
    return img ? colours(img->pix.data(), img->width, img->height, static_cast<size_t>(img->stride))
               : std::vector<uint8_t>{};
  };

  SeededHome home({.paired = {"Sim"}});
  ServerProcess server(home.path(), {}, "stream", {"DISPLAY=" + x->display()});
  ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();

  PencilWatcher watcher;
  ASSERT_NO_FATAL_FAILURE(WatchInPencilMode(home, &watcher));
  device_sim::DeviceSim& sim = *watcher.sim;
  device_sim::ScreenViewer& view = *watcher.view;
  // Whether the canvas shows `want` (colour bytes as `colours` gives them). The check runs after
  // every message the device takes, so it compares in place: building both pictures for each
  // message (a capture and two copies) took about a second in a ThreadSanitizer build, and the
  // stream of some forty messages could not finish within the waits below.
  auto canvas_shows = [&](const std::vector<uint8_t>& want) {
    const auto& c = view.decoder().CanvasAt(0);
    const size_t pixels = static_cast<size_t>(c.width) * static_cast<size_t>(c.height);
    if (want.empty() || c.bgra.size() != pixels * 4 || want.size() != pixels * 3) return false;
    for (size_t i = 0; i < pixels; ++i) {
      if (std::memcmp(c.bgra.data() + 4 * i, want.data() + 3 * i, 3) != 0) return false;
    }
    return true;
  };
  // The screen changes only by this test's drawing, and each Fill waits for the X server: one
  // capture after each drawing is the picture the canvas must come to show.
  ASSERT_NO_FATAL_FAILURE(PutMainWindowAside(server, 640));
  const std::vector<uint8_t> first = screen_now();
  ASSERT_EQ(first.size(), 640u * 400u * 3u);
  ASSERT_TRUE(view.PumpUntil([&] { return view.decoder().Config() && canvas_shows(first); }, 20s))
      << server.Err();
  EXPECT_EQ(view.decoder().Config()->width, 640);
  EXPECT_EQ(view.decoder().Config()->height, 400);

  // A change on screen follows.
  drawer.Fill({400, 250, 120, 90}, 0xAA2200);
  const std::vector<uint8_t> changed = screen_now();
  ASSERT_NE(changed, first);
  ASSERT_TRUE(view.PumpUntil([&] { return canvas_shows(changed); }, 10s)) << server.Err();

  // Out of pencil mode the capture stops: later changes no longer come.
  ASSERT_TRUE(sim.Send(wire::ModeSwitch(protocol::kModeTouchpad)));
  ASSERT_TRUE(server.WaitForErr("screen: capture stopped")) << server.Err();
  (void)view.PumpUntil([] { return false; }, 300ms);  // what was already on its way
  const size_t tiles = view.decoded().size();
  drawer.Fill({0, 0, 640, 400}, 0x00FF00);
  (void)view.PumpUntil([] { return false; }, 1s);
  EXPECT_EQ(view.decoded().size(), tiles);

  EXPECT_EQ(server.Terminate(), 0) << server.Err();
  (*reference)->Close();
}

// A quit must end in bounded time whatever the desktop around the program does: in each of these
// states SIGTERM brings "shutdown complete" and status 0 within 5 s.
class BoundedQuitRig {
 public:
  // Before the start.
  void Env(std::string entry) { env_.push_back(std::move(entry)); }
  fs::path Home() const { return home_.path(); }
  bool StartX(int depth = 24) {
    std::string why;
    x_ = zorvik::testing::XvfbServer::Start({.width = 640, .height = 480, .depth = depth}, &why);
    EXPECT_TRUE(x_) << why;
    if (!x_) return false;
    Env("DISPLAY=" + x_->display());
    Env("WAYLAND_DISPLAY=");
    // A desktop with a window manager and an active window, whose changes the watcher follows.
    wm_ = zorvik::testing::OpenboxWM::Start(x_->display(), &why);
    EXPECT_TRUE(wm_) << why;
    app_ = zorvik::testing::X11Client::Start(x_->display(), &why);
    EXPECT_TRUE(app_) << why;
    if (!wm_ || !app_) return false;
    for (const char* title : {"one", "two"}) windows_.push_back(app_->NewWindow(0, 0, 300, 200, title));
    return Activate(0);
  }
  bool Activate(size_t i) { return app_->Do("activate " + std::to_string(windows_.at(i))).has_value(); }
  // A Wayland desktop with no X server: weston (headless) for the windows, the screen-cast portal
  // on the session bus, and a private PipeWire whose test source stands for the shared monitor.
  bool StartWayland() {
    std::string why;
    pw_ = std::make_unique<zorvik::testing::PipewireDaemon>(Bus());
    EXPECT_TRUE(pw_->Running());
    if (!pw_->Running()) return false;
    zorvik::testing::WestonOptions opts;
    opts.width = 640;
    opts.height = 480;
    weston_ = zorvik::testing::WestonServer::Start(opts, &why);
    EXPECT_TRUE(weston_) << why;
    if (!weston_) return false;
    portal_ = std::make_unique<zorvik::testing::PortalStandin>(Bus());
    portal_->SetPipeWireSocket(pw_->Socket());
    src_ = std::make_unique<zorvik::testing::PwTestSource>(zorvik::testing::PwTestSource::Options{
        .socket = pw_->Socket(), .width = 64, .height = 48, .media_name = "xdg-desktop-portal-DP-1"});
    EXPECT_TRUE(src_->Ready());
    if (!src_->Ready()) return false;
    feeder_ = std::make_unique<zorvik::testing::PwFrameFeeder>(
        *src_, std::vector<uint8_t>(size_t{64} * 48 * 4, 0x80), std::vector<screen::Rect>{{0, 0, 64, 48}});
    zorvik::testing::PortalResults props{
        {"size", zorvik::testing::PortalStandin::ValueOf(std::tuple<int32_t, int32_t>{640, 480})}};
    std::vector<std::tuple<uint32_t, zorvik::testing::PortalResults>> streams{{src_->NodeId(), props}};
    portal_->Script("Start", {.results = zorvik::testing::PortalResults{
                                  {"streams", zorvik::testing::PortalStandin::ValueOf(streams)}}});
    Env("DISPLAY=");
    Env("WAYLAND_DISPLAY=" + weston_->socket_path());
    Env("PIPEWIRE_RUNTIME_DIR=" + pw_->ChildEnv().at("PIPEWIRE_RUNTIME_DIR"));
    return true;
  }
  zorvik::testing::WestonServer& Weston() { return *weston_; }
  zorvik::testing::XvfbServer& X() { return *x_; }
  zorvik::testing::DbusDaemon& Bus() {
    if (!bus_) {
      bus_ =
          std::make_unique<zorvik::testing::DbusDaemon>(zorvik::testing::DbusDaemon::Options{.tcp = false});
      EXPECT_TRUE(bus_->Running());
      Env("DBUS_SESSION_BUS_ADDRESS=" + bus_->UnixAddress());
    }
    return *bus_;
  }
  void Service(const std::string& script, std::vector<std::string> args) {
    services_.push_back(std::make_unique<zorvik::testing::BusService>(Bus(), script, std::move(args)));
    EXPECT_TRUE(services_.back()->Running()) << script;
  }
  // A program of the given name first on PATH, running the shell script.
  void Shim(const std::string& name, const std::string& script) {
    const fs::path dir = home_ / "shims";
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      Env("PATH=" + dir.string() + ":" + env::Get(env::kPath));
    }
    zorvik::testing::WriteFile(dir / name, "#!/bin/sh\n" + script);
    ::chmod((dir / name).c_str(), 0755);
  }

  bool Start() {
    server_ = std::make_unique<ServerProcess>(home_.path(), std::vector<std::string>{"-v"}, "quit", env_);
    // The main window up and drawn: a display lost while a window is still making its GPU surface
    // is a different case from a desktop lost under a running program.
    return server_->WaitForErr("Zorvik Server ready") && server_->WaitForErr("window shown");
  }
  ServerProcess& Server() { return *server_; }

  // After the start.
  bool Connect() {
    sim_ = home_.Connect(home_.Device(0));
    return sim_ && server_->WaitForErr("msg=\"device connected\"");
  }
  bool Mode(uint8_t mode) { return sim_->Send(device_sim::wire::ModeSwitch(mode)).has_value(); }
  bool Watch() { return sim_->Send(device_sim::wire::Watch(0, 0, 0, 0, 3, 2, 1)).has_value(); }
  bool Logged(const std::string& text, int times = 1) { return server_->WaitForErr(text, times); }
  // Both logged, the first before the second.
  bool LoggedInOrder(const std::string& first, const std::string& second) {
    if (!Logged(first) || !Logged(second)) return false;
    const std::string err = server_->Err();
    return err.find(first) < err.find(second);
  }

 private:
  SeededHome home_{{.paired = {"Sim"}}};
  std::vector<std::string> env_;
  std::unique_ptr<zorvik::testing::XvfbServer> x_;
  std::unique_ptr<zorvik::testing::OpenboxWM> wm_;
  std::unique_ptr<zorvik::testing::X11Client> app_;
  std::vector<unsigned long> windows_;
  std::unique_ptr<zorvik::testing::DbusDaemon> bus_;
  std::vector<std::unique_ptr<zorvik::testing::BusService>> services_;
  std::unique_ptr<zorvik::testing::WestonServer> weston_;
  std::unique_ptr<zorvik::testing::PipewireDaemon> pw_;
  std::unique_ptr<zorvik::testing::PortalStandin> portal_;
  std::unique_ptr<zorvik::testing::PwTestSource> src_;
  std::unique_ptr<zorvik::testing::PwFrameFeeder> feeder_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<device_sim::DeviceSim> sim_;
};

TEST(ExecutableTest, EveryQuitEndsInBoundedTime) {
  struct Row {
    const char* name;
    std::function<bool(BoundedQuitRig&)> before;  // before the start
    std::function<bool(BoundedQuitRig&)> after;   // once the server is ready
  };
  auto nothing = [](BoundedQuitRig&) { return true; };
  auto pencil_capture = [](BoundedQuitRig& r) {
    return r.Connect() && r.Mode(protocol::kModePencil) &&
           r.Logged("screen: capture backend ready (lazy init)") &&
           r.Logged("window: watcher started (pencil mode)") && r.Watch() && r.Logged("streamer started") &&
           r.Activate(1);
  };
  const Row rows[] = {
      {"idle", nothing, nothing},
      {"a device connected", nothing, [](BoundedQuitRig& r) { return r.Connect(); }},
      {"pencil mode with X11 capture", [](BoundedQuitRig& r) { return r.StartX(); }, pencil_capture},
      // The main window goes with the X server, and with it (no tray) the program, by itself or
      // by the signal, whichever comes first, while capture and the watcher meet the lost
      // connection.
      {"the X server gone under capture", [](BoundedQuitRig& r) { return r.StartX(); },
       [&](BoundedQuitRig& r) {
         if (!pencil_capture(r)) return false;
         r.X().Stop();
         return true;
       }},
      // The same on Wayland: the compositor goes while the portal's PipeWire stream is captured,
      // taking the main window (and so the program) with it.
      {"the Wayland compositor gone under capture", [](BoundedQuitRig& r) { return r.StartWayland(); },
       [](BoundedQuitRig& r) {
         if (!(r.Connect() && r.Mode(protocol::kModePencil) && r.Logged("screen: using PipeWire backend") &&
               r.Logged("screen: capture backend ready (lazy init)") && r.Watch() && r.Logged("streamer started")))
           return false;
         r.Weston().Stop();
         return true;
       }},
      // On 16-bit pixels the windows have no surface to draw on: the main window fails at once and
      // the program, without a tray, ends through its ordinary quit.
      {"a 16-bit X display the windows cannot draw on", [](BoundedQuitRig& r) { return r.StartX(16); },
       [](BoundedQuitRig& r) { return r.Logged("msg=\"window failed\" kind=0") && r.Logged("quit requested"); }},
      {"the session bus gone",
       [](BoundedQuitRig& r) {
         r.Bus();
         return true;
       },
       [](BoundedQuitRig& r) {
         if (!r.Connect()) return false;
         r.Bus().Stop();
         return true;
       }},
      // The start does not wait for the portal's answer.
      {"a colour-scheme portal that owns its name and never answers",
       [](BoundedQuitRig& r) {
         r.Service("portal_settings.py", {"--silent"});
         return true;
       },
       [](BoundedQuitRig& r) {
         return r.LoggedInOrder("Zorvik Server ready", "colour scheme: portal unavailable, trying gsettings");
       }},
      {"a firewall tool that never returns",
       [](BoundedQuitRig& r) {
         r.Shim("systemctl", "touch \"$HOME/probe-started\"\nexec sleep 600\n");
         return true;
       },
       [](BoundedQuitRig& r) {
         return zorvik::testing::WaitFor([&] { return fs::exists(r.Home() / "probe-started"); }, 10s);
       }},
      // A log that cannot be opened is told through the notification service at the start.
      {"a notification service that never answers",
       [](BoundedQuitRig& r) {
         fs::create_directories(r.Home() / ".config/zorvik/server.log");
         r.Service("notifications.py", {(r.Home() / "calls.jsonl").string(), "--mode", "silent"});
         return true;
       },
       nothing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BoundedQuitRig rig;
    ASSERT_TRUE(row.before(rig));
    const bool ready = rig.Start();
    EXPECT_TRUE(ready) << rig.Server().Err();
    if (ready) {
      EXPECT_TRUE(row.after(rig)) << rig.Server().Err();
    }
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.Server().Terminate(5s), 0) << rig.Server().Err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    // Without its log file the program writes plain lines to standard error.
    EXPECT_NE(rig.Server().Err().find("shutdown complete"), std::string::npos) << rig.Server().Err();
  }
}

// The ink loop: on an X display with a drawing application (a dot at every pointer position), the
// PEN samples of a device in pencil mode go through the virtual tablet to the X pointer (the
// fake /dev/uinput played through XTest), the application inks them, and the device watching the
// screen sees each dot where its sample pointed; at the end its view equals the X screen.
TEST(ExecutableTest, APenSamplesInkReachesTheDevicesViewOfTheXScreen) {
  namespace wire = device_sim::wire;
  using zorvik::testing::UinputXBridge;
  constexpr int kW = 640, kH = 400;
  std::string why;
  auto x = zorvik::testing::XvfbServer::Start({.width = kW, .height = kH}, &why);
  ASSERT_TRUE(x) << why;
  auto ink = zorvik::testing::X11InkClient::Start(x->display(), &why);
  ASSERT_TRUE(ink) << why;
  auto bridge = UinputXBridge::Start(x->display(), &why);
  ASSERT_TRUE(bridge) << why;
  auto reference = screen::NewX11ForMonitor(x->display(), 0);
  ASSERT_TRUE(reference) << reference.error().Text();

  SeededHome home({.paired = {"Sim"}});
  ServerProcess server(home.path(), {}, "ink",
                       {"DISPLAY=" + x->display(), "ZORVIK_FAKE_UINPUT_FORWARD=" + bridge->socket_path()});
  ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
  ASSERT_NO_FATAL_FAILURE(PutMainWindowAside(server, kW));

  PencilWatcher watcher;
  ASSERT_NO_FATAL_FAILURE(WatchInPencilMode(home, &watcher));
  device_sim::DeviceSim& sim = *watcher.sim;
  device_sim::ScreenViewer& view = *watcher.view;
  auto pixel = [&](int px, int py) {
    const auto& c = view.decoder().CanvasAt(0);
    const uint8_t* p = c.bgra.data() + (static_cast<size_t>(py) * static_cast<size_t>(c.width) + px) * 4;
    return std::array<uint8_t, 3>{p[0], p[1], p[2]};
  };
  auto canvas_ready = [&] {
    const auto& c = view.decoder().CanvasAt(0);
    return c.width == kW && c.height == kH && c.bgra.size() == size_t{kW} * kH * 4;
  };
  // Every pixel of the 4 × 4 dot around (px, py), as far as it lies on the screen.
  auto dot_shows = [&](int px, int py, std::array<uint8_t, 3> colour) {
    if (!canvas_ready()) return false;
    for (int y = std::max(0, py - 2); y < std::min(kH, py + 2); ++y) {
      for (int x = std::max(0, px - 2); x < std::min(kW, px + 2); ++x) {
        if (pixel(x, y) != colour) return false;
      }
    }
    return true;
  };
  constexpr std::array<uint8_t, 3> kWhite{255, 255, 255}, kBlack{0, 0, 0};
  // Whether the view equals the X screen as captured now (colour bytes; the fourth carries nothing).
  auto canvas_equals_screen = [&](const screen::Image& img) {
    if (!canvas_ready()) return false;
    const auto& c = view.decoder().CanvasAt(0);
    for (int y = 0; y < kH; ++y) {
      for (int i = 0; i < kW; ++i) {
        const uint8_t* want = img.pix.data() + static_cast<size_t>(y) * static_cast<size_t>(img.stride) + 4 * i;
        if (std::memcmp(c.bgra.data() + (static_cast<size_t>(y) * kW + i) * 4, want, 3) != 0) return false;
      }
    }
    return true;
  };
  auto blank = (*reference)->CaptureRegion({0, 0, kW, kH});
  ASSERT_TRUE(blank);
  ASSERT_TRUE(view.PumpUntil([&] { return canvas_equals_screen(*blank); }, 20s)) << server.Err();
  ASSERT_TRUE(dot_shows(kW / 2, kH / 3, kWhite)) << "the canvas is not the white window";

  struct Sample {
    uint8_t flags;  // 1 hovering, 3 touching
    uint16_t x, y;
    bool inks;  // false: a tip lift, which the server injects where the tip last touched
  };
  // Hovering and drawing, inside and at the corners, where the dot is cut by the edge.
  const Sample samples[] = {{1, 16384, 16384, true}, {3, 49152, 40000, true}, {3, 50500, 40000, true},
                            {3, 65535, 65535, true}, {3, 0, 65535, true},     {1, 30000, 3000, false},
                            {1, 30000, 3000, true}};
  for (const auto& s : samples) {
    // Where the desktop puts an absolute tablet position; the server maps pen positions onto
    // its tiles the same way.
    const int px = UinputXBridge::ToScreen(s.x, 0, 65535, kW);
    const int py = UinputXBridge::ToScreen(s.y, 0, 65535, kH);
    SCOPED_TRACE(::testing::Message() << "sample at " << s.x << "," << s.y << " -> pixel " << px << "," << py);
    ASSERT_TRUE(dot_shows(px, py, kWhite)) << "inked before its sample";
    ASSERT_TRUE(sim.Send(wire::PenSample({.flags = s.flags, .x = s.x, .y = s.y, .pressure = 20000})));
    if (s.inks) {
      EXPECT_TRUE(view.PumpUntil([&] { return dot_shows(px, py, kBlack); }, 10s)) << server.Err();
    }
  }

  // Nothing else went astray: the view comes to equal the screen, warp marks and all.
  auto inked = (*reference)->CaptureRegion({0, 0, kW, kH});
  ASSERT_TRUE(inked);
  EXPECT_TRUE(view.PumpUntil([&] { return canvas_equals_screen(*inked); }, 10s)) << server.Err();
  // Each sample moved the pointer through the tablet; the device's first sample also warped it
  // to the captured screen's centre with the relative mouse first.
  bool tablet = false, mouse = false;
  for (const auto& r : bridge->Reports()) {
    tablet = tablet || (r.absolute && r.device == 4);
    mouse = mouse || ((r.dx != 0 || r.dy != 0) && r.device == 1);
  }
  EXPECT_TRUE(tablet);
  EXPECT_TRUE(mouse);

  EXPECT_EQ(server.Terminate(), 0) << server.Err();
  (*reference)->Close();
}

// With a tray host (the stand-in watcher on a private session bus), started by the login autostart
// entry: the tray item is registered at start and no window shows; activating the icon opens the
// main window, "Open Configuration" raises it instead of opening another, closing it leaves the
// program running in the tray, and the tray's "Quit" ends it through the ordinary shutdown.
TEST(ExecutableTest, WithATrayHostTheTrayOpensTheMainWindowAndQuits) {
  zorvik::testing::DbusDaemon bus;
  zorvik::testing::TrayHostStandin host(bus);
  ASSERT_TRUE(host.Running());
  SeededHome home;
  ServerProcess server(home.path(), {"-autostart"}, "tray", {"DBUS_SESSION_BUS_ADDRESS=" + bus.UnixAddress()});
  ASSERT_TRUE(server.WaitForErr("Zorvik Server ready")) << server.Err();
  ASSERT_TRUE(host.WaitForRegistrations(1)) << server.Err();
  const std::string item = host.Registrations()[0].service;
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(server.pid()) + "-1");
  EXPECT_EQ(Count(server.Err(), "system tray not available"), 0u) << server.Err();
  auto user = zorvik::testing::UserAt(server);
  ASSERT_TRUE(user);
  for (unsigned long w : user->Stacking()) EXPECT_NE(user->ClassOf(w).name, "zorvik-server") << server.Err();

  auto menu = host.GetLayout(item);
  ASSERT_TRUE(menu) << menu.error().Text();
  ASSERT_EQ(menu->children.size(), 3u);
  ASSERT_EQ(menu->children[0].Text("label"), "Open Configuration");
  ASSERT_EQ(menu->children[2].Text("label"), "Quit");
  ASSERT_TRUE(host.Activate(item));
  const unsigned long main = user->WaitForWindow("Zorvik");
  ASSERT_NE(main, 0u) << server.Err();
  EXPECT_EQ(user->ClassOf(main), (zorvik::testing::X11User::Class{"zorvik-server", "zorvik-server"}));
  const unsigned long cover = user->Cover(0, 0, 1024, 768);
  ASSERT_EQ(user->Stacking().back(), cover);
  ASSERT_TRUE(host.Event(item, menu->children[0].id));
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return user->Stacking().back() == main; }))
      << "the main window was not raised\n" << server.Err();
  EXPECT_EQ(user->FindAll("Zorvik"), std::vector<unsigned long>{main});

  // Closing the main window leaves the program in the tray: its item still answers, it did not
  // quit, and the icon opens the window again.
  user->Close(main);
  ASSERT_TRUE(user->WaitForNoWindow("Zorvik")) << server.Err();
  ASSERT_TRUE(host.Ping(item)) << server.Err();
  EXPECT_EQ(Count(server.Err(), "quit requested"), 0u) << server.Err();
  ASSERT_TRUE(host.Activate(item));
  EXPECT_NE(user->WaitForWindow("Zorvik"), 0u) << server.Err();

  ASSERT_TRUE(host.Event(item, menu->children[2].id));
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string err = server.Err();
  ASSERT_TRUE(InOrder(err, {"msg=\"quit requested\"", "msg=\"shutting down\"",
                            "msg=\"server stopped listening\"", "msg=\"shutdown complete\""}));
  EXPECT_EQ(Count(err, "tray icon ended"), 0u) << err;
  EXPECT_EQ(err.find("window failed"), std::string::npos) << err;
}

// A session bus without a tray host: the windowed-mode record and the main window, even when
// started by autostart; closing the window ends the program.
TEST(ExecutableTest, WithoutATrayHostTheMainWindowIsTheProgram) {
  zorvik::testing::DbusDaemon bus;
  SeededHome home;
  ServerProcess server(home.path(), {"-autostart"}, "no-tray", {"DBUS_SESSION_BUS_ADDRESS=" + bus.UnixAddress()});
  unsigned long w = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &w);
  ASSERT_NE(w, 0u);
  const std::string before = server.Err();
  const size_t none = before.find("msg=\"systray: no StatusNotifierWatcher found (no tray host)\"");
  const size_t windowed = before.find("msg=\"system tray not available, running in windowed mode\"");
  EXPECT_NE(none, std::string::npos) << before;
  EXPECT_NE(windowed, std::string::npos) << before;
  EXPECT_LT(none, windowed) << before;
  user->Close(w);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  EXPECT_NE(server.Err().find("msg=\"shutdown complete\""), std::string::npos) << server.Err();
}


// Opens Settings as a user does: the app menu's button at the header's right end, then, once the
// card is drawn (the Settings entry's place changed), its Settings entry (entries: the menu's
// places, from placestest::AppMenuEntries). The Settings window, 0 when none came.
unsigned long OpenSettingsFromTheAppMenu(zorvik::testing::X11User& user, unsigned long main,
                                         const std::vector<teglo::image::Rectangle>& entries) {
  const int y = static_cast<int>(entries[2].Min.Y + entries[2].Max.Y) / 2;
  const ui::Palette dark = ui::DarkPalette();
  const auto at = [&](const teglo::image::RGBAImage& img, int64_t x) { return img.At(x, y); };
  // Drawn: the entry's place shows the window's Surface before the card opens.
  const bool drawn = zorvik::testing::WaitFor([&] {
    auto img = user.Grab(main);
    if (!img) return false;
    const auto p = at(*img, (entries[2].Min.X + entries[2].Max.X) / 2);
    return p.R == dark.Surface.R && p.G == dark.Surface.G && p.B == dark.Surface.B;
  });
  auto before = user.Grab(main);
  if (!drawn || !before) return 0;
  user.Click(main, static_cast<int>(ui::HeaderButtonCentreX(520 - 14, 0, 32, 4)), 36);
  const bool open = zorvik::testing::WaitFor([&] {
    auto img = user.Grab(main);
    if (!img) return false;
    for (int64_t x = entries[2].Min.X; x < entries[2].Max.X; ++x) {
      const auto a = at(*img, x), b = at(*before, x);
      if (a.R != b.R || a.G != b.G || a.B != b.B) return true;
    }
    return false;
  });
  if (!open) return 0;
  user.Click(main, static_cast<int>(entries[2].Min.X + entries[2].Max.X) / 2, y);
  return user.WaitForWindow("Settings");
}

// Text the keyboard layout cannot type, from a device, with IBus running (the IBus fixture on a
// private session bus, its test client holding the focus) and no typing helper on the search path:
// the consent window opens once, 420 dp wide and as tall as the dialog measures. Allow stores the
// consent and a later text is committed through IBus; Not Now stores the refusal and later texts
// fail without asking; closing the window stores nothing and the next text asks again.
TEST(ExecutableTest, TextBeyondTheLayoutAsksForConsentOnce) {
  namespace wire = device_sim::wire;
  enum class Answer { kAllow, kNotNow, kClose };
  const std::string emoji = "\xF0\x9F\x98\x80";
  const app::placestest::ConsentButtons buttons = app::placestest::FindConsentButtons();
  const int64_t consent_height = ui::TextInjectionConsentHeight(ui::TextInjectionChange::kRegisterInputMethod);
  for (Answer answer : {Answer::kAllow, Answer::kNotNow, Answer::kClose}) {
    SCOPED_TRACE(static_cast<int>(answer));
    std::string err;
    auto daemon = input::ibus::testing::TestDaemon::Start(&err);  // unsets DISPLAY: the server gets an Xvfb
    ASSERT_NE(daemon, nullptr) << err;
    ASSERT_TRUE(daemon->SelectKeyboardEngine());
    ASSERT_TRUE(daemon->StartClient(&err)) << err;
    SeededHome home({.paired = {"Sim"}});
    const fs::path no_helpers = home / "bin";
    fs::create_directories(no_helpers);
    const fs::path uinput_log = home / "uinput.log";
    ServerProcess server(home.path(), {}, "consent",
                         {"IBUS_ADDRESS=" + daemon->address(), "PATH=" + no_helpers.string(),
                          "ZORVIK_FAKE_UINPUT_LOG=" + uinput_log.string()});
    unsigned long main = 0;
    auto user = zorvik::testing::UserAtMainWindow(server, &main);
    ASSERT_NE(main, 0u);
    auto sim = home.Connect(home.Device(0));
    ASSERT_TRUE(sim);
    // A key after a text marks that the text was handled: one reading thread takes both in order.
    int keys = 0;
    const auto text_then_key = [&](const std::string& text) {
      ++keys;
      EXPECT_TRUE(sim->Send(wire::Text(text)));
      EXPECT_TRUE(sim->Send(wire::Key(30, 1)));
      EXPECT_TRUE(sim->Send(wire::Key(30, 0)));
      EXPECT_TRUE(zorvik::testing::WaitFor(
          [&] { return static_cast<int>(Count(ReadFile(uinput_log), "1:30:0@")) >= keys; }, 10s));
    };
    // The consent window is the "Zorvik" window 420 px wide (the main window is wider).
    const auto consent_window = [&]() -> unsigned long {
      for (unsigned long w : user->FindAll("Zorvik")) {
        auto g = user->GeometryOf(w);
        if (g && g->width == 420) return w;
      }
      return 0;
    };
    const std::string asking = "msg=\"text injection needs permission, asking the user\"";

    text_then_key(emoji);
    text_then_key(emoji + "!");
    unsigned long w = 0;
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return (w = consent_window()) != 0; })) << server.Err();
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return user->GeometryOf(w)->height == consent_height; }));
    // No window manager stacks the windows: the consent window goes beside the main window, so that
    // the pointer and the grabs reach each of them.
    user->MoveWindow(w, 530, 0);
    EXPECT_EQ(Count(server.Err(), asking), 1u) << server.Err();
    // Its first frame drawn (the Allow button's fill by its left end, in the dark default theme):
    // a click before it would land on nothing.
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = user->Grab(w);
      if (!img) return false;
      const teglo::image::RGBA p = img->At(buttons.allow.Min.X + 4, (buttons.allow.Min.Y + buttons.allow.Max.Y) / 2);
      const teglo::image::NRGBA want = ui::DarkPalette().Primary;
      return p.R == want.R && p.G == want.G && p.B == want.B;
    })) << server.Err();
    switch (answer) {
      case Answer::kAllow:
        user->Click(w, static_cast<int>(buttons.allow.Min.X + buttons.allow.Max.X) / 2,
                    static_cast<int>(buttons.allow.Min.Y + buttons.allow.Max.Y) / 2);
        break;
      case Answer::kNotNow:
        user->Click(w, static_cast<int>(buttons.not_now.Min.X + buttons.not_now.Max.X) / 2,
                    static_cast<int>(buttons.not_now.Min.Y + buttons.not_now.Max.Y) / 2);
        break;
      case Answer::kClose:
        user->Close(w);
        break;
    }
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return consent_window() == 0; })) << server.Err();
    switch (answer) {
      case Answer::kAllow:
        ASSERT_TRUE(server.WaitForErr("msg=\"text injection permission answered\" allowed=true")) << server.Err();
        EXPECT_EQ(home.Stored().text_injection, std::optional<bool>(true));
        text_then_key(emoji);
        EXPECT_EQ(daemon->WaitCommitted(1), "IBusText|" + emoji + "\n") << server.Err();
        {
          // The Settings window shows the answer: its typing row is ticked.
          const unsigned long settings =
              OpenSettingsFromTheAppMenu(*user, main, placestest::AppMenuEntries("host"));
          ASSERT_NE(settings, 0u) << server.Err();
          user->MoveWindow(settings, 530, 0);
          const placestest::RowMap rows = placestest::MapRows({.ShowAutoStart = true,
                                                               .ShowSuppressVKB = true,
                                                               .ShowTextInjection = true,
                                                               .TextInjection = true,
                                                               .MaxConnections = 5,
                                                               .ShowTypeKeyDelay = true,
                                                               .TypeKeyDelay = 2,
                                                               .UpdateCheck = true});
          const teglo::image::Rectangle row = rows.rows.at("Allow Typing Beyond Your Layout");
          const teglo::image::NRGBA primary = ui::DarkPalette().Primary;
          EXPECT_TRUE(zorvik::testing::WaitFor([&] {
            auto img = user->Grab(settings);
            if (!img) return false;
            int n = 0;
            for (int64_t y = row.Min.Y; y < row.Max.Y; ++y)
              for (int64_t x = row.Min.X; x < row.Min.X + 60; ++x) {
                const auto p = img->At(x, y);
                n += (p.R == primary.R && p.G == primary.G && p.B == primary.B) ? 1 : 0;
              }
            return n > 20;
          })) << server.Err();
        }
        break;
      case Answer::kNotNow:
        ASSERT_TRUE(server.WaitForErr("msg=\"text injection permission answered\" allowed=false")) << server.Err();
        EXPECT_EQ(home.Stored().text_injection, std::optional<bool>(false));
        text_then_key(emoji);
        EXPECT_EQ(Count(server.Err(), asking), 1u) << server.Err();
        EXPECT_EQ(consent_window(), 0u);
        EXPECT_EQ(daemon->Committed(), "");
        break;
      case Answer::kClose:
        EXPECT_EQ(home.Stored().text_injection, std::nullopt);
        // The gate lets go of its question once its window has gone; the next text asks again.
        ASSERT_TRUE(zorvik::testing::WaitFor([&] {
          text_then_key(emoji);
          return Count(server.Err(), asking) == 2;
        })) << server.Err();
        EXPECT_TRUE(zorvik::testing::WaitFor([&] { return consent_window() != 0; })) << server.Err();
        EXPECT_EQ(Count(server.Err(), "permission answered"), 0u) << server.Err();
        break;
    }
    EXPECT_EQ(server.Terminate(), 0) << server.Err();
  }
}

// The About window as a new user finds it: the app menu's first entry opens it, and only then is
// the update address asked (the start-up check is held off); the maker's link goes to xdg-open;
// the version line is the build's version without its pre-release part. Opened again with a check
// recorded a minute ago, it asks nothing.
TEST(ExecutableTest, TheAppMenusAboutChecksOnceAndOpensTheMakersSite) {
  SeededHome home({.seeded = false});
  // xdg-open: a stand-in first on PATH that notes the link it was given.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  const fs::path opened = home / "opened";
  zorvik::testing::WriteFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto http = zorvik::testing::HttpTestServer::StartHttp();
  const std::string body = update::testing::ManifestJson("99.0.0", WallTime(std::chrono::system_clock::now()));
  http->Route("/m.json", {.body = body});
  http->Route("/m.json.sig", {.body = update::testing::ManifestSigner().Sign(body)});
  const std::vector<std::string> env = {"MAPLUME_UPDATE_URL=" + http->Url("/m.json"),
                                        "ZORVIK_TEST_UPDATE_DELAY_MS=600000",
                                        "PATH=" + bin.string() + ":" + env::Get("PATH")};
  // The header's menu button at one pixel per dp (buttons 32 wide with 4 between, 36 px down).
  const int menu_x = static_cast<int>(ui::HeaderButtonCentreX(520 - 14, 0, 32, 4));
  const std::array<ui::Palette, 2> palettes = {ui::NewThemeMode(ui::ThemeMode::kLight).Palette,
                                               ui::NewThemeMode(ui::ThemeMode::kDark).Palette};
  // Opens the app menu and picks its first entry: the card's entries are the lines of text under
  // the header in its column, in whichever palette the program chose.
  const auto open_about = [&](zorvik::testing::X11User& user, unsigned long main) {
    // The window has drawn its header (the server's name) before the click can land on its button.
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = user.Grab(main);
      return img && std::ranges::any_of(palettes, [&](const ui::Palette& pal) {
               return !zorvik::testing::TextLines(*img, pal.TextPrimary, {54, 14, 380, 110}).empty();
             });
    }));
    user.Click(main, menu_x, 36);
    std::vector<zorvik::testing::Box> rows;
    const bool shown = zorvik::testing::WaitFor([&] {
      auto img = user.Grab(main);
      if (!img) return false;
      for (const ui::Palette& pal : palettes) {
        rows = zorvik::testing::TextLines(*img, pal.TextPrimary, {520 - 14 - 250 + 30, 60, 520 - 16, 400});
        if (rows.size() >= 4) return true;
      }
      return false;
    });
    ASSERT_TRUE(shown);
    user.Click(main, rows[0].CentreX(), rows[0].CentreY());
  };

  {
    ServerProcess server(home.path(), {"-v"}, "about", env);
    unsigned long main = 0;
    auto user = zorvik::testing::UserAtMainWindow(server, &main);
    ASSERT_NE(main, 0u);
    EXPECT_TRUE(http->Requests().empty());
    ASSERT_NO_FATAL_FAILURE(open_about(*user, main));
    const unsigned long about = user->WaitForWindow("About Zorvik");
    ASSERT_NE(about, 0u) << server.Err();
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto g = user->GeometryOf(about);
      return g && g->width == 420 && g->height == 460;
    }));
    EXPECT_EQ(user->Hints(about), (zorvik::testing::X11User::SizeHints{420, 460, 0, 0}));
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return !http->Requests().empty(); })) << server.Err();
    EXPECT_EQ(http->Requests().front(), "/m.json");
    ASSERT_TRUE(server.WaitForErr("msg=\"update check failed\" reason=\"about window\"")) << server.Err();

    // The header's lines: the version in the secondary colour under the title, centred, as wide as
    // the build's version without its suffix; then the maker's line with its link.
    std::vector<zorvik::testing::Box> links, version;
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = user->Grab(about);
      if (!img) return false;
      for (const ui::Palette& pal : palettes) {
        links = zorvik::testing::TextLines(*img, pal.PrimaryText, {0, 90, 420, 175});
        version = zorvik::testing::TextLines(*img, pal.TextSecondary, {0, 100, 420, 175});
        if (links.size() == 1 && version.size() >= 2) return true;
      }
      return false;
    }));
    const std::string shown = "Version " + std::string(ui::Semver(assets::Version()));
    // About 7 px a character at 15 sp: the pre-release part would widen the line by several.
    const int width = version[0].x1 - version[0].x0;
    EXPECT_NEAR(width, static_cast<int>(shown.size()) * 7.5, shown.size() * 1.5) << shown;
    EXPECT_NEAR(version[0].CentreX(), 210, 3);
    user->Click(about, links[0].CentreX(), links[0].CentreY());
    // The stand-in creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return fs::exists(opened) && ReadFile(opened).ends_with("\n"); }));
    EXPECT_EQ(ReadFile(opened), std::string(update::VendorUrl()) + "\n");
    EXPECT_EQ(server.Terminate(), 0) << server.Err();
  }
  EXPECT_EQ(http->Requests().size(), 2u) << "the About window checks once";

  // A check recorded a minute ago: the About window's check stops at the day rule.
  {
    auto cfg = home.Config();
    ASSERT_TRUE(cfg);
    ASSERT_TRUE(cfg->SetLastUpdateCheck(
        Timestamp::Local(std::chrono::system_clock::now() - std::chrono::minutes(1))));
  }
  ServerProcess again(home.path(), {"-v"}, "about-again", env);
  unsigned long main = 0;
  auto user = zorvik::testing::UserAtMainWindow(again, &main);
  ASSERT_NE(main, 0u);
  ASSERT_NO_FATAL_FAILURE(open_about(*user, main));
  ASSERT_NE(user->WaitForWindow("About Zorvik"), 0u) << again.Err();
  ASSERT_TRUE(again.WaitForErr("msg=\"update check: checked recently\" reason=\"about window\"")) << again.Err();
  EXPECT_EQ(again.Terminate(), 0) << again.Err();
  EXPECT_EQ(http->Requests().size(), 2u);
}

// The Gamepad tab as a new user meets it, in the real program over /dev/uinput's stand-in: a paired
// device connects and switches to gamepad mode; the app menu's Testing opens the Input Testing
// window on the Gamepad tab, which lists nothing until the device's first gamepad event and then
// the device under its stored name; its presses light the parts their names map to, its axes fill
// their bars and move the stick caps, and once it has gone it stays listed with its last values.
TEST(ExecutableTest, TheGamepadTabFollowsADeviceInGamepadMode) {
  namespace wire = device_sim::wire;
  namespace gp = gamepad_pixels;
  SeededHome home({.paired = {"Sim"}});
  ServerProcess server(home.path(), {"-v"}, "gamepad",
                       {"ZORVIK_FAKE_UINPUT_LOG=" + (home / "uinput.log").string()});
  unsigned long main_window = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &main_window);
  ASSERT_NE(main_window, 0u);

  auto connected = home.Connect(home.Device(0));
  ASSERT_TRUE(connected);
  // The server handles a device's commands in order: once the ping is in, so is the mode.
  ASSERT_TRUE(connected->Send(wire::ModeSwitch(2)));
  ASSERT_TRUE(connected->Send(wire::Ping(1)));
  // From here it pings while the test works the windows, as the app does: the program's idle
  // limit would otherwise end its session during a few slow steps.
  auto sim = std::make_unique<device_sim::KeptAlive>(std::move(connected));
  ASSERT_TRUE(server.WaitForErr("msg=\"recv PING\"")) << server.Err();

  // The app menu (the rightmost header button of the 520-wide main window), then its second entry.
  const ui::Theme th = ui::NewThemeMode(ui::ThemeMode::kDark);
  user->Click(main_window, 520 - 14 - 16, 36);
  std::vector<std::pair<int, int>> rows;  // the entries' text lines: first and last pixel row
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = user->Grab(main_window);
    if (!img) return false;
    rows.clear();
    for (int y = 60, last = -10; y < 400; ++y) {
      if (gp::Count(*img, 520 - 14 - 220, y, 520 - 16, y + 1, th.Palette.TextPrimary) == 0) continue;
      if (y - last > 4) rows.emplace_back(y, y);
      rows.back().second = y;
      last = y;
    }
    return rows.size() == 4;
  })) << rows.size();
  user->Click(main_window, 520 - 14 - 120, (rows[1].first + rows[1].second) / 2);
  const unsigned long w = user->WaitForWindow("Input Testing");
  ASSERT_NE(w, 0u) << server.Err();
  std::optional<gp::RGBAImage> img;
  const auto grab = [&] {
    auto g = user->Grab(w);
    if (!g || g->Bounds().Dx() < gp::kWidth || g->Bounds().Dy() < gp::kHeight) return false;
    img = std::move(*g);
    return true;
  };
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return grab() && gp::ShowsEmptyMessage(*img, th); }))
      << "not on an empty Gamepad tab";

  ASSERT_TRUE(sim->Send(wire::GamepadBtn(0, 1)));  // A
  std::optional<gp::ArtPlace> art;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    return grab() && gp::ShowsController(*img, th) && (art = gp::FindArt(*img, th)).has_value();
  })) << "the device is not listed";
  // The device's stored name ("Sim") on the button, not its id: its ink as wide as the shaper writes
  // it, less the side bearings and the anti-aliased edges.
  const auto ink = gp::ButtonLabelInk(*img, th);
  ASSERT_TRUE(ink.has_value());
  EXPECT_NEAR(ink->second - ink->first, gp::ButtonTextWidth(th, "Sim"), 8);
  EXPECT_TRUE(gp::PartIs(*img, *art, gp::kA, th.Palette.Primary));
  EXPECT_TRUE(gp::PartIs(*img, *art, gp::kY, th.Palette.Surface));

  // Button 2 is Y; the left stick's X axis fills the right half of its bar and moves its cap.
  ASSERT_TRUE(sim->Send(wire::GamepadBtn(2, 1)));
  ASSERT_TRUE(sim->Send(wire::GamepadAxis(0, 32767)));
  const auto [lx, ly] = gp::kLeftStick;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    return grab() && gp::PartIs(*img, *art, gp::kY, th.Palette.Primary) &&
           gp::PartIs(*img, *art, {lx + 21.5, ly}, th.Palette.Surface) &&
           gp::BarFill(*img, th, *art, gp::kWidth / 2, gp::kWidth) > 100;
  })) << "Y, the cap or the bar did not follow";
  EXPECT_EQ(gp::BarFill(*img, th, *art, 0, gp::kWidth / 2 - 10), 0);

  // The device goes; the window keeps showing it as it last was.
  sim->CloseDtls();
  ASSERT_TRUE(server.WaitForErr("msg=\"device disconnected\"")) << server.Err();
  user->Click(w, 8 + (gp::kWidth - 16) * 1 / 8, 20);  // Mouse, then back to Gamepad: a fresh frame
  user->Click(w, 8 + (gp::kWidth - 16) * 5 / 8, 20);
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    return grab() && gp::ShowsController(*img, th) && gp::PartIs(*img, *art, gp::kY, th.Palette.Primary);
  })) << "the device is no longer shown";
  EXPECT_GT(gp::BarFill(*img, th, *art, gp::kWidth / 2, gp::kWidth), 100);
  user->Close(w);
  user->Close(main_window);
  EXPECT_EQ(server.Wait(), 0) << server.Err();
}

// ---- The Input Testing window in the real program, reached as a new user reaches it: the main
// window's app menu, then Testing. The program runs on an Xvfb wide enough for the main window and
// the Input Testing window side by side; what they show is read back from the X server.

// How long a window may take to show what a step changed, on a machine busy with other builds.
constexpr std::chrono::seconds kPatience{15};

// An area of a window, and whether any pixel in it passes a test.
struct PxBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
bool SamePx(teglo::image::RGBA p, teglo::image::NRGBA c) {
  return std::abs(p.R - c.R) <= 3 && std::abs(p.G - c.G) <= 3 && std::abs(p.B - c.B) <= 3;
}
bool AnyPx(const teglo::image::RGBAImage& img, PxBox a, const std::function<bool(teglo::image::RGBA)>& pred) {
  for (int y = std::max(a.y0, 0); y < std::min<int>(a.y1, static_cast<int>(img.Bounds().Dy())); ++y) {
    for (int x = std::max(a.x0, 0); x < std::min<int>(a.x1, static_cast<int>(img.Bounds().Dx())); ++x) {
      if (pred(img.At(x, y))) return true;
    }
  }
  return false;
}

using zorvik::testing::WaitFor;

class TestingWindowExeTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 780, kHeight = 660;
  static constexpr const char* kTitle = "Input Testing";
  // The main window's header at one pixel per dp: its menu button is the rightmost icon button.
  static constexpr int kMenuX = 520 - 14 - 16, kMenuY = 36;

  void SetUp() override {
    std::string why;
    x_ = zorvik::testing::XvfbServer::Start({.width = 1400, .height = 800}, &why);
    ASSERT_TRUE(x_) << why;
    server_.emplace(home_.path(), std::vector<std::string>{}, "testing",
                    std::vector<std::string>{"DISPLAY=" + x_->display(),
                                             "ZORVIK_FAKE_UINPUT_LOG=" + (home_ / "uinput.log").string()});
    user_ = zorvik::testing::UserAtMainWindow(*server_, &main_);
    ASSERT_NE(main_, 0u);
    user_->MoveWindow(main_, 0, 0);
    // The program's palette, from the main window's background.
    auto img = user_->Grab(main_);
    ASSERT_TRUE(img);
    const ui::Palette dark = ui::NewThemeMode(ui::ThemeMode::kDark).Palette;
    pal_ = SamePx(img->At(260, 590), dark.Surface) ? dark : ui::NewThemeMode(ui::ThemeMode::kLight).Palette;
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->Terminate(), 0) << server_->Err();
    }
    user_.reset();
  }

  // App menu, then Testing; the testing window, placed beside the main window once it has drawn.
  unsigned long OpenFromMenu() {
    user_->Click(main_, kMenuX, kMenuY);
    std::vector<zorvik::testing::Box> rows;
    const bool shown = WaitFor([&] {
      auto img = user_->Grab(main_);
      if (!img) return false;
      rows = zorvik::testing::TextLines(*img, pal_.TextPrimary, {520 - 250, 60, 520 - 16, 400});
      return rows.size() >= 4;
    }, kPatience);
    EXPECT_TRUE(shown) << server_->Err();
    if (!shown) return 0;
    // About, Testing, Settings, Quit.
    user_->Click(main_, rows[1].CentreX(), rows[1].CentreY());
    const unsigned long w = user_->WaitForWindow(kTitle);
    if (w == 0) return 0;
    user_->MoveWindow(w, 530, 0);
    EXPECT_TRUE(WaitFor([&] { return ActiveTab(w).has_value(); }, kPatience)) << server_->Err();
    return w;
  }
  void Close(unsigned long w) {
    user_->Close(w);
    ASSERT_TRUE(user_->WaitForNoWindow(kTitle));
  }
  // The tab whose Primary indicator is drawn under its caption.
  std::optional<int> ActiveTab(unsigned long w) {
    auto img = user_->Grab(w);
    if (!img || img->Bounds().Dx() < kWidth) return std::nullopt;
    std::optional<int> found;
    for (int i = 0; i < 4; ++i) {
      const int x = 8 + (kWidth - 16) * (2 * i + 1) / 8;
      if (AnyPx(*img, {x, 20, x + 1, 60}, [&](teglo::image::RGBA p) { return SamePx(p, pal_.Primary); })) {
        if (found) return std::nullopt;
        found = i;
      }
    }
    return found;
  }
  int TabX(int i) const { return 8 + (kWidth - 16) * (2 * i + 1) / 8; }

  // A device connected for the rest of the test: it pings while the test works the windows, as
  // the app does, or the program's idle limit could end its session during a few slow steps.
  std::unique_ptr<device_sim::KeptAlive> Connect(const device_sim::PairedDevice& dev,
                                                 const std::string& source) {
    auto sim = home_.Connect(dev, source);
    if (!sim) return nullptr;
    auto kept = std::make_unique<device_sim::KeptAlive>(std::move(sim));
    EXPECT_TRUE(server_->WaitForErr("msg=\"device connected\" device_id=" + dev.id)) << server_->Err();
    return kept;
  }
  // A mode switch, once the program has taken it: a device's commands are handled in order, so
  // the answer to a ping sent after it comes once the switch is done.
  void Mode(device_sim::KeptAlive& sim, uint8_t mode) {
    namespace wire = device_sim::wire;
    ASSERT_TRUE(sim.Send(wire::ModeSwitch(mode)));
    const uint64_t stamp = ++pings_;
    ASSERT_TRUE(sim.Send(wire::Ping(stamp)));
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool ponged = false;
    while (!ponged && std::chrono::steady_clock::now() < until) {
      auto m = sim.Receive(1s);
      ponged = m && wire::ParsePong(*m) == stamp;
    }
    ASSERT_TRUE(ponged) << "no answer to the ping after the mode switch";
  }

  // The second paired device is for the case of two connected.
  SeededHome home_{{.paired = {"Sim", "Second"}}};
  const device_sim::PairedDevice& dev_ = home_.Device(0);
  const device_sim::PairedDevice& dev2_ = home_.Device(1);
  std::unique_ptr<zorvik::testing::XvfbServer> x_;
  uint64_t pings_ = 0;
  std::optional<ServerProcess> server_;
  std::unique_ptr<zorvik::testing::X11User> user_;
  unsigned long main_ = 0;
  ui::Palette pal_{};
};

TEST_F(TestingWindowExeTest, TheAppMenuOpensItOnceOnMouseWhereMotionLeavesATrail) {
  const unsigned long w = OpenFromMenu();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(user_->Hints(w), (zorvik::testing::X11User::SizeHints{kWidth, kHeight, kWidth, kHeight}));
  EXPECT_EQ(ActiveTab(w), 0);
  const auto rainbow = [](teglo::image::RGBA p) { return (p.R > 200 && p.B < 60) || (p.G > 200 && p.R < 60 && p.B < 120); };
  // The trail fades within a second, sooner than a grab and the pause after it can take on a slow
  // build: the hand keeps moving over the canvas while the test looks, so every frame the program
  // draws has a fresh piece of trail.
  {
    std::vector<teglo::image::Point> path;
    for (int i = 0; i <= 20; ++i) path.push_back({150 + 20 * i, 560 - 5 * i});
    const std::jthread hand = user_->KeepMoving(w, std::move(path));
    EXPECT_TRUE(WaitFor(
        [&] {
          auto img = user_->Grab(w);
          return img && AnyPx(*img, {0, 300, kWidth, kHeight}, rainbow);
        },
        kPatience))
        << "no trail over the canvas";
  }
  // A second pick while it is open opens no second window.
  user_->MoveWindow(w, 530, 0);
  ASSERT_NE(OpenFromMenu(), 0u);
  EXPECT_EQ(user_->FindAll(kTitle).size(), 1u);
  EXPECT_EQ(Count(server_->Err(), "window shown"), 2u) << server_->Err();
}

TEST_F(TestingWindowExeTest, ItOpensOnTheTabOfTheOnlyConnectedDevicesMode) {
  auto sim = Connect(dev_, "127.0.0.1");
  ASSERT_TRUE(sim);
  ASSERT_NO_FATAL_FAILURE(Mode(*sim, protocol::kModePencil));
  unsigned long w = OpenFromMenu();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ActiveTab(w), 3);
  // The dotted canvas below the band, and a real mouse over it adds nothing: the canvas and the
  // band (its statistics line, its chart) look the same after the motion.
  auto before = user_->Grab(w);
  ASSERT_TRUE(before);
  int dots = 0;
  for (int y = 300; y < kHeight && dots == 0; ++y) {
    for (int x = 20; x < kWidth - 20; x += 20) dots += SamePx(before->At(x, y), pal_.Separator) ? 1 : 0;
  }
  EXPECT_GE(dots, 30) << "no row of dots";
  for (int i = 0; i <= 10; ++i) user_->Move(w, 100 + 50 * i, 450);
  // Events are taken in order: once a later tab click shows, the motion has been handled.
  user_->Click(w, TabX(1), 20);
  ASSERT_TRUE(WaitFor([&] { return ActiveTab(w) == 1; }, kPatience));
  user_->Click(w, TabX(3), 20);
  ASSERT_TRUE(WaitFor([&] { return ActiveTab(w) == 3; }, kPatience));
  auto after = user_->Grab(w);
  ASSERT_TRUE(after);
  for (int y = 40; y < kHeight; y += 2) {
    for (int x = 0; x < kWidth; x += 2) ASSERT_EQ(before->At(x, y), after->At(x, y)) << x << "," << y;
  }
  Close(w);

  ASSERT_NO_FATAL_FAILURE(Mode(*sim, protocol::kModeGamepad));
  w = OpenFromMenu();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ActiveTab(w), 2);
  Close(w);

  // A second device connected: Mouse, whatever their modes.
  auto second = Connect(dev2_, "127.0.0.2");
  ASSERT_TRUE(second);
  ASSERT_NO_FATAL_FAILURE(Mode(*second, protocol::kModeGamepad));
  w = OpenFromMenu();
  ASSERT_NE(w, 0u);
  EXPECT_EQ(ActiveTab(w), 0);
}

TEST_F(TestingWindowExeTest, DeviceKeysShowAsAPillAndLogRowsAlsoWhileItIsClosed) {
  namespace wire = device_sim::wire;
  auto sim = Connect(dev_, "127.0.0.1");
  ASSERT_TRUE(sim);
  unsigned long w = OpenFromMenu();
  ASSERT_NE(w, 0u);
  user_->Click(w, TabX(1), 20);
  ASSERT_TRUE(WaitFor([&] { return ActiveTab(w) == 1; }, kPatience));
  const ui::KeysTabColors colors = ui::KeysColorsFor(pal_ == ui::NewThemeMode(ui::ThemeMode::kDark).Palette
                                                         ? ui::NewThemeMode(ui::ThemeMode::kDark)
                                                         : ui::NewThemeMode(ui::ThemeMode::kLight));
  const auto is = [](teglo::image::NRGBA c) { return [c](teglo::image::RGBA p) { return SamePx(p, c); }; };
  const PxBox strip{0, 40, kWidth, 114}, first_row{0, 115, 60, 141}, second_row{0, 141, 60, 163};
  ASSERT_TRUE(sim->Send(wire::Key(30, 1)));
  ASSERT_TRUE(WaitFor([&] {
    auto i = user_->Grab(w);
    return i && AnyPx(*i, strip, is(colors.KeyText)) && AnyPx(*i, first_row, is(colors.ArrowPress));
  }, kPatience)) << "no pill and press row";
  ASSERT_TRUE(sim->Send(wire::Key(30, 0)));
  ASSERT_TRUE(WaitFor([&] {
    auto i = user_->Grab(w);
    return i && AnyPx(*i, first_row, is(colors.ArrowRelease)) && AnyPx(*i, second_row, is(colors.ArrowPress));
  }, kPatience)) << "no release row";
  Close(w);

  ASSERT_TRUE(sim->Send(wire::Key(48, 1)));
  ASSERT_TRUE(sim->Send(wire::Key(48, 0)));
  w = OpenFromMenu();
  ASSERT_NE(w, 0u);
  user_->Click(w, TabX(1), 20);
  // Four rows from the top: B's release and press over A's.
  EXPECT_TRUE(WaitFor([&] {
    auto i = user_->Grab(w);
    return i && ActiveTab(w) == 1 && AnyPx(*i, first_row, is(colors.ArrowRelease)) &&
           AnyPx(*i, {0, 185, 60, 207}, is(colors.ArrowPress)) && !AnyPx(*i, {0, 212, 60, 600}, is(colors.ArrowPress));
  }, kPatience)) << "the keys sent while it was closed are not in the log";
}

// The main window of a running program as its user meets it: found by its title on the program's
// display, read back in pixels in the palette it is drawn in, clicked and typed at. Geometry at one
// pixel per dp: header buttons 32 wide with 4 between, ending 14 from the right, centred 36 down.
class MainWindowUser {
 public:
  static constexpr int kHeaderRight = 520 - 14;
  static constexpr int kButtonY = 36;
  static constexpr int kPowerX = 14 + 16;
  static int ButtonCentre(int k) { return static_cast<int>(ui::HeaderButtonCentreX(kHeaderRight, k, 32, 4)); }
  // The bottom of the list area, where the toast shows without an update bar.
  static constexpr zorvik::testing::Box kToastArea{0, 480, 520, 600};

  explicit MainWindowUser(const ServerProcess& server) {
    user = zorvik::testing::UserAtMainWindow(server, &window);
    if (window == 0) return;
    // The list area's background tells the theme.
    EXPECT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = Grab();
      if (!img) return false;
      for (const ui::Palette& p : {ui::kLightPalette, ui::kDarkPalette}) {
        if (zorvik::testing::Near(img->At(5, 300), p.Surface)) {
          pal = p;
          return true;
        }
      }
      return false;
    })) << server.Err();
  }

  std::optional<teglo::image::RGBAImage> Grab() {
    auto img = user->Grab(window);
    if (!img) return std::nullopt;
    return std::move(*img);
  }
  int Count(teglo::image::NRGBA c, zorvik::testing::Box area, int tolerance = 0) {
    auto img = Grab();
    return img ? zorvik::testing::CountIn(*img, c, area, tolerance) : -1;
  }
  std::vector<zorvik::testing::Box> Lines(teglo::image::NRGBA c, zorvik::testing::Box area, int tolerance = 0) {
    auto img = Grab();
    return img ? zorvik::testing::TextLines(*img, c, area, tolerance) : std::vector<zorvik::testing::Box>{};
  }
  // The paired devices' names, top to bottom.
  std::vector<zorvik::testing::Box> DeviceNames() { return Lines(pal.TextPrimary, {60, 105, 400, 470}); }
  // The server's name in the header, read with the anti-aliased edges of its glyphs so that its
  // extent follows the text size smoothly.
  std::optional<zorvik::testing::Box> ServerName() {
    const std::vector<zorvik::testing::Box> l = Lines(pal.TextPrimary, {54, 14, 380, 150}, 90);
    if (l.empty()) return std::nullopt;
    return l.front();
  }
  void Click(int x, int y, int button = 1) { user->Click(window, x, y, button); }
  // The power button, filled in the Online colour while the server listens.
  static constexpr zorvik::testing::Box kPowerButton{kPowerX - 16, kButtonY - 16, kPowerX + 16,
                                                     kButtonY + 16};
  int PowerFill() { return Count(pal.Online, kPowerButton, 40); }
  // App menu, Quit.
  void QuitFromTheAppMenu() {
    Click(ButtonCentre(0), kButtonY);
    const int card_x = kHeaderRight - 250;
    const std::vector<zorvik::testing::Box> entries =
        MenuEntries(pal.TextPrimary, {card_x + 30, 60, card_x + 248, 300}, 4);
    ASSERT_EQ(entries.size(), 4u);
    Click(entries[3].CentreX(), entries[3].CentreY());
  }
  // The entries of a menu card whose labels start at one inset, in colour c, within card: the
  // first n lines there. A frame from before the card opened does not have them.
  std::vector<zorvik::testing::Box> MenuEntries(teglo::image::NRGBA c, zorvik::testing::Box card, size_t n) {
    std::vector<zorvik::testing::Box> rows;
    const bool shown = zorvik::testing::WaitFor([&] {
      rows = Lines(c, card);
      if (rows.size() < n) return false;
      rows.resize(n);
      return rows[0].x0 > card.x0 && std::all_of(rows.begin(), rows.end(), [&](const zorvik::testing::Box& b) {
               return std::abs(b.x0 - rows[0].x0) <= 2;
             });
    });
    EXPECT_TRUE(shown) << rows.size();
    return rows;
  }
  // Right click at (x, y): the device menu's Rename, Regenerate QR Code and Disconnect.
  std::vector<zorvik::testing::Box> OpenDeviceMenu(int x, int y) {
    const zorvik::testing::Box card{x + 30, y, x + 250, y + 200};
    // A card the last pick closed may still be on the screen: clicks made against it could reach
    // the window before the new card's frame does.
    EXPECT_TRUE(zorvik::testing::WaitFor([&] { return Count(pal.DangerText, card) == 0; }));
    Click(x, y, 3);
    return MenuEntries(pal.TextPrimary, {card.x0, card.y0, card.x1, y + 140}, 3);
  }

  std::unique_ptr<zorvik::testing::X11User> user;
  unsigned long window = 0;
  ui::Palette pal = ui::kDarkPalette;
};

// A user's first session with two paired devices (one whose key no longer decodes) and a newer
// release on record: the listing before anything connects, a device connecting, the power button,
// Disconnect from a row's menu (and from the menu of a device that has dropped meanwhile), and
// Quit from the app menu.
TEST(ExecutableTest, TheMainWindowAsItsUserMeetsItWithTwoDevicesAndANewerRelease) {
  SeededHome home;
  {
    auto cfg = home.Config();
    ASSERT_NE(cfg, nullptr);
    config::Device broken;
    broken.device_id = "broken-device-id-0000A";
    broken.name = "Old iPad";
    broken.public_key = "not-a-key";
    ASSERT_TRUE(cfg->AddDevice(broken));
  }
  const device_sim::PairedDevice& dev = home.Pair("Sim");
  ASSERT_TRUE(home.Config()->SetLatestVersion("999.0.0"));
  ServerProcess server(home.path(), {}, "main-window");
  MainWindowUser mw(server);
  ASSERT_NE(mw.window, 0u);
  const ui::Palette& pal = mw.pal;
  auto wait = [](auto pred) { return zorvik::testing::WaitFor(pred); };

  // Before any device connects: both listed as never seen, in their paired order ("Old iPad"
  // wider than "Sim"), the broken one marked for re-pairing, and the update bar at the bottom.
  std::vector<zorvik::testing::Box> names;
  ASSERT_TRUE(wait([&] {
    names = mw.DeviceNames();
    return names.size() == 2 && names[0].Width() > names[1].Width();
  })) << server.Err();
  const std::vector<zorvik::testing::Box> marks = mw.Lines(ui::ColorWarning, {0, 100, 520, 470}, 40);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_LT(std::abs(marks[0].CentreY() - names[0].CentreY()), 10);
  EXPECT_GT(mw.Count(pal.BgLight, {0, 540, 520, 600}), 5000);
  EXPECT_EQ(mw.Count(pal.Online, {0, 100, 60, 470}), 0);

  // The device connects: its row moves to the top with the Online dot.
  auto sim = home.Connect(dev);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(server.WaitForErr("msg=\"device connected\" device_id=" + dev.id)) << server.Err();
  ASSERT_TRUE(wait([&] {
    names = mw.DeviceNames();
    return names.size() == 2 && names[0].Width() < names[1].Width();
  }));
  EXPECT_TRUE(wait([&] { return mw.Count(pal.Online, {0, names[0].y0 - 8, 40, names[0].y1 + 8}) > 10; }));
  // Between the dot and the name, its input mode's icon; at the row's right end, its latency.
  const zorvik::testing::Box mode_icon{28, names[0].y0 - 8, names[0].x0 - 2, names[0].y1 + 16};
  const zorvik::testing::Box latency{400, names[0].y0 - 8, 512, names[0].y1 + 16};
  EXPECT_TRUE(wait([&] { return mw.Count(pal.TextSecondary, mode_icon, 40) > 5; }));
  std::vector<uint32_t> latency_before;
  if (auto img = mw.Grab()) latency_before = zorvik::testing::PixelsIn(*img, latency);
  EXPECT_LT(mw.Count(pal.Surface, latency), (latency.x1 - latency.x0) * (latency.y1 - latency.y0));
  // A latency report from the device changes what the badge says.
  ASSERT_TRUE(sim->Send(device_sim::wire::LatencyReport(12500, 0)));
  EXPECT_TRUE(wait([&] {
    auto img = mw.Grab();
    return img && zorvik::testing::PixelsIn(*img, latency) != latency_before;
  }));

  // The power button stops listening: the device is dropped and cannot come back; a second
  // click listens again and it can.
  mw.Click(MainWindowUser::kPowerX, MainWindowUser::kButtonY);
  ASSERT_TRUE(server.WaitForErr("msg=\"server stopped listening\"")) << server.Err();
  {
    auto refused = device_sim::DeviceSim::Create(
        dev, home.ServerKey(), {"127.0.0.1", static_cast<uint16_t>(home.port()), "127.0.0.1"});
    ASSERT_TRUE(refused);
    EXPECT_FALSE((*refused)->KeyExchange(1s));
  }
  mw.Click(MainWindowUser::kPowerX, MainWindowUser::kButtonY);
  ASSERT_TRUE(server.WaitForErr("msg=\"server listening\"", 2)) << server.Err();
  sim = home.Connect(dev);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(server.WaitForErr("msg=\"device connected\" device_id=" + dev.id, 2)) << server.Err();

  // Right click on its row, Disconnect: the connection ends, with the success toast.
  ASSERT_TRUE(wait([&] {
    names = mw.DeviceNames();
    return names.size() == 2 && names[0].Width() < names[1].Width();
  }));
  std::vector<zorvik::testing::Box> menu = mw.OpenDeviceMenu(names[0].CentreX(), names[0].CentreY());
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(mw.Count(pal.SuccessFill, MainWindowUser::kToastArea), 0);
  mw.Click(menu[2].CentreX(), menu[2].CentreY());
  EXPECT_TRUE(wait([&] { return mw.Count(pal.SuccessFill, MainWindowUser::kToastArea) > 200; })) << server.Err();
  ASSERT_TRUE(server.WaitForErr("msg=\"device disconnected\" device_id=" + dev.id, 2)) << server.Err();
  EXPECT_TRUE(zorvik::testing::WaitFor([&] {
    auto r = sim->Receive(100ms);
    return !r && r.error().Is(kEof);
  }, 10s));

  // Connected again, its menu open, then it drops: Disconnect fails and says so.
  sim = home.Connect(dev);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(server.WaitForErr("msg=\"device connected\" device_id=" + dev.id, 3)) << server.Err();
  ASSERT_TRUE(wait([&] {
    names = mw.DeviceNames();
    return names.size() == 2 && names[0].Width() < names[1].Width();
  }));
  menu = mw.OpenDeviceMenu(names[0].CentreX(), names[0].CentreY());
  ASSERT_EQ(menu.size(), 3u);
  sim->CloseDtls(true);
  ASSERT_TRUE(server.WaitForErr("msg=\"device disconnected\" device_id=" + dev.id, 3)) << server.Err();
  mw.Click(menu[2].CentreX(), menu[2].CentreY());
  ASSERT_TRUE(server.WaitForErr("level=WARN msg=\"disconnect failed\" device_id=" + dev.id)) << server.Err();
  EXPECT_TRUE(wait([&] { return mw.Count(pal.Danger, MainWindowUser::kToastArea) > 200; }));

  // App menu, Quit: the program ends through its shutdown.
  ASSERT_NO_FATAL_FAILURE(mw.QuitFromTheAppMenu());
  EXPECT_EQ(server.Wait(), 0) << server.Err();
  const std::string err = server.Err();
  size_t pos = 0;
  for (const std::string piece : {"msg=\"quit requested\"", "msg=\"shutting down\"", "msg=\"shutdown complete\""}) {
    const size_t at = err.find(piece, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece << "\n" << err;
    pos = at;
  }
  EXPECT_EQ(err.find("window failed"), std::string::npos) << err;
}

// The power button as a user meets it on the default port, 4444 (the test's network is its own):
// off lets go of the port (nothing of the program stays bound to it, every descriptor it had
// there is closed, another program could take it), on binds it again; a double click switches
// twice, one switch after the other, from on and from off, and the next click still switches.
TEST(ExecutableTest, ThePowerButtonLetsGoOfThePortAndADoubleClickSwitchesTwice) {
  SeededHome home({.port = 4444, .paired = {"Sim"}});
  const device_sim::PairedDevice& dev = home.Device(0);
  ServerProcess server(home.path(), {}, "power");
  MainWindowUser mw(server);
  ASSERT_NE(mw.window, 0u);
  const auto p = static_cast<uint16_t>(home.port());
  const std::string pid = std::to_string(server.pid());
  std::vector<uint64_t> bound;
  auto held = [&] { return ProgramHoldsPort(p, pid, &bound); };
  auto let_go = [&] { return ProgramLetGoOfPort(p, pid, bound); };
  const std::string on = "msg=\"server listening\"", off = "msg=\"server stopped listening\"";
  auto settled = [&](int ons, int offs) {
    return server.WaitForErr(on, ons) && server.WaitForErr(off, offs) &&
           Count(server.Err(), on) == static_cast<size_t>(ons) &&
           Count(server.Err(), off) == static_cast<size_t>(offs);
  };
  auto power = [&] { mw.Click(MainWindowUser::kPowerX, MainWindowUser::kButtonY); };
  auto double_click = [&] {
    power();
    power();
  };

  // A device connected, with a socket of its own on the port.
  ASSERT_TRUE(held()) << server.Err();
  auto sim = home.Connect(dev);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(held());
  EXPECT_GE(bound.size(), 2u) << "the port's socket and the device's own";

  power();
  ASSERT_TRUE(settled(1, 1)) << server.Err();
  EXPECT_TRUE(let_go()) << server.Err();
  power();
  ASSERT_TRUE(settled(2, 1)) << server.Err();
  EXPECT_TRUE(held());

  // From on: off, then on again.
  double_click();
  ASSERT_TRUE(settled(3, 2)) << server.Err();
  EXPECT_TRUE(held());
  power();
  ASSERT_TRUE(settled(3, 3)) << server.Err();
  EXPECT_TRUE(let_go());
  // From off: on, then off again.
  double_click();
  ASSERT_TRUE(settled(4, 4)) << server.Err();
  EXPECT_TRUE(let_go());
  power();
  ASSERT_TRUE(settled(5, 4)) << server.Err();
  EXPECT_TRUE(held());
  EXPECT_EQ(Count(server.Err(), "Listen called while the previous one is still shutting down"), 0u)
      << server.Err();
  // And it serves.
  sim = home.Connect(dev);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(server.WaitForErr("msg=\"device connected\" device_id=" + dev.id, 2)) << server.Err();
}

// A bus address whose socket takes every connection and never says a word.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 16), 0);
    taker_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 && errno == EINTR) continue;
        if (c < 0) return;  // shut down
        std::lock_guard lock(mu_);
        taken_.push_back(c);
      }
    });
  }
  ~SilentBus() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    taker_.join();
    for (int c : taken_) ::close(c);
    ::close(fd_);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string Address() const { return "unix:path=" + path_.string(); }
  size_t Taken() const {
    std::lock_guard lock(mu_);
    return taken_.size();
  }

 private:
  fs::path path_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<int> taken_;
  std::jthread taker_;
};

// Beside a bus that takes the program's connections and never answers (the other bus absent): the
// main window draws within 10 s of the start; the power button switches the server off, letting
// go of UDP 4444, and on again, the window showing each new state within a second of the click;
// Quit from the app menu ends the program with status 0 within 5 s.
void SwitchAndQuitBesideASilentBus(const std::string& silent_variable) {
  SeededHome home({.port = 4444});
  SilentBus silent(home / "silent-bus");
  const std::string absent = "unix:path=" + (home / "no-bus").string();
  std::vector<std::string> env;
  for (const std::string variable : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    env.push_back(variable + "=" + (variable == silent_variable ? silent.Address() : absent));
  }
  ServerProcess server(home.path(), {}, "silent-bus", env);
  const auto started = std::chrono::steady_clock::now();
  MainWindowUser mw(server);
  ASSERT_NE(mw.window, 0u) << server.Err();
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return mw.PowerFill() > 100; })) << server.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << server.Err();
  EXPECT_GT(silent.Taken(), 0u) << "the program never asked the silent bus";

  const auto p = static_cast<uint16_t>(home.port());
  const std::string pid = std::to_string(server.pid());
  std::vector<uint64_t> bound;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return ProgramHoldsPort(p, pid, &bound); })) << server.Err();
  auto power = [&] { mw.Click(MainWindowUser::kPowerX, MainWindowUser::kButtonY); };
  power();
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return mw.PowerFill() == 0; }, 1s)) << server.Err();
  ASSERT_TRUE(server.WaitForErr("msg=\"server stopped listening\"")) << server.Err();
  EXPECT_TRUE(ProgramLetGoOfPort(p, pid, bound)) << server.Err();
  power();
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return mw.PowerFill() > 100; }, 1s)) << server.Err();
  ASSERT_TRUE(server.WaitForErr("msg=\"server listening\"", 2)) << server.Err();
  EXPECT_TRUE(ProgramHoldsPort(p, pid, &bound)) << server.Err();

  ASSERT_NO_FATAL_FAILURE(mw.QuitFromTheAppMenu());
  const auto quit = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Wait(5s), 0) << server.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s);
}

TEST(ExecutableTest, ASilentBusHoldsNeitherTheStartNorTheSwitchNorTheQuit) {
  for (const std::string variable : {"DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"}) {
    SCOPED_TRACE("silent " + variable);
    SwitchAndQuitBesideASilentBus(variable);
  }
}

// The text zoom keys of the main window: Ctrl with "=", "-" and "0" grow, shrink and reset the
// text within its bounds, step by step; the same keys without Ctrl, or with Shift, do nothing.
TEST(ExecutableTest, TheMainWindowsCtrlZoomKeys) {
  SeededHome home;
  ServerProcess server(home.path(), {}, "zoom");
  MainWindowUser mw(server);
  ASSERT_NE(mw.window, 0u);
  // Keys go to the window under the pointer (no window manager here).
  mw.user->Move(mw.window, 260, 300);
  auto width = [&] {
    auto b = mw.ServerName();
    return b ? b->Width() : -1;
  };
  auto ctrl = [&](std::string_view keys) { mw.user->TypeHolding({"Control_L"}, keys); };
  // Waits for a width other than from, and returns it (-1 when none came).
  auto next = [&](int from) {
    int w = -1;
    return zorvik::testing::WaitFor([&] { return (w = width()) > 0 && w != from; }) ? w : -1;
  };
  auto settles_at = [&](int want) { return zorvik::testing::WaitFor([&] { return width() == want; }); };
  int at_one = -1;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return (at_one = width()) > 0; })) << server.Err();

  // Ten single steps up, each wider, then two more presses and one step down: one step below the
  // largest, as the ninth step was.
  std::vector<int> up = {at_one};
  for (int i = 0; i < 10; ++i) {
    ctrl("=");
    up.push_back(next(up.back()));
    ASSERT_GT(up.back(), up[up.size() - 2]) << i;
  }
  ctrl("==-");
  EXPECT_TRUE(settles_at(up[9])) << width() << " " << up[9];
  ctrl("0");
  ASSERT_TRUE(settles_at(at_one));
  // Five steps down, each narrower, then two more presses and one step up.
  std::vector<int> down = {at_one};
  for (int i = 0; i < 5; ++i) {
    ctrl("-");
    down.push_back(next(down.back()));
    ASSERT_LT(down.back(), down[down.size() - 2]) << i;
    ASSERT_GT(down.back(), 0) << i;
  }
  ctrl("--=");
  EXPECT_TRUE(settles_at(down[4])) << width() << " " << down[4];
  ctrl("0");
  ASSERT_TRUE(settles_at(at_one));
  // Without Ctrl, or with Shift beside it, nothing: the one Ctrl+"=" after them is the first step.
  mw.user->Type("==--00");
  mw.user->TypeHolding({"Control_L", "Shift_L"}, "=-");
  ctrl("=");
  EXPECT_TRUE(settles_at(up[1])) << width() << " " << up[1];
}

// A fresh HOME's empty list offers the app: its QR code reads, as a phone's camera would read it,
// as the download address.
TEST(ExecutableTest, AFreshHomesEmptyListShowsTheDownloadCode) {
  SeededHome home({.seeded = false});
  ServerProcess server(home.path(), {}, "download-qr");
  MainWindowUser mw(server);
  ASSERT_NE(mw.window, 0u);
  Result<std::string> text = Fail("no window");
  EXPECT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = mw.Grab();
    if (!img) return false;
    text = zorvik::testing::DecodeQR(*img);
    return text.has_value();
  }, 15s)) << text.error().Text() << server.Err();
  EXPECT_EQ(text.value_or(""), ui::DownloadURL());
}

// Settings as a new user meets it in the real program: opened from the main window's app menu, at
// its measured size; each row's click is read back from server.json and from what the program
// does with it (the connection limit at the next connections, the typing pace the input back-end
// logs, the theme of the main window, the autostart entry).
TEST(ExecutableTest, SettingsFromTheAppMenuStoresAndAppliesEachChange) {
  SeededHome home({.paired = {"Sim 0", "Sim 1", "Sim 2"}});
  ASSERT_TRUE(home.Config()->SetMaxConnections(1));
  const fs::path uinput_log = home / "uinput.log";
  // No session bus: no IBus, so no typing-consent row; HOME is absolute, so start-on-login shows.
  ServerProcess server(home.path(), {}, "settings",
                       {"ZORVIK_FAKE_UINPUT_LOG=" + uinput_log.string(), "DBUS_SESSION_BUS_ADDRESS=",
                        "XDG_CURRENT_DESKTOP="});
  unsigned long main = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &main);
  ASSERT_NE(main, 0u);
  const auto same = [](const teglo::image::RGBA& p, const teglo::image::NRGBA& c) {
    return p.R == c.R && p.G == c.G && p.B == c.B;
  };
  const auto shows = [&](unsigned long w, int x, int y, teglo::image::NRGBA c) {
    auto img = user->Grab(w);
    return img && same(img->At(x, y), c);
  };
  const auto centre = [](const teglo::image::Rectangle& r) {
    return std::pair<int, int>{static_cast<int>(r.Min.X + r.Max.X) / 2, static_cast<int>(r.Min.Y + r.Max.Y) / 2};
  };
  const auto click = [&](unsigned long w, const teglo::image::Rectangle& r) {
    const auto [x, y] = centre(r);
    user->Click(w, x, y);
  };

  const std::vector<teglo::image::Rectangle> entries =
      app::placestest::AppMenuEntries(home.Stored().friendly_name);
  ASSERT_EQ(entries.size(), 4u);
  const auto [sx, sy] = centre(entries[2]);
  const ui::Palette dark = ui::DarkPalette();
  const unsigned long w = OpenSettingsFromTheAppMenu(*user, main, entries);
  ASSERT_NE(w, 0u) << server.Err();
  // Beside the main window, so that each window's pixels are its own.
  user->MoveWindow(w, 530, 0);
  ui::SettingsData data{.ShowAutoStart = true, .ShowSuppressVKB = true, .ShowTypeKeyDelay = true};
  const int height = ui::SettingsWindowMinHeight(data);
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto g = user->GeometryOf(w);
    return g && g->width == 420 && g->height == height;
  })) << height;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return shows(w, 5, 5, dark.BgLight); }));
  data.MaxConnections = 1;
  data.TypeKeyDelay = 2;
  data.UpdateCheck = true;
  data.ThemeMode = ui::ThemeMode::kDark;
  const app::placestest::RowMap rows = app::placestest::MapRows(data);
  ASSERT_EQ(rows.height, height);

  // Check for Updates: cleared in server.json, and the tick goes.
  const teglo::image::Rectangle updates = rows.rows.at("Check for Updates");
  const auto ticked = [&](const teglo::image::Rectangle& row) {
    auto img = user->Grab(w);
    if (!img) return -1;
    int n = 0;
    for (int64_t y = row.Min.Y; y < row.Max.Y; ++y)
      for (int64_t x = row.Min.X; x < row.Min.X + 60; ++x) n += same(img->At(x, y), dark.Primary) ? 1 : 0;
    return n;
  };
  ASSERT_GT(ticked(updates), 0);
  click(w, updates);
  ASSERT_TRUE(
      zorvik::testing::WaitFor([&] { return home.Stored().update_check == std::optional<bool>(false); }));
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return ticked(updates) == 0; }));

  // The connection limit's plus: 2 now, so two devices connect and the third is refused.
  click(w, rows.steppers.at("Max Connections").second);
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return home.Stored().max_connections == 2; })) << server.Err();
  std::vector<std::unique_ptr<device_sim::DeviceSim>> sims;
  for (size_t i = 0; i < 3; ++i) {
    const device_sim::PairedDevice& dev = home.Device(i);
    auto sim = device_sim::DeviceSim::Create(dev, home.ServerKey(),
                                             {"127.0.0.1", static_cast<uint16_t>(home.port()), "127.0.0.1"});
    ASSERT_TRUE(sim) << sim.error().Text();
    ASSERT_TRUE((*sim)->KeyExchange());
    ASSERT_TRUE((*sim)->Handshake());
    ASSERT_TRUE((*sim)->Send(device_sim::wire::Version()));
    sims.push_back(std::move(*sim));
    if (sims.size() < 3) {
      ASSERT_TRUE(server.WaitForErr("msg=\"device connected\" device_id=" + dev.id)) << server.Err();
    }
  }
  ASSERT_TRUE(server.WaitForErr("DTLS connection limit reached, rejecting")) << server.Err();
  EXPECT_EQ(Count(server.Err(), "DTLS connection limit reached, rejecting"), 1u) << server.Err();
  EXPECT_EQ(Count(server.Err(), "msg=\"device connected\" device_id=" + home.Device(2).id), 0u)
      << server.Err();

  // The typing delay's minus: stored, and the input back-end takes the new pace at once.
  click(w, rows.steppers.at("Typing Delay (ms)").first);
  ASSERT_TRUE(
      zorvik::testing::WaitFor([&] { return home.Stored().type_key_delay_ms == std::optional<int64_t>(1); }));
  EXPECT_TRUE(server.WaitForErr("msg=\"uinput: typing pace set\" per_chord=1ms")) << server.Err();

  // The light theme: stored, and the main window redraws in it too.
  const auto [px, py] = std::pair<int, int>{sx, static_cast<int>(entries[3].Max.Y + 120)};
  ASSERT_TRUE(shows(main, px, py, dark.Surface));
  click(w, rows.rows.at("Theme"));
  user->Move(w, 410, static_cast<int>(rows.rows.at("Start on Login").Min.Y + 2));
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    return shows(w, 410, static_cast<int>(rows.rows.at("Theme").Min.Y + 2), dark.BgLight);
  }));
  user->Click(w, 60, static_cast<int>(rows.theme_list.Min.Y + 12));
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return home.Stored().theme_mode == "light"; })) << server.Err();
  const ui::Palette light = ui::LightPalette();
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return shows(main, px, py, light.Surface); }));
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return shows(w, 5, 5, light.BgLight); }));

  // Start on Login writes the autostart entry, a second click removes it.
  const fs::path entry = home / ".config/autostart/zorvik-server.desktop";
  ASSERT_FALSE(fs::exists(entry));
  click(w, rows.rows.at("Start on Login"));
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return fs::exists(entry) && home.Stored().auto_start; }))
      << server.Err();
  EXPECT_NE(ReadFile(entry).find("Exec="), std::string::npos);
  click(w, rows.rows.at("Start on Login"));
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return !fs::exists(entry) && !home.Stored().auto_start; }))
      << server.Err();

  EXPECT_EQ(server.Terminate(), 0) << server.Err();
}

// A new user pairs a phone: in a network with a wired interface (enp3s0) holding a private
// address, a click on the main window's add button, a name and Enter show the QR code; the code on
// the screen (read back by zbarimg) carries that address and the server's port, the device pairs
// from it alone, and server.json holds the device's name and public key but never its seed. The
// phone here is a program on the server's own machine: it writes to the wired address from
// 127.0.0.1, so the kernel's own route back to it would leave from 127.0.0.1, while the phone takes
// answers only from the address it wrote to.
TEST(ExecutableTest, ANewUserPairsADeviceFromTheCodeOnTheScreen) {
  ASSERT_TRUE(zorvik::testing::OutsideMachineNetwork());
  const auto ip = [](std::vector<std::string> args) {
    zorvik::testing::ChildOptions o;
    o.argv = {"ip"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    const auto r = zorvik::testing::RunChild(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  ip({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ip({"link", "set", "veth0", "name", "enp3s0"});
  ip({"addr", "add", "10.77.3.5/24", "dev", "enp3s0"});
  ip({"link", "set", "veth1", "up"});
  ip({"link", "set", "enp3s0", "up"});
  if (::testing::Test::HasFailure()) return;

  SeededHome home;
  const int port = home.port();
  ServerProcess server(home.path(), {}, "pair");
  unsigned long main = 0;
  auto user = zorvik::testing::UserAtMainWindow(server, &main);
  ASSERT_NE(main, 0u);
  // The add button: the second of the header's icon buttons from the right, at one pixel per dp.
  user->Click(main, static_cast<int>(ui::HeaderButtonCentreX(520 - 14, 1, 32, 4)), 36);
  const unsigned long add = user->WaitForWindow("Add Device");
  ASSERT_NE(add, 0u) << server.Err();
  const auto xdo = [&](std::vector<std::string> args) {
    zorvik::testing::ChildOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"DISPLAY", server.Display()}};
    ASSERT_EQ(zorvik::testing::RunChild(o).exit_code, 0);
  };
  const ui::Theme th = ui::NewTheme();
  const auto near = [](teglo::image::RGBA c, teglo::image::NRGBA p) {
    return std::abs(c.R - p.R) < 6 && std::abs(c.G - p.G) < 6 && std::abs(c.B - p.B) < 6;
  };
  // Types text into a name dialog's field and presses Enter. Without a window manager the dialog
  // is moved clear of the main window and given the keyboard; then a click into the field (after
  // whatever text it holds), and the keys once the field is drawn focused.
  const auto type_into = [&](unsigned long dialog, const std::string& text) {
    user->MoveWindow(dialog, 560, 40);
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto g = user->GeometryOf(dialog);
      return g && g->x == 560;
    }));
    xdo({"windowfocus", "--sync", std::to_string(dialog)});
    // The field is where the dialog draws its SeparatorDark outline, whose top and bottom edges
    // are the only long runs of that colour (text edges pass through it too).
    int x0 = 0, y0 = -1, x1 = 0, y1 = -1;
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = user->Grab(dialog);
      if (!img) return false;
      y0 = y1 = -1;
      for (int y = 0; y < img->Bounds().Dy(); ++y) {
        int n = 0, first = -1, last = -1;
        for (int x = 0; x < img->Bounds().Dx(); ++x) {
          if (!near(img->At(x, y), th.Palette.SeparatorDark)) continue;
          ++n;
          if (first < 0) first = x;
          last = x;
        }
        if (n < 200) continue;
        if (y0 < 0) y0 = y, x0 = first, x1 = last;
        y1 = y;
      }
      return y0 >= 0 && y1 - y0 > 20;
    })) << "no field drawn";
    user->Click(dialog, (x0 + x1) / 2, (y0 + y1) / 2);
    // Focused, the outline turns Primary: a long run of it (the buttons are narrower).
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = user->Grab(dialog);
      if (!img) return false;
      for (int y = 0; y < img->Bounds().Dy(); ++y) {
        int n = 0;
        for (int x = 0; x < img->Bounds().Dx(); ++x) n += near(img->At(x, y), th.Palette.Primary) ? 1 : 0;
        if (n >= 200) return true;
      }
      return false;
    })) << "the field never took the focus";
    xdo({"type", text});
    xdo({"key", "Return"});
  };
  ASSERT_NO_FATAL_FAILURE(type_into(add, "Pad"));

  const unsigned long qr = user->WaitForWindow("Scan from Zorvik App");
  ASSERT_NE(qr, 0u) << server.Err();
  std::string payload;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = user->Grab(qr);
    if (!img) return false;
    auto text = zorvik::testing::DecodeQR(*img);
    if (text) payload = *text;
    return text.has_value();
  })) << "no readable code on the screen";
  auto paired = device_sim::ReadPairingPayload(payload);
  ASSERT_TRUE(paired) << paired.error().Text();
  EXPECT_EQ(paired->address, "10.77.3.5:" + std::to_string(port));

  auto sim = device_sim::DeviceSim::Create(paired->device, paired->server_public_key,
                                           {"10.77.3.5", static_cast<uint16_t>(port), "127.0.0.1"});
  ASSERT_TRUE(sim) << sim.error().Text();
  (*sim)->tokens() = paired->tokens;
  auto kex = (*sim)->KeyExchange(5s);
  ASSERT_TRUE(kex) << kex.error().Text() << server.Err();
  ASSERT_TRUE((*sim)->Handshake()) << server.Err();
  ASSERT_TRUE((*sim)->Send(device_sim::wire::Version()));
  auto caps = (*sim)->Receive(5s);
  ASSERT_TRUE(caps && device_sim::wire::ParseServerCaps(*caps)) << server.Err();

  const std::string json = ReadFile(home / ".config/zorvik/server.json");
  EXPECT_NE(json.find("\"Pad\""), std::string::npos) << json;
  EXPECT_NE(json.find(paired->device.PublicKeyText()), std::string::npos) << json;
  const std::string seed = Base64UrlEncode(paired->device.seed);
  EXPECT_EQ(json.find(seed), std::string::npos) << "the seed is the device's alone";
  EXPECT_EQ(server.Err().find(seed), std::string::npos);
  EXPECT_EQ(ReadFile(home / ".config/zorvik/server.log").find(seed), std::string::npos);

  // The QR window goes aside; the main window lists the device, whose menu revokes it.
  user->MoveWindow(qr, 1024, 0);
  const ui::Palette& pal = th.Palette;
  std::vector<zorvik::testing::Box> names;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = user->Grab(main);
    if (!img) return false;
    names = zorvik::testing::TextLines(*img, pal.TextPrimary, {0, 110, 520, 600});
    // Listed as connected: its status dot, left of the name, in the Online colour.
    return names.size() == 1 &&
           zorvik::testing::CountIn(*img, pal.Online, {0, names[0].y0 - 4, names[0].x0, names[0].y1 + 24}) > 0;
  })) << "no connected device row";
  user->Click(main, names[0].CentreX(), names[0].CentreY(), 3);
  std::vector<zorvik::testing::Box> revoke;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = user->Grab(main);
    if (!img) return false;
    revoke = zorvik::testing::TextLines(*img, pal.DangerText, {0, 60, 520, 800});
    return !revoke.empty();  // its label may wrap onto two lines
  })) << "no \"Revoke device access...\" entry";
  user->Click(main, revoke[0].CentreX(), revoke[0].CentreY());
  const unsigned long del = user->WaitForWindow("Delete Device");
  ASSERT_NE(del, 0u) << server.Err();
  user->MoveWindow(del, 560, 40);
  // "Delete" is the lowest patch of Danger in the dialog (the other is its icon).
  std::vector<zorvik::testing::Box> danger;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto g = user->GeometryOf(del);
    auto img = user->Grab(del);
    if (!g || g->x != 560 || !img) return false;
    danger = zorvik::testing::TextLines(*img, pal.Danger, {0, 0, 380, 600});
    return danger.size() == 2;
  })) << "no Delete button";
  user->Click(del, danger[1].CentreX(), danger[1].CentreY());
  ASSERT_TRUE(user->WaitForNoWindow("Delete Device")) << server.Err();
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    return ReadFile(home / ".config/zorvik/server.json").find(paired->device.id) == std::string::npos;
  })) << "server.json still lists the device";
  EXPECT_TRUE(server.WaitForErr("device disconnected")) << server.Err();
  EXPECT_FALSE((*sim)->KeyExchange()) << "cut off for good";

  // A click on the server's name renames it; the next code carries the new name.
  std::vector<zorvik::testing::Box> title;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = user->Grab(main);
    if (!img) return false;
    title = zorvik::testing::TextLines(*img, pal.TextPrimary, {54, 30, 380, 60});
    return title.size() == 1;
  })) << "no server name";
  user->Click(main, title[0].CentreX(), title[0].CentreY());
  const unsigned long rename = user->WaitForWindow("Rename Server");
  ASSERT_NE(rename, 0u) << server.Err();
  ASSERT_NO_FATAL_FAILURE(type_into(rename, " 2"));
  ASSERT_TRUE(user->WaitForNoWindow("Rename Server"));
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    return ReadFile(home / ".config/zorvik/server.json").find("\"friendly_name\": \"host 2\"") != std::string::npos;
  })) << ReadFile(home / ".config/zorvik/server.json");
  user->Click(main, static_cast<int>(ui::HeaderButtonCentreX(520 - 14, 1, 32, 4)), 36);
  const unsigned long add2 = user->WaitForWindow("Add Device");
  ASSERT_NE(add2, 0u) << server.Err();
  ASSERT_NO_FATAL_FAILURE(type_into(add2, "Phone"));
  // The open QR window shows the new code.
  user->MoveWindow(qr, 600, 200);
  ASSERT_TRUE(zorvik::testing::WaitFor([&] {
    auto img = user->Grab(qr);
    if (!img) return false;
    auto text = zorvik::testing::DecodeQR(*img);
    if (!text || *text == payload) return false;
    auto p2 = device_sim::ReadPairingPayload(*text);
    return p2 && p2->server_name == "host 2";
  })) << "the next code does not carry the new name";
  EXPECT_EQ(user->FindAll("Scan from Zorvik App").size(), 1u);

  ip({"link", "del", "enp3s0"});
}


// On COSMIC, with one connected output under /sys/class/drm (a tmpfs of this process's own mount
// namespace, which the program inherits): the Settings window's COSMIC section opens the picker with
// the no-mapping row ticked; a pick is stored, written into COSMIC's input-device file in HOME, the
// picker closes and the Settings window shows the pick. With a directory in that file's place the
// notification reaches the stand-in service on a private bus, and the pick is stored all the same.
TEST(ExecutableTest, OnCosmicThePickerStoresAndWritesTheMappingAndTellsAFailedWrite) {
  fs::create_directories("/sys/class/drm/card0-DP-1");
  zorvik::testing::WriteFile("/sys/class/drm/card0-DP-1/status", "connected\n");
  zorvik::testing::WriteFile("/sys/class/drm/card0-HDMI-A-1/status", "disconnected\n");
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked);
    zorvik::testing::DbusDaemon bus(zorvik::testing::DbusDaemon::Options{.tcp = false});
    ASSERT_TRUE(bus.Running());
    SeededHome home;
    zorvik::testing::BusService notices(bus, "notifications.py", {(home / "calls.jsonl").string(), "--mode", "ok"});
    ASSERT_TRUE(notices.Running());
    const fs::path file = home.path() / screen::kCosmicInputDevicesPath;
    if (blocked) fs::create_directories(file);
    ServerProcess server(home.path(), {}, blocked ? "cosmic-blocked" : "cosmic",
                         {"XDG_CURRENT_DESKTOP=COSMIC", "DBUS_SESSION_BUS_ADDRESS=" + bus.UnixAddress()});
    unsigned long main = 0;
    auto user = zorvik::testing::UserAtMainWindow(server, &main);
    ASSERT_NE(main, 0u);
    const std::vector<teglo::image::Rectangle> entries =
        app::placestest::AppMenuEntries(home.Stored().friendly_name);
    ASSERT_EQ(entries.size(), 4u);
    const unsigned long w = OpenSettingsFromTheAppMenu(*user, main, entries);
    ASSERT_NE(w, 0u) << server.Err();
    user->MoveWindow(w, 530, 0);
    ui::SettingsData data{.ShowAutoStart = true, .ShowSuppressVKB = true, .ShowCosmicDisplay = true,
                          .ShowTypeKeyDelay = true};
    const int height = ui::SettingsWindowMinHeight(data);
    ASSERT_TRUE(zorvik::testing::WaitFor([&] {
      auto g = user->GeometryOf(w);
      return g && g->height == height;
    })) << height;
    data.MaxConnections = home.Stored().max_connections;
    data.TypeKeyDelay = 2;
    data.UpdateCheck = true;
    const app::placestest::RowMap rows = app::placestest::MapRows(data);
    ASSERT_TRUE(rows.rows.contains("Display"));
    const teglo::image::Rectangle display = rows.rows.at("Display");
    const ui::Palette dark = ui::DarkPalette();
    const auto count = [&](unsigned long win, int64_t y0, int64_t y1, int64_t x0, int64_t x1, teglo::image::NRGBA c) {
      auto img = user->Grab(win);
      if (!img) return -1;
      int n = 0;
      for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = x0; x < x1; ++x) {
          const auto p = img->At(x, y);
          n += (p.R == c.R && p.G == c.G && p.B == c.B) ? 1 : 0;
        }
      return n;
    };
    // Drawn: the "General" band at the top left.
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return count(w, 5, 6, 5, 6, dark.BgLight) == 1; }));
    auto before = user->Grab(w);
    ASSERT_TRUE(before);
    user->Click(w, static_cast<int>(display.Min.X + display.Max.X) / 2, static_cast<int>(display.Min.Y + display.Max.Y) / 2);
    const unsigned long picker = user->WaitForWindow("COSMIC Display Mapping");
    ASSERT_NE(picker, 0u) << server.Err();
    // "Disabled" (ticked: nothing is stored) and "DP-1", rows about 49 px tall; no third row.
    ASSERT_TRUE(zorvik::testing::WaitFor([&] { return count(picker, 0, 49, 0, 370, dark.Primary) > 0; }));
    EXPECT_EQ(count(picker, 50, 99, 0, 370, dark.Primary), 0);
    user->Click(picker, 100, 74);
    ASSERT_TRUE(user->WaitForNoWindow("COSMIC Display Mapping")) << server.Err();
    EXPECT_EQ(home.Stored().cosmic_display_map, "DP-1");
    // The Settings window redrew: its Display row reads the pick.
    EXPECT_TRUE(zorvik::testing::WaitFor([&] {
      auto img = user->Grab(w);
      if (!img) return false;
      for (int64_t y = display.Min.Y; y < display.Max.Y; ++y)
        for (int64_t x = display.Min.X; x < display.Max.X; ++x) {
          const auto a = img->At(x, y), b = before->At(x, y);
          if (a.R != b.R || a.G != b.G || a.B != b.B) return true;
        }
      return false;
    }));
    const fs::path calls = home / "calls.jsonl";
    if (!blocked) {
      ASSERT_TRUE(fs::is_regular_file(file));
      EXPECT_NE(ReadFile(file).find("DP-1"), std::string::npos) << ReadFile(file);
      EXPECT_TRUE(server.WaitForErr("msg=\"screen: wrote COSMIC tablet mapping\" output=DP-1")) << server.Err();
      EXPECT_FALSE(fs::exists(calls));
    } else {
      ASSERT_TRUE(zorvik::testing::WaitFor([&] { return fs::exists(calls) && !ReadFile(calls).empty(); }))
          << server.Err();
      EXPECT_NE(ReadFile(calls).find("Zorvik could not map the pen to that display"), std::string::npos)
          << ReadFile(calls);
      EXPECT_NE(server.Err().find("msg=\"could not write the COSMIC tablet mapping\" display=DP-1"), std::string::npos)
          << server.Err();
    }
    EXPECT_EQ(server.Terminate(), 0) << server.Err();
  }
}

// ---- The /dev/uinput set-up wizard, as a new user meets it

// The program in a private mount namespace whose /dev holds a uinput of group root, run as user
// 65534 (root would pass every access check), its first open refused by the stand-in as the
// kernel refuses it; stand-ins for the system tools and pkexec come first on PATH. Its X server
// accepts any user (-ac).
class NewUserRun {
  // Declared first, gone last: the X server outlives the program and the test's X connection.
  std::unique_ptr<zorvik::testing::XvfbServer> x_;
  SeededHome home_;

 public:
  explicit NewUserRun(const std::string& tag, bool module_listed = true,
                      std::vector<std::string> more_env = {}) {
    fs::create_directories(home_ / "run-ns");
    zorvik::testing::ChildOptions chown;
    chown.argv = {"chown", "-R", "65534:65534", home_.path().string()};
    EXPECT_EQ(zorvik::testing::RunChild(chown).exit_code, 0);
    std::string why;
    x_ = zorvik::testing::XvfbServer::Start({.width = 1024, .height = 768, .args = {"-ac"}}, &why);
    EXPECT_TRUE(x_) << why;
    user = x_ ? zorvik::testing::X11User::Open(x_->display(), &why) : nullptr;
    EXPECT_TRUE(user) << why;
    std::error_code ec;
    const std::string own_ns = fs::read_symlink("/proc/self/ns/mnt", ec).string();
    std::string setup = access_test::MountSystemPlaces(0);
    if (module_listed) {
      setup += "\nprintf ' 61 uinput\\n  1 psaux\\n' > \"$ZT/misc\"\nmount --bind \"$ZT/misc\" /proc/misc";
    }
    // A pkexec stand-in that runs its script does so as the user: let it write the rules.
    setup += "\nchmod 1777 /etc/udev/rules.d /etc/modules-load.d";
    const std::string script =
        "set -eu\n"
        "[ -n \"$ZT_PARENT_NS\" ] && [ \"$(readlink /proc/self/ns/mnt)\" != \"$ZT_PARENT_NS\" ] || "
        "{ echo 'not in a private mount namespace' >&2; exit 97; }\n" +
        setup +
        // The set-up runs without the /dev/uinput stand-in (it would answer touch's open); the
        // program gets it back, with its first open refused.
        "\nexec env LD_PRELOAD=\"$ZT_PRELOAD\" ZORVIK_FAKE_UINPUT_FAIL=open:1=EACCES \"$@\"\n";
    std::vector<std::string> env = {"ZT=" + sandbox.root().string(),
                                    "ZT_PARENT_NS=" + own_ns,
                                    "DISPLAY=" + (x_ ? x_->display() : std::string()),
                                    "XDG_RUNTIME_DIR=" + (home_ / "run-ns").string(),
                                    "ZT_PRELOAD=" + std::string(ZORVIK_FAKE_UINPUT),
                                    "ZORVIK_FAKE_UINPUT_FAIL=",
                                    "ZORVIK_FAKE_UINPUT_LOG="};
    for (const auto& [k, v] : sandbox.Env()) env.push_back(k + "=" + v);
    env.insert(env.end(), more_env.begin(), more_env.end());
    wrapper_ = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"};
    const auto as_user = access_test::AsUser65534({}, {});
    wrapper_.insert(wrapper_.end(), as_user.begin(), as_user.end());
    tag_ = tag;
    env_ = env;
  }
  void Start() {
    server = std::make_unique<ServerProcess>(home_.path(), std::vector<std::string>{}, tag_, env_,
                                             /*without_shim=*/true, wrapper_);
  }
  // What the program's mount namespace holds at path.
  fs::path InNamespace(const std::string& path) const {
    return fs::path("/proc") / std::to_string(server->pid()) / "root" / path.substr(1);
  }
  // Waits for the wizard's Primary button in the action row of a page h dp high.
  bool WaitForButton(unsigned long w, int h) {
    const auto primary = ui::PaletteFor(ui::ThemeMode::kDark).Primary;
    return zorvik::testing::WaitFor(
        [&] {
          auto img = user->Grab(w);
          if (!img || img->Bounds().Dy() != h) return false;
          int n = 0;
          for (int y = h - 28 - 35; y < h - 28; ++y) {
            for (int x = 0; x < img->Bounds().Dx(); ++x) {
              const auto c = img->At(x, y);
              if (c.R == primary.R && c.G == primary.G && c.B == primary.B) ++n;
            }
          }
          return n > 500;
        },
        15s);
  }

  access_test::Sandbox sandbox;
  std::unique_ptr<zorvik::testing::X11User> user;
  std::unique_ptr<ServerProcess> server;

 private:
  std::vector<std::string> wrapper_;
  std::vector<std::string> env_;
  std::string tag_;
};

// No pkexec anywhere: the wizard opens on the hand-run command for a fresh set-up (the group
// "input"); Copy puts exactly that on the CLIPBOARD; Quit ends the program quietly.
TEST(ExecutableSetupTest, WithoutPkexecTheWizardOffersTheCommand) {
  NewUserRun run("setup-manual");
  fs::remove(run.sandbox.bin() / "pkexec");
  run.Start();
  const unsigned long w = run.user->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << run.server->Err();
  ASSERT_TRUE(run.WaitForButton(w, 500)) << run.server->Err();
  EXPECT_EQ(run.user->GeometryOf(w)->width, 460);
  run.user->Click(w, 24 + 100, 500 - 48);
  const std::string want = *input::uinput::ManualSetupCommandFor("input", "nobody", false);
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return run.user->Clipboard() == want; }, 10s))
      << run.user->Clipboard().value_or("");
  run.user->Click(w, 24 + 201 + 10 + 100, 500 - 48);
  EXPECT_EQ(run.server->Wait(), 0) << run.server->Err();
  const std::string err = run.server->Err();
  EXPECT_NE(err.find("msg=\"uinput permission denied, launching setup wizard\""), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"input setup ended, exiting\""), std::string::npos) << err;
  EXPECT_EQ(err.find("Zorvik Server ready"), std::string::npos) << err;
}

// A pkexec that runs its script: the group rule is installed and the user added, the restart
// page follows, and its OK ends the program quietly for the restart.
TEST(ExecutableSetupTest, ThePasswordDialogRouteEndsOnTheRestartPage) {
  NewUserRun run("setup-udev");
  zorvik::testing::WriteFile(run.sandbox.bin() / "pkexec",
                             "#!/bin/sh\necho \"pkexec $*\" >> \"$ZORVIK_STANDIN_CALLS\"\nexec \"$@\"\n");
  run.Start();
  const unsigned long w = run.user->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << run.server->Err();
  ASSERT_TRUE(run.WaitForButton(w, 310)) << run.server->Err();
  run.user->Click(w, 24 + 100, 310 - 48);  // "Use input group"
  ASSERT_TRUE(run.server->WaitForErr("msg=\"udev rule installed and user added to group\""))
      << run.server->Err();
  EXPECT_TRUE(fs::exists(run.InNamespace("/etc/udev/rules.d/99-zorvik.rules"))) << run.server->Err();
  ASSERT_TRUE(run.WaitForButton(w, 280)) << run.server->Err();
  run.user->Click(w, 230, 280 - 48);  // OK
  EXPECT_EQ(run.server->Wait(), 0) << run.server->Err();
  EXPECT_NE(run.server->Err().find("input setup needs a restart"), std::string::npos) << run.server->Err();
  const auto calls = run.sandbox.Calls();
  EXPECT_TRUE(std::ranges::any_of(calls, [](const std::string& c) { return c.starts_with("pkexec sh -c"); }))
      << ::testing::PrintToString(calls);
}

// A pkexec that finds no authentication agent: the hand-run command instead.
TEST(ExecutableSetupTest, NoAuthenticationAgentTurnsToTheManualPage) {
  NewUserRun run("setup-noagent");
  zorvik::testing::WriteFile(run.sandbox.bin() / "pkexec",
                             "#!/bin/sh\necho 'Error: No authentication agent found.' >&2\nexit 127\n");
  run.Start();
  const unsigned long w = run.user->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << run.server->Err();
  ASSERT_TRUE(run.WaitForButton(w, 310)) << run.server->Err();
  run.user->Click(w, 24 + 100, 310 - 48);
  ASSERT_TRUE(run.WaitForButton(w, 500)) << run.server->Err();
  run.user->Close(w);
  EXPECT_EQ(run.server->Wait(), 0) << run.server->Err();
  EXPECT_NE(run.server->Err().find("input setup must be completed by hand: sudo sh -c"), std::string::npos)
      << run.server->Err();
}

// A local, active session: the seat rule; once it is in place the second open works, the wizard
// closes and the program carries on to its main window.
TEST(ExecutableSetupTest, TheSeatRuleLetsTheProgramStart) {
  NewUserRun run("setup-seat");
  zorvik::testing::WriteFile(run.sandbox.bin() / "pkexec",
                             "#!/bin/sh\necho \"pkexec $*\" >> \"$ZORVIK_STANDIN_CALLS\"\nexec \"$@\"\n");
  run.sandbox.SetSessions({{"c1", "Remote=no\nActive=yes\nSeat=seat0\nType=x11\nState=active\n"}});
  run.Start();
  const unsigned long w = run.user->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << run.server->Err();
  ASSERT_TRUE(run.WaitForButton(w, 275)) << run.server->Err();
  run.user->Click(w, 230, 275 - 48);  // Allow
  ASSERT_TRUE(run.server->WaitForErr("msg=\"uaccess rule installed, uinput open\"")) << run.server->Err();
  ASSERT_TRUE(run.server->WaitForErr("Zorvik Server ready")) << run.server->Err();
  // The main window, 520 dp wide, in place of the wizard.
  EXPECT_TRUE(zorvik::testing::WaitFor(
      [&] {
        for (unsigned long m : run.user->FindAll("Zorvik")) {
          auto g = run.user->GeometryOf(m);
          if (g && g->width == 520) return true;
        }
        return false;
      },
      15s));
  EXPECT_EQ(run.server->Terminate(), 0) << run.server->Err();
}

// With the machine's own /proc/misc (no uinput module) and no module directory for the running
// kernel: the restart page, and pkexec is never asked.
TEST(ExecutableSetupTest, AKernelUpdateAsksForARestartFirst) {
  NewUserRun run("setup-kernel", /*module_listed=*/false);
  run.Start();
  const unsigned long w = run.user->WaitForWindow("Zorvik");
  ASSERT_NE(w, 0u) << run.server->Err();
  ASSERT_TRUE(run.WaitForButton(w, 288)) << run.server->Err();
  run.user->Click(w, 230, 288 - 48);
  EXPECT_EQ(run.server->Wait(), 0) << run.server->Err();
  EXPECT_NE(run.server->Err().find("a kernel update waits for a restart"), std::string::npos)
      << run.server->Err();
  for (const std::string& c : run.sandbox.Calls()) EXPECT_FALSE(c.starts_with("pkexec")) << c;
}

}  // namespace
}  // namespace zorvik::app
