#include "src/input/scroll.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zorvik::input {
namespace {

constexpr auto kGestureGap = std::chrono::milliseconds(250);
constexpr auto kMinInterval = std::chrono::milliseconds(4);
constexpr double kSmoothing = 0.3;       // weight of the newest speed sample
constexpr double kGainThreshold = 300;   // units per second below which there is no gain
constexpr double kGainSlope = 600;       // units per second for each extra 1 of gain
constexpr double kMaxGain = 4;

double GainFor(double velocity) {
  double speed = std::fabs(velocity);
  if (speed <= kGainThreshold) return 1;
  return std::min(1 + (speed - kGainThreshold) / kGainSlope, kMaxGain);
}

}  // namespace

ScrollAmount ScrollAccumulator::Add(int16_t dy, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!last_ || now - *last_ > kGestureGap) {
    carry_ = 0;
    velocity_ = 0;
    gain_carry_ = 0;
  } else {
    auto interval = std::max<Duration>(now - *last_, kMinInterval);
    double instant = dy / std::chrono::duration<double>(interval).count();
    velocity_ += (instant - velocity_) * kSmoothing;
  }
  last_ = now;

  int32_t raw = int32_t{dy} * 120 / 60;
  int32_t total = carry_ + raw;
  int32_t whole = total / 120;  // toward zero
  carry_ = total - whole * 120;

  double gain = GainFor(velocity_);
  ScrollAmount out;
  out.ticks = gain == 1 ? raw : static_cast<int32_t>(std::trunc(raw * gain));
  if (whole != 0) {
    double g = whole * gain + gain_carry_;
    out.detents = static_cast<int32_t>(std::trunc(g));
    gain_carry_ = g - out.detents;
  }
  return out;
}

int32_t ScrollAccumulator::Carry() const {
  std::lock_guard lock(mu_);
  return carry_;
}

}  // namespace zorvik::input
