// Polls a condition in real time for tests that wait on other threads or processes.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#include "src/base/clock.h"

namespace zorvik::testing {

namespace wait_for_internal {

// The pause after a look at the condition that took `cost`, with `left` to the limit: 2 ms, or
// three times what the look took when that is longer (a window grab costs the X server as much
// as the test), so that polling keeps to a quarter of a core beside the program it waits for;
// a long pause ends at the limit, where the last look is taken.
inline Duration PollPause(Duration cost, Duration left) {
  constexpr Duration kFloor = std::chrono::milliseconds(2);
  return std::max(kFloor, std::min(3 * cost, left));
}

// WaitFor's loop over a clock given as clock.now() and clock.sleep(d).
template <class Clock, class F>
bool Poll(Clock& clock, F& pred, Duration limit) {
  const auto end = clock.now() + limit;
  for (;;) {
    const auto start = clock.now();
    if (pred()) return true;
    const auto now = clock.now();
    if (now > end) return false;
    clock.sleep(PollPause(now - start, end - now));
  }
}

struct SteadyClock {
  std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  void sleep(Duration d) const { std::this_thread::sleep_for(d); }
};

}  // namespace wait_for_internal

// Calls pred until it holds, pausing between calls as PollPause says (2 ms for a cheap pred);
// false once `limit` has passed.
template <class F>
bool WaitFor(F&& pred, Duration limit = std::chrono::seconds(5)) {
  wait_for_internal::SteadyClock clock;
  return wait_for_internal::Poll(clock, pred, limit);
}

}  // namespace zorvik::testing
