#include "src/ui/background.h"

#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

namespace {

namespace clip = teglo::op::clip;
using teglo::layout::Context;
using teglo::layout::Dimensions;

// The tallest a fitted widget may be: far beyond any screen, small enough for every later sum.
constexpr int64_t kFitMaxHeight = int64_t{1} << 24;

void PaintArea(const Context& gtx, teglo::image::NRGBA bg) {
  teglo::op::paint::FillShape(*gtx.Ops, bg, clip::Rect{teglo::image::Rectangle{{0, 0}, gtx.Constraints.Max}}.Op());
}

}  // namespace

Dimensions LayoutBg(const Context& gtx, teglo::image::NRGBA bg, teglo::layout::Widget w) {
  // The size is known only once w is laid out, so w is recorded and replayed over the paint.
  teglo::op::MacroOp m = teglo::op::Record(*gtx.Ops);
  const Dimensions d = w(gtx);
  const teglo::op::CallOp call = m.Stop();
  teglo::op::paint::FillShape(*gtx.Ops, bg, clip::Rect{teglo::image::Rectangle{{0, 0}, d.Size}}.Op());
  call.Add(*gtx.Ops);
  return d;
}

Dimensions LayoutBgFull(const Context& gtx, teglo::image::NRGBA bg, teglo::layout::Widget w) {
  PaintArea(gtx, bg);
  Context g = gtx;
  g.Constraints.Min.Y = 0;
  return w(g);
}

Dimensions LayoutBgFit(const Context& gtx, teglo::image::NRGBA bg, teglo::layout::Widget w) {
  PaintArea(gtx, bg);
  Context g = gtx;
  g.Constraints.Min.Y = 0;
  g.Constraints.Max.Y = kFitMaxHeight;
  return w(g);
}

}  // namespace zorvik::ui
