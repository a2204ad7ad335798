// Layouts of several children. Flex lines children up along an axis: rigid children first take
// their natural size, then flexed children share what is left by weight. Stack piles children
// inside the smallest box that holds them all. Background draws one widget behind another, sized
// to match it.
//
//   layout::Flex{.Axis = layout::Axis::kVertical, .Spacing = layout::Spacing::kSpaceBetween}.Layout(gtx, {
//       layout::Rigid(header), layout::Flexed(1, body), layout::Rigid(footer)});
//   layout::Stack{.Alignment = layout::Direction::kCenter}.Layout(gtx, {
//       layout::StackChild{.expanded = true, .widget = shade}, layout::StackChild{.widget = label}});
//   layout::Background{}.Layout(gtx, fill, content);
//
// Each child is called exactly once per layout with a copy of the context whose constraints
// differ, recorded into a macro, and replayed under an offset in list order. Up to 32 children are
// laid out without allocating.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "teglo/layout/context.h"
#include "teglo/layout/layout.h"

namespace teglo::layout {

// Where the main-axis space left over by the children goes.
enum class Spacing : uint8_t {
  kSpaceEnd = 0,      // after the last child
  kSpaceStart = 1,    // before the first
  kSpaceSides = 2,    // half before the first, half after the last
  kSpaceAround = 3,   // half a gap at both ends, a whole gap between neighbours
  kSpaceBetween = 4,  // only between neighbours
  kSpaceEvenly = 5,   // equal gaps before, between and after
};

// One child of a Flex.
struct FlexChild {
  bool flex = false;  // false: rigid
  float weight = 0;
  Widget widget{};
};
// A child laid out at its natural size.
inline FlexChild Rigid(Widget w) { return {false, 0, w}; }
// A child given weight / weight sum of the space the rigid children left.
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, w}; }

struct Flex {
  layout::Axis Axis = Axis::kHorizontal;
  layout::Spacing Spacing = Spacing::kSpaceEnd;
  layout::Alignment Alignment = Alignment::kStart;
  float WeightSum = 0;  // 0: the sum of the flexed children's weights

  Dimensions Layout(Context gtx, std::span<const FlexChild> children) const;
  Dimensions Layout(Context gtx, std::initializer_list<FlexChild> children) const {
    return Layout(gtx, std::span<const FlexChild>(children.begin(), children.size()));
  }
};

// One child of a Stack: a stacked child keeps its natural size; an expanded one is made at least
// as large as the stacked children (and the expanded ones before it).
struct StackChild {
  bool expanded = false;
  Widget widget{};
};

struct Stack {
  // Where each child sits inside the stack's box.
  Direction Alignment{};

  Dimensions Layout(Context gtx, std::span<const StackChild> children) const;
  Dimensions Layout(Context gtx, std::initializer_list<StackChild> children) const {
    return Layout(gtx, std::span<const StackChild>(children.begin(), children.size()));
  }
};

struct Background {
  // Lays widget out, then background underneath it with at least the widget's size, and centres
  // the widget on it.
  Dimensions Layout(Context gtx, Widget background, Widget widget) const;
};

}  // namespace teglo::layout
