// The colour-scheme detector against a stand-in portal (python3-dbus) on a private bus, and a
// gsettings stand-in first on PATH; the machine's own gsettings never answers here.
#include "src/systheme/systheme.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::systheme {
namespace {

using testing::BusService;
using testing::DbusDaemon;
using testing::LogCapture;

// The namespace and key that the detector's match rule and FromSignal filter on. A Change with any
// other pair must leave the detector untouched.
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// What a detector's callback saw, in order.
class Recorder {
 public:
  // Appends under the lock and wakes every waiter, so the test thread sees each call from the
  // listener thread in arrival order.
  WatchFn Fn() {
    return [this](Scheme s) {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
      cv_.notify_all();
    };
  }
  // Waits until n calls came; the calls so far.
  std::vector<Scheme> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also covers calls that came before the wait began. After ten seconds it gives
    // up and returns what came so far, so a missing call fails the EXPECT as a short vector
    // instead of hanging the test.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }
  // A snapshot taken without waiting. It proves that nothing came only after a witness detector
  // showed the signal was delivered.
  std::vector<Scheme> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Scheme> seen_;
};

// Each test gets its own bus daemon, a temporary directory alone on PATH, and a connection handed
// to New through Options. New therefore never reaches the machine's session bus or its gsettings.
class SysthemeTest : public ::testing::Test {
 protected:
  SysthemeTest() : SysthemeTest(std::map<std::string, std::string>{}) {}
  // The limits go into the daemon's configuration; RefusingBusTest uses them to make AddMatch
  // fail.
  explicit SysthemeTest(std::map<std::string, std::string> limits) : bus_(BusOptions(std::move(limits))) {}

  static DbusDaemon::Options BusOptions(std::map<std::string, std::string> limits) {
    DbusDaemon::Options o;
    o.tcp = false;
    o.limits = std::move(limits);
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    // Saved so TearDown can restore the process environment, which the gsettings lookup and the
    // default SessionBus read.
    old_path_ = env::Lookup("PATH");
    old_bus_ = env::Lookup("DBUS_SESSION_BUS_ADDRESS");
    // Only the test's own stand-ins are found.
    env::Set("PATH", bin_.path().string());
    env::Set("DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress());
    auto conn = ostrand::Connect(bus_.UnixAddress());
    ASSERT_TRUE(conn) << conn.error().Text();
    // Every detector built with opts_ shares this connection, and the test's Control calls go over
    // it as well.
    conn_ = *conn;
    // The lambda captures a copy of the shared_ptr, so the connection lives as long as any copy of
    // opts_ does.
    opts_.session_bus = [c = conn_]() -> Result<std::shared_ptr<ostrand::Conn>> { return c; };
  }

  void TearDown() override {
    if (conn_) (void)conn_->Close();
    old_path_ ? env::Set("PATH", *old_path_) : env::Unset("PATH");
    old_bus_ ? env::Set("DBUS_SESSION_BUS_ADDRESS", *old_bus_) : env::Unset("DBUS_SESSION_BUS_ADDRESS");
  }

  void StartPortal(std::vector<std::string> args = {}) {
    portal_.reset();  // the name is free before the next one asks for it
    // The script's arguments choose the type and value the Settings interface answers with,
    // whether ReadOne exists, how many variants Read wraps the value in, or whether the portal
    // stays silent.
    portal_ = std::make_unique<BusService>(bus_, "portal_settings.py", std::move(args));
    ASSERT_TRUE(portal_->Running());
  }

  // A call on the stand-in's control interface; it returns after any signal it sends.
  void Control(const std::shared_ptr<ostrand::Conn>& via, const std::string& method,
               std::vector<ostrand::Value> args) {
    // The control interface sits on the portal's own name and path, so the signals it emits come
    // from the portal's connection and pass SignalFrom's sender filter.
    auto call = via->Object("org.freedesktop.portal.Desktop", ostrand::ObjectPath("/org/freedesktop/portal/desktop"))
                    .Call("org.zorvik.Test.Control." + method, 0, std::move(args));
    // The reply follows the signal on the portal's connection, so by the time this returns the bus
    // has already routed the signal.
    ASSERT_FALSE(call->err) << call->err->Text();
  }
  void Change(const std::string& ns, const std::string& key, const std::string& kind, const std::string& value,
              std::shared_ptr<ostrand::Conn> via = nullptr) {
    // Passing via changes only which client asks; the signal is still sent by the portal.
    Control(via ? via : conn_, "Change", {ns, key, kind, value});
  }
  // Set changes what later ReadOne and Read calls return but emits no signal, so only detectors
  // created afterwards see the new value.
  void SetValue(const std::string& kind, const std::string& value) { Control(conn_, "Set", {kind, value}); }

  // A gsettings stand-in that records its arguments and prints `output`.
  void GSettings(const std::string& output, int exit_code = 0) {
    // The script logs each argument on its own line and appends to the log, so callers remove the
    // log first when they check a single run.
    testing::WriteFile(bin_ / "gsettings", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (bin_ / "gsettings.args").string() +
                                               "\"\nprintf '%s' '" + output + "'\nexit " + std::to_string(exit_code) + "\n");
    // Without execute permission RunProcess could not start the script, and that would look the
    // same as a missing gsettings.
    std::filesystem::permissions(bin_ / "gsettings", std::filesystem::perms(0755));
  }
  std::string GSettingsArgs() {
    // Empty when gsettings never ran; tests use this to assert that it was not asked.
    return std::filesystem::exists(bin_ / "gsettings.args") ? testing::ReadFile(bin_ / "gsettings.args") : "";
  }

  // Members are destroyed in reverse order, so the daemon outlives the portal service and the
  // connection declared after it.
  DbusDaemon bus_;
  testing::TempDir bin_;
  std::optional<std::string> old_path_, old_bus_;
  std::shared_ptr<ostrand::Conn> conn_;
  std::unique_ptr<BusService> portal_;
  Options opts_;
};

TEST_F(SysthemeTest, ReadOneValuesMapByType) {
  StartPortal();
  struct Case {
    const char* kind;
    const char* value;
    Scheme want;
  };
  const Case cases[] = {
      // Each accepted integer type: 1 prefers dark, 2 light, anything else is unknown.
      {"y", "1", Scheme::kDark}, {"y", "2", Scheme::kLight}, {"y", "0", Scheme::kUnknown},
      {"i", "1", Scheme::kDark}, {"i", "2", Scheme::kLight}, {"i", "-1", Scheme::kUnknown},
      {"u", "1", Scheme::kDark}, {"u", "2", Scheme::kLight}, {"u", "3", Scheme::kUnknown},
      {"x", "1", Scheme::kDark}, {"x", "2", Scheme::kLight}, {"t", "1", Scheme::kDark},
      {"t", "2", Scheme::kLight}, {"t", "18446744073709551615", Scheme::kUnknown},
      // Other types are unknown, whatever they hold.
      {"n", "1", Scheme::kUnknown}, {"q", "2", Scheme::kUnknown}, {"d", "1", Scheme::kUnknown},
      {"s", "1", Scheme::kUnknown}, {"b", "true", Scheme::kUnknown},
  };
  // Each case needs a new detector, because Set sends no signal; each detector is closed before
  // the next case starts.
  for (const auto& c : cases) {
    SetValue(c.kind, c.value);
    // ReadOne answers here, so ReadPortal maps its variant directly and the gsettings fallback
    // never runs, as the check after the loop confirms.
    auto d = New(opts_);
    EXPECT_EQ(d->Scheme(), c.want) << c.kind << " " << c.value;
    EXPECT_TRUE(d->Close());
  }
  EXPECT_EQ(GSettingsArgs(), "") << "gsettings asked although the portal answered";
}

// Older portals know only Read, which wraps the value in a second variant; one wrap is read too.
TEST_F(SysthemeTest, PortalAnsweringOnlyRead) {
  // With "2", Read's outer variant holds an inner Variant, which ReadPortal unwraps. With "1",
  // Content is a uint32 rather than a Variant, so the If check fails and the outer variant is
  // mapped instead.
  for (const char* levels : {"2", "1"}) {
    StartPortal({"--no-read-one", "--read-levels", levels, "--kind", "u", "--value", "1"});
    auto d = New(opts_);
    EXPECT_EQ(d->Scheme(), Scheme::kDark) << levels;
    // It still follows the change signal.
    Recorder rec;
    d->Watch(rec.Fn());
    // u 2 maps to kLight, which differs from the kDark read at start, so Set calls the callback
    // exactly once.
    Change(kAppearance, kColorScheme, "u", "2");
    EXPECT_EQ(rec.WaitFor(1), std::vector<Scheme>{Scheme::kLight});
    EXPECT_TRUE(d->Close());
  }
}

TEST_F(SysthemeTest, OnlyARealChangeCallsTheCallbackOnce) {
  // Value 0 maps to unknown, yet the read itself succeeded, so New subscribes and starts the
  // listener instead of falling back to gsettings.
  StartPortal({"--kind", "u", "--value", "0"});
  LogCapture logs;
  auto d = New(opts_);
  ASSERT_EQ(d->Scheme(), Scheme::kUnknown);  // no preference, and still listening
  Recorder rec;
  d->Watch(rec.Fn());

  Change("org.freedesktop.other", kColorScheme, "u", "1");  // another namespace
  Change(kAppearance, "accent-color", "u", "1");           // another key
  // A malformed SettingChanged that FromSignal must drop, as the zero log count below checks.
  Control(conn_, "ChangePlain", {std::string(kAppearance), std::string(kColorScheme), std::string("1")});
  Change(kAppearance, kColorScheme, "u", "0");  // the current value
  // Each earlier Control call returned only after its signal was routed, and the listener handles
  // the queue in order. Nothing logged so far therefore means none of the four counted as a
  // change.
  EXPECT_EQ(logs.Count("system colour scheme changed"), 0u);
  Change(kAppearance, kColorScheme, "u", "1");
  EXPECT_EQ(rec.WaitFor(1), std::vector<Scheme>{Scheme::kDark});
  EXPECT_EQ(d->Scheme(), Scheme::kDark);
  auto changed = logs.Find("system colour scheme changed");
  ASSERT_TRUE(changed) << logs.Dump();
  EXPECT_EQ(changed->level, log::Level::kDebug);
  EXPECT_EQ(changed->Attr("scheme"), "dark");

  Change(kAppearance, kColorScheme, "i", "1");  // same scheme in another type
  Change(kAppearance, kColorScheme, "y", "2");
  // i 1 maps to kDark, which equals scheme_, so Set returns early without a call. y 2 is kLight
  // and gives the second call, so exactly two calls are seen.
  EXPECT_EQ(rec.WaitFor(2), (std::vector<Scheme>{Scheme::kDark, Scheme::kLight}));
  EXPECT_EQ(logs.Count("system colour scheme changed"), 2u);
  EXPECT_TRUE(d->Close());
}

// Anyone on the bus can send a signal of that name; only the portal's own counts.
TEST_F(SysthemeTest, TheSameSignalFromAnotherConnectionChangesNothing) {
  StartPortal({"--kind", "u", "--value", "2"});
  auto d = New(opts_);
  Recorder rec;
  d->Watch(rec.Fn());
  // A second client that does not own the portal name. Its signal matches the bus rule but not the
  // sender given to SignalFrom, so the queue never receives it.
  auto spoofer = ostrand::Connect(bus_.UnixAddress());
  ASSERT_TRUE(spoofer);
  ASSERT_TRUE((*spoofer)->Emit(ostrand::ObjectPath("/org/freedesktop/portal/desktop"),
                               "org.freedesktop.portal.Settings.SettingChanged", std::string(kAppearance),
                               std::string(kColorScheme), ostrand::MakeVariant(uint32_t{1})));
  // Sent after the spoof on the same connection, so the bus delivers the portal's signal later.
  Change(kAppearance, kColorScheme, "u", "0", *spoofer);
  // Had the spoofed uint 1 got through, the first call would be kDark. The portal's value 0 maps
  // to kUnknown, a change from kLight.
  EXPECT_EQ(rec.WaitFor(1), std::vector<Scheme>{Scheme::kUnknown});
  EXPECT_EQ(d->Scheme(), Scheme::kUnknown);
  (void)(*spoofer)->Close();
}

TEST_F(SysthemeTest, TwoDetectorsOnTheSharedConnection) {
  StartPortal({"--kind", "u", "--value", "2"});
  auto a = New(opts_);
  // Both detectors add the same match rule on the one connection. Because the bus counts each
  // AddMatch, b keeps receiving after a removes its copy.
  auto b = New(opts_);
  Recorder ra, rb;
  a->Watch(ra.Fn());
  b->Watch(rb.Fn());
  Change(kAppearance, kColorScheme, "u", "1");
  EXPECT_EQ(ra.WaitFor(1), std::vector<Scheme>{Scheme::kDark});
  EXPECT_EQ(rb.WaitFor(1), std::vector<Scheme>{Scheme::kDark});

  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(conn_->Connected()) << "a detector closed the shared connection";
  Change(kAppearance, kColorScheme, "u", "2");
  EXPECT_EQ(rb.WaitFor(2), (std::vector<Scheme>{Scheme::kDark, Scheme::kLight}));
  // a's Close cleared its watcher and stopped its listener, so its recorder and its scheme both
  // stay at the first change.
  EXPECT_EQ(ra.Seen(), std::vector<Scheme>{Scheme::kDark});
  EXPECT_EQ(a->Scheme(), Scheme::kDark);
  EXPECT_TRUE(b->Close());
}

TEST_F(SysthemeTest, AfterCloseNothingIsCalled) {
  StartPortal({"--kind", "u", "--value", "2"});
  auto d = New(opts_);
  // The witness's callback running proves the signal reached the shared connection.
  auto witness = New(opts_);
  Recorder rec, wrec;
  d->Watch(rec.Fn());
  witness->Watch(wrec.Fn());
  EXPECT_TRUE(d->Close());
  // The second Close returns at the closed_ check.
  EXPECT_TRUE(d->Close());
  Change(kAppearance, kColorScheme, "u", "1");
  // The witness heard it, so the closed detector had its chance too.
  EXPECT_EQ(wrec.WaitFor(1), std::vector<Scheme>{Scheme::kDark});
  EXPECT_TRUE(rec.Seen().empty());
  // Scheme still answers after Close, with the value it had before.
  EXPECT_EQ(d->Scheme(), Scheme::kLight);
  // Watch stores the callback, but Set returns early once closed_ is true.
  d->Watch(rec.Fn());  // harmless after Close
  Change(kAppearance, kColorScheme, "u", "2");
  EXPECT_EQ(wrec.WaitFor(2).size(), 2u);
  EXPECT_TRUE(rec.Seen().empty());
  EXPECT_TRUE(witness->Close());
}

// Without a portal, gsettings answers once, run directly also inside a sandbox.
TEST_F(SysthemeTest, GSettingsWithoutPortal) {
  struct Case {
    const char* output;
    int exit_code;
    Scheme want;
  };
  const Case cases[] = {
      {"'prefer-dark'\n", 0, Scheme::kDark},
      {"'prefer-light'\n", 0, Scheme::kLight},
      {"  'default'  \n", 0, Scheme::kLight},
      {"prefer-dark", 0, Scheme::kDark},
  };
  testing::TempDir sandbox;
  // The marker file's presence is what elevate::Sandboxed checks below, so every case runs both
  // outside and inside a sandbox.
  testing::WriteFile(sandbox / "flatpak-info", "[Application]\nname=com.vantrel.Zorvik\n");
  // A flatpak-spawn that records its calls: if gsettings were run through it, the args file would
  // exist, and the check after the loop would catch it.
  testing::WriteFile(bin_ / "flatpak-spawn", "#!/bin/sh\necho \"$@\" >> \"" + (bin_ / "flatpak-spawn.args").string() + "\"\n");
  std::filesystem::permissions(bin_ / "flatpak-spawn", std::filesystem::perms(0755));
  for (bool sandboxed : {false, true}) {
    Options opts = opts_;
    if (sandboxed) opts.paths.sandbox_marker = (sandbox / "flatpak-info").string();
    ASSERT_EQ(elevate::Sandboxed(opts.paths), sandboxed);
    for (const auto& c : cases) {
      GSettings(c.output, c.exit_code);
      // Removing the log for each case makes the exact-argument check cover only this one New.
      std::filesystem::remove(bin_ / "gsettings.args");
      LogCapture logs;
      auto d = New(opts);
      EXPECT_EQ(d->Scheme(), c.want) << c.output;
      EXPECT_EQ(GSettingsArgs(), "get\norg.gnome.desktop.interface\ncolor-scheme\n");
      auto fallback = logs.Find("colour scheme: portal unavailable, trying gsettings");
      ASSERT_TRUE(fallback) << logs.Dump();
      EXPECT_EQ(fallback->level, log::Level::kDebug);
      // No portal is running, so ReadOne fails and its error, wrapped by ReadPortal, is what gets
      // logged.
      EXPECT_TRUE(fallback->Attr("error")->starts_with("read color-scheme: ")) << *fallback->Attr("error");
      EXPECT_FALSE(logs.Find("system colour scheme unavailable"));
      EXPECT_TRUE(d->Close());
    }
  }
  EXPECT_FALSE(std::filesystem::exists(bin_ / "flatpak-spawn.args")) << "gsettings went through flatpak-spawn";

  // The answer never changes: no change signal is followed on this path.
  GSettings("'prefer-dark'");
  // With no portal and gsettings answering prefer-dark, New builds a detector fixed at kDark with
  // no subscription.
  auto d = New(opts_);
  Recorder rec;
  d->Watch(rec.Fn());
  StartPortal({"--kind", "u", "--value", "2"});
  Change(kAppearance, kColorScheme, "u", "2");
  auto witness = New(opts_);  // the portal's detector sees the next change
  Recorder wrec;
  witness->Watch(wrec.Fn());
  Change(kAppearance, kColorScheme, "u", "1");
  EXPECT_EQ(wrec.WaitFor(1), std::vector<Scheme>{Scheme::kDark});
  EXPECT_TRUE(rec.Seen().empty());
  // d never subscribed, so it stays at the gsettings answer while the witness follows the portal.
  EXPECT_EQ(d->Scheme(), Scheme::kDark);
  EXPECT_TRUE(witness->Close());
  EXPECT_TRUE(d->Close());
}

TEST_F(SysthemeTest, WithoutAnySourceTheNoopDetector) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the gsettings situation
  };
  const Case cases[] = {
      {"no gsettings", [] {}},
      {"gsettings fails", [&] { GSettings("", 1); }},
      {"gsettings says something else", [&] { GSettings("'prefer-purple'"); }},
  };
  for (const auto& c : cases) {
    // Each case starts with no gsettings; the first case leaves it missing, so RunProcess fails.
    std::filesystem::remove(bin_ / "gsettings");
    c.arrange();
    LogCapture logs;
    auto d = New(opts_);
    EXPECT_EQ(d->Scheme(), Scheme::kUnknown) << c.name;
    Recorder rec;
    d->Watch(rec.Fn());
    auto rec_unavailable = logs.Find("system colour scheme unavailable");
    ASSERT_TRUE(rec_unavailable) << c.name << "\n" << logs.Dump();
    EXPECT_EQ(rec_unavailable->level, log::Level::kDebug);
    // The error passed on is the portal failure wrapped twice; gsettings' own failure does not
    // appear in it.
    EXPECT_TRUE(rec_unavailable->Attr("error")->starts_with(
        "no colour scheme source: read color-scheme: The name org.freedesktop.portal.Desktop was not provided"))
        << *rec_unavailable->Attr("error");
    EXPECT_TRUE(d->Close());
    EXPECT_TRUE(d->Close());
  }

  // No session bus at all.
  Options no_bus;
  // A failing session_bus stops NewDetector before any portal call, giving "session bus: "
  // followed by the option's message.
  no_bus.session_bus = []() -> Result<std::shared_ptr<ostrand::Conn>> { return Fail("no address"); };
  LogCapture logs;
  auto d = New(no_bus);
  EXPECT_EQ(d->Scheme(), Scheme::kUnknown);
  auto rec = logs.Find("system colour scheme unavailable");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"), "session bus: no address");
}

// A portal that owns its name and never answers is a failed read once the deadline passes, and
// gsettings is asked as after any failed read; a gsettings that hangs too is killed at its limit.
TEST_F(SysthemeTest, ASilentPortalIsAFailedReadAtTheDeadline) {
  // The portal owns the name but never replies. ReadOne waits until kReadDeadline, and Read then
  // finds the same context already expired.
  StartPortal({"--silent"});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Scheme want;
  };
  const Case cases[] = {
      {"gsettings answers", [&] { GSettings("'prefer-dark'"); }, Scheme::kDark},
      {"gsettings hangs",
       [&] {
         // exec replaces the shell, so the time limit ends sleep itself.
         testing::WriteFile(bin_ / "gsettings", "#!/bin/sh\nexec sleep 600\n");
         std::filesystem::permissions(bin_ / "gsettings", std::filesystem::perms(0755));
       },
       Scheme::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto d = New(opts_);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits slightly under the deadline to allow for clock granularity. The upper
    // bound adds the gsettings limit plus slack for starting and killing the process.
    EXPECT_GE(took, kReadDeadline - std::chrono::milliseconds(100));
    EXPECT_LT(took, kReadDeadline + kGSettingsLimit + std::chrono::seconds(2));
    EXPECT_EQ(d->Scheme(), c.want);
    auto fallback = logs.Find("colour scheme: portal unavailable, trying gsettings");
    ASSERT_TRUE(fallback) << logs.Dump();
    EXPECT_TRUE(fallback->Attr("error")->starts_with("read color-scheme: ")) << *fallback->Attr("error");
    EXPECT_TRUE(d->Close());
  }
}

// The default finds the process's shared session bus through DBUS_SESSION_BUS_ADDRESS.
TEST_F(SysthemeTest, DefaultUsesTheSharedSessionBus) {
  StartPortal({"--kind", "i", "--value", "1"});
  // New with default options calls ostrand::SessionBus, which finds this test's daemon through the
  // variable SetUp set.
  auto d = New();
  EXPECT_EQ(d->Scheme(), Scheme::kDark);
  Recorder rec;
  d->Watch(rec.Fn());
  Change(kAppearance, kColorScheme, "i", "2");
  EXPECT_EQ(rec.WaitFor(1), std::vector<Scheme>{Scheme::kLight});
  EXPECT_TRUE(d->Close());
  auto shared = ostrand::SessionBus();
  ASSERT_TRUE(shared);
  EXPECT_TRUE((*shared)->Connected()) << "closing the detector closed the shared connection";
  // This test's bus goes away with it; so must the shared connection, before another test asks.
  bus_.Stop();
  // Polls until the connection notices that the daemon is gone.
  EXPECT_TRUE(testing::WaitFor([&] { return !(*shared)->Connected(); }));
}

class RefusingBusTest : public SysthemeTest {
 protected:
  RefusingBusTest()
      : SysthemeTest(std::map<std::string, std::string>{{"max_match_rules_per_connection", "0"}}) {}
};

TEST_F(RefusingBusTest, ABusThatRefusesTheMatchRuleGivesADetectorWithoutListener) {
  StartPortal({"--kind", "u", "--value", "1"});
  LogCapture logs;
  auto d = New(opts_);
  // The read still succeeded, so New keeps the detector with the portal's kDark, just without a
  // listener.
  EXPECT_EQ(d->Scheme(), Scheme::kDark);
  auto rec = logs.Find("colour scheme: change signals unavailable");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_TRUE(rec->Attr("error")->starts_with("add match: ")) << *rec->Attr("error");
  EXPECT_FALSE(logs.Find("system colour scheme unavailable"));
  Recorder changes;
  d->Watch(changes.Fn());
  Change(kAppearance, kColorScheme, "u", "2");
  // Without a listener nothing updates scheme_, so it stays kDark and the recorder stays empty.
  EXPECT_EQ(d->Scheme(), Scheme::kDark);
  EXPECT_TRUE(d->Close());
  EXPECT_TRUE(changes.Seen().empty());
}

}  // namespace
}  // namespace zorvik::systheme
