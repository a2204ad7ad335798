/*
 * Tests the three ways PollWait ends. A ready descriptor returns with its revents filled, a
 * deadline on a manual clock fails with kDeadlineExceeded, and a cancel from another thread, or a
 * context that had already ended, fails with kCanceled. RawPipe owns a pipe whose read end becomes
 * readable only when a test writes to it.
 */
#include "src/base/poll_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/manual_clock.h"

namespace zorvik {
namespace {

struct RawPipe {
  int fds[2];
  RawPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~RawPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

TEST(PollWaitTest, ReadyDescriptorReportsItsEvents) {
  RawPipe p;
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  pollfd pf{p.fds[0], POLLIN, 0};
  ASSERT_TRUE(PollWait({&pf, 1}, Context::Background()));
  EXPECT_TRUE(pf.revents & POLLIN);
}

TEST(PollWaitTest, DeadlineOnTheContextsClockEndsTheWait) {
  testing::ManualClock clock;
  RawPipe p;
  // The deadline is 2s on the manual clock, reached only by the other thread's Advance. The wait
  // therefore ends through the context's eventfd and never through the pipe, leaving revents at 0.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
  std::thread advancer([&] {
    // The sleep usually lets PollWait reach poll first. The result is kDeadlineExceeded in either
    // order, because PollWait fails at once on a context that has already ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock.Advance(std::chrono::seconds(2));
  });
  pollfd pf{p.fds[0], POLLIN, 0};
  auto st = PollWait({&pf, 1}, ctx);
  advancer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kDeadlineExceeded));
  EXPECT_EQ(pf.revents, 0);
}

TEST(PollWaitTest, CancelFromAnotherThreadAndAnEndedContext) {
  RawPipe p;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.Cancel();
  });
  pollfd pf{p.fds[0], POLLIN, 0};
  auto st = PollWait({&pf, 1}, ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  // Already ended: fails at once even though the descriptor is ready.
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  // PollWait checks ctx.Err() before it polls, so an ended context wins over a ready descriptor.
  auto again = PollWait({&pf, 1}, ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kCanceled));
}

}  // namespace
}  // namespace zorvik
