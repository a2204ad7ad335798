#include "src/input/scroll.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvik::input {
namespace {

using std::chrono::milliseconds;

struct Step {
  int16_t dy;
  milliseconds after;  // since the previous call (ignored for the first)
  ScrollAmount want;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int32_t carry_after;
};

TEST(ScrollAccumulatorTest, WorkedCases) {
  const std::vector<Case> cases = {
      {"one detent", {{60, milliseconds(0), {120, 1}}}, 0},
      {"half then half: speed 90 below the gain threshold",
       {{30, milliseconds(0), {60, 0}}, {30, milliseconds(100), {60, 1}}},
       0},
      {"negative halves", {{-30, milliseconds(0), {-60, 0}}, {-30, milliseconds(100), {-60, -1}}}, 0},
      {"reversal: speed -900 gives gain 2 for ticks, remainder cancels",
       {{30, milliseconds(0), {60, 0}}, {-30, milliseconds(10), {-120, 0}}},
       0},
      {"gap over 250 ms drops the remainder",
       {{30, milliseconds(0), {60, 0}}, {30, milliseconds(251), {60, 0}}},
       60},
      {"exactly 250 ms is still the same gesture",
       {{30, milliseconds(0), {60, 0}}, {30, milliseconds(250), {60, 1}}},
       0},
      // 1 ms apart counts as 4 ms: instant 7500/s, velocity 2250 -> gain 4 (capped; 1 ms would
      // give 30000/s and the same cap, so the 4 ms floor shows in the case below instead).
      {"gain capped at 4", {{30, milliseconds(0), {60, 0}}, {30, milliseconds(1), {240, 4}}}, 0},
      // 4 units 1 ms apart: floor 4 ms -> instant 1000/s, velocity 300 -> gain exactly 1.
      // Without the floor the speed would be 1200 and the ticks 8 * 2.5 = 20.
      {"4 ms floor on the interval", {{4, milliseconds(0), {8, 0}}, {4, milliseconds(1), {8, 0}}}, 16},
      // velocity 0.3 * 30 / 0.02 = 450 -> gain 1.25; the 2nd call completes a detent: 1.25 -> 1,
      // 0.25 carried; 3rd: velocity 450 + 0.3 * (1714.3 - 450) = 829.3 -> gain 1.882, ticks
      // 225.9 -> 225, one whole detent: 1.882 + 0.25 = 2.13 -> 2.
      {"fractional gain carried between detents",
       {{30, milliseconds(0), {60, 0}}, {30, milliseconds(20), {75, 1}}, {60, milliseconds(35), {225, 2}}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollAccumulator acc;
    SteadyTime now = SteadyTime(std::chrono::hours(5));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (i > 0) now += c.steps[i].after;
      EXPECT_EQ(acc.Add(c.steps[i].dy, now), c.steps[i].want) << "step " << i;
    }
    EXPECT_EQ(acc.Carry(), c.carry_after);
  }
}

TEST(ScrollAccumulatorTest, GapDropsFractionalGainCarry) {
  ScrollAccumulator acc;
  SteadyTime now = SteadyTime(std::chrono::hours(5));
  EXPECT_EQ(acc.Add(60, now), (ScrollAmount{120, 1}));
  // 10 ms later: speed 1800 -> gain 3.5: 3 detents, half a detent carried after the gain.
  EXPECT_EQ(acc.Add(60, now += milliseconds(10)), (ScrollAmount{420, 3}));
  EXPECT_EQ(acc.Add(60, now += milliseconds(300)), (ScrollAmount{120, 1}));
  // The same flick again gives 3, not 4: the half detent did not survive the pause.
  EXPECT_EQ(acc.Add(60, now += milliseconds(10)), (ScrollAmount{420, 3}));
  EXPECT_EQ(StepTicks(3), 360);
  EXPECT_EQ(StepTicks(-2), -240);
}

}  // namespace
}  // namespace zorvik::input
