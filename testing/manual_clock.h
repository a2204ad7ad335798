// A clock that moves only when the test says so. Timers fire, in due order, on the thread that
// calls Advance; sleepers wake once time has reached their deadline.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>

#include "src/base/clock.h"

namespace zorvik::testing {

class ManualClock final : public Clock {
 public:
  ManualClock();
  SteadyTime Now() const override;
  WallTime WallNow() const override;
  Timer Schedule(SteadyTime when, std::function<void()> fn) override;
  bool SleepUntil(SteadyTime when, std::stop_token st) override;

  void Advance(Duration d);
  void SetWall(WallTime t);
  // Blocks (in real time, up to a limit) until at least n threads sleep on this clock towards a
  // time still to come; lets a test advance time only once the code under test is waiting. A
  // sleeper whose time has come is on its way out, not waiting: right after an Advance that
  // reached it, this waits for the thread to do its work and sleep again. False at the limit.
  bool WaitForSleepers(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  SteadyTime now_;
  WallTime wall_;
  // The time each sleeping thread waits for.
  std::multiset<SteadyTime> sleepers_;
  TimerQueue timers_;
};

}  // namespace zorvik::testing
