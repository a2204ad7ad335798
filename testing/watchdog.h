// For tests that wait for a loop to wake up on its own (a timeout of its own, no outside wake-up):
// long after that should have happened, the watchdog starts waking it itself, so a loop that never
// wakes makes the test fail instead of hang. Whether it had to is the test's verdict.
//
//   Watchdog dog(std::chrono::seconds(30), [&] { window.Invalidate(); });
//   ... run the loop until the awaited event ...
//   EXPECT_FALSE(dog.fired());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zorvik::testing {

class Watchdog {
 public:
  // After `after`, calls wake every 50 ms until destroyed.
  Watchdog(std::chrono::milliseconds after, std::function<void()> wake)
      : thread_([this, after, wake = std::move(wake)](std::stop_token st) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock l(m);
          cv.wait_for(l, st, after, [] { return false; });
          while (!st.stop_requested()) {
            fired_ = true;
            wake();
            cv.wait_for(l, st, std::chrono::milliseconds(50), [] { return false; });
          }
        }) {}

  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::jthread thread_;  // last: stopped and joined before the flag goes
};

}  // namespace zorvik::testing
