#include "teglo/app/clock.h"

#include <algorithm>

namespace teglo::app {

Clock& DefaultClock() {
  static SteadyClock c;
  return c;
}

void ManualClock::Register(Waiter w) {
  std::lock_guard l(mu_);
  waiters_.push_back(w);
}

void ManualClock::Unregister(Waiter w) {
  std::lock_guard l(mu_);
  std::erase_if(waiters_, [&](const Waiter& x) { return x.cv == w.cv; });
}

void ManualClock::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                            TimePoint deadline, const std::function<bool()>& wake) {
  cv.wait(lk, st, [&] { return wake() || Now() >= deadline; });
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(d));
  std::lock_guard l(mu_);
  // Taking each waiter's mutex before waking it means it is either waiting or has not looked at
  // the time yet.
  for (const Waiter& w : waiters_) {
    { std::lock_guard wl(*w.mu); }
    w.cv->notify_all();
  }
}

}  // namespace teglo::app
