// Window-level values shared by input and text: the text direction of a locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace teglo::io::system {

enum class TextAxis : uint8_t { kHorizontal = 0, kVertical = 1 };
enum class TextProgression : uint8_t { kFromOrigin = 0, kTowardOrigin = 1 };

// Two bits: bit 0 the axis, bit 1 the progression.
struct TextDirection {
  uint8_t value = 0;

  constexpr TextAxis Axis() const { return static_cast<TextAxis>(value & 1); }
  constexpr TextProgression Progression() const { return static_cast<TextProgression>((value >> 1) & 1); }
  // "RTL" for kRTL, "LTR" for every other value.
  std::string_view String() const;
  friend constexpr bool operator==(TextDirection, TextDirection) = default;
};

inline constexpr TextDirection kLTR{0};
inline constexpr TextDirection kRTL{2};

struct Locale {
  std::string Language;  // BCP 47 language tag; empty when unknown
  TextDirection Direction;
  friend bool operator==(const Locale&, const Locale&) = default;
};

}  // namespace teglo::io::system
