/*
 * Lays out one child at a time. Inset shrinks the constraints by padding in pixels and draws the
 * child under an offset. Direction records the child and replays it at a compass point inside at
 * least the minimum area. Spacer returns a fixed size clamped into the constraints.
 */
#include "teglo/layout/layout.h"

#include <algorithm>

#include "teglo/op/op.h"

namespace teglo::layout {

Dimensions Inset::Layout(Context gtx, Widget w) const {
  int64_t top = gtx.Dp(Top);
  int64_t right = gtx.Dp(Right);
  int64_t bottom = gtx.Dp(Bottom);
  int64_t left = gtx.Dp(Left);
  Constraints cs = gtx.Constraints;
  cs.Max.X -= left + right;
  // Padding wider than Max is dropped entirely: Max.X 10 with 6 + 6 gives -2, so both sides become
  // 0 and the child gets Max.X 0.
  if (cs.Max.X < 0) {
    left = right = 0;
    cs.Max.X = 0;
  }
  if (cs.Min.X > cs.Max.X) cs.Min.X = cs.Max.X;
  cs.Max.Y -= top + bottom;
  if (cs.Max.Y < 0) {
    top = bottom = 0;
    cs.Max.Y = 0;
  }
  if (cs.Min.Y > cs.Max.Y) cs.Min.Y = cs.Max.Y;
  op::TransformStack t = op::Offset({left, top}).Push(*gtx.Ops);
  gtx.Constraints = cs;
  Dimensions d = w(gtx);
  t.Pop();
  // Baselines count from the bottom, so the bottom padding adds to it.
  return {{d.Size.X + left + right, d.Size.Y + top + bottom}, d.Baseline + bottom};
}

image::Point Direction::Position(image::Point widget, image::Point bounds) const {
  image::Point p{};
  switch (v_) {
    case kN:
    case kS:
    case kCenter:
      // Centring goes negative when the widget is larger than bounds.
      p.X = (bounds.X - widget.X) / 2;
      break;
    case kNE:
    case kE:
    case kSE:
      p.X = bounds.X - widget.X;
      break;
    default:
      break;
  }
  switch (v_) {
    case kE:
    case kW:
    case kCenter:
      p.Y = (bounds.Y - widget.Y) / 2;
      break;
    case kSE:
    case kS:
    case kSW:
      p.Y = bounds.Y - widget.Y;
      break;
    default:
      break;
  }
  return p;
}

Dimensions Direction::Layout(Context gtx, Widget w) const {
  op::MacroOp m = op::Record(*gtx.Ops);
  const image::Point min = gtx.Constraints.Min;
  switch (v_) {
    case kN:
    case kS:
      gtx.Constraints.Min.Y = 0;
      break;
    case kE:
    case kW:
      gtx.Constraints.Min.X = 0;
      break;
    default:
      gtx.Constraints.Min = {};
      break;
  }
  const Dimensions d = w(gtx);
  const op::CallOp call = m.Stop();
  const image::Point area{std::max(d.Size.X, min.X), std::max(d.Size.Y, min.Y)};
  const image::Point p = Position(d.Size, area);
  op::TransformStack t = op::Offset(p).Push(*gtx.Ops);
  call.Add(*gtx.Ops);
  t.Pop();
  // Re-measures the baseline from the area's bottom, adding the gap below the child: area height
  // minus the child's height and its offset.
  return {area, d.Baseline + area.Y - d.Size.Y - p.Y};
}

Dimensions Spacer::Layout(const Context& gtx) const {
  return {gtx.Constraints.Constrain({gtx.Dp(Width), gtx.Dp(Height)}), 0};
}

}  // namespace teglo::layout
