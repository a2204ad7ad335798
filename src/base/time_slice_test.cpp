#include "src/base/time_slice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <latch>
#include <thread>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Runs `test` on a thread of its own, beside a sibling thread that lives until it ends, so that
// what the test changes about its thread ends with it; `test` gets the sibling's id.
void BesideASibling(const std::function<void(pid_t)>& test) {
  std::latch sibling_started(1), checked(1);
  pid_t sibling_id = 0;
  std::jthread sibling([&] {
    sibling_id = ::gettid();
    sibling_started.count_down();
    checked.wait();
  });
  std::jthread([&] {
    sibling_started.wait();
    test(sibling_id);
  }).join();
  checked.count_down();
}

TEST(TimeSliceTest, ARequestChangesOnlyTheCallingThreadsSlice) {
  BesideASibling([](pid_t sibling_id) {
    auto before = TimeSlice(::gettid());
    ASSERT_TRUE(before) << before.error().Text();
    if (*before == Duration::zero()) GTEST_SKIP() << "this kernel has no per-thread time slices";
    // A nice value the thread chose stays: a request that carried nice 0 along would reset it
    // (or be refused, without privilege).
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);

    ASSERT_TRUE(RequestTimeSlice(100us));
    auto after = TimeSlice(::gettid());
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(*after, 100us);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), 5);
    EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);

    auto other = TimeSlice(sibling_id);
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(*other, *before) << "another thread keeps the default slice";
  });
}

TEST(TimeSliceTest, LowerPriorityLowersOnlyTheCallingThreadAndNeverRaises) {
  BesideASibling([](pid_t sibling_id) {
    auto start = NiceValue(::gettid());
    ASSERT_TRUE(start) << start.error().Text();
    // Already at nice 10 or below it, there is nothing lower to ask for that shows the change
    // (a suite run under `nice -n 19`, say): the claim cannot be checked here.
    if (*start >= 10) {
      GTEST_SKIP() << "the thread already runs at nice " << *start << "; the test needs to start below nice 10";
    }

    ASSERT_TRUE(LowerPriority(10));
    EXPECT_EQ(*NiceValue(::gettid()), 10);
    EXPECT_EQ(*NiceValue(0), 10);  // 0: the calling thread
    // Asking for a higher priority than the thread has is no change (nor a refusal).
    ASSERT_TRUE(LowerPriority(*start));
    EXPECT_EQ(*NiceValue(::gettid()), 10);
    ASSERT_TRUE(LowerPriority(12));
    EXPECT_EQ(*NiceValue(::gettid()), 12);

    auto other = NiceValue(sibling_id);
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(*other, *start) << "another thread keeps its priority";
  });
  EXPECT_FALSE(NiceValue(-5).has_value()) << "no such thread";
}

}  // namespace
}  // namespace zorvik
