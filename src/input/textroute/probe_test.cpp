// The probe against real components: a private dbus-daemon with stand-in services owning the
// IBus, Fcitx 5 and portal names, the test compositor with and without the virtual-keyboard
// global, and two test-built libraries standing in for libei.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <thread>

#include "ostrand/conn.h"
#include "src/input/textroute/textroute.h"
#include "src/input/textroute/textroute_testing.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::input::textroute {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// These are the bus names the fake service claims, the same strings ProbeSessionBus looks for.
constexpr char kIBusName[] = "org.freedesktop.IBus";
constexpr char kFcitxName[] = "org.fcitx.Fcitx5";
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";

// Both documents declare CreateSession, but only this one declares ConnectToEIS. They let a case
// turn eis on or off while the portal name stays on the bus.
constexpr char kPortalWithEIS[] =
    R"(<node><interface name="org.freedesktop.portal.RemoteDesktop">)"
    R"(<method name="CreateSession"/><method name="ConnectToEIS"/></interface></node>)";
constexpr char kPortalWithoutEIS[] = R"(<node><interface name="org.freedesktop.portal.RemoteDesktop">)"
                                     R"(<method name="CreateSession"/></interface></node>)";

// Answers Introspect on the portal's object with a fixed document (an error when it is empty);
// everything else is unknown.
class IntrospectHandler final : public ostrand::MethodCallHandler {
 public:
  explicit IntrospectHandler(std::string xml) : xml_(std::move(xml)) {}
  // The handler replies only when the interface, member and object path all match and a document
  // was given. Any other call gets UnknownMethod, which makes the probe's Store fail, so the
  // "cannot be introspected" case passes an empty document.
  void HandleCall(ostrand::Conn& conn, const ostrand::Message& call) override {
    // A header field that is absent reads as an empty string, so the comparisons below fail
    // instead of dereferencing null.
    auto text = [&](ostrand::HeaderField f) {
      const std::string* s = call.headers.String(f);
      return s ? *s : std::string();
    };
    const ostrand::ObjectPath* path = call.headers.Path();
    std::string sender = text(ostrand::HeaderField::kSender);
    if (text(ostrand::HeaderField::kInterface) == "org.freedesktop.DBus.Introspectable" &&
        text(ostrand::HeaderField::kMember) == "Introspect" && path != nullptr &&
        path->String() == "/org/freedesktop/portal/desktop" && !xml_.empty()) {
      conn.SendReply(sender, call.Serial(), {ostrand::Value(xml_)});
      return;
    }
    // The error is addressed to the caller's serial, so the pending call ends at once instead of
    // waiting for the limit.
    conn.SendError(ostrand::NewError("org.freedesktop.DBus.Error.UnknownMethod", {ostrand::Value("unknown")}),
                   sender, call.Serial());
  }

 private:
  std::string xml_;
};

// One connection that owns the given names, standing in for the services behind them.
std::shared_ptr<ostrand::Conn> OwnNames(const std::string& address, const std::vector<std::string>& names,
                                        const std::string& portal_xml) {
  // kNameFlagDoNotQueue makes RequestName fail rather than wait in line when another connection
  // already owns the name. The EXPECT then reports which name was not won.
  auto conn =
      ostrand::Connect(address, {ostrand::WithHandler(std::make_shared<IntrospectHandler>(portal_xml))});
  EXPECT_TRUE(conn.has_value()) << conn.error().Text();
  if (!conn) return nullptr;
  for (const std::string& name : names) {
    auto reply = (*conn)->RequestName(name, ostrand::kNameFlagDoNotQueue);
    EXPECT_TRUE(reply.has_value() && *reply == ostrand::kRequestNameReplyPrimaryOwner) << name;
  }
  // The caller keeps the connection alive while the probe runs and closes it afterwards. Closing
  // releases the names, so the next case starts on a bus without them.
  return *conn;
}

class ProbeTest : public ::testing::Test {
 protected:
  // The two compositors and the bus daemon are started once and shared by every case. vk_
  // advertises the virtual-keyboard global and plain_ advertises only an unrelated one. release()
  // hands ownership to the static pointers, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    std::string err;
    vk_ = testing::WlTestCompositor::Start(
              {.mode = "keyboard", .layout = "us", .globals = {"zwp_virtual_keyboard_manager_v1"}}, &err)
              .release();
    ASSERT_NE(vk_, nullptr) << err;
    plain_ = testing::WlTestCompositor::Start(
                 {.mode = "keyboard", .layout = "us", .globals = {"ext_other_v1"}}, &err)
                 .release();
    ASSERT_NE(plain_, nullptr) << err;
    // The daemon listens on a unix socket only, and every test connects through UnixAddress().
    bus_ = new testing::DbusDaemon(testing::DbusDaemon::Options{.tcp = false});
    ASSERT_TRUE(bus_->Running());
  }
  static void TearDownTestSuite() {
    delete vk_;
    delete plain_;
    delete bus_;
  }

  // Copies a test library into <tmp>/<dir>/libei.so.1.
  void InstallLibei(const std::string& dir, const char* source) {
    fs::create_directories(libs_ / dir);
    fs::copy_file(source, libs_ / dir / "libei.so.1", fs::copy_options::overwrite_existing);
  }
  std::vector<std::string> Globs() const {
    return {(libs_ / "lib64" / "libei.so.1").string(), (libs_ / "lib" / "*" / "libei.so.1").string()};
  }

  // The socket is given as an absolute path, which is what WAYLAND_DISPLAY receives for "@vk" and
  // "@plain".
  static std::string Display(const testing::WlTestCompositor* wl) {
    return (wl->runtime_dir() / wl->socket()).string();
  }

  static inline testing::WlTestCompositor* vk_ = nullptr;
  static inline testing::WlTestCompositor* plain_ = nullptr;
  static inline testing::DbusDaemon* bus_ = nullptr;
  testing::TempDir tmp_;
  // This initialiser reads tmp_, so tmp_ must stay declared above libs_. The cases reassign libs_
  // to a fresh directory each time so installs never carry over.
  fs::path libs_ = tmp_.path() / "libs";
};

// Options whose helpers are never found, so the probe's log names no route.
Options NoHelpers(std::vector<std::string> globs) {
  // Every other Options field keeps its default, so the display and bus probes run against the
  // real compositors and daemon.
  Options o;
  o.look_path = [](std::string_view) -> Result<std::string> { return Fail("not here"); };
  o.libei_globs = std::move(globs);
  return o;
}

TEST_F(ProbeTest, SessionsTable) {
  struct Case {
    std::string name;
    // A nullopt value unsets the variable.
    std::map<std::string, std::optional<std::string>> env;  // values "@vk", "@plain": those compositors
    std::vector<std::string> bus_names;
    std::string portal_xml;
    std::string libei;  // "text", "plain", "" (absent), "junk"
    // When false, the session bus address points at a socket path that does not exist, so
    // connecting fails.
    bool bus = true;
    Capabilities want;
    std::vector<std::string> want_debug;
  };
  const std::vector<Case> cases = {
      {"wayland with the virtual-keyboard global",
       {{"WAYLAND_DISPLAY", "@vk"}},
       {},
       "",
       "",
       true,
       {.wayland = true, .virtual_keyboard = true},
       {}},
      {"wayland without it", {{"WAYLAND_DISPLAY", "@plain"}}, {}, "", "", true, {.wayland = true}, {}},
      {"wayland and DISPLAY both set count as wayland only",
       {{"WAYLAND_DISPLAY", "@vk"}, {"DISPLAY", ":5"}, {"XDG_SESSION_TYPE", "x11"}},
       {},
       "",
       "",
       true,
       {.wayland = true, .virtual_keyboard = true},
       {}},
      {"wayland session type, compositor unreachable",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-9"}},
       {},
       "",
       "",
       true,
       {.wayland = true},
       {"textroute: cannot connect to the compositor to list its globals"}},
      {"x11 by DISPLAY", {{"DISPLAY", ":7"}}, {}, "", "", true, {.x11 = true}, {}},
      {"x11 by session type", {{"XDG_SESSION_TYPE", "x11"}}, {}, "", "", true, {.x11 = true}, {}},
      {"neither", {{"XDG_SESSION_TYPE", "tty"}}, {}, "", "", true, {}, {}},
      {"ibus running", {{"DISPLAY", ":7"}}, {kIBusName}, "", "", true, {.x11 = true, .ibus = true}, {}},
      {"fcitx 5 running", {}, {kFcitxName}, "", "", true, {.fcitx = true}, {}},
      {"portal with ConnectToEIS, libei with text",
       {{"WAYLAND_DISPLAY", "@plain"}},
       {kPortalName},
       kPortalWithEIS,
       "text",
       true,
       {.wayland = true, .eis = true, .libei_text = true},
       {}},
      {"portal with ConnectToEIS, libei without text",
       {{"WAYLAND_DISPLAY", "@plain"}},
       {kPortalName},
       kPortalWithEIS,
       "plain",
       true,
       {.wayland = true, .eis = true},
       {"textroute: the installed libei has no text events"}},
      {"portal without ConnectToEIS", {}, {kPortalName}, kPortalWithoutEIS, "", true, {}, {}},
      {"portal that cannot be introspected",
       {},
       {kPortalName},
       "",
       "",
       true,
       {},
       {"textroute: cannot introspect the desktop portal"}},
      {"every name at once",
       {},
       {kIBusName, kFcitxName, kPortalName},
       kPortalWithEIS,
       "",
       true,
       {.eis = true, .ibus = true, .fcitx = true},
       {}},
      {"libei that is no ELF file", {}, {}, "", "junk", true, {}, {"textroute: cannot read libei"}},
      {"no session bus",
       {},
       {},
       "",
       "text",
       false,
       {.libei_text = true},
       {"textroute: no session bus to probe"}},
  };
  // Each case gets its own temporary directory, its own environment and its own Routes, so a
  // cached probe result never crosses cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    libs_ = case_dir.path() / "libs";
    if (c.libei == "text") InstallLibei("lib/x86_64-linux-gnu", TEXTROUTE_LIBEI_TEXT);
    if (c.libei == "plain") InstallLibei("lib/x86_64-linux-gnu", TEXTROUTE_LIBEI_PLAIN);
    // The junk file goes straight into lib64, the first pattern, so it is the file the lookup
    // reads and the "cannot read libei" line is logged.
    if (c.libei == "junk") testing::WriteFile(libs_ / "lib64" / "libei.so.1", "not a library\n");

    ScopedEnv env;
    // All three display variables are cleared first, so the environment the tests run in cannot
    // add wayland or x11 to a case.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "XDG_SESSION_TYPE"}) env.Set(name, std::nullopt);
    for (const auto& [name, value] : c.env) {
      std::optional<std::string> v = value;
      if (v == "@vk") v = Display(vk_);
      if (v == "@plain") v = Display(plain_);
      env.Set(name, v);
    }
    env.Set("DBUS_SESSION_BUS_ADDRESS", c.bus ? bus_->UnixAddress() : "unix:path=/nonexistent/bus");
    std::shared_ptr<ostrand::Conn> standin;
    // The names are claimed before Routes exists, so the probe's ListNames already sees them.
    if (!c.bus_names.empty()) standin = OwnNames(bus_->UnixAddress(), c.bus_names, c.portal_xml);

    LogCapture logs;
    Routes routes(NoHelpers(Globs()));
    // The whole Capabilities value is compared, so any field set beyond want fails the case.
    EXPECT_EQ(routes.Detect(), c.want);
    // Each expected debug line must appear exactly once. The log dump is printed on mismatch.
    for (const std::string& msg : c.want_debug) EXPECT_EQ(logs.Count(msg), 1u) << msg << "\n" << logs.Dump();
    // Exactly one info record per Detect shows the probe ran once for the case.
    EXPECT_EQ(logs.Count("textroute: probed how this session can type text outside the keyboard layout"), 1u);
    // Closing the connection drops the claimed names before the next case.
    if (standin) (void)standin->Close();
  }
}

TEST_F(ProbeTest, InfoRecordNamesTheFieldsAndTheRoutesOffered) {
  ScopedEnv env;
  env.Set("WAYLAND_DISPLAY", Display(vk_));
  env.Set("DISPLAY", std::nullopt);
  env.Set("DBUS_SESSION_BUS_ADDRESS", bus_->UnixAddress());
  // Only the IBus name is claimed, and the document is empty, so eis stays false while ibus is
  // true.
  auto standin = OwnNames(bus_->UnixAddress(), {kIBusName}, "");
  LogCapture logs;
  Options o = NoHelpers({});
  // Every helper is found under /usr/bin. Even so, routes holds only wtype although ibus is true,
  // because no gate that allows it has been set.
  o.look_path = [](std::string_view name) -> Result<std::string> { return "/usr/bin/" + std::string(name); };
  Routes routes(std::move(o));
  routes.Probe();
  auto rec = logs.Find("textroute: probed how this session can type text outside the keyboard layout");
  ASSERT_TRUE(rec.has_value()) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kInfo);
  std::vector<std::pair<std::string, std::string>> want = {
      {"wayland", "true"},     {"x11", "false"}, {"virtual_keyboard", "true"}, {"eis", "false"},
      {"libei_text", "false"}, {"ibus", "true"}, {"fcitx", "false"},           {"routes", "[wtype]"}};
  // The attribute list is compared in order, field names and rendered values alike.
  EXPECT_EQ(rec->attrs, want);
  (void)standin->Close();
}

TEST_F(ProbeTest, ProbesOnceAndLaterCallersWaitForTheFirst) {
  ScopedEnv env;
  // This value is never connected to, because has_wayland_global is replaced below.
  env.Set("WAYLAND_DISPLAY", "wayland-test");
  // An unreachable bus makes the session-bus part fail fast, leaving the latch as the only thing
  // that holds the probe.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  std::atomic<int> probes = 0;
  std::latch release(1);
  Options o = NoHelpers({});
  // The probe is blocked on the latch, so the four Detect calls overlap while it is in flight.
  o.has_wayland_global = [&](std::string_view global) {
    ++probes;
    EXPECT_EQ(global, "zwp_virtual_keyboard_manager_v1");
    release.wait();
    return 1;
  };
  LogCapture logs;
  Routes routes(std::move(o));
  std::vector<std::jthread> callers;
  std::atomic<int> returned = 0;
  std::vector<Capabilities> seen(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      seen[i] = routes.Detect();
      ++returned;
    });
  }
  // The sleep cannot prove waiting, but any caller that returned before the latch opens would show
  // up as a non-zero count here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(returned.load(), 0);  // every caller waits for the one probe
  release.count_down();
  // Clearing the vector joins every jthread, so once it returns all four Detect calls have
  // finished and their writes to seen are visible.
  callers.clear();
  EXPECT_EQ(probes.load(), 1);
  for (const Capabilities& c : seen) EXPECT_EQ(c, (Capabilities{.wayland = true, .virtual_keyboard = true}));
  // A later call reuses the stored result, so the probe count stays at one.
  EXPECT_EQ(routes.Detect(), (Capabilities{.wayland = true, .virtual_keyboard = true}));
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(logs.Count("textroute: probed how this session can type text outside the keyboard layout"), 1u);
}

TEST_F(ProbeTest, LibeiLookupTakesTheFirstMatchingPatternAndItsFirstMatch) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, const char*>> installs;  // dir, library
    bool want;
  };
  const std::vector<Case> cases = {
      {"absent", {}, false},
      {"text events", {{"lib/x86_64-linux-gnu", TEXTROUTE_LIBEI_TEXT}}, true},
      {"no text events", {{"lib/x86_64-linux-gnu", TEXTROUTE_LIBEI_PLAIN}}, false},
      // Of one pattern's matches the first in sorted order counts.
      {"sorted matches", {{"lib/b", TEXTROUTE_LIBEI_TEXT}, {"lib/a", TEXTROUTE_LIBEI_PLAIN}}, false},
      // An earlier pattern wins over a later one.
      {"pattern order", {{"lib64", TEXTROUTE_LIBEI_TEXT}, {"lib/a", TEXTROUTE_LIBEI_PLAIN}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir case_dir;
    libs_ = case_dir.path() / "libs";
    for (const auto& [dir, lib] : c.installs) InstallLibei(dir, lib);
    EXPECT_EQ(probe::LibeiHasTextEvents(Globs()), c.want);
  }
}

// The cases show what the function accepts. The name must start with "ei_" and have more after it,
// so "eis_…", "my_ei_text" and a bare "ei_" are all rejected.
TEST(LibeiSymbolTest, TextSymbolNames) {
  EXPECT_TRUE(probe::IsTextSymbol("ei_device_text_utf8"));
  EXPECT_TRUE(probe::IsTextSymbol("ei_device_keyboard_keysym"));
  EXPECT_TRUE(probe::IsTextSymbol("ei_text"));
  EXPECT_FALSE(probe::IsTextSymbol("ei_device_pointer_motion"));
  EXPECT_FALSE(probe::IsTextSymbol("eis_device_text_utf8"));
  EXPECT_FALSE(probe::IsTextSymbol("my_ei_text"));
  EXPECT_FALSE(probe::IsTextSymbol("ei_"));
}

// A socket that accepts connections (through its backlog) and never answers: the probe gives up
// instead of holding every text that waits for it.
TEST(WaylandGlobalTest, SilentCompositorCountsAsUnreachable) {
  testing::TempDir dir;
  std::string path = (dir.path() / "wayland-silent").string();
  // The socket is bound and listening but nothing ever accepts or answers. A client's connect
  // still succeeds through the backlog, so only a time limit ends the probe.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ScopedEnv env;
  env.Set("WAYLAND_DISPLAY", path);
  auto start = std::chrono::steady_clock::now();
  // A negative result means unreachable. The probe must also give up well under ten seconds.
  EXPECT_EQ(probe::HasWaylandGlobal("zwp_virtual_keyboard_manager_v1"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ::close(fd);
}

}  // namespace
}  // namespace zorvik::input::textroute
