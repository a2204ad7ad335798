// The simple layouts: Inset (space around a widget), Direction (a widget placed inside a larger
// area) and Spacer (empty space).
//
//   layout::Inset{.Top = unit::Dp(8), .Bottom = unit::Dp(8)}.Layout(gtx, content);
//   layout::Direction(layout::Direction::kCenter).Layout(gtx, icon);
//   layout::Spacer{.Width = unit::Dp(4)}.Layout(gtx);
//
// Each records at most one macro and one pushed transform and pops it after the child returned;
// a child that left a push of its own open makes that pop stop with "unbalanced operation".
#pragma once

#include <cstdint>

#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace teglo::layout {

// Space around a widget.
struct Inset {
  unit::Dp Top{};
  unit::Dp Bottom{};
  unit::Dp Left{};
  unit::Dp Right{};

  static constexpr Inset Uniform(unit::Dp v) { return {v, v, v, v}; }
  // The child gets the constraints less the insets; a pair of sides that does not fit the maximum
  // is dropped whole (taken as 0), never shrunk.
  Dimensions Layout(Context gtx, Widget w) const;
  friend bool operator==(const Inset&, const Inset&) = default;
};

// Where a widget sits inside a larger area; also a layout.
class Direction {
 public:
  enum Value : uint8_t { kNW = 0, kN, kNE, kE, kSE, kS, kSW, kW, kCenter };

  constexpr Direction(Value v = kNW) : v_(v) {}  // NOLINT(google-explicit-constructor): a direction is its value
  constexpr Value value() const { return v_; }
  friend constexpr bool operator==(Direction, Direction) = default;

  // The offset of a widget of the given size inside bounds (halves truncated toward zero;
  // negative when the widget is larger).
  image::Point Position(image::Point widget, image::Point bounds) const;
  // Lays w out with the minimum relaxed along the free axes and places it in the area of its size
  // raised to the incoming minimum.
  Dimensions Layout(Context gtx, Widget w) const;

 private:
  Value v_;
};

// Empty space of the given size, within the constraints; records nothing.
struct Spacer {
  unit::Dp Width{};
  unit::Dp Height{};

  Dimensions Layout(const Context& gtx) const;
};

}  // namespace teglo::layout
