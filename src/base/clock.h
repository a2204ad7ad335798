// Time as the program's rules see it. Everything that times out, backs off, expires or throttles
// takes a Clock, so tests can drive time by hand (testing/manual_clock.h) instead of sleeping.
//
// A Clock also schedules callbacks: one timer thread serves every timer of the real clock, so a
// deadline or watchdog never costs a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace zorvik {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A scheduled callback. Stop() cancels it if it has not started; it reports whether it did.
class Timer {
 public:
  struct State;
  Timer() = default;
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  bool Stop();
  bool Active() const;

 private:
  std::shared_ptr<State> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  virtual WallTime WallNow() const = 0;
  // Runs fn once, on the clock's timer thread, when Now() reaches `when`. fn must return quickly.
  virtual Timer Schedule(SteadyTime when, std::function<void()> fn) = 0;
  // Blocks until Now() reaches `when` or stop is requested; false when stopped.
  virtual bool SleepUntil(SteadyTime when, std::stop_token st) = 0;

  Timer AfterFunc(Duration d, std::function<void()> fn) { return Schedule(Now() + d, std::move(fn)); }
  bool SleepFor(Duration d, std::stop_token st = {}) { return SleepUntil(Now() + d, std::move(st)); }
};

// The process's real clock (steady and system clocks, one shared timer thread).
Clock& RealClock();

// Shared by clocks that keep their own timer list (the real clock's thread, the manual clock).
struct Timer::State {
  std::function<void()> fn;
  SteadyTime when;
  bool done = false;  // fired or stopped; guarded by the owning clock's mutex
  class TimerQueue* owner = nullptr;
};

// A timer list ordered by due time; the owner decides when to fire. Thread-safe.
class TimerQueue {
 public:
  std::shared_ptr<Timer::State> Add(SteadyTime when, std::function<void()> fn);
  bool Stop(Timer::State& s);
  bool Active(const Timer::State& s) const;
  // Takes every timer due at or before `now`, in due order, marking them done.
  std::vector<std::shared_ptr<Timer::State>> TakeDue(SteadyTime now);
  std::optional<SteadyTime> NextDue() const;

 private:
  mutable std::mutex mu_;
  std::multimap<SteadyTime, std::shared_ptr<Timer::State>> timers_;
};

}  // namespace zorvik
