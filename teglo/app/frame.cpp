/*
 * Builds the root layout context for a frame from its event, clearing the op list first.
 */
#include "teglo/app/frame.h"

#include <algorithm>

#include "teglo/op/op.h"

namespace teglo::app {

layout::Context NewContext(op::Ops& ops, const FrameEvent& e) {
  ops.Reset();
  image::Point size = e.Size;
  if (e.Insets != layout::Inset{}) {
    const int64_t top = e.Metric.Dp(e.Insets.Top);
    const int64_t bottom = e.Metric.Dp(e.Insets.Bottom);
    const int64_t left = e.Metric.Dp(e.Insets.Left);
    const int64_t right = e.Metric.Dp(e.Insets.Right);
    // Recorded right after Reset so it shifts every op of the frame; with side insets that convert
    // to 10 and 20 pixels, a 100-pixel width becomes 70.
    op::Offset({left, top}).Add(ops);
    size.X = std::max<int64_t>(size.X - left - right, 0);
    size.Y = std::max<int64_t>(size.Y - top - bottom, 0);
  }
  layout::Context gtx;
  gtx.Constraints = layout::Constraints::Exact(size);
  gtx.Metric = e.Metric;
  gtx.Now = e.Now;
  gtx.Source = e.Source;
  gtx.Ops = &ops;
  return gtx;
}

}  // namespace teglo::app
