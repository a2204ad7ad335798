/*
 * Computes, for each Fit mode, the size a widget takes in the layout constraints and the affine
 * transform that carries its own coordinates into that size, and draws an Image through the
 * result. Scale does the fitting on plain dimensions; Image::Layout gives it the image's size in
 * screen pixels, clips to the fitted size, and records the image under the fitted transform
 * composed with a scale from image to screen pixels.
 */
#include "teglo/widget/fit.h"

#include <algorithm>

#include "teglo/base/saturate.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace teglo::widget {

namespace {

// The unscaled placement: the size clamped, the widget positioned in it.
Fitted Place(const layout::Constraints& cs, layout::Direction position, layout::Dimensions dims) {
  const image::Point size = cs.Constrain(dims.Size);
  // Position places a box of the widget's own size in the clamped size, so a widget larger than
  // the maximum gets a negative offset: 300 wide in at most 200, centred, starts at x = -50.
  const image::Point offset = position.Position(dims.Size, size);
  return {{size, dims.Baseline + offset.Y}, f32::Affine2D().Offset(layout::FPt(offset))};
}

}  // namespace

Fitted Scale(Fit f, const layout::Constraints& cs, layout::Direction position, layout::Dimensions dims) {
  const image::Point w = dims.Size;
  if (f == Fit::kUnscaled || w.X == 0 || w.Y == 0) return Place(cs, position, dims);
  // Ratios of the maximum to the widget per axis: 100 × 50 into at most 200 × 200 gives 2 and 4;
  // Contain takes 2 (200 × 100), Cover takes 4 (400 × 200, clamped to 200 × 200 and centred at x =
  // -100), and Fill keeps both.
  float sx = static_cast<float>(cs.Max.X) / static_cast<float>(w.X);
  float sy = static_cast<float>(cs.Max.Y) / static_cast<float>(w.Y);
  switch (f) {
    case Fit::kContain:
      sx = sy = std::min(sx, sy);
      break;
    case Fit::kCover:
      sx = sy = std::max(sx, sy);
      break;
    case Fit::kScaleDown: {
      const float m = std::min(sx, sy);
      // An image that fits is never enlarged.
      if (m >= 1) return Place(cs, position, dims);
      sx = sy = m;
      break;
    }
    case Fit::kFill:
    case Fit::kUnscaled:
      break;
  }
  const image::Point scaled{SaturateCast<int64_t>(static_cast<float>(w.X) * sx),
                            SaturateCast<int64_t>(static_cast<float>(w.Y) * sy)};
  const image::Point size = cs.Constrain(scaled);
  const image::Point offset = position.Position(scaled, size);
  // The baseline follows the vertical scale, then gets the placement's vertical offset.
  const int64_t baseline = SaturateCast<int64_t>(static_cast<float>(dims.Baseline) * sy);
  return {{size, baseline + offset.Y}, f32::Affine2D().Scale({0, 0}, {sx, sy}).Offset(layout::FPt(offset))};
}

layout::Dimensions Image::Layout(const layout::Context& gtx) const {
  const float scale = Scale == 0 ? 1 : Scale;
  const image::Point px = Src.Size();
  const image::Point size{gtx.Dp(unit::Dp(static_cast<float>(px.X) * scale)),
                          gtx.Dp(unit::Dp(static_cast<float>(px.Y) * scale))};
  const Fitted fitted = widget::Scale(Fit, gtx.Constraints, Position, {size, 0});
  op::clip::Stack clip = op::clip::Rect{{{0, 0}, fitted.Dims.Size}}.Push(*gtx.Ops);
  // Image pixels to screen pixels first (a metric of 0 counts as 1, as in the size above), then
  // the fit.
  const float px_per_dp = gtx.Metric.PxPerDp == 0 ? 1 : gtx.Metric.PxPerDp;
  const float s = scale * px_per_dp;
  op::TransformStack t =
      op::Affine(fitted.Transform.Mul(f32::Affine2D().Scale({0, 0}, {s, s}))).Push(*gtx.Ops);
  Src.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  t.Pop();
  clip.Pop();
  return fitted.Dims;
}

}  // namespace teglo::widget
