// Shortcut playback: chords and waits, the per-device player and its queue, stopping.
#include "src/server/shortcuts.h"

#include <gtest/gtest.h>

#include <thread>

#include "src/server/input_rules_testing.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using test::InputRig;
using test::ShortcutMsg;
using zorvik::testing::LogCapture;
using zorvik::testing::ManualClock;
using zorvik::testing::RecordingBackend;
using Strings = std::vector<std::string>;

// These key codes appear as plain numbers in the recorded calls and events.
constexpr uint16_t kCtrl = 29, kC = 46, kV = 47, kA = 30;

// Key events as the application hears them, with the thread they ran on.
struct KeyLog {
  // The callback runs on the reading thread and on player threads, so the log is guarded by a
  // mutex.
  std::mutex mu;
  std::vector<std::string> events;
  // Recording the thread lets a test tell inline announcements from those made by a player.
  std::vector<std::thread::id> threads;
  EventCallbacks Callbacks() {
    EventCallbacks ev;
    ev.OnKeyEvent = [this](uint16_t code, bool pressed) {
      std::lock_guard lock(mu);
      events.push_back(std::to_string(code) + (pressed ? " down" : " up"));
      threads.push_back(std::this_thread::get_id());
    };
    return ev;
  }
  // Returns a copy taken under the lock, so the test can read while a player is appending.
  Strings Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Each case is traced through ShortcutSegments. In "waits add up", 100 plus 50 gives 150ms before
// A. "only waits" yields no segments, so Run would return at once.
TEST(ShortcutsTest, SegmentsCutAtChordEndsAndWaits) {
  struct Case {
    std::string name;
    std::vector<protocol::ShortcutStep> steps;
    std::vector<ShortcutSegment> want;
  };
  // Kinds and codes carry over unchanged from protocol steps into chord steps.
  const input::ShortcutStep ctrl{1, kCtrl}, c{1, kC}, v{1, kV}, a{1, kA}, click{2, 1};
  const std::vector<Case> cases = {
      {"one chord", {{1, kCtrl}, {1, kC}, {3, 0}}, {{0ms, {ctrl, c}}}},
      {"two chords with a wait",
       {{1, kCtrl}, {1, kC}, {3, 0}, {4, 200}, {1, kCtrl}, {1, kV}},
       {{0ms, {ctrl, c}}, {200ms, {ctrl, v}}}},
      {"waits add up", {{4, 100}, {4, 50}, {1, kA}}, {{150ms, {a}}}},
      {"trailing wait dropped", {{2, 1}, {4, 100}}, {{0ms, {click}}}},
      {"wait closes a chord", {{2, 1}, {4, 10}, {2, 1}}, {{0ms, {click}}, {10ms, {click}}}},
      {"empty chord ends change nothing", {{3, 0}, {3, 0}, {1, kA}, {3, 0}, {3, 0}}, {{0ms, {a}}}},
      {"only waits", {{4, 100}, {3, 0}}, {}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(ShortcutSegments(cs.steps), cs.want);
  }
}

// Every call is recorded before Send returns, the keys are announced on the test thread, and no
// player is created.
TEST(ShortcutsTest, ChordsWithoutAWaitPlayAtOnceOnTheReadingTask) {
  KeyLog keys;
  InputRig<> rig(keys.Callbacks());
  rig.Send(ShortcutMsg({{1, kCtrl}, {1, kC}, {3, 0}}));
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 29,1", "KeyPress 46,1", "KeyPress 46,0", "KeyPress 29,0"}));
  EXPECT_EQ(keys.Events(), (Strings{"29 down", "46 down", "46 up", "29 up"}));
  EXPECT_EQ(keys.threads[0], std::this_thread::get_id());
  EXPECT_EQ(rig.shortcuts->Players(), 0u);

  // A click plays (after the generic player's short lead) and is never announced; the trailing
  // wait is dropped, so no player starts.
  rig.backend.Clear();
  // The only segment has a zero wait and so plays inline. The key event count stays at 4 because
  // clicks are not announced.
  rig.Send(ShortcutMsg({{2, 1}, {4, 100}}));
  EXPECT_EQ(rig.Calls(), (Strings{"MouseButton 1,1", "MouseButton 1,0"}));
  EXPECT_EQ(keys.Events().size(), 4u);
  EXPECT_EQ(rig.shortcuts->Players(), 0u);
}

TEST(ShortcutsTest, TheRestPlaysOnThePlayerAfterTheWait) {
  ManualClock clock;
  KeyLog keys;
  // With the manual clock, the player sleeps until the test advances time.
  InputRig<> rig(keys.Callbacks(), &clock);
  auto t0 = clock.Now();
  rig.Send(ShortcutMsg({{1, kCtrl}, {1, kC}, {3, 0}, {4, 200}, {1, kCtrl}, {1, kV}}));
  EXPECT_EQ(rig.Calls().size(), 4u);  // the first chord, inline
  // Waits until the player is inside SleepFor; advancing before that would not exercise the wake.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(199ms);
  // Real time for a player woken too early to make a call.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.Calls().size(), 4u);
  clock.Advance(1ms);
  ASSERT_TRUE(rig.backend.WaitCalls(8));
  auto calls = rig.backend.Calls();
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 29,1", "KeyPress 46,1", "KeyPress 46,0", "KeyPress 29,0",
                                  "KeyPress 29,1", "KeyPress 47,1", "KeyPress 47,0", "KeyPress 29,0"}));
  // The second chord's first call lands exactly 200ms after t0.
  EXPECT_EQ(calls[4].at - t0, 200ms);
  // The second chord is announced on the player thread.
  ASSERT_TRUE(test::WaitFor([&] { return keys.Events().size() == 8; }));
  EXPECT_EQ(keys.threads[0], std::this_thread::get_id());
  EXPECT_NE(keys.threads[4], std::this_thread::get_id());
  // JoinStopped can run before the player sets done, so WaitFor retries until the count reaches 0.
  rig.shortcuts->JoinStopped();
  ASSERT_TRUE(test::WaitFor([&] {
    rig.shortcuts->JoinStopped();
    return rig.shortcuts->Players() == 0;
  }));

  // Waits add up; the whole command plays on the player.
  rig.backend.Clear();
  // The only segment has a 150ms wait, so nothing plays inline.
  rig.Send(ShortcutMsg({{4, 100}, {4, 50}, {1, kA}}));
  EXPECT_TRUE(rig.backend.Calls().empty());
  ASSERT_TRUE(clock.WaitForSleepers(1));
  auto t1 = clock.Now();
  clock.Advance(150ms);
  ASSERT_TRUE(rig.backend.WaitCalls(2));
  EXPECT_EQ(rig.backend.Calls()[0].at - t1, 150ms);
}

TEST(ShortcutsTest, QueueBehindAWaitKeepsArrivalOrderAndDropsTheNinth) {
  ManualClock clock;
  InputRig<> rig({}, &clock);
  LogCapture logs;
  // The 1000ms sleep keeps the device busy, so the next nine Sends queue: eight fit and the ninth
  // is dropped and logged once.
  rig.Send(ShortcutMsg({{4, 1000}, {1, kA}}));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (uint16_t k = 1; k <= 9; ++k) rig.Send(ShortcutMsg({{1, static_cast<uint16_t>(100 + k)}}));
  auto rec = logs.Find("SHORTCUT dropped: too many waiting behind a wait");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("limit"), "8");
  EXPECT_EQ(logs.Count("SHORTCUT dropped: too many waiting behind a wait"), 1u);
  EXPECT_TRUE(rig.backend.Calls().empty());  // nothing overtook the waiting command
  clock.Advance(1000ms);
  // 18 calls: 2 for A plus 2 for each of the 8 queued shortcuts.
  ASSERT_TRUE(rig.backend.WaitCalls(18));
  Strings want = {"KeyPress 30,1", "KeyPress 30,0"};
  for (int k = 1; k <= 8; ++k) {
    want.push_back("KeyPress " + std::to_string(100 + k) + ",1");
    want.push_back("KeyPress " + std::to_string(100 + k) + ",0");
  }
  // Gives any unexpected extra call, such as one from the dropped ninth, time to show.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rig.Calls(), want);
  // When the queue is empty the device is idle again: the next command plays inline.
  ASSERT_TRUE(test::WaitFor([&] {
    rig.shortcuts->JoinStopped();
    return rig.shortcuts->Players() == 0;
  }));
  rig.Send(ShortcutMsg({{1, kV}}));
  // 20 calls: the earlier 18 plus 2 for V, which played inline once the device was idle.
  EXPECT_EQ(rig.Calls().size(), 20u);
}

// Fails the press of one key code.
class FailingKey : public RecordingBackend {
 public:
  Result<void> KeyPress(uint16_t keycode, bool pressed) override {
    // The call is recorded before the failure, so the failed press still shows in Calls.
    auto r = RecordingBackend::KeyPress(keycode, pressed);
    if (keycode == bad && pressed) return Fail(error);
    return r;
  }
  uint16_t bad = 0;
  Error error{"key failed"};
};

TEST(ShortcutsTest, AFailedChordAbandonsOnlyItsOwnCommand) {
  ManualClock clock;
  KeyLog keys;
  std::vector<std::string> blocked;
  EventCallbacks ev = keys.Callbacks();
  ev.OnInputBlocked = [&](std::string_view p) { blocked.emplace_back(p); };
  InputRig<FailingKey> rig(ev, &clock);
  rig.backend.bad = 99;
  LogCapture logs;
  // The chord Ctrl plus 99 fails on the player; A in the same shortcut is abandoned, while the V
  // queued behind it still plays from pending.
  rig.Send(ShortcutMsg({{4, 10}, {1, kCtrl}, {1, 99}, {3, 0}, {4, 10}, {1, kA}}));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  rig.Send(ShortcutMsg({{1, kV}}));  // queued behind; still plays
  clock.Advance(10ms);
  ASSERT_TRUE(rig.backend.WaitCalls(6));
  std::this_thread::sleep_for(30ms);
  // The failed chord's keys are released in reverse; A never plays; V does.
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 29,1", "KeyPress 99,1", "KeyPress 99,0", "KeyPress 29,0",
                                  "KeyPress 47,1", "KeyPress 47,0"}));
  auto rec = logs.Find("Shortcut error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("error"), "key failed");
  // Only V, the one chord that succeeded, is announced.
  EXPECT_EQ(keys.Events(), (Strings{"47 down", "47 up"}));  // a failed chord is not announced

  // Blocked input goes to the callback instead of the log; the inline rest is abandoned too.
  ASSERT_TRUE(test::WaitFor([&] {
    rig.shortcuts->JoinStopped();
    return rig.shortcuts->Players() == 0;
  }));
  logs.Clear();
  rig.backend.Clear();
  // A blocked error goes to OnInputBlocked rather than the log. The inline A is abandoned, and
  // with nothing pending no player starts.
  rig.backend.error = input::MakeBlockedError("root-shell");
  rig.Send(ShortcutMsg({{1, 99}, {3, 0}, {1, kA}}));
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 99,1", "KeyPress 99,0"}));
  EXPECT_EQ(blocked, (Strings{"root-shell"}));
  EXPECT_EQ(logs.Count("Shortcut error"), 0u);
  EXPECT_EQ(rig.shortcuts->Players(), 0u);
}

TEST(ShortcutsTest, StopEndsALongWaitAtOnceAndDropsEverythingAfter) {
  ManualClock clock;
  InputRig<> rig({}, &clock);
  rig.Send(ShortcutMsg({{4, 5000}, {1, kA}}));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  rig.Send(ShortcutMsg({{1, kV}}));  // pending
  EXPECT_EQ(rig.shortcuts->Players(), 1u);
  auto start = std::chrono::steady_clock::now();
  // Stop wakes the 5000ms sleep without the clock advancing, so JoinStopped returns in well under
  // a second of real time.
  rig.shortcuts->Stop("dev");
  rig.shortcuts->JoinStopped();  // returns once the player has ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(rig.shortcuts->Players(), 0u);
  clock.Advance(10s);
  // The queue stays stopped, so C is dropped even after the clock moves on.
  rig.Send(ShortcutMsg({{1, kC}}));  // stopped for good: dropped silently
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rig.backend.Calls().empty());
  // A device without a session or without a queue: nothing.
  rig.shortcuts->Stop("nobody");
}

TEST(ShortcutsTest, StopAllJoinsEveryPlayerAndRefusesNewPlayback) {
  ManualClock clock;
  InputRig<> rig({}, &clock);
  rig.Send(ShortcutMsg({{4, 5000}, {1, kA}}), "dev");
  rig.Send(ShortcutMsg({{4, 5000}, {1, kA}}), "other");
  ASSERT_TRUE(clock.WaitForSleepers(2));
  EXPECT_EQ(rig.shortcuts->Players(), 2u);
  // StopAll stops both sleeping players and joins them before it returns.
  rig.shortcuts->StopAll();
  EXPECT_EQ(rig.shortcuts->Players(), 0u);
  // closed_ refuses even a device that has no queue yet.
  rig.Send(ShortcutMsg({{1, kC}}), "third");
  EXPECT_TRUE(rig.backend.Calls().empty());
}

}  // namespace
}  // namespace zorvik::server
