#include "src/parallel/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "src/parallel/parallel_testing.h"

namespace zorvik::parallel {

namespace {

int CountProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

const int g_counted_processors = CountProcessors();
std::atomic<int> g_processors_override{0};

// One call's shared state; lives on the caller's stack for the duration of the call.
struct Job {
  RowFn fn;
  int n;
  int band;
  std::atomic<int> next{0};
  int wanted = 0;  // helpers still wanted; guarded by the pool mutex
  int active = 0;  // helpers working on this job; guarded by the pool mutex
  Job* queue_next = nullptr;
  bool queued = false;

  void RunBands() {
    for (;;) {
      int64_t b = next.fetch_add(1, std::memory_order_relaxed);
      int64_t lo = b * band;
      if (lo >= n) return;
      fn(static_cast<int>(lo), static_cast<int>(std::min<int64_t>(lo + band, n)));
    }
  }
};

// Persistent helper threads, owned by the pool and joined when it goes (at the end of the
// process, once every caller has returned). A call queues its job, works bands itself and, once
// the bands are all handed out, withdraws its job from the queue and waits only for helpers
// already inside it. A helper picks up a job only when idle, so no thread ever waits for one that
// waits on it.
class Pool {
 public:
  explicit Pool(int threads) {
    helpers_.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i) helpers_.emplace_back([this] { Loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    helpers_.clear();  // joins
  }

  void Run(Job& job) {
    int wanted;
    {
      std::lock_guard lock(mu_);
      wanted = job.wanted;
      job.queued = true;
      if (tail_ != nullptr) {
        tail_->queue_next = &job;
      } else {
        head_ = &job;
      }
      tail_ = &job;
    }
    for (int i = 0; i < wanted; ++i) work_cv_.notify_one();
    job.RunBands();
    std::unique_lock lock(mu_);
    if (job.queued) Unlink(job);
    done_cv_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  void Unlink(Job& job) {
    Job* prev = nullptr;
    for (Job* j = head_; j != nullptr; prev = j, j = j->queue_next) {
      if (j != &job) continue;
      (prev != nullptr ? prev->queue_next : head_) = j->queue_next;
      if (tail_ == j) tail_ = prev;
      break;
    }
    job.queue_next = nullptr;
    job.queued = false;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return head_ != nullptr || stopping_; });
      if (head_ == nullptr) return;  // stopping, with no job left to help with
      Job& job = *head_;
      if (--job.wanted == 0) Unlink(job);
      ++job.active;
      lock.unlock();
      job.RunBands();
      lock.lock();
      if (--job.active == 0) done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  bool stopping_ = false;
  std::vector<std::jthread> helpers_;  // last: joined before the state they use goes
};

Pool& ThePool() {
  static Pool pool(kMaxWorkers - 1);
  return pool;
}

}  // namespace

int Processors() {
  int p = g_processors_override.load(std::memory_order_relaxed);
  return p > 0 ? p : g_counted_processors;
}

void SetProcessorsForTesting(int processors) { g_processors_override.store(processors); }

Plan PlanFor(int n, int processors) {
  int workers = std::clamp(processors / 2, 1, kMaxWorkers);
  workers = std::max(1, std::min(workers, n / kMinRowsPerWorker));
  if (workers < 2) return {workers, n};
  int64_t bands = static_cast<int64_t>(kBandsPerWorker) * workers;
  int band = static_cast<int>(std::max<int64_t>(1, (n + bands - 1) / bands));
  return {workers, band};
}

void Rows(int n, RowFn fn) {
  Plan plan = PlanFor(n, Processors());
  if (plan.workers < 2) {
    fn(0, n);
    return;
  }
  Job job{fn, n, plan.band};
  job.wanted = plan.workers - 1;
  ThePool().Run(job);
}

}  // namespace zorvik::parallel
