// The scroll accumulator: turns a device's stream of scroll distances into what a Linux wheel
// reports, a high-resolution value in ticks (120 to a detent) and a count of whole detents.
//
// It carries the part of a detent not yet scrolled from one call to the next, smooths the
// scrolling speed and speeds fast flicks up by a gain of up to 4. A gesture is a run of calls at
// most 250 ms apart; the first call after a pause starts afresh. The caller passes the time
// (from its Clock), so tests drive it by hand.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "src/base/clock.h"

namespace zorvik::input {

// Detents to ticks.
constexpr int32_t StepTicks(int32_t detents) { return detents * 120; }

struct ScrollAmount {
  int32_t ticks = 0;
  int32_t detents = 0;
  friend bool operator==(const ScrollAmount&, const ScrollAmount&) = default;
};

class ScrollAccumulator {
 public:
  // dy in scroll units (60 to a detent) observed at `now`; both results carry dy's sign.
  ScrollAmount Add(int16_t dy, SteadyTime now);

  // The ticks carried toward the next detent (-119..119); for tests.
  int32_t Carry() const;

 private:
  mutable std::mutex mu_;
  int32_t carry_ = 0;
  std::optional<SteadyTime> last_;
  double velocity_ = 0;    // scroll units per second, signed, smoothed
  double gain_carry_ = 0;  // fraction of a detent left after the gain
};

}  // namespace zorvik::input
