// Deadlines of the socket types: kept as steady-clock nanoseconds in an atomic (0 = none) so a
// deadline can be changed while another thread waits, and turned into the poll timeout left.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

#include "src/base/clock.h"

namespace zorvik::net::internal {

inline int64_t DeadlineNs(std::optional<SteadyTime> t) {
  if (!t) return 0;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return ns == 0 ? 1 : ns;  // a deadline at the clock's epoch is long past, not "none"
}

// -1 without a deadline, else the milliseconds left rounded up (so a wait never ends just before
// the deadline and spins); nullopt once the deadline has passed.
inline std::optional<int> PollTimeoutMs(int64_t deadline_ns) {
  if (deadline_ns == 0) return -1;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t left = deadline_ns - now;
  if (left <= 0) return std::nullopt;
  return static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, INT_MAX));
}

}  // namespace zorvik::net::internal
