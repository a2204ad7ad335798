/*
 * Each factor passes through NonZero first, so with PxPerDp 0, Dp(3) gives 3 pixels, and with 2.5
 * it gives 7.5, rounded to 8.
 */
#include "teglo/unit/unit.h"

#include "teglo/base/saturate.h"

namespace teglo::unit {
namespace {

float NonZero(float v) { return v == 0 ? 1 : v; }

int64_t ToPixels(float factor, float v) {
  return RoundToInt<int64_t>(static_cast<double>(NonZero(factor)) * static_cast<double>(v));
}

}  // namespace

int64_t Metric::Dp(unit::Dp v) const { return ToPixels(PxPerDp, v.V); }
int64_t Metric::Sp(unit::Sp v) const { return ToPixels(PxPerSp, v.V); }

// The conversion goes through pixels: PxPerDp 2 and PxPerSp 1.5 turn 3 dp into 6 px, which is 4
// sp.
unit::Sp Metric::DpToSp(unit::Dp v) const { return unit::Sp(v.V * NonZero(PxPerDp) / NonZero(PxPerSp)); }
unit::Dp Metric::SpToDp(unit::Sp v) const { return unit::Dp(v.V * NonZero(PxPerSp) / NonZero(PxPerDp)); }

unit::Dp Metric::PxToDp(int64_t v) const { return unit::Dp(static_cast<float>(v) / NonZero(PxPerDp)); }
unit::Sp Metric::PxToSp(int64_t v) const { return unit::Sp(static_cast<float>(v) / NonZero(PxPerSp)); }

}  // namespace teglo::unit
