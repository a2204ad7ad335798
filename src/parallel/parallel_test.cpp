#include "src/parallel/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "src/parallel/parallel_testing.h"

// Counts every allocation of the process, to show that a call allocates nothing.
static std::atomic<long> g_allocations{0};
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zorvik::parallel {
namespace {

class ProcessorsAre {
 public:
  explicit ProcessorsAre(int n) { SetProcessorsForTesting(n); }
  ~ProcessorsAre() { SetProcessorsForTesting(0); }
};

struct PlanCase {
  int n, processors, workers, band;
};

TEST(PlanTest, WorkerAndBandCounts) {
  const PlanCase cases[] = {
      {1000, 4, 2, 125},   // 2 workers, 8 bands of 125
      {1000, 2, 1, 1000},  // runs inline
      {300, 32, 4, 19},    // 300 / 64 caps the workers; last band (285, 300)
      {127, 64, 1, 127},  {128, 64, 2, 16}, {129, 64, 2, 17},       {2160, 64, 8, 68},
      {2160, 3, 1, 2160}, {0, 64, 1, 0},    {100000, 1, 1, 100000}, {100000, 16, 8, 3125},
  };
  for (const auto& c : cases) {
    Plan p = PlanFor(c.n, c.processors);
    EXPECT_EQ(p.workers, c.workers) << c.n << " rows, " << c.processors << " processors";
    if (p.workers >= 2) {
      EXPECT_EQ(p.band, c.band) << c.n << " rows, " << c.processors << " processors";
    }
  }
}

TEST(RowsTest, CoversEveryRowOnceForEveryProcessorCount) {
  for (int processors : {1, 2, 3, 4, 8, 16, 32, 64}) {
    ProcessorsAre p(processors);
    for (int n : {0, 1, 63, 64, 127, 128, 129, 255, 256, 300, 1000, 1021, 2160, 4099}) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
      std::mutex mu;
      std::vector<std::pair<int, int>> calls;
      Rows(n, [&](int lo, int hi) {
        for (int y = lo; y < hi; ++y) hits[static_cast<size_t>(y)].fetch_add(1);
        std::lock_guard lock(mu);
        calls.emplace_back(lo, hi);
      });
      for (int y = 0; y < n; ++y)
        ASSERT_EQ(hits[static_cast<size_t>(y)].load(), 1) << "row " << y << " of " << n;
      Plan plan = PlanFor(n, processors);
      if (plan.workers < 2) {
        ASSERT_EQ(calls, (std::vector<std::pair<int, int>>{{0, n}}));
      } else {
        std::set<std::pair<int, int>> got(calls.begin(), calls.end()), want;
        for (int lo = 0; lo < n; lo += plan.band) want.emplace(lo, std::min(lo + plan.band, n));
        ASSERT_EQ(got, want) << n << " rows, " << processors << " processors";
        ASSERT_EQ(calls.size(), want.size());
      }
    }
  }
}

TEST(RowsTest, UsesAtMostItsWorkersAndHandsOutBandsInOrder) {
  ProcessorsAre p(64);
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable both_in_cv;
  bool caller_in = false;
  bool helper_in = false;
  std::map<std::thread::id, std::vector<int>> by_thread;
  Rows(2048, [&](int lo, int) {
    std::unique_lock lock(mu);
    // Each band waits until the caller and a helper both hold one, so that both working shows
    // whatever the scheduler does on a loaded machine: a helper holds at most one band while it
    // waits and bands outnumber helpers, so the caller always finds one left, and the job stays
    // queued for the helpers while the caller waits in its band.
    (std::this_thread::get_id() == caller ? caller_in : helper_in) = true;
    both_in_cv.notify_all();
    ASSERT_TRUE(both_in_cv.wait_for(lock, std::chrono::seconds(60),
                                    [&] { return caller_in && helper_in; }));
    by_thread[std::this_thread::get_id()].push_back(lo);
  });
  EXPECT_GE(by_thread.size(), 2u);
  EXPECT_LE(by_thread.size(), static_cast<size_t>(kMaxWorkers));
  EXPECT_TRUE(by_thread.count(caller));  // the caller works too
  for (const auto& [id, los] : by_thread) EXPECT_TRUE(std::is_sorted(los.begin(), los.end()));
}

TEST(RowsTest, NestedAndConcurrentCallsFinish) {
  ProcessorsAre p(64);
  std::atomic<long> rows{0};
  std::vector<std::jthread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        Rows(1024, [&](int lo, int hi) {
          for (int y = lo; y < hi; ++y) {
            if (y % 256 == 0) {
              Rows(256, [&](int a, int b) { rows.fetch_add(b - a); });
            }
          }
          rows.fetch_add(hi - lo);
        });
      }
    });
  }
  callers.clear();
  EXPECT_EQ(rows.load(), 6L * 20 * (1024 + 4 * 256));
}

TEST(RowsTest, ACallAllocatesNothing) {
  ProcessorsAre p(16);
  std::atomic<long> sum{0};
  auto fn = [&](int lo, int hi) { sum.fetch_add(hi - lo, std::memory_order_relaxed); };
  Rows(4096, fn);  // the pool starts on first use
  long before = g_allocations.load();
  for (int i = 0; i < 200; ++i) Rows(4096, fn);
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(sum.load(), 201L * 4096);
}

}  // namespace
}  // namespace zorvik::parallel
