#include "src/streamer/capture_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorvik::streamer {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Event = CaptureScheduler::Event;

const SteadyTime kStart = SteadyTime(std::chrono::hours(1000));
const Duration k60 = nanoseconds(16'666'666);

// Runs the loop as the frame source does, without waiting: every turn wakes at WakeAt (or at a
// kick), and a capture advances the deadline when `interested`. Records each capture's time and
// trigger.
struct Loop {
  CaptureScheduler s;
  Duration interval;
  bool interested = true;
  std::vector<std::pair<Duration, std::string>> captures;  // since kStart

  explicit Loop(Duration i) : interval(i) { s.Start(kStart, i); }

  // One turn at `now` (a kick when kicked); `busy` is how long its capture runs.
  CaptureScheduler::Turn TurnAt(SteadyTime now, bool kicked = false, Duration busy = {}) {
    const CaptureScheduler::Turn t = s.Wake(now, kicked);
    if (t.capture) {
      captures.emplace_back(now - kStart, std::string(CaptureScheduler::EventName(t.event)));
      if (interested) s.AdvanceDeadline(now, interval);
    }
    s.Settle(now + busy, t, interval);
    return t;
  }
  // Turns at each wake time up to `until`.
  void RunUntil(SteadyTime until) {
    while (s.WakeAt() <= until) TurnAt(s.WakeAt());
  }
};

TEST(TickInterval, OneSecondOverTheRate) {
  EXPECT_EQ(TickInterval(10), milliseconds(100));
  EXPECT_EQ(TickInterval(30), nanoseconds(33'333'333));
  EXPECT_EQ(TickInterval(60), k60);
}

TEST(CaptureScheduler, TicksCaptureOncePerIntervalOnTheTicker) {
  Loop l(milliseconds(100));
  EXPECT_EQ(l.s.WakeAt(), kStart + milliseconds(100));
  l.RunUntil(kStart + milliseconds(350));
  EXPECT_EQ(l.captures, (std::vector<std::pair<Duration, std::string>>{
                            {milliseconds(100), "tick"}, {milliseconds(200), "tick"}, {milliseconds(300), "tick"}}));
  EXPECT_EQ(l.s.NextDue(), kStart + milliseconds(400));
}

TEST(CaptureScheduler, NothingInterestedLeavesTheDeadlineAlone) {
  Loop l(milliseconds(100));
  l.interested = false;
  l.RunUntil(kStart + milliseconds(300));
  EXPECT_EQ(l.captures.size(), 3u);  // each tick runs a cycle, which finds nobody and returns
  EXPECT_EQ(l.s.NextDue(), SteadyTime{});
}

TEST(CaptureScheduler, APenReportRightAfterACapturePullsTheNextToHalfAnInterval) {
  Loop l(k60);
  l.RunUntil(kStart + k60);  // the first tick captures
  ASSERT_EQ(l.captures.size(), 1u);
  const SteadyTime report = kStart + k60 + milliseconds(1);
  l.s.PullDeadline(report, k60);
  EXPECT_EQ(l.s.NextDue(), report + k60 / 2);
  const auto t = l.TurnAt(report, true);  // the report's kick
  EXPECT_EQ(t.event, Event::kKick);
  EXPECT_FALSE(t.capture);
  EXPECT_EQ(l.s.WakeAt(), report + nanoseconds(8'333'333));
  l.RunUntil(kStart + 4 * k60);
  // The pulled capture, then the ticks whose due time has come: one capture per interval at most.
  EXPECT_EQ(l.captures, (std::vector<std::pair<Duration, std::string>>{
                            {k60, "tick"},
                            {k60 + milliseconds(1) + nanoseconds(8'333'333), "deadline"},
                            {3 * k60, "tick"},
                            {4 * k60, "tick"}}));
}

TEST(CaptureScheduler, AKickCapturesAtOnceWhenDue) {
  Loop l(milliseconds(100));
  const auto first = l.TurnAt(kStart + milliseconds(5), true);  // a WATCH before any capture
  EXPECT_TRUE(first.capture);
  EXPECT_EQ(first.event, Event::kKick);
  l.RunUntil(kStart + milliseconds(100));
  // The tick at 100 ms finds the capture due only at 105 ms.
  EXPECT_EQ(l.captures.size(), 1u);
  EXPECT_TRUE(l.TurnAt(kStart + milliseconds(150), true).capture) << "due since 105 ms";
  EXPECT_EQ(l.s.NextDue(), kStart + milliseconds(205));
}

TEST(CaptureScheduler, ASlowCaptureBringsNoCatchUpBurst) {
  Loop l(milliseconds(100));
  // The first capture takes 450 ms.
  const auto t = l.TurnAt(kStart + milliseconds(100), false, milliseconds(450));
  ASSERT_TRUE(t.capture);
  EXPECT_EQ(l.s.WakeAt(), kStart + milliseconds(200)) << "the ticks it slept through";
  l.TurnAt(kStart + milliseconds(550));  // one of them: its ticks are dropped, not queued
  EXPECT_EQ(l.s.WakeAt(), kStart + milliseconds(600));
  l.RunUntil(kStart + milliseconds(800));
  EXPECT_EQ(l.captures, (std::vector<std::pair<Duration, std::string>>{{milliseconds(100), "tick"},
                                                                         {milliseconds(550), "tick"},
                                                                         {milliseconds(600), "tick"},
                                                                         {milliseconds(700), "tick"},
                                                                         {milliseconds(800), "tick"}}));
}

TEST(CaptureScheduler, APullDuringACaptureArmsTheDueTimerWhenItEnds) {
  Loop l(milliseconds(100));
  const SteadyTime start = kStart + milliseconds(100);
  const auto t = l.s.Wake(start, false);
  ASSERT_TRUE(t.capture);
  l.s.AdvanceDeadline(start, l.interval);  // the cycle's step
  l.s.PullDeadline(start + milliseconds(10), l.interval);  // pen report while it runs
  l.s.Settle(start + milliseconds(20), t, l.interval);     // the capture ends
  ASSERT_TRUE(l.s.DueTimer().has_value());
  EXPECT_EQ(*l.s.DueTimer(), start + milliseconds(60));
  const auto d = l.s.Wake(start + milliseconds(60), false);
  EXPECT_EQ(d.event, Event::kDeadline);
  EXPECT_TRUE(d.capture);
  EXPECT_FALSE(l.s.DueTimer().has_value());
}

TEST(CaptureScheduler, UnchangedCapturesKeepPollingWhilePenInputIsRecent) {
  Loop l(milliseconds(100));
  l.RunUntil(kStart + milliseconds(100));
  l.s.PullDeadline(kStart + milliseconds(110), l.interval);  // input window until 210 ms
  l.TurnAt(kStart + milliseconds(110), true);
  l.RunUntil(kStart + milliseconds(160));
  ASSERT_EQ(l.captures.back(), (std::pair<Duration, std::string>{milliseconds(160), "deadline"}));
  // That capture found no change: it polls again half an interval later, once more within the
  // window, and not after it.
  l.s.RepullPendingInput(kStart + milliseconds(160), l.interval);
  EXPECT_EQ(l.s.NextDue(), kStart + milliseconds(210));
  l.s.AdvanceDeadline(kStart + milliseconds(250), l.interval);
  l.s.RepullPendingInput(kStart + milliseconds(250), l.interval);
  EXPECT_EQ(l.s.NextDue(), kStart + milliseconds(310)) << "no pull after the window";
}

TEST(CaptureScheduler, TheTickerRestartsOnlyForANewInterval) {
  Loop l(milliseconds(100));
  l.TurnAt(kStart + milliseconds(100));
  EXPECT_EQ(l.s.WakeAt(), kStart + milliseconds(200));
  l.interval = milliseconds(100);
  l.TurnAt(kStart + milliseconds(200), false, milliseconds(7));
  EXPECT_EQ(l.s.WakeAt(), kStart + milliseconds(300)) << "same interval: the cadence stays";
  l.interval = milliseconds(50);  // a faster subscriber came
  l.TurnAt(kStart + milliseconds(300), false, milliseconds(7));
  EXPECT_EQ(l.s.TickerPeriod(), milliseconds(50));
  EXPECT_EQ(l.s.WakeAt(), kStart + milliseconds(357));
  // A kick or a deadline never restarts the ticker.
  l.interval = milliseconds(20);
  l.TurnAt(kStart + milliseconds(310), true);
  EXPECT_EQ(l.s.TickerPeriod(), milliseconds(50));
}

}  // namespace
}  // namespace zorvik::streamer
