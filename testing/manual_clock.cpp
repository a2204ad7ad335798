#include "testing/manual_clock.h"

#include <iterator>

namespace zorvik::testing {

ManualClock::ManualClock()
    : now_(SteadyTime(std::chrono::hours(1000))),
      wall_(WallTime(std::chrono::seconds(1'800'000'000))) {}

SteadyTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Timer ManualClock::Schedule(SteadyTime when, std::function<void()> fn) {
  return Timer(timers_.Add(when, std::move(fn)));
}

bool ManualClock::SleepUntil(SteadyTime when, std::stop_token st) {
  std::unique_lock lock(mu_);
  auto me = sleepers_.insert(when);
  cv_.notify_all();
  bool reached = cv_.wait(lock, st, [&] { return now_ >= when; });
  sleepers_.erase(me);
  return reached;
}

void ManualClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Fire timers one due time at a time, with the clock showing each timer's own due time.
  for (;;) {
    auto next = timers_.NextDue();
    if (!next || *next > target) break;
    {
      std::lock_guard lock(mu_);
      if (*next > now_) {
        wall_ += *next - now_;
        now_ = *next;
      }
    }
    cv_.notify_all();
    for (auto& s : timers_.TakeDue(*next)) s->fn();
  }
  {
    std::lock_guard lock(mu_);
    wall_ += target - now_;
    now_ = target;
  }
  cv_.notify_all();
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

bool ManualClock::WaitForSleepers(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // Sleepers are ordered by their times: those still to come are at the end.
    const auto waiting = std::distance(sleepers_.upper_bound(now_), sleepers_.end());
    return waiting >= n;
  });
}

}  // namespace zorvik::testing
