/*
 * Timers live in a TimerQueue ordered by due time, and Stop and TakeDue mark a timer done under
 * the same mutex, so each timer either fires or is stopped, never both. The real clock runs one
 * thread that takes the due timers, runs them, then sleeps until the next due time or until
 * Schedule raises a generation counter. Callbacks run on that thread without any lock held.
 * RealClock hands out one clock that is never destroyed.
 */
#include "src/base/clock.h"

#include <condition_variable>
#include <thread>

namespace zorvik {

// A default Timer has no state and reports false.
bool Timer::Stop() { return state_ && state_->owner->Stop(*state_); }
bool Timer::Active() const { return state_ && state_->owner->Active(*state_); }

std::shared_ptr<Timer::State> TimerQueue::Add(SteadyTime when, std::function<void()> fn) {
  auto s = std::make_shared<Timer::State>();
  s->fn = std::move(fn);
  s->when = when;
  s->owner = this;
  std::lock_guard lock(mu_);
  timers_.emplace(when, s);
  return s;
}

bool TimerQueue::Stop(Timer::State& s) {
  std::lock_guard lock(mu_);
  if (s.done) return false;
  s.done = true;
  // Several timers may share a due time, so the entry is found by pointer identity among them.
  auto [lo, hi] = timers_.equal_range(s.when);
  for (auto it = lo; it != hi; ++it) {
    if (it->second.get() == &s) {
      timers_.erase(it);
      break;
    }
  }
  return true;
}

bool TimerQueue::Active(const Timer::State& s) const {
  std::lock_guard lock(mu_);
  return !s.done;
}

std::vector<std::shared_ptr<Timer::State>> TimerQueue::TakeDue(SteadyTime now) {
  std::vector<std::shared_ptr<Timer::State>> due;
  std::lock_guard lock(mu_);
  // The map's first entry is the earliest; a timer due exactly at now is taken.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    auto s = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    // Marked done under the lock before its callback runs, so a Stop during or after firing
    // returns false.
    s->done = true;
    due.push_back(std::move(s));
  }
  return due;
}

std::optional<SteadyTime> TimerQueue::NextDue() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

namespace {

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : thread_([this](std::stop_token st) { Run(st); }) {}
  ~RealClockImpl() override {
    thread_.request_stop();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  Timer Schedule(SteadyTime when, std::function<void()> fn) override {
    auto s = queue_.Add(when, std::move(fn));
    {
      std::lock_guard lock(mu_);
      // A new generation wakes Run to recompute its wait even when the new timer is due before the
      // one it was waiting for.
      ++generation_;
    }
    cv_.notify_all();
    return Timer(std::move(s));
  }

  bool SleepUntil(SteadyTime when, std::stop_token st) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so the wait ends only at `when` or on stop; true means the time
    // passed without a stop.
    return !cv.wait_until(lock, st, when, [] { return false; }) && !st.stop_requested();
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      lock.unlock();
      // No lock is held here, so callbacks may call Schedule or Stop without deadlocking.
      for (auto& s : queue_.TakeDue(Now())) s->fn();
      lock.lock();
      auto next = queue_.NextDue();
      // Read under mu_, which Schedule must take to bump it, so a timer added after NextDue still
      // wakes the wait.
      uint64_t gen = generation_;
      auto pred = [&] { return generation_ != gen; };
      if (next) {
        cv_.wait_until(lock, st, *next, pred);
      } else {
        cv_.wait(lock, st, pred);
      }
    }
  }

  TimerQueue queue_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ = 0;
  // Declared last so it is destroyed first, joining the thread before the queue, mutex and
  // condition variable it uses go away.
  std::jthread thread_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers may be stopped by objects that outlive static destruction order.
  static RealClockImpl* clock = new RealClockImpl();
  return *clock;
}

}  // namespace zorvik
