#include "src/ui/toast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "teglo/layout/layout_test_util.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui {
namespace {

using namespace std::chrono_literals;

TEST(ToastState, VisibleFromShowUntilItsExpiry) {
  zorvik::testing::ManualClock clock;
  ToastState s(clock);
  EXPECT_FALSE(s.Snapshot().Visible(clock.Now()));

  const SteadyTime shown = clock.Now();
  s.Show("Device disconnected", false);
  const Toast t = s.Snapshot();
  EXPECT_EQ(t.message, "Device disconnected");
  EXPECT_FALSE(t.is_error);
  EXPECT_EQ(t.shown_at, shown);
  EXPECT_EQ(t.Expiry(), shown + 3s);
  EXPECT_TRUE(t.Visible(shown));
  EXPECT_TRUE(t.Visible(shown + 2900ms));
  EXPECT_FALSE(t.Visible(shown + 3s));

  // A second toast within the three seconds replaces it and starts its own three.
  clock.Advance(2s);
  s.Show("Disconnect failed", true);
  const Toast u = s.Snapshot();
  EXPECT_EQ(u.message, "Disconnect failed");
  EXPECT_TRUE(u.is_error);
  EXPECT_TRUE(u.Visible(shown + 4s));
  EXPECT_FALSE(u.Visible(shown + 5s));

  // An empty message hides it at once.
  s.Show("", false);
  EXPECT_FALSE(s.Snapshot().Visible(clock.Now()));
}

TEST(ToastState, ShowFromOtherThreadsWhileSnapshotsAreTaken) {
  zorvik::testing::ManualClock clock;
  ToastState s(clock);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> showers;
  for (int i = 0; i < 3; ++i) {
    showers.emplace_back([&, i] {
      while (!stop.load()) s.Show(i % 2 == 0 ? "Screen changed" : "Screen selection failed", i % 2 == 1);
    });
  }
  // Every copy is one whole toast, never a mix of two.
  for (int n = 0; n < 2000; ++n) {
    const Toast t = s.Snapshot();
    if (t.message.empty()) continue;
    EXPECT_EQ(t.is_error, t.message == "Screen selection failed");
  }
  stop = true;
}

TEST(ScheduleAnimation, AsksForTheNextFrameSixteenMillisecondsOn) {
  teglo::testing::FrameHarness h;
  h.Layout({100, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
    ScheduleAnimation(gtx);
    return teglo::layout::Dimensions{};
  });
  h.AskWakeup();
  EXPECT_EQ(h.TakeLog(), (std::vector<std::string>{"wakeup: in 16ms"}));

  // An off-screen measurement asks for nothing.
  h.Layout({100, 100}, {1, 1}, [&](teglo::layout::Context gtx) {
    ScheduleAnimation(gtx.Disabled());
    return teglo::layout::Dimensions{};
  });
  h.AskWakeup();
  EXPECT_EQ(h.TakeLog(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorvik::ui
