// The single-button row of the notices: one PrimaryButton exactly width wide, centred.
#pragma once

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

teglo::layout::Dimensions LayoutNoticeButton(const teglo::layout::Context& gtx, const Theme& th,
                                             teglo::widget::Clickable& click, const char* label,
                                             teglo::unit::Dp width);

}  // namespace zorvik::ui
