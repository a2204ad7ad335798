// 26.6 fixed point, the unit of font sizes, advances, glyph positions and line metrics: a signed
// 32-bit value with 64 units to the pixel. Arithmetic wraps like the 32-bit integers it stands for.
#pragma once

#include <compare>
#include <cstdint>

namespace teglo::text {

struct Fixed {
  int32_t v = 0;

  static constexpr Fixed FromInt(int32_t px) { return {static_cast<int32_t>(static_cast<uint32_t>(px) << 6)}; }
  // value × 64, truncated toward zero.
  static constexpr Fixed FromFloat(float px) { return {static_cast<int32_t>(px * 64)}; }

  constexpr float Float() const { return static_cast<float>(v) * (1.0f / 64); }
  // Whole pixels: down, up, and to the nearest (halves up), by arithmetic shifts.
  constexpr int32_t Floor() const { return v >> 6; }
  constexpr int32_t Ceil() const { return Wrap(int64_t{v} + 63) >> 6; }
  constexpr int32_t Round() const { return Wrap(int64_t{v} + 32) >> 6; }

  friend constexpr Fixed operator+(Fixed a, Fixed b) { return {Wrap(int64_t{a.v} + b.v)}; }
  friend constexpr Fixed operator-(Fixed a, Fixed b) { return {Wrap(int64_t{a.v} - b.v)}; }
  friend constexpr Fixed operator-(Fixed a) { return {Wrap(-int64_t{a.v})}; }
  constexpr Fixed& operator+=(Fixed b) { return *this = *this + b; }
  constexpr Fixed& operator-=(Fixed b) { return *this = *this - b; }
  friend constexpr auto operator<=>(Fixed, Fixed) = default;

 private:
  static constexpr int32_t Wrap(int64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x)); }
};

struct FixedPoint {
  Fixed X, Y;
  friend constexpr bool operator==(FixedPoint, FixedPoint) = default;
};

// Min inclusive, Max exclusive.
struct FixedRect {
  FixedPoint Min, Max;
  friend constexpr bool operator==(FixedRect, FixedRect) = default;
};

}  // namespace teglo::text
