/*
 * Exercises BoundedQueue's capacity limit, draining after Close, timeouts, cancellation, the
 * capacity-0 rendezvous, and loss-free hand-over under concurrent producers.
 */
#include "src/base/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace zorvik {
namespace {

TEST(BoundedQueueTest, TryPushRespectsCapacityAndCloseDrains) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  // Close refuses new items, yet the two queued ones still come out before Pop reports kClosed.
  q.Close();
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);
  auto end = q.Pop();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kClosed));
}

TEST(BoundedQueueTest, PopTimesOutAndStops) {
  BoundedQueue<int> q(1);
  // The queue stays empty, so the deadline ends the wait with kTimeout.
  auto r = q.PopUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
  std::stop_source src;
  // The stop request arrives from another thread while Pop is blocked, ending it with kCanceled.
  std::jthread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    src.request_stop();
  });
  auto s = q.Pop(src.get_token());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(kCanceled));
}

TEST(BoundedQueueTest, ZeroCapacityIsRendezvous) {
  BoundedQueue<int> q(0);
  // With capacity 0 there is room only while a taker waits, and none does yet.
  EXPECT_FALSE(q.TryPush(1));  // nobody waiting
  std::jthread taker([&] { EXPECT_EQ(*q.Pop(), 5); });
  // Push blocks until the taker's Pop counts itself as waiting, then hands 5 straight to it.
  EXPECT_TRUE(q.Push(5));
}

TEST(BoundedQueueTest, ManyProducersOneConsumerLoseNothing) {
  BoundedQueue<int> q(4);
  constexpr int kPer = 1000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(q.Push(p * kPer + i));
    });
  }
  std::vector<int> seen(4 * kPer, 0);
  // Capacity 4 makes producers block repeatedly; each value 0 to 3999 must be seen exactly once.
  for (int i = 0; i < 4 * kPer; ++i) ++seen[static_cast<size_t>(*q.Pop())];
  for (int v : seen) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace zorvik
