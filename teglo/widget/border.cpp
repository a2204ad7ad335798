/*
 * Draws a rounded outline over a widget and keeps the state behind a window's own title bar.
 * Border lays out its content first and strokes a path inset from that content's rectangle.
 * Decorations registers a move area, stores one Clickable per single-bit action keyed by that
 * bit's index, and folds each frame's clicks into one action set. In that set, maximise and
 * unmaximise are swapped to match Maximized.
 */
#include "teglo/widget/border.h"

#include <bit>

#include "teglo/base/fatal.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace teglo::widget {

using io::system::Action;

layout::Dimensions Border::Layout(const layout::Context& gtx, layout::Widget w) const {
  const layout::Dimensions dims = w(gtx);
  const int64_t radius = gtx.Dp(CornerRadius);
  const int64_t width = gtx.Dp(Width);
  // The stroke is centred on the outline: shrinking by half its width (rounded up) keeps it
  // inside the widget's rectangle.
  const int64_t half = (width + 1) / 2;
  // Example: width 3 px gives half (3+1)/2 = 2, so a 60 × 30 widget is stroked along
  // (2,2)-(58,28).
  const image::Rectangle r{{half, half}, {dims.Size.X - half, dims.Size.Y - half}};
  const op::clip::PathSpec path = op::clip::UniformRRect(r, radius).Path(*gtx.Ops);
  op::paint::FillShape(*gtx.Ops, Color, op::clip::Stroke{path, static_cast<float>(width)}.Op());
  return dims;
}

layout::Dimensions Decorations::LayoutMove(const layout::Context& gtx, layout::Widget w) const {
  const layout::Dimensions dims = w(gtx);
  // The clip is exactly w's rectangle, so the move action applies only to points inside it;
  // popping right after the op restores the outer clip.
  op::clip::Stack area = op::clip::Rect{{{0, 0}, dims.Size}}.Push(*gtx.Ops);
  io::system::ActionInputOp{Action::kMove}.Add(*gtx.Ops);
  area.Pop();
  return dims;
}

widget::Clickable& Decorations::Clickable(Action action) {
  const auto bits = static_cast<uint64_t>(action);
  // Zero and multi-bit values both fail here, so every key below names exactly one action.
  if (std::popcount(bits) != 1) Fatal("not a single action");
  // Example: an action equal to bit 3 maps to key 3. try_emplace constructs only on the first
  // request, so later calls return the same node.
  return clicks_.try_emplace(std::countr_zero(bits)).first->second;
}

Action Decorations::Update(const layout::Context& gtx) {
  Action actions{};
  for (auto& [index, click] : clicks_) {
    // Each button is asked once, so a second click queued for it is reported by the next Update.
    if (!click.Update(gtx)) continue;
    auto a = static_cast<Action>(uint64_t{1} << index);
    if (a == Action::kMaximize && Maximized) {
      a = Action::kUnmaximize;
    } else if (a == Action::kUnmaximize && !Maximized) {
      a = Action::kMaximize;
    }
    actions = actions | a;
  }
  return actions;
}

}  // namespace teglo::widget
