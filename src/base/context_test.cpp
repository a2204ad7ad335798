/*
 * Checks that Context cancellation reaches children only, that deadlines on a hand-driven clock
 * end contexts with kDeadlineExceeded, that the real clock wakes a waiter, and that timers fire in
 * due order unless stopped.
 */
#include "src/base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/manual_clock.h"

namespace zorvik {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  Context c;
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Err().has_value());
  EXPECT_FALSE(c.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root;
  Context parent = Context::WithCancel(root);
  Context child = Context::WithCancel(parent);
  Context sibling = Context::WithCancel(root);
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kCanceled));
  // Cancelling flows down the chain only: the root and a sibling keep running.
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  // A child made from an ended parent is born ended.
  EXPECT_TRUE(Context::WithCancel(parent).Done());
}

TEST(ContextTest, DeadlineOnManualClockEndsWithDeadlineExceeded) {
  testing::ManualClock clock;
  Context parent = Context::WithTimeout(Context(), std::chrono::seconds(5), clock);
  Context child = Context::WithCancel(parent);
  // One second short of the parent's deadline, the child still runs.
  clock.Advance(std::chrono::seconds(4));
  EXPECT_FALSE(child.Done());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(child.Done());
  // The child ended because its parent did, and it carries the parent's reason.
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  // A later deadline than the parent's keeps the parent's.
  Context later = Context::WithTimeout(Context::WithTimeout(Context(), std::chrono::seconds(1), clock),
                                       std::chrono::seconds(9), clock);
  // The inner one-second deadline wins; the outer nine seconds never get a timer.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(later.Done());
}

TEST(ContextTest, RealClockDeadlineWakesWaiter) {
  Context c = Context::WithTimeout(Context(), std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  // Returns true once the 20 ms deadline ends the context, long before the 5 s bound.
  EXPECT_TRUE(c.WaitUntil(start + std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_TRUE(c.Err()->Is(kDeadlineExceeded));
}

TEST(TimerTest, StopPreventsFiringAndManualClockFiresInOrder) {
  testing::ManualClock clock;
  std::vector<int> fired;
  clock.AfterFunc(std::chrono::seconds(3), [&] { fired.push_back(3); });
  Timer t = clock.AfterFunc(std::chrono::seconds(2), [&] { fired.push_back(2); });
  clock.AfterFunc(std::chrono::seconds(1), [&] { fired.push_back(1); });
  EXPECT_TRUE(t.Stop());
  // The first Stop cancels the timer; the second finds it done.
  EXPECT_FALSE(t.Stop());
  clock.Advance(std::chrono::seconds(10));
  // Timers fire in due order, not in the order they were scheduled, and the stopped one never
  // fires.
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(TimerTest, RealClockFiresScheduledCallbacks) {
  std::atomic<int> n{0};
  for (int i = 0; i < 5; ++i) RealClock().AfterFunc(std::chrono::milliseconds(5 * i), [&] { ++n; });
  // Polls for up to 500 times 10 ms while the shared timer thread fires the callbacks.
  for (int i = 0; i < 500 && n.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(n.load(), 5);
}

}  // namespace
}  // namespace zorvik
