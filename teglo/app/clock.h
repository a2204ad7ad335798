// The clock of a window's redraw timer: steady_clock in a program, a manual clock in tests, so a
// timed redraw can be checked without sleeping.
//
// A thread that waits for the clock's time registers its mutex and condition variable once (not
// while holding its mutex) and then waits with WaitUntil; a manual clock wakes every registered
// waiter when it moves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace teglo::app {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Waiter {
    std::mutex* mu;
    std::condition_variable_any* cv;
  };

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual void Register(Waiter) {}
  virtual void Unregister(Waiter) {}
  // Waits on cv (lk held) until wake() holds, the clock reaches deadline or st is stopped.
  virtual void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                         TimePoint deadline, const std::function<bool()>& wake) = 0;
};

// std::chrono::steady_clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                 TimePoint deadline, const std::function<bool()>& wake) override {
    cv.wait_until(lk, st, deadline, [&] { return wake(); });
  }
};

// The process's steady clock.
Clock& DefaultClock();

// A clock that moves only by Advance. It starts at a fixed point far from the zero time.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(now_.load()); }
  void Register(Waiter w) override;
  void Unregister(Waiter w) override;
  void WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                 TimePoint deadline, const std::function<bool()>& wake) override;
  // Moves the clock and wakes every registered waiter.
  void Advance(std::chrono::nanoseconds d);

 private:
  std::atomic<TimePoint::duration> now_{std::chrono::hours(1000)};
  std::mutex mu_;  // over waiters_; taken before a waiter's mutex, never while holding one
  std::vector<Waiter> waiters_;
};

}  // namespace teglo::app
