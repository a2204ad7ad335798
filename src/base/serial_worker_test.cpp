#include "src/base/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

// Jobs from several posters run one at a time, each poster's in its own order, and Flush sees
// every earlier job done.
TEST(SerialWorkerTest, RunsJobsOneAtATimeInPostOrder) {
  SerialWorker worker("test-worker");
  std::vector<std::vector<int>> seen(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::latch go(4);
  {
    std::vector<std::jthread> posters;
    for (int p = 0; p < 4; ++p)
      posters.emplace_back([&, p] {
        go.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
          ASSERT_TRUE(worker.Post([&, p, i] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen[p].push_back(i);
            inside.fetch_sub(1);
          }));
        }
      });
  }
  worker.Flush();
  EXPECT_FALSE(overlapped.load());
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(s[static_cast<size_t>(i)], i);
  }
}

// Stop runs what was queued before it, then refuses; a full queue refuses without waiting.
TEST(SerialWorkerTest, StopDrainsAndAFullQueueRefuses) {
  SerialWorker worker("test-worker", 2);
  std::latch blocked(1), release(1);
  int ran = 0;
  ASSERT_TRUE(worker.Post([&] {
    blocked.count_down();
    release.wait();
  }));
  blocked.wait();
  EXPECT_TRUE(worker.Post([&] { ++ran; }));
  EXPECT_TRUE(worker.Post([&] { ++ran; }));
  EXPECT_FALSE(worker.Post([&] { ++ran; })) << "the queue holds two";
  EXPECT_EQ(worker.Refused(), 1u);
  release.count_down();
  worker.Stop();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(worker.Post([&] { ++ran; }));
  worker.Flush();  // nothing left to wait for
  worker.Stop();   // a second stop does nothing
  EXPECT_EQ(ran, 2);
}

// A job may post, flush and stop its own worker without waiting for itself.
TEST(SerialWorkerTest, TheWorkersOwnThreadNeverWaitsForItself) {
  std::atomic<int> ran{0};
  {
    SerialWorker worker("test-worker");
    std::latch done(1);
    ASSERT_TRUE(worker.Post([&] {
      EXPECT_TRUE(worker.OnWorkerThread());
      worker.Flush();
      EXPECT_TRUE(worker.Post([&] {
        ran.fetch_add(1);
        done.count_down();
      }));
      worker.Stop();
    }));
    done.wait();
    EXPECT_FALSE(worker.OnWorkerThread());
  }
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace zorvik
