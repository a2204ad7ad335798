/*
 * Lays the dialog out once on a private op list, width pinned by equal Min and Max X, and returns
 * only its reported height.
 */
#include "src/ui/measure.h"

#include "teglo/op/ops.h"

namespace zorvik::ui {

int64_t MeasureDialogHeight(
    int64_t width, teglo::FunctionRef<teglo::layout::Dimensions(const teglo::layout::Context&)> layout) {
  teglo::op::Ops ops;
  teglo::layout::Context gtx;
  gtx.Ops = &ops;
  gtx.Metric = {.PxPerDp = 1, .PxPerSp = 1};
  gtx.Constraints.Min = {width, 0};
  gtx.Constraints.Max = {width, 4000};
  return layout(gtx).Size.Y;
}

}  // namespace zorvik::ui
