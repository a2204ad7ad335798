// The application object with the real configuration, the real device server on loopback and
// recording stand-ins; devices are driven by the device simulator.
#include "src/app/app.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "src/base/env.h"
#include "src/config/config.h"
#include "src/net/udp_socket.h"
#include "src/protocol/messages.h"
#include "src/screen/pipewire_backend.h"
#include "src/screen/screen.h"
#include "src/streamer/tile_streamer.h"
#include "testing/bus_service.h"
#include "testing/compositor_standins.h"
#include "testing/dbus_daemon.h"
#include "testing/desktop_standins.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/tile_decoder.h"
#include "testing/log_capture.h"
#include "testing/paired_sim.h"
#include "testing/pipewire_daemon.h"
#include "testing/portal_standin.h"
#include "testing/pw_test_source.h"
#include "testing/recording_backend.h"
#include "testing/recording_discovery.h"
#include "testing/recording_streamer.h"
#include "testing/regex.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/udp_ports.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
using zorvik::testing::LogCapture;
namespace wire = device_sim::wire;

using zorvik::testing::WaitFor;

// Whether the Keys tab shows code as held.
bool KeyHeld(const ui::KeysTestState& keys, uint16_t code) {
  const std::vector<uint16_t> held = keys.Snapshot().Held;
  return std::find(held.begin(), held.end(), code) != held.end();
}

TEST(ClassifyInputFailureTest, Routes) {
  struct Case {
    const char* name;
    Error err;
    InputFailureRoute want;
  };
  const Case cases[] = {
      {"EACCES wrapped", Wrap("open mouse", Error::FromErrno(EACCES, "open /dev/uinput")),
       InputFailureRoute::kSetupWizard},
      {"EPERM on the call", Error::FromErrno(EPERM, "open /dev/uinput"), InputFailureRoute::kSetupWizard},
      {"ENODEV wrapped", Wrap("setup mouse", Error::FromErrno(ENODEV, "ioctl")),
       InputFailureRoute::kSetupWizard},
      {"ENOENT: no node at all", Wrap("open mouse", Error::FromErrno(ENOENT, "open /dev/uinput")),
       InputFailureRoute::kInputError},
      {"EINVAL", Wrap("setup tablet", Error::FromErrno(EINVAL, "ioctl")), InputFailureRoute::kInputError},
      {"plain text", Error("something else"), InputFailureRoute::kInputError},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInputFailure(c.err), c.want) << c.name;
}

TEST(LastSeenTextTest, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    const char* want;
  };
  // 2026-12-14 10:20:30.75 UTC
  const WallTime t = WallTime(std::chrono::seconds(1797243630)) + std::chrono::milliseconds(750);
  const Case cases[] = {
      {"UTC", "2026-12-14T10:20:30Z"},
      {"Asia/Kolkata", "2026-12-14T15:50:30+05:30"},
      {"America/New_York", "2026-12-14T05:20:30-05:00"},
  };
  std::optional<std::string> old = env::Lookup("TZ");
  for (const auto& c : cases) {
    env::Set("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(LastSeenText(t), c.want) << c.tz;
  }
  if (old) {
    env::Set("TZ", *old);
  } else {
    env::Unset("TZ");
  }
  ::tzset();
}

TEST(QuitEventTest, ConcurrentRequestsCloseOnce) {
  QuitEvent q;
  EXPECT_FALSE(q.Requested());
  std::latch go(8);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      go.arrive_and_wait();
      q.Request();
    });
  ts.clear();
  EXPECT_TRUE(q.Requested());
  uint64_t count = 0;
  ASSERT_EQ(::read(q.Fd(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, 1u);
}

TEST(StartWindowGateTest, HoldsThenRunsInOrderThenAtOnce) {
  StartWindowGate gate;
  std::vector<int> ran;
  gate.After([&] { ran.push_back(1); });
  gate.After([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  gate.Release();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  gate.Release();
  gate.After([&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

// A slow notification service holds up nobody: every caller returns at once, one log and one
// notification per run.
TEST(TextFailureNoticeTest, OnceFromManyCallersWithoutBlocking) {
  LogCapture logs;
  std::atomic<int> sent{0};
  std::atomic<bool> release{false};
  std::string summary, body;
  {
    TextFailureNotice notice([&](const std::string& s, const std::string& b) {
      summary = s;
      body = b;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      sent.fetch_add(1);
    });
    std::latch go(16);
    std::atomic<int> returned{0};
    std::vector<std::jthread> ts;
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&, i] {
        go.arrive_and_wait();
        notice.Report("text " + std::to_string(i), Error("no keysym"));
        returned.fetch_add(1);
      });
    EXPECT_TRUE(WaitFor([&] { return returned.load() == 16; }, 3s)) << "a caller waited for the notification";
    EXPECT_EQ(sent.load(), 0);
    release = true;
  }
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(logs.Count("text could not be typed; telling the user once"), 1u);
  EXPECT_EQ(logs.Find("text could not be typed; telling the user once")->Attr("error"), "no keysym");
  EXPECT_EQ(summary, "Zorvik could not type that");
  EXPECT_EQ(
      body,
      "Some characters, such as emoji, cannot be typed on this desktop. Everything your keyboard layout can "
      "produce works normally.");
}

class AppRecordingUi final : public DesktopUi {
 public:
  void OpenMainWindow() override { opened++; }
  void ShowMessage(const MessageDialog& d) override {
    std::lock_guard lock(mu);
    messages.push_back(d);
  }
  bool TrayAvailable() override { return false; }
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override { return nullptr; }
  std::atomic<int> opened{0};
  std::mutex mu;
  std::vector<MessageDialog> messages;
};

struct AppTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  zorvik::testing::RecordingBackend* backend = nullptr;
  AppRecordingUi ui;
  std::atomic<int> captures_started{0}, captures_stopped{0}, testing_redraws{0};
  std::unique_ptr<App> app;  // goes before the configuration it uses
  int sources = 0;

  void SetUp() override {
    auto m = config::Load(
        config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("host"); }});
    ASSERT_TRUE(m.has_value());
    cfg = std::move(*m);
    auto b = std::make_unique<zorvik::testing::RecordingBackend>();
    backend = b.get();
    AppDeps deps;
    deps.ui = &ui;
    deps.new_discovery = [] { return std::make_unique<zorvik::testing::RecordingDiscovery>(); };
    deps.version = "1.2.3-beta";
    deps.start_screen_capture = [this] { captures_started++; };
    deps.stop_screen_capture = [this] { captures_stopped++; };
    deps.invalidate_testing = [this] { testing_redraws++; };
    AdjustDeps(deps);
    app = std::make_unique<App>(*cfg, std::move(b), deps);
    app->CreateServer(nullptr);
  }
  void TearDown() override {
    if (app) app->Control().Close();
  }
  virtual void AdjustDeps(AppDeps&) {}

  std::unique_ptr<DeviceSim> Pair(const std::string& name) {
    return zorvik::testing::PairNewSim(*cfg, app->Control().Server()->Port(),
                                       "127.0.9." + std::to_string(++sources), name);
  }
  void Connect(DeviceSim& sim) {
    ASSERT_TRUE(sim.KeyExchange());
    ASSERT_TRUE(sim.Handshake());
    ASSERT_TRUE(sim.Send(wire::Version()));
    auto first = sim.Receive(5s);
    ASSERT_TRUE(first);
  }
  bool Mode(const std::string& id, uint8_t mode) {
    return WaitFor([&] {
      auto s = app->Control().Server()->Device(id);
      return s && s->input_mode == protocol::InputMode{mode};
    });
  }
};

TEST_F(AppTest, ConcurrentStartListeningStartsOneListener) {
  LogCapture logs;
  std::latch go(4);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      go.arrive_and_wait();
      app->Control().StartListening(0, [](int, const Error&) { ADD_FAILURE() << "listen failed"; });
    });
  ts.clear();
  EXPECT_EQ(logs.Count("server listening"), 1u);
  EXPECT_EQ(logs.Count("mDNS advertisement started"), 1u);
  EXPECT_TRUE(app->Control().ServerRunning());
  // The switch while running stops listening.
  app->Control().ToggleServer();
  EXPECT_FALSE(app->Control().ServerRunning());
  EXPECT_EQ(logs.Count("server stopped listening"), 1u);
}

// The power switch's toggles from many threads at once (a double click is two of them): each one
// takes effect in turn, none is lost or refused, and after every burst the running flag, the
// listening socket on the configured port and the advertiser agree.
struct AppToggleTest : AppTest {
  std::shared_ptr<std::atomic<int>> advertising = std::make_shared<std::atomic<int>>(0);
  uint16_t port = 0;

  void SetUp() override {
    // The configured port, which the switch listens on: one the kernel had free just now.
    {
      auto sock = net::UdpSocket::Listen(0);
      ASSERT_TRUE(sock);
      port = (*sock)->LocalAddr().port;
    }
    {
      auto m = config::Load(
          config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("host"); }});
      ASSERT_TRUE(m.has_value());
    }
    std::string json = zorvik::testing::ReadFile(dir / "server.json");
    json = zorvik::testing::RegexReplace(json, R"("port": *\d+)", "\"port\": " + std::to_string(port));
    zorvik::testing::WriteFile(dir / "server.json", json);
    AppTest::SetUp();
    ASSERT_EQ(cfg->Get().port, port);
  }
  void AdjustDeps(AppDeps& d) override {
    d.new_discovery = [live = advertising] {
      return std::make_unique<zorvik::testing::RecordingDiscovery>(live);
    };
  }
};

TEST_F(AppToggleTest, ConcurrentTogglesTakeTurnsAndLeaveTheSwitchConsistent) {
  LogCapture logs;
  ServerControl& control = app->Control();
  control.StartListening(port);
  bool running = true;
  for (int burst = 0; burst < 6; ++burst) {
    const int toggles = 5 + burst;  // odd and even bursts
    std::latch go(toggles);
    std::vector<std::jthread> ts;
    for (int i = 0; i < toggles; ++i) {
      ts.emplace_back([&] {
        go.arrive_and_wait();
        control.ToggleServer();
      });
    }
    ts.clear();
    if (toggles % 2 == 1) running = !running;
    SCOPED_TRACE(::testing::Message() << "burst " << burst << " of " << toggles);
    EXPECT_EQ(control.ServerRunning(), running);
    EXPECT_EQ(zorvik::testing::UdpSocketsOnPort(port).empty(), !running);
    EXPECT_EQ(zorvik::testing::UdpPortFree(port), !running);
    EXPECT_EQ(advertising->load(), running ? 1 : 0);
  }
  EXPECT_EQ(logs.Count("Listen called while the previous one is still shutting down, refusing"), 0u);
  EXPECT_EQ(logs.Count("DTLS server error"), 0u);
  // The next toggle still switches.
  control.ToggleServer();
  EXPECT_EQ(control.ServerRunning(), !running);
  EXPECT_EQ(advertising->load(), running ? 0 : 1);
  EXPECT_EQ(zorvik::testing::UdpPortFree(port), running);
}

// Shutdown while a toggle is still switching the server on: the close waits for it, then stops
// what it started; a toggle that comes after the close starts nothing.
TEST_F(AppToggleTest, CloseDuringAToggleStopsWhatItStarted) {
  ServerControl& control = app->Control();
  std::latch go(2);
  std::jthread toggler([&] {
    go.arrive_and_wait();
    control.ToggleServer();
  });
  go.arrive_and_wait();
  control.Close();
  toggler.join();
  EXPECT_FALSE(control.ServerRunning());
  EXPECT_EQ(advertising->load(), 0);
  EXPECT_TRUE(zorvik::testing::UdpPortFree(port));
  control.ToggleServer();
  EXPECT_FALSE(control.ServerRunning());
  EXPECT_EQ(advertising->load(), 0);
  EXPECT_TRUE(zorvik::testing::UdpPortFree(port));
}

// An advertiser that is slow to make (a system bus slow to answer the mDNS daemon's question):
// the switch waits for it, but the main window's frames, which read the running flag, do not.
struct AppSlowAdvertiserTest : AppToggleTest {
  std::promise<void> making;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  void AdjustDeps(AppDeps& d) override {
    d.new_discovery = [this, live = advertising, made = std::make_shared<std::once_flag>()] {
      std::call_once(*made, [this] { making.set_value(); });
      released.wait();
      return std::make_unique<zorvik::testing::RecordingDiscovery>(live);
    };
  }
};

TEST_F(AppSlowAdvertiserTest, TheRunningFlagStaysReadableWhileTheAdvertiserIsMade) {
  ServerControl& control = app->Control();
  std::jthread toggler([&] { control.ToggleServer(); });
  ASSERT_EQ(making.get_future().wait_for(10s), std::future_status::ready);
  auto read = std::async(std::launch::async, [&] { return control.ServerRunning(); });
  const bool answered = read.wait_for(10s) == std::future_status::ready;
  release.set_value();
  toggler.join();
  ASSERT_TRUE(answered) << "reading the running flag waited for the advertiser to be made";
  EXPECT_TRUE(read.get());
  EXPECT_EQ(advertising->load(), 1);
  EXPECT_FALSE(zorvik::testing::UdpPortFree(port));
}

TEST_F(AppTest, ListenFailureLogsShowsTheDialogAndRequestsQuit) {
  LogCapture logs;
  int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin6_port);
  app->Control().StartListening(port, [this](int p, const Error& e) { app->ExitAfterListenFailure(p, e); });
  ::close(fd);
  EXPECT_FALSE(app->Control().ServerRunning());
  EXPECT_TRUE(app->Quit().Requested());
  ASSERT_TRUE(logs.Find("DTLS server error"));
  auto rec = logs.Find("cannot listen; exiting");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("port"), std::to_string(port));
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0].title, "Zorvik");
  EXPECT_EQ(ui.messages[0].text, "Zorvik cannot listen on port " + std::to_string(port) +
                                     ".\n\nAnother program is using that port. Zorvik will now close.");
  EXPECT_EQ(ui.messages[0].tone, MessageTone::kDanger);
}

// Two devices in pencil mode: capture stops only when the last one leaves; a disconnect stores
// the local time with whole seconds and the offset; a device deleted meanwhile warns.
TEST_F(AppTest, DevicesDriveCaptureLastSeenAndTestingTabs) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  env::Set("TZ", "Asia/Kolkata");
  ::tzset();
  LogCapture logs;
  app->Control().StartListening(0);
  auto a = Pair("Tablet A");
  auto b = Pair("Tablet B");
  Connect(*a);
  Connect(*b);
  const std::string ida = a->device().id, idb = b->device().id;
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(b->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(Mode(ida, 3) && Mode(idb, 3));
  ASSERT_TRUE(WaitFor([&] { return captures_started.load() == 2; }));
  ASSERT_TRUE(a->Send(wire::ModeSwitch(1)));
  ASSERT_TRUE(Mode(ida, 1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(captures_stopped.load(), 0) << "b is still in pencil mode";

  // Keys reach the Keys tab; gamepad input from a device whose record was removed is listed under
  // its id with the device's names.
  ASSERT_TRUE(b->Send(wire::Key(30, 1)));
  ASSERT_TRUE(WaitFor([&] { return KeyHeld(app->Ui().KeysTest(), 30); }));
  ASSERT_TRUE(cfg->RemoveDevice(idb));
  ASSERT_TRUE(b->Send(wire::GamepadAxis(2, 1234)));
  ASSERT_TRUE(WaitFor([&] { return !app->Ui().GamepadTest().Snapshot().Controllers.empty(); }));
  auto ctl = app->Ui().GamepadTest().Snapshot().Controllers.front();
  EXPECT_EQ(ctl.DeviceID, idb);
  EXPECT_EQ(ctl.Name, idb);
  EXPECT_EQ(ctl.AxisNames, ui::DeviceAxisNames());
  EXPECT_EQ(ctl.ButtonName(2), "Y");
  EXPECT_EQ(ctl.ButtonName(16), "Xbox");
  ASSERT_TRUE(
      WaitFor([&] { return app->Ui().GamepadTest().Snapshot().Controllers.front().Axes[2] == 1234; }));
  app->Ui().Flush();
  EXPECT_GT(testing_redraws.load(), 0);

  // a leaves: b still draws, no stop; last_seen in local time.
  ASSERT_TRUE(app->Control().Server()->Disconnect(ida));
  ASSERT_TRUE(WaitFor([&] { return logs.Count("device disconnected") == 1; }));
  EXPECT_EQ(captures_stopped.load(), 0);
  auto rec = cfg->GetDevice(ida);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(zorvik::testing::RegexMatch(rec->last_seen, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)"))
      << rec->last_seen;

  // b (deleted meanwhile) leaves: the warning, and capture stops.
  ASSERT_TRUE(app->Control().Server()->Disconnect(idb));
  ASSERT_TRUE(WaitFor([&] { return captures_stopped.load() == 1; }));
  auto warn = logs.Find("could not record when the device was last seen");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Attr("device_id"), idb);

  // buildConfigData: a has a last-seen; a bad key and bad time show as re-pair and never seen.
  config::Device broken;
  broken.device_id = "broken";
  broken.name = "Broken";
  broken.last_seen = "yesterday";
  ASSERT_TRUE(cfg->AddDevice(broken));
  auto data = app->Ui().BuildConfigData();
  EXPECT_EQ(data.version, "1.2.3");
  EXPECT_TRUE(data.server_running);
  ASSERT_EQ(data.devices.size(), 2u);
  EXPECT_EQ(data.devices[0].device_id, ida);
  EXPECT_FALSE(data.devices[0].connected);
  EXPECT_FALSE(data.devices[0].last_seen.IsZero());
  EXPECT_EQ(data.devices[0].last_seen.offset_seconds, 19800);
  EXPECT_FALSE(data.devices[0].needs_repair);
  EXPECT_TRUE(data.devices[1].last_seen.IsZero());
  EXPECT_TRUE(data.devices[1].needs_repair);

  if (old_tz)
    env::Set("TZ", saved);
  else
    env::Unset("TZ");
  ::tzset();
}

TEST_F(AppTest, ConnectedDeviceShowsInConfigData) {
  app->Control().StartListening(0);
  auto a = Pair("Phone");
  Connect(*a);
  ASSERT_TRUE(a->Send(wire::ModeSwitch(2)));
  ASSERT_TRUE(Mode(a->device().id, 2));
  auto data = app->Ui().BuildConfigData();
  ASSERT_EQ(data.devices.size(), 1u);
  EXPECT_TRUE(data.devices[0].connected);
  EXPECT_EQ(data.devices[0].input_mode, protocol::InputMode::kGamepad);
  EXPECT_EQ(data.devices[0].name, "Phone");
}

// A save in progress holds the configuration's lock across its write and fsync; a device's
// gamepad events, which run on its reading task, never wait for it: the device's name is read
// when its controller is new, not at every event.
TEST_F(AppTest, GamepadEventsDoNotWaitForASave) {
  config::Device pad;
  pad.device_id = "pad";
  pad.name = "Pad";
  ASSERT_TRUE(cfg->AddDevice(pad));
  auto ev = app->Callbacks();
  ev.OnGamepadAxis("pad", 0, 1);
  std::promise<void> saving, release;
  std::shared_future<void> released = release.get_future().share();
  std::jthread save([&] {
    (void)cfg->UpdateDevice("pad", [&](config::Device&) {
      saving.set_value();
      released.wait();
    });
  });
  saving.get_future().wait();
  auto events = std::async(std::launch::async, [&] {
    for (int16_t v = 2; v <= 50; ++v) ev.OnGamepadAxis("pad", 0, v);
    ev.OnGamepadButton("pad", 3, true);
  });
  const bool passed = events.wait_for(10s) == std::future_status::ready;
  release.set_value();
  save.join();
  events.wait();
  ASSERT_TRUE(passed) << "the device's events waited for the save";
  const auto controllers = app->Ui().GamepadTest().Snapshot().Controllers;
  ASSERT_EQ(controllers.size(), 1u);
  EXPECT_EQ(controllers[0].Name, "Pad");
  EXPECT_EQ(controllers[0].Axes[0], 50);
  EXPECT_TRUE(controllers[0].Buttons[3]);
}

TEST_F(AppTest, LocalControllersFeedTheGamepadTab) {
  gamepadmon::ControllerInfo info;
  info.id = "/dev/input/js0";
  info.name = "Pad";
  info.axis_count = 2;
  info.button_count = 3;
  auto monitor = app->MonitorCallbacks();
  monitor.on_controller_added(info);
  app->Ui().Flush();
  auto c = app->Ui().GamepadTest().Snapshot().Controllers.front();
  EXPECT_EQ(*c.AxisNames, (std::vector<std::string>{"Axis 0", "Axis 1"}));
  EXPECT_EQ(*c.ButtonNames, (std::vector<std::string>{"Button 0", "Button 1", "Button 2"}));
  monitor.on_button(info.id, 1, true);
  monitor.on_button(info.id, 7, true);  // unknown index: ignored
  app->Ui().Flush();
  EXPECT_TRUE(app->Ui().GamepadTest().Snapshot().Controllers.front().Buttons[1]);
  monitor.on_controller_removed(info.id);
  app->Ui().Flush();
  EXPECT_TRUE(app->Ui().GamepadTest().Snapshot().Controllers.empty());
}

// The handlers from many threads at once, as reading threads, the window watcher and a window
// call them (run under TSan too).
TEST_F(AppTest, HandlersFromManyThreads) {
  config::Device rec;
  rec.device_id = "dev";
  rec.name = "Dev";
  ASSERT_TRUE(cfg->AddDevice(rec));
  app->Control().StartListening(0);
  auto ev = app->Callbacks();
  std::latch go(6);
  std::vector<std::jthread> ts;
  for (int t = 0; t < 6; ++t)
    ts.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        switch (t) {
          case 0:
            ev.OnKeyEvent(static_cast<uint16_t>(i % 50), i % 2 == 0);
            break;
          case 1:
            ev.OnGamepadAxis("dev", static_cast<uint8_t>(i % 6), static_cast<int16_t>(i));
            break;
          case 2:
            ev.OnModeSwitch("dev", static_cast<protocol::InputMode>(i % 4));
            break;
          case 3:
            (void)app->Ui().BuildConfigData();
            break;
          case 4:
            ev.OnPenInput(3, 1, 2, 3, 0, 0, 0);
            break;
          case 5:
            if (i % 20 == 0) ev.OnDeviceDisconnected("dev");
            break;
        }
      }
    });
  ts.clear();
  app->Ui().Flush();
  EXPECT_EQ(app->Ui().GamepadTest().Snapshot().Controllers.size(), 1u);
  EXPECT_EQ(captures_started.load(), 50);
  EXPECT_FALSE(cfg->GetDevice("dev")->last_seen.empty());
}

// The Input Testing window slow to draw: its first redraw holds the redraw queue until the test
// lets it go, while devices and the controller monitor flood the states from their own threads.
struct AppSlowRedrawTest : AppTest {
  std::atomic<bool> drawing{false}, let_go{false};
  std::atomic<int> main_refreshes{0};

  void AdjustDeps(AppDeps& deps) override {
    deps.invalidate_testing = [this] {
      if (testing_redraws++ > 0) return;
      drawing = true;
      let_go.wait(false);
    };
    deps.refresh_main_window = [this] { main_refreshes++; };
  }
  void LetGo() {
    let_go = true;
    let_go.notify_all();
  }
  void TearDown() override {
    LetGo();
    AppTest::TearDown();
  }
};

// Every key and button pressed in the flood is released again, and one of two local controllers
// goes: far more events than a queue of the window's could hold, yet none is lost, the redraws
// of the whole flood are one, and the main window's refresh asked for meanwhile still runs.
TEST_F(AppSlowRedrawTest, AFloodWhileTheWindowIsSlowToDrawLosesNoRelease) {
  auto ev = app->Callbacks();
  auto monitor = app->MonitorCallbacks();
  ev.OnKeyEvent(1, true);
  ev.OnKeyEvent(1, false);
  ASSERT_TRUE(WaitFor([&] { return drawing.load(); }));

  constexpr int kDevices = 3;
  constexpr int kRounds = 2000;  // 5 events each: 30000 from the devices
  std::latch go(kDevices + 1);
  std::vector<std::jthread> ts;
  for (int d = 0; d < kDevices; ++d) {
    ts.emplace_back([&, d] {
      const std::string id = "dev" + std::to_string(d);
      go.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        const auto code = static_cast<uint16_t>(2 + 100 * d + i % 90);
        const auto button = static_cast<uint8_t>(i % 17);
        ev.OnKeyEvent(code, true);
        ev.OnGamepadButton(id, button, true);
        ev.OnGamepadAxis(id, static_cast<uint8_t>(i % 6), static_cast<int16_t>(i));
        ev.OnKeyEvent(code, false);
        ev.OnGamepadButton(id, button, false);
      }
    });
  }
  ts.emplace_back([&] {
    go.arrive_and_wait();
    for (const char* id : {"js0", "js1"}) {
      monitor.on_controller_added({.id = id,
                                   .name = "Pad",
                                   .axis_count = 2,
                                   .button_count = 4,
                                   .axis_names = {},
                                   .button_names = {}});
    }
    for (int i = 0; i < kRounds; ++i) {
      const auto button = static_cast<uint8_t>(i % 4);
      monitor.on_button("js0", button, true);
      monitor.on_axis("js0", static_cast<uint8_t>(i % 2), static_cast<int16_t>(-i));
      monitor.on_button("js0", button, false);
    }
    monitor.on_controller_removed("js1");
  });
  ts.clear();
  ev.OnLatencyUpdate("dev0", 1200);  // the main window's refresh, behind the held queue
  EXPECT_EQ(testing_redraws.load(), 1) << "the first redraw still holds the queue";
  LetGo();
  app->Ui().Flush();

  const ui::KeysSnapshot keys = app->Ui().KeysTest().Snapshot();
  EXPECT_TRUE(keys.Held.empty()) << keys.Held.size() << " keys shown held after their release";
  EXPECT_EQ(keys.TotalEvents, 2 + 2 * kDevices * kRounds);
  const ui::GamepadSnapshot pads = app->Ui().GamepadTest().Snapshot();
  std::vector<std::string> ids;
  for (const auto& c : pads.Controllers) {
    ids.push_back(c.DeviceID);
    EXPECT_EQ(std::count(c.Buttons.begin(), c.Buttons.end(), true), 0) << c.DeviceID << " has a button lit";
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"dev0", "dev1", "dev2", "js0"}));
  EXPECT_EQ(testing_redraws.load(), 2) << "one redraw pending for the whole flood";
  EXPECT_EQ(main_refreshes.load(), 1);
}

// Screen capture through the capture control itself (the hooks left empty), on a private Xvfb.
struct AppCaptureTest : AppTest {
  std::unique_ptr<zorvik::testing::XvfbServer> xvfb;
  std::optional<std::string> old_display = env::Lookup("DISPLAY");
  std::optional<std::string> old_wayland = env::Lookup("WAYLAND_DISPLAY");

  void SetUp() override {
    std::string why;
    xvfb = zorvik::testing::XvfbServer::Start(&why);
    ASSERT_NE(xvfb, nullptr) << why;
    env::Set("DISPLAY", xvfb->display());
    env::Unset("WAYLAND_DISPLAY");
    AppTest::SetUp();
  }
  void TearDown() override {
    if (app) app->Shutdown();
    old_display ? env::Set("DISPLAY", *old_display) : env::Unset("DISPLAY");
    old_wayland ? env::Set("WAYLAND_DISPLAY", *old_wayland) : env::Unset("WAYLAND_DISPLAY");
  }
  void AdjustDeps(AppDeps& d) override {
    d.start_screen_capture = nullptr;
    d.stop_screen_capture = nullptr;
  }
  // The X server's open descriptors: one per client connection beside its own.
  size_t XvfbFds() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(xvfb->pid()) + "/fd")) {
      ++n;
    }
    return n;
  }
  std::unique_ptr<DeviceSim> ConnectedDevice() {
    app->Control().StartListening(0);
    auto sim = Pair("Tablet");
    Connect(*sim);
    return sim;
  }
  // A connected device switched to pencil mode, once capture is up: the back-end's two X
  // connections (captures and the monitor watcher) open beside the idle_fds of before.
  void StartCapturing(const LogCapture& logs) {
    device = ConnectedDevice();
    idle_fds = XvfbFds();
    ASSERT_TRUE(device->Send(wire::ModeSwitch(protocol::kModePencil)));
    ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: capture backend ready (lazy init)").has_value(); }))
        << logs.Dump();
    ASSERT_TRUE(WaitFor([&] { return XvfbFds() == idle_fds + 2; })) << XvfbFds() << " vs " << idle_fds;
  }
  // The device leaves pencil mode: capture stops and its X connections close.
  void StopCapturing(const LogCapture& logs) {
    ASSERT_TRUE(device->Send(wire::ModeSwitch(1)));
    ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: capture stopped").has_value(); })) << logs.Dump();
    EXPECT_TRUE(WaitFor([&] { return XvfbFds() == idle_fds; })) << XvfbFds() << " vs " << idle_fds;
  }

  std::unique_ptr<DeviceSim> device;
  size_t idle_fds = 0;
};

TEST_F(AppCaptureTest, PencilModeCapturesTheX11ScreenAndLeavingStopsIt) {
  LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartCapturing(logs));
  EXPECT_TRUE(logs.Find("screen: starting capture (lazy init)"));
  EXPECT_TRUE(logs.Find("screen: using X11 backend"));

  // The first in-range pen sample once the back-end is in place brings the cursor to the centre
  // of the captured screen (640x480).
  wire::Pen pen;
  pen.flags = 1;
  pen.x = pen.y = 1000;
  ASSERT_TRUE(WaitFor([&] {
    (void)device->Send(wire::PenSample(pen));
    return logs.Find("screen: warping cursor to captured screen center").has_value();
  }));
  auto warp = *logs.Find("screen: warping cursor to captured screen center");
  EXPECT_EQ(warp.Attr("x"), "320");
  EXPECT_EQ(warp.Attr("y"), "240");

  ASSERT_NO_FATAL_FAILURE(StopCapturing(logs));
  EXPECT_EQ(logs.Count("screen: starting capture (lazy init)"), 1u);
}

TEST_F(AppCaptureTest, WithoutADisplayTheStartWarns) {
  LogCapture logs;
  env::Unset("DISPLAY");
  auto a = ConnectedDevice();
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen capture failed").has_value(); })) << logs.Dump();
  auto warn = *logs.Find("screen capture failed");
  EXPECT_EQ(warn.level, log::Level::kWarn);
  EXPECT_EQ(warn.Attr("error"),
            "screen: no display server found (neither WAYLAND_DISPLAY nor DISPLAY is set)");
  EXPECT_FALSE(logs.Find("screen: capture backend ready (lazy init)"));
}

// The capture display picked while capturing: the server gets a back-end for it and the old
// one's display connections close; the choice is stored.
TEST_F(AppCaptureTest, SelectingADisplayWhileCapturingReplacesTheBackend) {
  LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartCapturing(logs));
  EXPECT_TRUE(app->Desktop().SelectCaptureDisplay("screen-0"));
  EXPECT_TRUE(logs.Find("screen backend replaced"));
  EXPECT_EQ(logs.Count("screen: using X11 backend"), 2u);
  EXPECT_EQ(cfg->Get().capture_display, "screen-0");
  // The old back-end's two connections are gone, the new one's are open.
  EXPECT_TRUE(WaitFor([&] { return XvfbFds() == idle_fds + 2; })) << XvfbFds() << " vs " << idle_fds;
  ASSERT_NO_FATAL_FAILURE(StopCapturing(logs));
}

// With the X server gone a start fails, and the next pencil switch inside 30 s only moves the
// retry.
TEST_F(AppCaptureTest, WithTheXServerGoneAStartFailsIntoTheCooldown) {
  LogCapture logs;
  auto a = ConnectedDevice();
  xvfb->Stop();
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen capture failed").has_value(); })) << logs.Dump();
  EXPECT_EQ(logs.Find("screen capture failed")->Attr("retry_in"), "30s");
  ASSERT_TRUE(a->Send(wire::ModeSwitch(1)));
  ASSERT_TRUE(Mode(a->device().id, 1));
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(WaitFor([&] {
    return logs.Find("screen: skipping capture start (cooldown after failure)").has_value();
  })) << logs.Dump();
  EXPECT_EQ(logs.Count("screen: starting capture (lazy init)"), 1u);
}

// The real X11 back-end inside a shell that counts the shells alive; it forwards everything the
// server and the frame source ask of a capture.
class LiveCountedScreen final : public screen::Backend,
                                public screen::RegionCapturerInto,
                                public screen::ChangeReportingCapturer,
                                public screen::DamageReporter,
                                public screen::CapturePositioner,
                                public screen::DesktopBounder {
 public:
  LiveCountedScreen(std::unique_ptr<screen::Backend> inner, std::atomic<int>& live)
      : inner_(std::move(inner)), live_(live) {
    ++live_;
  }
  ~LiveCountedScreen() override { --live_; }

  Result<screen::Image> CaptureRegion(const screen::Rect& r) override { return inner_->CaptureRegion(r); }
  Result<screen::Size> ScreenSize() override { return inner_->ScreenSize(); }
  Status Close() override { return inner_->Close(); }
  Result<screen::Image> CaptureRegionInto(screen::PixelBuffer& buf, const screen::Rect& r) override {
    return As<screen::RegionCapturerInto>().CaptureRegionInto(buf, r);
  }
  Result<std::optional<screen::Image>> CaptureRegionIntoIfChanged(screen::PixelBuffer& buf,
                                                                  const screen::Rect& r) override {
    return As<screen::ChangeReportingCapturer>().CaptureRegionIntoIfChanged(buf, r);
  }
  screen::DamageReport Damage() override { return As<screen::DamageReporter>().Damage(); }
  screen::DesktopRect CapturePosition() override { return As<screen::CapturePositioner>().CapturePosition(); }
  screen::DesktopRect DesktopBounds() override { return As<screen::DesktopBounder>().DesktopBounds(); }

 private:
  template <class I>
  I& As() {
    auto* i = dynamic_cast<I*>(inner_.get());
    ZORVIK_CHECK(i != nullptr, "the X11 back-end lost an interface");
    return *i;
  }
  std::unique_ptr<screen::Backend> inner_;
  std::atomic<int>& live_;
};

struct AppCaptureCyclesTest : AppCaptureTest {
  std::atomic<int> live{0};
  void AdjustDeps(AppDeps& d) override {
    AppCaptureTest::AdjustDeps(d);
    d.new_screen_backend = [this](const screen::Options& o) -> Result<std::unique_ptr<screen::Backend>> {
      ZORVIK_TRY_ASSIGN(std::unique_ptr<screen::Backend> b, screen::New(o));
      return std::make_unique<LiveCountedScreen>(std::move(b), live);
    };
  }
};

// Each entry into pencil mode opens a back-end that the device watches and draws on; each exit
// closes it. A closed back-end is destroyed once nothing uses it any more, so many cycles leave
// no more than the last one or two behind.
TEST_F(AppCaptureCyclesTest, ClosedBackendsAreDestroyedAcrossManyPencilCycles) {
  constexpr int kCycles = 200;
  LogCapture logs;
  auto dev = ConnectedDevice();
  wire::Pen pen;
  pen.flags = 1;
  for (int i = 1; i <= kCycles; ++i) {
    ASSERT_TRUE(dev->Send(wire::ModeSwitch(protocol::kModePencil)));
    ASSERT_TRUE(WaitFor([&] { return logs.Count("screen: capture backend ready (lazy init)") == size_t(i); }))
        << "cycle " << i;
    ASSERT_TRUE(dev->Send(wire::Watch(0, 0, 0, 0, 4, 4, static_cast<uint16_t>(i))));
    pen.x = pen.y = static_cast<uint16_t>(100 * i);
    ASSERT_TRUE(dev->Send(wire::PenSample(pen)));
    ASSERT_TRUE(dev->Send(wire::ModeSwitch(protocol::kModeTouchpad)));
    ASSERT_TRUE(WaitFor([&] { return logs.Count("screen: capture stopped") == size_t(i); })) << "cycle " << i;
  }
  EXPECT_TRUE(WaitFor([&] { return live.load() <= 2; })) << live.load() << " back-ends still alive";
  EXPECT_EQ(logs.Count("screen: starting capture (lazy init)"), size_t(kCycles));
}

// A back-end that only counts its Close.
class CountingScreen final : public screen::Backend {
 public:
  explicit CountingScreen(std::atomic<int>& closes) : closes_(closes) {}
  Status Close() override {
    ++closes_;
    return {};
  }

 private:
  std::atomic<int>& closes_;
};

// The back-end opener waits until the test lets it finish.
struct AppLateCaptureTest : AppCaptureTest {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<screen::Options> opened;
  std::atomic<int> closes{0};

  void AdjustDeps(AppDeps& d) override {
    AppCaptureTest::AdjustDeps(d);
    d.new_screen_backend = [this](const screen::Options& o) -> Result<std::unique_ptr<screen::Backend>> {
      std::unique_lock lock(mu);
      opened.push_back(o);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      release = false;
      return std::make_unique<CountingScreen>(closes);
    };
  }
  bool Opened(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return opened.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

TEST_F(AppLateCaptureTest, AStopDuringAStartClosesTheLateBackend) {
  ASSERT_TRUE(cfg->SetCaptureDisplay("DP-2"));
  LogCapture logs;
  auto a = ConnectedDevice();
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(Opened(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(opened[0].display_id, "DP-2");
    EXPECT_FALSE(opened[0].whole_frame_copies);
  }
  // More pencil switches while the start runs start nothing more.
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(a->Send(wire::ModeSwitch(1)));  // nobody left in pencil mode: stop
  ASSERT_TRUE(Mode(a->device().id, 1));
  Release();
  ASSERT_TRUE(WaitFor([&] { return closes.load() == 1; }));
  EXPECT_FALSE(logs.Find("screen: capture backend ready (lazy init)")) << logs.Dump();
  EXPECT_FALSE(logs.Find("screen: capture stopped"));  // nothing was published
  EXPECT_EQ(logs.Count("screen: starting capture (lazy init)"), 1u);

  // The next switch to pencil mode starts again and publishes.
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(Opened(2));
  Release();
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: capture backend ready (lazy init)").has_value(); }));
  app->Shutdown();  // stops capture: the published back-end is closed
  EXPECT_EQ(closes.load(), 2);
  EXPECT_EQ(logs.Count("screen: capture stopped"), 1u);
}

// Screen capture through the capture control with the PipeWire back-end: the stand-in portal,
// Mutter and KWin on one private bus, a private PipeWire with a test source, the real pw-cli and
// a kernel device list naming the virtual tablet.
struct AppPipeWireCaptureTest : AppTest {
  zorvik::testing::DbusDaemon bus;
  zorvik::testing::PipewireDaemon pw{bus};
  zorvik::testing::PortalStandin portal{bus};
  zorvik::testing::KwinServicesStandin kwin{bus};
  zorvik::testing::MutterStandin mutter{bus};
  zorvik::testing::PwTestSource src{{.socket = pw.Socket(), .media_name = "xdg-desktop-portal-DP-1"}};
  zorvik::testing::PwFrameFeeder feeder{src, Picture(0), {{0, 0, kW, kH}}};
  zorvik::testing::RecordingStreams streams;

  static constexpr int kW = 64;
  static constexpr int kH = 48;
  // A BGRx picture: every pixel of it from the seed, its fourth byte left at 0.
  static std::vector<uint8_t> Picture(uint8_t seed) {
    std::vector<uint8_t> px(size_t{kW} * kH * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = (i % 4 == 3) ? 0 : static_cast<uint8_t>(seed + i * 7);
    return px;
  }
  // The digest the recording source gives the picture once captured (BGRA: the fourth byte 255).
  static uint64_t Digest(std::vector<uint8_t> px) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < px.size(); ++i) h = (h ^ ((i % 4 == 3) ? 255 : px[i])) * 1099511628211ull;
    return h;
  }
  zorvik::testing::ScopedHome home;
  zorvik::testing::TempDir devices;
  zorvik::testing::ScopedEnv env{{{"DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress()},
                                  {"WAYLAND_DISPLAY", "wayland-test"},
                                  {"XDG_RUNTIME_DIR", pw.ChildEnv().at("XDG_RUNTIME_DIR")},
                                  {"PIPEWIRE_RUNTIME_DIR", pw.ChildEnv().at("PIPEWIRE_RUNTIME_DIR")}}};

  void SetUp() override {
    ASSERT_TRUE(pw.Running());
    ASSERT_TRUE(src.Ready());
    portal.SetPipeWireSocket(pw.Socket());
    zorvik::testing::PortalResults props{
        {"size", zorvik::testing::PortalStandin::ValueOf(std::tuple<int32_t, int32_t>{1920, 1080})}};
    std::vector<std::tuple<uint32_t, zorvik::testing::PortalResults>> streams{{src.NodeId(), props}};
    portal.Script("Start", {.results = zorvik::testing::PortalResults{
                                {"streams", zorvik::testing::PortalStandin::ValueOf(streams)}}});
    mutter.SetState({{"DP-1", {{1920, 1080, true}}}}, {{1920, 0, 1.0, 0, {"DP-1"}}});
    kwin.AddInputDevice("event7");
    zorvik::testing::WriteFile(devices / "devices",
                               "N: Name=\"Zorvik Virtual Tablet\"\nH: Handlers=mouse2 event7\n\n");
    AppTest::SetUp();
  }
  void TearDown() override {
    if (app) app->Shutdown();
    app.reset();  // before the streams and services it used
  }
  void AdjustDeps(AppDeps& d) override {
    d.start_screen_capture = nullptr;
    d.stop_screen_capture = nullptr;
    d.server_options.streams = &streams;
    d.new_screen_backend = [this](const screen::Options& o) -> Result<std::unique_ptr<screen::Backend>> {
      screen::PipeWireOptions p;
      p.whole_frame_copies = o.whole_frame_copies;
      p.pin.input_devices = devices / "devices";
      return screen::NewPipeWire(p);
    };
  }
};

TEST_F(AppPipeWireCaptureTest, PencilModeSharesTheScreenPinsTheTabletAndLeavingEndsTheSession) {
  LogCapture logs;
  app->Control().StartListening(0);
  auto a = Pair("Tablet");
  Connect(*a);
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: tablet pinned to output").has_value(); }, 20s))
      << logs.Dump();
  EXPECT_TRUE(logs.Find("screen: PipeWire stream connected"));
  EXPECT_TRUE(logs.Find("screen: capture backend ready (lazy init)"));
  EXPECT_EQ(kwin.OutputName("event7"), "DP-1");
  EXPECT_EQ(logs.Find("screen: tablet pinned to output")->Attr("event"), "event7");
  EXPECT_TRUE(portal.ClosedSessions().empty());

  // The device watches the screen: acknowledged, and the server's frame source reads this
  // back-end.
  ASSERT_TRUE(a->Send(wire::Watch(0, 0, 0, 0, 1, 1, 7)));
  const std::vector<uint8_t> ack = protocol::EncodeWatchAck(0, 7);
  bool acked = false;
  for (int i = 0; i < 20 && !acked; ++i) {
    auto m = a->Receive(5s);
    ASSERT_TRUE(m) << m.error().Text();
    acked = *m == ack;
  }
  EXPECT_TRUE(acked);
  ASSERT_TRUE(WaitFor([&] { return streams.SourceCount() == 1; }));
  auto source = streams.Source(0);

  // Each change drawn in the source arrives once, with its damage and its pixels.
  std::vector<uint8_t> px = Picture(1);
  feeder.Show(px, {{0, 0, kW, kH}});
  std::optional<zorvik::testing::RecordingSource::Frame> got;
  ASSERT_TRUE(WaitFor(
      [&] {
        got = source->CaptureOnce();
        return got && got->digest == Digest(px);
      },
      10s));
  EXPECT_EQ(got->width, kW);
  EXPECT_EQ(got->height, kH);
  const screen::Rect change{8, 10, 16, 4};
  for (int y = change.y; y < change.y + change.h; ++y) {
    for (int x = change.x; x < change.x + change.w; ++x) px[(size_t(y) * kW + x) * 4] ^= 0xFF;
  }
  feeder.Show(px, {change});
  ASSERT_TRUE(WaitFor(
      [&] {
        got = source->CaptureOnce();
        return got.has_value();
      },
      10s));
  EXPECT_EQ(got->digest, Digest(px));
  EXPECT_TRUE(got->damage.known);
  EXPECT_EQ(got->damage.rects, std::vector<screen::Rect>{change});
  // Nothing more changed: the source keeps pushing the same picture without damage.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(source->CaptureOnce().has_value());

  ASSERT_TRUE(a->Send(wire::ModeSwitch(1)));
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: capture stopped").has_value(); })) << logs.Dump();
  EXPECT_TRUE(WaitFor([&] { return portal.ClosedSessions().size() == 1; }));
}

// The same capture through the program's own stream factory: the device's WATCH brings
// SCREEN_CONFIG at the source's size and tiles that paint the drawn picture on the device, and a
// change drawn in the source reaches it.
struct AppPipeWireStreamTest : AppPipeWireCaptureTest {
  std::unique_ptr<streamer::Factory> factory = streamer::NewStreamFactory();

  void AdjustDeps(AppDeps& d) override {
    AppPipeWireCaptureTest::AdjustDeps(d);
    d.server_options.streams = factory.get();
  }
  // Flat blocks of colour (BGRx, fourth byte 0): they travel as exact tiles.
  static std::vector<uint8_t> Blocks(const std::vector<std::pair<screen::Rect, uint32_t>>& blocks) {
    std::vector<uint8_t> px(size_t{kW} * kH * 4, 0);
    for (const auto& [r, bgr] : blocks) {
      for (int y = r.y; y < r.y + r.h; ++y) {
        for (int x = r.x; x < r.x + r.w; ++x) {
          uint8_t* p = &px[(size_t(y) * kW + size_t(x)) * 4];
          p[0] = uint8_t(bgr);
          p[1] = uint8_t(bgr >> 8);
          p[2] = uint8_t(bgr >> 16);
        }
      }
    }
    return px;
  }
  // The picture as the device paints it: BGRA, opaque.
  static std::vector<uint8_t> Painted(std::vector<uint8_t> px) {
    for (size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    return px;
  }
};

TEST_F(AppPipeWireStreamTest, PencilModeStreamsTheSharedScreenToTheDevice) {
  LogCapture logs;
  app->Control().StartListening(0);
  auto a = Pair("Tablet");
  Connect(*a);
  ASSERT_TRUE(a->SetReceiveBuffer(8 << 20));
  ASSERT_TRUE(a->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(
      WaitFor([&] { return logs.Find("screen: capture backend ready (lazy init)").has_value(); }, 20s))
      << logs.Dump();
  std::vector<uint8_t> px = Blocks({{{0, 0, kW, kH}, 0x203040}, {{4, 6, 20, 12}, 0xC08010}});
  feeder.Show(px, {{0, 0, kW, kH}});

  ASSERT_TRUE(a->Send(wire::Watch(0, 0, 0, 0, 1, 1, 7)));
  device_sim::TileDecoder dec;
  bool acked = false;
  // Takes the server's messages until a frame end leaves the device's canvas equal to `want`.
  auto until_painted = [&](const std::vector<uint8_t>& want) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = a->Receive(5s);
      if (!m) return false;
      if (*m == protocol::EncodeWatchAck(0, 7)) acked = true;
      const uint8_t op = m->empty() ? 0 : (*m)[0];
      if (op != protocol::kOpcodeScreenConfig && op != protocol::kOpcodeScreenTile &&
          op != protocol::kOpcodeFrameEnd) {
        continue;
      }
      auto r = dec.Receive(*m);
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      if (!dec.TakeFrameEnds().empty() && dec.CanvasAt(0).bgra == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(until_painted(Painted(px)));
  EXPECT_TRUE(acked);
  ASSERT_TRUE(dec.Config().has_value());
  EXPECT_EQ(dec.Config()->width, kW);
  EXPECT_EQ(dec.Config()->height, kH);

  // A change drawn in the source reaches the device.
  const screen::Rect change{30, 20, 16, 10};
  px = Blocks({{{0, 0, kW, kH}, 0x203040}, {{4, 6, 20, 12}, 0xC08010}, {change, 0x10E0F0}});
  feeder.Show(px, {change});
  EXPECT_TRUE(until_painted(Painted(px)));

  ASSERT_TRUE(a->Send(wire::ModeSwitch(1)));
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: capture stopped").has_value(); })) << logs.Dump();
  EXPECT_TRUE(WaitFor([&] { return portal.ClosedSessions().size() == 1; }));
}

// With a loop of its own as the redraw queue: device events and the monitor change the Input
// Testing states at once, on their own thread; only the redraw is queued, one run at a time, and
// it runs where the queue runs it. A refused run leaves later requests free to queue again.
TEST(AppUiQueueTest, StatesChangeOnTheCallersThreadAndOnlyOneRedrawIsQueued) {
  zorvik::testing::TempDir dir;
  auto m =
      config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
  ASSERT_TRUE(m);
  std::mutex mu;
  std::vector<std::function<void()>> queued;
  bool refuse = false;
  std::vector<std::thread::id> redraw_threads;
  AppRecordingUi ui;
  AppDeps deps;
  deps.ui = &ui;
  deps.post_ui_event = [&](std::function<void()> change) {
    std::lock_guard lock(mu);
    if (refuse) return false;
    queued.push_back(std::move(change));
    return true;
  };
  deps.invalidate_testing = [&] { redraw_threads.push_back(std::this_thread::get_id()); };
  App app(**m, std::make_unique<zorvik::testing::RecordingBackend>(), deps);
  app.CreateServer(nullptr);
  auto ev = app.Callbacks();
  auto monitor = app.MonitorCallbacks();
  const auto take = [&] {
    std::lock_guard lock(mu);
    return std::exchange(queued, {});
  };
  std::jthread device([&] {
    ev.OnKeyEvent(30, true);
    ev.OnGamepadAxis("dev", 1, -5);
    monitor.on_controller_added({.id = "/dev/input/js0",
                                 .name = "Pad",
                                 .axis_count = 1,
                                 .button_count = 1,
                                 .axis_names = {},
                                 .button_names = {}});
  });
  device.join();
  EXPECT_TRUE(KeyHeld(app.Ui().KeysTest(), 30));
  auto controllers = app.Ui().GamepadTest().Snapshot().Controllers;
  ASSERT_EQ(controllers.size(), 2u);
  EXPECT_EQ(controllers[0].DeviceID, "dev");
  EXPECT_EQ(controllers[0].Axes[1], -5);
  EXPECT_EQ(controllers[1].Name, "Pad");
  EXPECT_TRUE(redraw_threads.empty());
  auto run = take();
  ASSERT_EQ(run.size(), 1u) << "three changes, one redraw pending";
  run.front()();
  EXPECT_EQ(redraw_threads, std::vector<std::thread::id>{std::this_thread::get_id()});

  // Once that run has begun, the next change queues a new one.
  ev.OnKeyEvent(30, false);
  EXPECT_FALSE(KeyHeld(app.Ui().KeysTest(), 30));
  run = take();
  ASSERT_EQ(run.size(), 1u);
  run.front()();

  // Refused: the key still changes, and the request after it is queued.
  {
    std::lock_guard lock(mu);
    refuse = true;
  }
  ev.OnKeyEvent(31, true);
  {
    std::lock_guard lock(mu);
    refuse = false;
  }
  EXPECT_TRUE(KeyHeld(app.Ui().KeysTest(), 31));
  ev.OnKeyEvent(31, false);
  run = take();
  ASSERT_EQ(run.size(), 1u) << "a refused request left the redraw marked pending";
  run.front()();
  EXPECT_EQ(redraw_threads.size(), 3u);
  app.Control().Close();
}

// Without a notifier of its own the App tells the user through the desktop's notification
// service: the text-failure notice reaches a stand-in service on a private bus.
TEST_F(AppTest, TheTextFailureNoticeReachesTheNotificationService) {
  zorvik::testing::DbusDaemon bus(zorvik::testing::DbusDaemon::Options{.tcp = false});
  ASSERT_TRUE(bus.Running());
  zorvik::testing::TempDir rec;
  zorvik::testing::BusService service(bus, "notifications.py",
                                      {(rec / "calls.jsonl").string(), "--mode", "ok"});
  ASSERT_TRUE(service.Running());
  auto old_bus = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
  env::Set("DBUS_SESSION_BUS_ADDRESS", bus.UnixAddress());
  auto ev = app->Callbacks();
  ev.OnTextFailed("\xF0\x9F\x98\x80", Error("no route types it"));
  ev.OnTextFailed("again", Error("no route types it"));
  const auto calls = rec / "calls.jsonl";
  EXPECT_TRUE(
      WaitFor([&] { return std::filesystem::exists(calls) && !zorvik::testing::ReadFile(calls).empty(); }));
  app->Control().Close();
  app.reset();  // joins the notice's thread
  old_bus ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(zorvik::testing::ReadFile(calls),
            "{\"signature\": \"susssasa{sv}i\", \"args\": [\"Zorvik\", 0, \"input-keyboard\", \"" +
                std::string(kTextFailureSummary) + "\", \"" + std::string(kTextFailureBody) +
                "\", [], {}, 8000]}\n");
}

// The focused window of a drawing device goes to the application setting check: it is asked
// whether "krita" notices were dismissed, finds nothing on this platform, and nothing is shown.
TEST_F(AppTest, AnActiveWindowReachesTheSettingCheck) {
  app->Control().Close();
  app.reset();
  std::mutex mu;
  std::vector<std::string> asked, notices;
  AppDeps deps;
  deps.ui = &ui;
  deps.app_notice_suppressed = [&](std::string_view id) {
    std::lock_guard lock(mu);
    asked.emplace_back(id);
    return false;
  };
  deps.send_notice = [&](const std::string& summary, const std::string&) {
    std::lock_guard lock(mu);
    notices.push_back(summary);
  };
  app = std::make_unique<App>(*cfg, std::make_unique<zorvik::testing::RecordingBackend>(), deps);
  auto window = std::make_unique<zorvik::testing::ScriptedWindow>();
  auto* win = window.get();
  app->CreateServer(std::move(window));
  LogCapture logs;
  app->Control().StartListening(0);
  auto sim = Pair("Tablet");
  Connect(*sim);
  ASSERT_TRUE(sim->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(Mode(sim->device().id, 3));
  ASSERT_TRUE(win->WaitState(true, 1));
  ASSERT_TRUE(win->Emit(window::Info{"sketch.kra - Krita", "krita", "5.2.2", 4242}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !asked.empty();
  }));
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, std::vector<std::string>{"krita"});
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(logs.Count("app check: the pen cannot reach this application"), 0u);
  EXPECT_TRUE(ui.messages.empty());
}

// A failed advertisement only warns; the server keeps listening, and stopping stops the
// advertiser that was made.
TEST(AppAdvertiseTest, FailureWarnsAndTheServerStillListens) {
  struct Failing final : discovery::Discovery {
    explicit Failing(std::atomic<int>* stops) : stops(stops) {}
    Status Advertise(std::string_view, uint16_t) override { return Fail(Error("avahi: no daemon")); }
    void Stop() override { stops->fetch_add(1); }
    std::atomic<int>* stops;
  };
  zorvik::testing::TempDir dir;
  auto m =
      config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
  ASSERT_TRUE(m);
  std::atomic<int> stops{0};
  AppRecordingUi ui;
  AppDeps deps;
  deps.ui = &ui;
  deps.new_discovery = [&] { return std::make_unique<Failing>(&stops); };
  auto app = std::make_unique<App>(**m, std::make_unique<zorvik::testing::RecordingBackend>(), deps);
  app->CreateServer(nullptr);
  LogCapture logs;
  app->Control().StartListening(0);
  auto warn = logs.Find("mDNS advertisement failed, devices must connect via cached IP");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Attr("error"), "avahi: no daemon");
  EXPECT_EQ(logs.Count("server listening"), 1u);
  EXPECT_TRUE(app->Control().ServerRunning());
  EXPECT_GT(app->Control().Server()->Port(), 0);
  app->Control().StopListening();
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace zorvik::app
