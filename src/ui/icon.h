// The one shape of every icon the settings UI draws itself: the line icons, the menu and dialog
// icons and the input-mode icons. An icon is drawn at a size in dp in one colour, with its origin at
// the top left of its square, and returns the square it took. Icon buttons and menus take any icon
// of this shape; an empty IconFunc means "no icon".
//
//   ui::IconFunc icon = &ui::LayoutPlusIcon;
//   layout::Dimensions d = icon(gtx, unit::Dp{20}, palette.TextPrimary);
#pragma once

#include <functional>

#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

using IconFunc = std::function<teglo::layout::Dimensions(teglo::layout::Context gtx, teglo::unit::Dp size,
                                                         teglo::image::NRGBA color)>;

}  // namespace zorvik::ui
