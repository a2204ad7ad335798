// Window-level values: the text direction of a locale (shared by input and text), and the window
// actions that a press on an area starts (moving, resizing, closing the window — what client-side
// decorations record).
//
//   system::ActionInputOp{system::Action::kMove}.Add(ops);  // a press here moves the window
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "teglo/io/bits.h"

namespace teglo::op {
class Ops;
}

namespace teglo::io::system {

// Window actions that the platform performs, a bit set.
enum class Action : uint64_t {
  kMinimize = 1,
  kMaximize = 2,
  kUnmaximize = 4,
  kFullscreen = 8,
  kRaise = 16,
  kCenter = 32,
  kClose = 64,
  kMove = 128,
};
TEGLO_BIT_SET(Action)
// The constant names of the set bits joined by "|" ("ActionMinimize|ActionClose"); unknown bits
// follow in hexadecimal. For diagnostics.
std::string String(Action a);

// Recording: the window action a press on the current area starts (operation ActionInput: type,
// the action's low byte).
struct ActionInputOp {
  system::Action Action{};
  void Add(op::Ops& o) const;
};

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
  std::string Language{};  // BCP 47 language tag; empty when unknown
  TextDirection Direction{};
  friend bool operator==(const Locale&, const Locale&) = default;
};

}  // namespace teglo::io::system
