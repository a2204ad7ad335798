// Float-to-integer conversions that saturate: NaN becomes 0 and a value beyond the target's
// range becomes the nearest end of it. A plain C++ conversion of such a value is undefined; the
// toolkit's rules (pixel bounds, rounded lengths, colour bytes) go through these instead.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <utility>

namespace teglo {

// Truncates toward zero, saturating.
template <std::integral To, std::floating_point From>
constexpr To SaturateCast(From v) {
  constexpr To kMin = std::numeric_limits<To>::min();
  constexpr To kMax = std::numeric_limits<To>::max();
  if (v != v) return 0;
  // Both ends converted to From: kMax may round up (2^63 for int64), so ">=" catches every value
  // whose truncation would not fit.
  if (v <= static_cast<From>(kMin)) return kMin;
  if (v >= static_cast<From>(kMax)) return kMax;
  return static_cast<To>(v);
}

// Nearest integer, halves away from zero.
template <std::integral To, std::floating_point From>
To RoundToInt(From v) {
  return SaturateCast<To>(std::round(v));
}

template <std::integral To, std::floating_point From>
To FloorToInt(From v) {
  return SaturateCast<To>(std::floor(v));
}

template <std::integral To, std::floating_point From>
To CeilToInt(From v) {
  return SaturateCast<To>(std::ceil(v));
}

// An integer narrowed to a smaller integer type, saturating.
template <std::integral To, std::integral From>
constexpr To SaturateInt(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

}  // namespace teglo
