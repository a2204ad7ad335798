// The off-screen measure of a dialog whose window is sized before it opens: the dialog laid out
// into an operation list of its own, at one pixel per dp and per sp, width pixels wide and at most
// 4000 tall (a bound of the painted background only; the content's natural height comes back
// whatever it is).
#pragma once

#include <cstdint>

#include "src/ui/theme.h"
#include "teglo/base/function_ref.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

int64_t MeasureDialogHeight(
    int64_t width, teglo::FunctionRef<teglo::layout::Dimensions(const teglo::layout::Context&)> layout);

}  // namespace zorvik::ui
