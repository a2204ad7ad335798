// The GNOME back-end against a stand-in GNOME Shell introspection service (python3-dbus) on a
// private dbus-daemon, with recording package tools first on PATH.
#include "src/window/gnome_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/env.h"
#include "src/window/package_tools_testing.h"
#include "src/window/watch_testing.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/wait_for.h"

namespace zorvik::window {
namespace {

using namespace std::chrono_literals;

class GnomeTest : public ::testing::Test {
 protected:
  GnomeTest() : GnomeTest(std::map<std::string, std::string>{}) {}
  explicit GnomeTest(std::map<std::string, std::string> limits) : bus_(BusOptions(std::move(limits))) {}

  static testing::DbusDaemon::Options BusOptions(std::map<std::string, std::string> limits) {
    testing::DbusDaemon::Options o;
    o.tcp = false;
    o.limits = std::move(limits);
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(bus_.Running());
    old_bus_ = env::Lookup(env::kDbusSessionBusAddress);
    env::Set(env::kDbusSessionBusAddress, bus_.UnixAddress());
    auto conn = ostrand::Connect(bus_.UnixAddress());
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
    shell_ = std::make_unique<testing::BusService>(bus_, "gnome_shell_introspect.py");
    ASSERT_TRUE(shell_->Running());
    SetWindows(R"({"7": {"has-focus": true, "title": "~", "app-id": "foot"}})");
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    old_bus_ ? env::Set(env::kDbusSessionBusAddress, *old_bus_) : env::Unset(env::kDbusSessionBusAddress);
  }

  // A generous call limit where the limit is not under test: a loaded machine is slow.
  static GnomeOptions Slow() {
    GnomeOptions o;
    o.call_limit = 30s;
    return o;
  }
  std::unique_ptr<Backend> Open(GnomeOptions o = Slow()) {
    auto b = OpenGnome(o);
    EXPECT_TRUE(b) << b.error().Text();
    return b ? std::move(*b) : nullptr;
  }

  // A call on the stand-in's control interface; it returns after any signal it sends.
  std::vector<ostrand::Value> Control(const std::string& method, std::vector<ostrand::Value> args = {}) {
    auto call = conn_->Object("org.gnome.Shell", ostrand::ObjectPath("/org/gnome/Shell/Introspect"))
                    .Call("org.zorvik.Test.Control." + method, 0, std::move(args));
    EXPECT_FALSE(call->err) << call->err->Text();
    return call->body;
  }
  void SetWindows(const std::string& json) { Control("SetWindows", {ostrand::Value(json)}); }
  void EmitChanged(uint32_t n) { Control("EmitChanged", {ostrand::Value(n)}); }
  void SetSilent(bool silent) { Control("SetSilent", {ostrand::Value(silent)}); }
  uint32_t Calls() {
    auto body = Control("Calls");
    const uint32_t* n = body.empty() ? nullptr : body[0].If<uint32_t>();
    return n != nullptr ? *n : 0;
  }

  testing::DbusDaemon bus_;
  std::optional<std::string> old_bus_;
  std::shared_ptr<ostrand::Conn> conn_;
  std::unique_ptr<testing::BusService> shell_;
  PackageToolStandIns tools_;
};

TEST_F(GnomeTest, TheProbeNeedsTheShellAndTheBus) {
  EXPECT_TRUE(Open());
  shell_.reset();
  auto none = OpenGnome({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("window/gnome: Shell.Introspect not available: ")) << none.error().Text();
  env::Set(env::kDbusSessionBusAddress, "unix:path=" + (bus_.Dir() / "no-bus").string());
  auto no_bus = OpenGnome({});
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().Text().starts_with("window/gnome: session bus: ")) << no_bus.error().Text();
}

TEST_F(GnomeTest, ReadsTheFocusedWindow) {
  auto b = Open();
  struct Case {
    std::string name;
    std::string windows;
    Info want;
  };
  const Case cases[] = {
      {"the focused one of several",
       R"({"1": {"has-focus": false, "title": "a", "app-id": "a"}, "2": {"has-focus": true, "title": "Files", "app-id": "org.gnome.Nautilus"}})",
       {"Files", "org.gnome.Nautilus", "", 0}},
      {"a title that is not text", R"({"3": {"has-focus": true, "title": 42, "app-id": "gimp"}})", {"", "gimp", "", 0}},
      {"no app id", R"({"3": {"has-focus": true, "title": "x"}})", {"x", "", "", 0}},
      {"no focused window", R"({"1": {"has-focus": false, "title": "a", "app-id": "a"}})", {}},
      {"has-focus that is no boolean", R"({"1": {"has-focus": 1, "title": "a", "app-id": "a"}})", {}},
      {"no windows", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindows(c.windows);
    auto info = b->ActiveWindow();
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(*info, c.want);
  }
}

TEST_F(GnomeTest, EveryShellSignalOfABurstGivesOneReading) {
  auto b = Open();
  WatchRun run(*b);
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));
  const uint32_t before = Calls();  // the probe and the watch's first reading
  EXPECT_EQ(before, 2u);
  SetWindows(R"({"9": {"has-focus": true, "title": "Mozilla Firefox", "app-id": "firefox"}})");
  EmitChanged(20);  // more than the queue holds
  EXPECT_EQ(run.Next(), (Info{"Mozilla Firefox", "firefox", "", 0}));
  ASSERT_TRUE(testing::WaitFor([&] { return Calls() >= before + 20; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Calls(), before + 20);
  EXPECT_FALSE(run.Next(0ms));  // the same window 19 more times is delivered once
}

TEST_F(GnomeTest, TheSameSignalFromAnotherConnectionCausesNoReading) {
  auto b = Open();
  WatchRun run(*b);
  EXPECT_TRUE(run.Next());
  const uint32_t before = Calls();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn_->Emit(ostrand::ObjectPath("/org/gnome/Shell/Introspect"), "org.gnome.Shell.Introspect.WindowsChanged"));
  }
  // The bus passes on this connection's signals before the control call that makes the Shell
  // send its own, so once the Shell's is read the others have been turned away.
  EmitChanged(1);
  ASSERT_TRUE(testing::WaitFor([&] { return Calls() == before + 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Calls(), before + 1);
}

TEST_F(GnomeTest, CloseDuringWatchEndsItWithoutAnError) {
  auto b = Open();
  WatchRun run(*b);
  EXPECT_TRUE(run.Next());
  EXPECT_TRUE(b->Close());
  auto r = run.Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().Text();
  auto closed = b->ActiveWindow();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "window/gnome: backend closed");
  EXPECT_TRUE(b->Close());
  // Closed before a watch starts: it returns at once, without an error.
  WatchRun late(*b);
  auto r2 = late.Wait();
  ASSERT_TRUE(r2);
  EXPECT_TRUE(*r2);
}

TEST_F(GnomeTest, WatchEndsWithItsContextAndWhenTheBusGoes) {
  auto b = Open();
  {
    WatchRun run(*b);
    EXPECT_TRUE(run.Next());
    EXPECT_TRUE(run.CancelEndsIt());
  }
  WatchRun run(*b);
  EXPECT_TRUE(run.Next());
  bus_.Stop();
  auto r = run.Wait();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "window/gnome: session bus connection lost");
}

TEST_F(GnomeTest, AShellThatNeverAnswersHoldsNeitherAReadingNorClosePastTheLimit) {
  auto b = Open();
  SetSilent(true);
  // A reading gives up at the limit: no window, no error.
  {
    SetSilent(false);
    auto limited = Open(GnomeOptions{});
    ASSERT_TRUE(limited);
    SetSilent(true);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(limited->ActiveWindow(), Info{});
    EXPECT_GE(std::chrono::steady_clock::now() - start, kGnomeCallLimit - 100ms);
  }
  // A reading in flight does not hold Close: closing the connection ends its call.
  auto r = CloseDuringAReading(*b, [&] { return Calls() >= 4; });
  EXPECT_LT(r.took, 20s);  // its call would wait 30 s
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_EQ(**r.result, Info{});
}

TEST_F(GnomeTest, AWatchWaitingForItsFirstReadingEndsAtOnceWithItsContext) {
  auto b = Open();
  SetSilent(true);
  WatchRun run(*b);
  ASSERT_TRUE(testing::WaitFor([&] { return Calls() >= 2; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.CancelEndsIt(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_FALSE(run.Next(0ms));
}

TEST_F(GnomeTest, VersionsComeFromTheAppIdOnceAndNeverForAnOptionLikeOne) {
  tools_.Answer("flatpak", "46.1\n");
  SetWindows(R"({"2": {"has-focus": true, "title": "Files", "app-id": "org.gnome.Nautilus"}})");
  auto b = Open();  // the probe looks up nothing
  EXPECT_TRUE(tools_.Calls().empty());
  EXPECT_EQ(b->ActiveWindow(), (Info{"Files", "org.gnome.Nautilus", "46.1", 0}));
  EXPECT_EQ(b->ActiveWindow(), (Info{"Files", "org.gnome.Nautilus", "46.1", 0}));
  EXPECT_EQ(tools_.Calls(), std::vector<std::string>{"flatpak info --show-version org.gnome.Nautilus"});
  SetWindows(R"({"2": {"has-focus": true, "title": "x", "app-id": "--columns=all"}})");
  EXPECT_EQ(b->ActiveWindow(), (Info{"x", "--columns=all", "", 0}));
  EXPECT_TRUE(tools_.Calls().empty());

  // A hanging tool is killed at its limit, and Close does not wait for it.
  tools_.Hang();
  SetWindows(R"({"2": {"has-focus": true, "title": "h", "app-id": "org.example.Hung"}})");
  GnomeOptions o = Slow();
  o.tools.time_limit = 300ms;
  auto hung = Open(o);
  // The tool would sleep for a minute; it is killed at its limit, and Close does not wait.
  auto r = CloseDuringAToolRun(*hung, tools_.Dir());
  EXPECT_LT(r.took, 20s);
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_EQ(**r.result, (Info{"h", "org.example.Hung", "", 0}));
}

TEST_F(GnomeTest, NewPicksItOnAGnomeFamilyDesktop) {
  testing::LogCapture logs;
  auto b = NewForSession({{std::string(env::kXdgCurrentDesktop), "ubuntu:GNOME"}});
  EXPECT_EQ(logs.Count("window: using GNOME Shell.Introspect backend"), 1u) << logs.Dump();
  EXPECT_EQ(b->ActiveWindow(), (Info{"~", "foot", "", 0}));
  EXPECT_TRUE(b->Close());
}

// A bus that refuses every match rule: the watch polls on its clock, first after one interval.
class GnomePollingTest : public GnomeTest {
 protected:
  GnomePollingTest() : GnomeTest(std::map<std::string, std::string>{{"max_match_rules_per_connection", "0"}}) {}
};

TEST_F(GnomePollingTest, WatchPollsAndFirstDeliversAfterOneInterval) {
  testing::ManualClock clock;
  GnomeOptions o = Slow();
  o.clock = &clock;
  auto b = Open(o);
  testing::LogCapture logs;
  WatchRun run(*b);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto rec = logs.Find("window/gnome: signal subscription failed, polling");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_TRUE(rec->Attr("error"));
  EXPECT_EQ(Calls(), 1u);  // the probe only: nothing is read before the first interval

  clock.Advance(kGnomePollInterval - 1ms);
  EXPECT_FALSE(run.Next(100ms));
  clock.Advance(1ms);
  EXPECT_EQ(run.Next(), (Info{"~", "foot", "", 0}));
  EXPECT_EQ(Calls(), 2u);

  SetWindows(R"({"9": {"has-focus": true, "title": "Mozilla Firefox", "app-id": "firefox"}})");
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kGnomePollInterval);
  EXPECT_EQ(run.Next(), (Info{"Mozilla Firefox", "firefox", "", 0}));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(kGnomePollInterval);
  ASSERT_TRUE(testing::WaitFor([&] { return Calls() == 4; }));
  EXPECT_FALSE(run.Next(100ms));  // unchanged

  // Close wakes the polling watch, which ends without an error.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_TRUE(b->Close());
  auto r = run.Wait();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error().Text();
}

}  // namespace
}  // namespace zorvik::window
