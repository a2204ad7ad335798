// Device-independent lengths: Dp (device-independent pixels) for sizes and spacing, Sp (scaled
// pixels) for text, and the window's Metric that turns them into whole pixels. A factor of exactly
// 0 counts as 1 in every conversion (a window that has not learnt its scale yet); any other value,
// negative or NaN included, is used as it is.
#pragma once

#include <compare>
#include <cstdint>

namespace teglo::unit {

// A float length of one unit; Dp and Sp do not mix without the metric.
template <class Tag>
struct Length {
  float V = 0;

  constexpr Length() = default;
  constexpr explicit Length(float v) : V(v) {}

  friend constexpr Length operator+(Length a, Length b) { return Length(a.V + b.V); }
  friend constexpr Length operator-(Length a, Length b) { return Length(a.V - b.V); }
  friend constexpr Length operator-(Length a) { return Length(-a.V); }
  friend constexpr Length operator*(Length a, float s) { return Length(a.V * s); }
  friend constexpr Length operator*(float s, Length a) { return Length(s * a.V); }
  friend constexpr Length operator/(Length a, float s) { return Length(a.V / s); }
  friend constexpr auto operator<=>(Length, Length) = default;
};

struct DpTag {};
struct SpTag {};
using Dp = Length<DpTag>;
using Sp = Length<SpTag>;

struct Metric {
  float PxPerDp = 0;  // window pixels per dp
  float PxPerSp = 0;  // window pixels per sp

  // Whole pixels for v: the product taken in double precision, halves rounded away from zero.
  int64_t Dp(unit::Dp v) const;
  int64_t Sp(unit::Sp v) const;
  // v·PxPerDp/PxPerSp and back, in 32-bit floats.
  unit::Sp DpToSp(unit::Dp v) const;
  unit::Dp SpToDp(unit::Sp v) const;
  // Pixels back to units.
  unit::Dp PxToDp(int64_t v) const;
  unit::Sp PxToSp(int64_t v) const;
};

}  // namespace teglo::unit
