#include "src/base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

class Counter {
 public:
  void Add() {
    MutexLock lock(mu_);
    // A read and a later write: without mutual exclusion increments get lost.
    const int v = n_;
    std::this_thread::yield();
    n_ = v + 1;
  }
  int Get() {
    MutexLock lock(mu_);
    return n_;
  }
  void Set(int v) {
    MutexLock lock(mu_);
    n_ = v;
    changed_.notify_all();
  }
  bool WaitFor(int want, std::chrono::milliseconds limit) {
    MutexLock lock(mu_);
    return lock.WaitFor(changed_, limit, [&]() ZORVIK_REQUIRES(mu_) { return n_ == want; });
  }

 private:
  Mutex mu_;
  std::condition_variable changed_;
  int n_ ZORVIK_GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, LockExcludesOtherHoldersAndWaitsSeeChanges) {
  Counter c;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) c.Add();
      });
    }
  }
  EXPECT_EQ(c.Get(), 8000);

  // A wait whose predicate never holds times out with the mutex held again.
  EXPECT_FALSE(c.WaitFor(-1, 20ms));
  std::jthread setter([&] { c.Set(42); });
  EXPECT_TRUE(c.WaitFor(42, 60s));
}

TEST(MutexTest, UnlockLetsAnotherThreadInAndLockTakesItBack) {
  Mutex mu;
  auto free_elsewhere = [&] {
    bool got = false;
    std::jthread other([&] {
      if (mu.TryLock()) {
        got = true;
        mu.Unlock();
      }
    });
    other.join();
    return got;
  };
  MutexLock lock(mu);
  EXPECT_FALSE(free_elsewhere());
  lock.Unlock();
  EXPECT_TRUE(free_elsewhere());
  lock.Lock();
  EXPECT_FALSE(free_elsewhere());
}

TEST(MutexTest, ReadersShareASharedMutexAndAWriterHoldsItAlone) {
  SharedMutex mu;
  // What another thread can take while this one holds `mu`: {for reading, for writing}.
  auto elsewhere = [&] {
    std::pair<bool, bool> got;
    std::jthread other([&] {
      if (mu.TryLockShared()) {
        got.first = true;
        mu.UnlockShared();
      }
      if (mu.TryLock()) {
        got.second = true;
        mu.Unlock();
      }
    });
    other.join();
    return got;
  };
  EXPECT_EQ(elsewhere(), std::make_pair(true, true));
  {
    ReaderLock reader(mu);
    EXPECT_EQ(elsewhere(), std::make_pair(true, false));
  }
  {
    WriterLock writer(mu);
    EXPECT_EQ(elsewhere(), std::make_pair(false, false));
    // A timed attempt from elsewhere gives up while the writer holds it.
    bool got = false;
    std::jthread other([&] {
      if (mu.TryLockFor(10ms)) {
        got = true;
        mu.Unlock();
      }
    });
    other.join();
    EXPECT_FALSE(got);
  }
  ASSERT_TRUE(mu.TryLockFor(10ms));
  mu.Unlock();
  EXPECT_EQ(elsewhere(), std::make_pair(true, true));
}

}  // namespace
}  // namespace zorvik
