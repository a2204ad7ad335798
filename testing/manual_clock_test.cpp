// The manual clock's sleepers as a test sees them.
#include "testing/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zorvik::testing {
namespace {

using std::chrono::milliseconds;

// A loop that sleeps one period on the clock and then does its work: after each Advance, waiting
// for the sleeper again waits for that work, never for the sleep the Advance just ended.
TEST(ManualClockTest, AfterAnAdvanceTheSleeperCountsOnlyOnceItSleepsAgain) {
  ManualClock clock;
  std::atomic<int> ticks{0};
  std::jthread loop([&](std::stop_token st) {
    while (clock.SleepUntil(clock.Now() + milliseconds(10), st)) ticks.fetch_add(1);
  });
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(milliseconds(10));
    ASSERT_TRUE(clock.WaitForSleepers(1));
    ASSERT_EQ(ticks.load(), i);
  }
  // A sleeper whose time has not come is waiting, however often it is asked.
  EXPECT_TRUE(clock.WaitForSleepers(1, milliseconds(0)));
  EXPECT_FALSE(clock.WaitForSleepers(2, milliseconds(50)));
}

}  // namespace
}  // namespace zorvik::testing
