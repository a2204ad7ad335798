#include "src/app/capture_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/config/config.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::app {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::LogCapture;
using zorvik::testing::WaitFor;
using Events = std::vector<std::string>;

struct CaptureControlTest;

// A capture back-end with every optional ability, recording what is done to it.
struct FakeScreen : screen::Backend,
                    screen::StreamDeathNotifier,
                    screen::Resharer,
                    screen::CapturePositioner,
                    screen::DisplayIdentifier {
  FakeScreen(CaptureControlTest* t, std::string n) : test(t), name(std::move(n)) {}
  Status Close() override;
  void OnStreamDied(std::function<void()> fn) override;
  bool CanReshare() override { return can_reshare; }
  Result<std::unique_ptr<screen::Backend>> Reshare() override;
  screen::DesktopRect CapturePosition() override { return pos; }
  std::string DisplayId() override { return display_id; }

  CaptureControlTest* test;
  std::string name;
  bool can_reshare = true;
  screen::DesktopRect pos{0, 0, 1920, 1080, true};
  std::string display_id;
};

struct CaptureControlTest : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg;
  zorvik::testing::ManualClock clock;
  std::atomic<bool> pencil{true};

  std::mutex mu;
  std::condition_variable cv;
  Events events;
  std::deque<std::optional<std::string>> answers;  // latched starts: a name succeeds, nullopt fails
  bool release_all = false;
  std::map<std::string, std::function<void()>> deaths;
  std::deque<Result<std::unique_ptr<screen::Backend>>> reshares;
  std::vector<std::string> warnings, toasts, notices;
  std::vector<screen::MonitorSize> monitors{{1920, 1080}};
  bool retry_selection = false;
  std::function<void()> on_watch;  // runs as the watch is set up
  std::set<std::string> no_reshare;  // back-ends made with can_reshare false
  std::string hold_server;           // the hand-over of this back-end to the server waits for Release
  bool server_held = false;
  bool hold_death = false;  // a woken stream watcher waits for Release before its claim
  bool death_held = false;

  std::unique_ptr<CaptureControl> cap;

  void SetUp() override {
    auto m = config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
    ASSERT_TRUE(m.has_value());
    cfg = std::move(*m);
    CaptureEnv env;
    env.new_backend = [this](const screen::Options& o) -> Result<std::unique_ptr<screen::Backend>> {
      std::unique_lock lock(mu);
      events.push_back("new " + o.display_id);
      cv.notify_all();
      cv.wait(lock, [&] { return release_all || !answers.empty(); });
      if (answers.empty()) return Fail("released");
      auto a = answers.front();
      answers.pop_front();
      if (!a) return Fail("portal said no");
      auto made = std::make_unique<FakeScreen>(this, *a);
      made->can_reshare = !no_reshare.contains(*a);
      return made;
    };
    env.replace_screen = [this](std::shared_ptr<screen::Backend> b) {
      std::string name = b ? dynamic_cast<FakeScreen*>(b.get())->name : "none";
      Add("server " + name);
      std::unique_lock lock(mu);
      if (name != hold_server) return;
      server_held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return hold_server.empty() || release_all; });
    };
    env.death_seen = [this] {
      std::unique_lock lock(mu);
      if (!hold_death) return;
      death_held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_death || release_all; });
    };
    env.any_pencil = [this] { return pencil.load(); };
    env.clock = &clock;
    env.monitor_sizes = [this] { return monitors; };
    env.warn_selection = [this](const std::string& m) {
      std::lock_guard lock(mu);
      warnings.push_back(m);
      return std::exchange(retry_selection, false);
    };
    env.toast = [this](const std::string& t, bool err) { Add("toast " + t + (err ? " (error)" : "")); };
    env.notify = [this](const std::string& s, const std::string&) { Add("notice " + s); };
    cap = std::make_unique<CaptureControl>(*cfg, std::move(env));
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      release_all = true;
    }
    cv.notify_all();
    cap.reset();
  }

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  Events Snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  // Waits until the event log is exactly `want`.
  bool Expect(const Events& want) { return WaitFor([&] { return Snapshot() == want; }); }
  void Answer(std::optional<std::string> name) {
    std::lock_guard lock(mu);
    answers.push_back(std::move(name));
    cv.notify_all();
  }
  // A first start that succeeds with `name`, published and watched for its death.
  void StartWatched(const std::string& name) {
    cap->Start();
    Answer(name);
    ASSERT_TRUE(Expect({"new ", "server " + name})) << Dump();
    ASSERT_TRUE(WaitFor([&] { std::lock_guard l(mu); return deaths.contains(name); }));
  }
  // Lets the held hand-over and the held watcher go on.
  void Release() {
    std::lock_guard lock(mu);
    hold_server.clear();
    hold_death = false;
    cv.notify_all();
  }
  bool Held(const bool& flag) {
    return WaitFor([&] {
      std::lock_guard lock(mu);
      return flag;
    });
  }
  void Die(const std::string& name) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = deaths[name];
    }
    ASSERT_TRUE(fn) << name << " is not watched";
    fn();
  }
  std::string Dump() {
    std::string s;
    for (const auto& e : Snapshot()) s += e + "; ";
    return s;
  }
};

Status FakeScreen::Close() {
  test->Add("close " + name);
  return {};
}
void FakeScreen::OnStreamDied(std::function<void()> fn) {
  std::function<void()> hook;
  {
    std::lock_guard lock(test->mu);
    test->deaths[name] = std::move(fn);
    hook = test->on_watch;
  }
  if (hook) hook();
}
Result<std::unique_ptr<screen::Backend>> FakeScreen::Reshare() {
  std::lock_guard lock(test->mu);
  if (test->reshares.empty()) return Fail("nothing scripted");
  auto r = std::move(test->reshares.front());
  test->reshares.pop_front();
  return r;
}

TEST_F(CaptureControlTest, SimultaneousPencilEntriesStartOneCapture) {
  LogCapture logs;
  std::vector<std::jthread> devices;
  for (int i = 0; i < 8; ++i) devices.emplace_back([&] { cap->Start(); });
  devices.clear();
  ASSERT_TRUE(Expect({"new "})) << Dump();
  Answer("b1");
  ASSERT_TRUE(Expect({"new ", "server b1"})) << Dump();
  EXPECT_EQ(logs.Count("screen: starting capture (lazy init)"), 1u);
  EXPECT_TRUE(logs.Find("screen: capture backend ready (lazy init)"));
  cap->Start();  // published: nothing more
  cap->Close();
  EXPECT_EQ(Snapshot(), (Events{"new ", "server b1", "server none", "close b1"}));
}

// A failed start holds capture off for 30 s: a request inside it only moves the retry, which
// starts capture when due while a device is in pencil mode.
TEST_F(CaptureControlTest, AFailedStartCoolsDownAndRetriesWhenDue) {
  LogCapture logs;
  cap->Start();
  Answer(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen capture failed").has_value(); }));
  auto warn = *logs.Find("screen capture failed");
  EXPECT_EQ(warn.Attr("error"), "portal said no");
  EXPECT_EQ(warn.Attr("retry_in"), "30s");

  clock.Advance(10500ms);
  cap->Start();
  auto skip = logs.Find("screen: skipping capture start (cooldown after failure)");
  ASSERT_TRUE(skip) << logs.Dump();
  EXPECT_EQ(skip->Attr("retry_in"), "19s");
  clock.Advance(19400ms);
  EXPECT_EQ(Snapshot(), (Events{"new "})) << "the retry moved to 19.5 s after the request";
  EXPECT_FALSE(logs.Find("screen: retrying capture now the cooldown has passed"));
  clock.Advance(100ms);
  EXPECT_TRUE(logs.Find("screen: retrying capture now the cooldown has passed"));
  ASSERT_TRUE(Expect({"new ", "new "})) << Dump();
  Answer("b1");
  ASSERT_TRUE(Expect({"new ", "new ", "server b1"})) << Dump();

  // Success clears the cooldown: after a stop the next request starts at once.
  cap->Stop();
  cap->Start();
  ASSERT_TRUE(Expect({"new ", "new ", "server b1", "server none", "close b1", "new "})) << Dump();
  Answer("b2");
  ASSERT_TRUE(Expect({"new ", "new ", "server b1", "server none", "close b1", "new ", "server b2"}));
}

TEST_F(CaptureControlTest, ARetryDueWithNobodyInPencilModeIsDropped) {
  LogCapture logs;
  cap->Start();
  Answer(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen capture failed").has_value(); }));
  pencil = false;
  clock.Advance(30s);
  EXPECT_TRUE(logs.Find("screen: the capture retry came due with nobody in pencil mode; dropping it"));
  EXPECT_FALSE(logs.Find("screen: retrying capture now the cooldown has passed"));
  cap->Close();
  EXPECT_EQ(Snapshot(), (Events{"new ", "server none"}));
}

TEST_F(CaptureControlTest, AStopDropsThePendingRetry) {
  LogCapture logs;
  cap->Start();
  Answer(std::nullopt);
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen capture failed").has_value(); }));
  cap->Stop();
  clock.Advance(60s);
  EXPECT_FALSE(logs.Find("screen: retrying capture now the cooldown has passed"));
  EXPECT_FALSE(logs.Find("screen: the capture retry came due with nobody in pencil mode; dropping it"));
}

// The late back-end of a start overtaken by a stop is closed. A device that came back to pencil
// mode meanwhile (its request was turned away while the start ran) still gets capture.
TEST_F(CaptureControlTest, AStopDuringAStartClosesTheLateBackendAndAReturnedDeviceGetsCapture) {
  LogCapture logs;
  cap->Start();
  ASSERT_TRUE(Expect({"new "}));
  pencil = false;
  cap->Stop();
  pencil = true;
  cap->Start();  // turned away: a start runs
  Answer("late");
  ASSERT_TRUE(Expect({"new ", "server none", "close late", "new "})) << Dump();
  Answer("b2");
  ASSERT_TRUE(Expect({"new ", "server none", "close late", "new ", "server b2"})) << Dump();
  EXPECT_EQ(logs.Count("screen: starting capture (lazy init)"), 2u);
  EXPECT_FALSE(logs.Find("screen: skipping capture start (cooldown after failure)")) << "nothing failed";
}

TEST_F(CaptureControlTest, ALateBackendWithNobodyInPencilModeStartsNothing) {
  cap->Start();
  ASSERT_TRUE(Expect({"new "}));
  pencil = false;
  cap->Stop();
  Answer("late");
  ASSERT_TRUE(Expect({"new ", "server none", "close late"})) << Dump();
  cap->Close();  // joins the start task: it has decided by now
  EXPECT_EQ(Snapshot(), (Events{"new ", "server none", "close late", "server none"}));
}

TEST_F(CaptureControlTest, ShutdownDuringAStartRestartsNothing) {
  cap->Start();
  ASSERT_TRUE(Expect({"new "}));
  std::jthread closer([&] { cap->Close(); });
  ASSERT_TRUE(Expect({"new ", "server none"}));  // Close is past its stop
  Answer("late");
  closer.join();
  EXPECT_EQ(Snapshot(), (Events{"new ", "server none", "close late"}));
}

// A stream that ends outside the program is cleaned up and, with a device still in pencil mode,
// started again at once. The death of a back-end already replaced changes nothing.
TEST_F(CaptureControlTest, StreamDeathCleansUpAndRestartsAndAReplacedBackendsDeathIsIgnored) {
  LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartWatched("b1"));
  Die("b1");
  ASSERT_TRUE(Expect({"new ", "server b1", "server none", "close b1", "new "})) << Dump();
  EXPECT_TRUE(logs.Find("screen: stream died externally, cleaning up"));
  EXPECT_TRUE(logs.Find("screen: restarting capture (still in pencil mode)"));
  Answer("b2");
  Events want{"new ", "server b1", "server none", "close b1", "new ", "server b2"};
  ASSERT_TRUE(Expect(want)) << Dump();
  ASSERT_TRUE(WaitFor([&] { std::lock_guard l(mu); return deaths.contains("b2"); }));

  // The picker's display while capturing: the server switches before the old one closes.
  std::jthread picker([&] { EXPECT_TRUE(cap->SelectCaptureDisplay("DP-2")); });
  want.push_back("new DP-2");
  ASSERT_TRUE(Expect(want)) << Dump();
  Answer("b3");
  picker.join();
  want.insert(want.end(), {"server b3", "close b2"});
  EXPECT_EQ(Snapshot(), want);
  EXPECT_TRUE(logs.Find("screen backend replaced"));
  EXPECT_EQ(cfg->Get().capture_display, "DP-2");

  Die("b2");
  cap->Close();
  want.insert(want.end(), {"server none", "close b3"});
  EXPECT_EQ(Snapshot(), want) << "b3 stayed published until the shutdown";
}

TEST_F(CaptureControlTest, StreamDeathWithNobodyInPencilModeOnlyCleansUp) {
  ASSERT_NO_FATAL_FAILURE(StartWatched("b1"));
  pencil = false;
  Die("b1");
  ASSERT_TRUE(Expect({"new ", "server b1", "server none", "close b1"})) << Dump();
  cap->Close();
  EXPECT_EQ(Snapshot(), (Events{"new ", "server b1", "server none", "close b1", "server none"}));
}

// A stop that lands between the publish and the watch leaves the stopped back-end unwatched.
TEST_F(CaptureControlTest, AStopBeforeTheWatchStartsLeavesTheBackendUnwatched) {
  LogCapture logs;
  on_watch = [this] { cap->Stop(); };
  cap->Start();
  Answer("b1");
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: backend superseded before watch; not watching").has_value(); }))
      << logs.Dump();
  on_watch = nullptr;
  Die("b1");  // nobody watches: nothing happens
  cap->Close();
  EXPECT_EQ(Snapshot(), (Events{"new ", "server b1", "server none", "close b1", "server none"}));
  EXPECT_FALSE(logs.Find("screen: stream died externally, cleaning up"));
}

// A replacement whose publish waits behind an earlier one while a stop moves on past both: the
// replacement never reaches the server ("superseded before publish"), and the stop leaves the
// server with nothing and closes all of them.
TEST_F(CaptureControlTest, AReplacementOvertakenBeforeItsPublishIsDropped) {
  LogCapture logs;
  no_reshare = {"b1"};  // tells b1 (and nothing) from b2 through CanReshare
  hold_server = "b1";
  cap->Start();
  Answer("b1");
  ASSERT_TRUE(Held(server_held)) << Dump();  // b1 is current; its hand-over holds the publish order
  EXPECT_FALSE(cap->CanReshare());
  std::jthread picker([&] { EXPECT_TRUE(cap->SelectCaptureDisplay("DP-2")); });
  Answer("b2");
  ASSERT_TRUE(WaitFor([&] { return cap->CanReshare(); })) << Dump();  // b2 is current, its publish waits
  std::jthread stopper([&] { cap->Stop(); });
  ASSERT_TRUE(WaitFor([&] { return !cap->CanReshare(); })) << Dump();  // the stop took b2 out first
  Release();
  picker.join();
  stopper.join();

  EXPECT_EQ(logs.Count("screen: backend superseded before publish; dropping"), 1u) << logs.Dump();
  // b1's start task goes on to its watch after the hand-over, on its own.
  EXPECT_TRUE(WaitFor([&] { return logs.Find("screen: backend superseded before watch; not watching").has_value(); }))
      << logs.Dump();
  Events got = Snapshot();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(Events(got.begin(), got.begin() + 3), (Events{"new ", "server b1", "new DP-2"}));
  // The stop's hand-over and the replacement's close of b1 run on two tasks in either order.
  Events rest(got.begin() + 3, got.end());
  std::ranges::sort(rest);
  EXPECT_EQ(rest, (Events{"close b1", "close b2", "server none"})) << Dump();
  EXPECT_EQ(std::ranges::count(got, std::string("server b2")), 0) << "the superseded back-end was handed over";
}

// A death that wakes the watcher just as the back-end is replaced: the watcher finds another
// back-end published and leaves it alone ("stream died on a superseded backend").
TEST_F(CaptureControlTest, ADeathSeenAsTheBackendIsReplacedIsIgnored) {
  LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(StartWatched("b1"));
  {
    std::lock_guard lock(mu);
    hold_death = true;
  }
  Die("b1");
  ASSERT_TRUE(Held(death_held));  // woken, not yet claimed
  std::jthread picker([&] { EXPECT_TRUE(cap->SelectCaptureDisplay("DP-2")); });
  Answer("b2");
  picker.join();
  Events want{"new ", "server b1", "new DP-2", "server b2", "close b1"};
  EXPECT_EQ(Snapshot(), want);
  Release();
  ASSERT_TRUE(WaitFor([&] { return logs.Find("screen: stream died on a superseded backend; ignoring").has_value(); }))
      << logs.Dump();
  EXPECT_FALSE(logs.Find("screen: stream died externally, cleaning up"));
  cap->Start();  // b2 is still published: nothing to start
  cap->Close();
  want.insert(want.end(), {"server none", "close b2"});
  EXPECT_EQ(Snapshot(), want) << "b2 stayed published until the shutdown";
}

TEST_F(CaptureControlTest, ReplaceWithAnExpectedBackendThatIsNotPublishedRefuses) {
  cap->Start();
  Answer("b1");
  ASSERT_TRUE(Expect({"new ", "server b1"}));
  FakeScreen other(this, "other");
  EXPECT_FALSE(cap->Replace(&other, std::make_unique<FakeScreen>(this, "b2")));
  EXPECT_EQ(Snapshot(), (Events{"new ", "server b1"}));
}

TEST_F(CaptureControlTest, SelectingADisplayWithCaptureOffOnlyStoresIt) {
  EXPECT_TRUE(cap->SelectCaptureDisplay("HDMI-1"));
  EXPECT_EQ(cfg->Get().capture_display, "HDMI-1");
  EXPECT_EQ(Snapshot(), Events{});
  cap->Start();  // the choice takes effect at the next start
  ASSERT_TRUE(Expect({"new HDMI-1"}));
  Answer("b1");
  ASSERT_TRUE(Expect({"new HDMI-1", "server b1"}));
}

TEST_F(CaptureControlTest, ADisplayThatCannotBeCapturedKeepsTheOldBackend) {
  LogCapture logs;
  cap->Start();
  Answer("b1");
  ASSERT_TRUE(Expect({"new ", "server b1"}));
  Answer(std::nullopt);
  EXPECT_FALSE(cap->SelectCaptureDisplay("DP-9"));
  EXPECT_EQ(Snapshot(), (Events{"new ", "server b1", "new DP-9", "notice Zorvik could not capture that display"}));
  auto err = logs.Find("could not capture the selected display");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Attr("display"), "DP-9");
  EXPECT_EQ(cfg->Get().capture_display, "") << "the failed choice is not stored";
}

// Changing the screen: a failed re-share shows the error toast; a region and then several screens
// warn (the user tries again after the first), and the kept choice replaces the published one.
TEST_F(CaptureControlTest, CycleScreenWarnsUntilAChoiceIsKeptThenReplaces) {
  LogCapture logs;
  cap->CycleScreen();  // nothing published: nothing happens
  EXPECT_EQ(Snapshot(), Events{});
  cap->Start();
  Answer("b1");
  ASSERT_TRUE(Expect({"new ", "server b1"}));
  EXPECT_TRUE(cap->CanReshare());

  reshares.push_back(Fail("user cancelled"));
  cap->CycleScreen();
  Events want{"new ", "server b1", "toast Screen selection failed (error)"};
  EXPECT_EQ(Snapshot(), want);
  EXPECT_EQ(logs.Find("reshare screen failed")->Attr("error"), "user cancelled");

  auto region = std::make_unique<FakeScreen>(this, "region");
  region->pos = {0, 0, 800, 600, true};
  auto several = std::make_unique<FakeScreen>(this, "several");
  several->pos = {0, 0, 3840, 1080, true};
  several->display_id = "DP-3";
  reshares.push_back(std::move(region));
  reshares.push_back(std::move(several));
  retry_selection = true;  // after the first warning the user picks again, then keeps it
  cap->CycleScreen();
  want.insert(want.end(), {"close region", "server several", "close b1", "toast Screen changed"});
  EXPECT_EQ(Snapshot(), want);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "You appear to be sharing a region of your screen. Zorvik only supports sharing a whole screen due to "
            "Wayland limitations.");
  EXPECT_EQ(warnings[1],
            "You appear to be sharing multiple screens. Zorvik only supports sharing a single screen due to Wayland "
            "limitations.");
  auto warn = logs.Find("screen: selection does not match any monitor");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->Attr("capture"), "800x600");
  EXPECT_EQ(cfg->Get().capture_display, "DP-3") << "the new back-end's display is remembered";

  // A whole monitor passes without a warning.
  reshares.push_back(std::make_unique<FakeScreen>(this, "whole"));
  cap->CycleScreen();
  want.insert(want.end(), {"server whole", "close several", "toast Screen changed"});
  EXPECT_EQ(Snapshot(), want);
  EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(CaptureControlTest, CanReshareFollowsThePublishedBackendAlsoWhileAStopRuns) {
  EXPECT_FALSE(cap->CanReshare());
  cap->Start();
  Answer("b1");
  ASSERT_TRUE(Expect({"new ", "server b1"}));
  EXPECT_TRUE(cap->CanReshare());
  std::atomic<bool> done{false};
  std::jthread asker([&] {
    while (!done) (void)cap->CanReshare();
  });
  cap->Stop();
  done = true;
  asker.join();
  EXPECT_FALSE(cap->CanReshare());
}

// Warm-ups never overlap and the next one waits 30 s after the end of the last.
TEST(CaptureWarmTest, WarmUpsNeverOverlapAndKeepTheirSpacing) {
  zorvik::testing::TempDir dir;
  auto m = config::Load(config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("h"); }});
  ASSERT_TRUE(m.has_value());
  zorvik::testing::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  CaptureEnv env;
  env.clock = &clock;
  env.warm = [&]() -> Result<bool> {
    ++calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    clock.Advance(1500us);
    return true;
  };
  CaptureControl cap(**m, std::move(env));
  LogCapture logs;
  std::jthread first([&] { cap.Warm(); });
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  cap.Warm();  // one is in flight
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  auto warmed = logs.Find("screen: capture warmed");
  ASSERT_TRUE(warmed);
  EXPECT_EQ(warmed->Attr("took"), "2ms");
  clock.Advance(29999ms);
  cap.Warm();
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(1ms);
  cap.Warm();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace zorvik::app
