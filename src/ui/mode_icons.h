// The small line drawings of a device's input mode: a tapping hand for the touchpad, an arrow
// cursor for the pointer, a game controller and a pencil. Each is drawn on a 24-unit grid scaled
// to the size asked for, in one colour, with its top-left corner at the current origin.
//
//   if (ui::IconFunc icon = ui::ModeIcon(device.input_mode)) icon(gtx, unit::Dp{16}, secondary);
#pragma once

#include <cstdint>

#include "src/ui/icon.h"

namespace zorvik::ui {

// The drawing of input mode 0 (touchpad), 1 (pointer), 2 (gamepad) or 3 (pencil); empty for any
// other value, and the caller then draws no icon.
IconFunc ModeIcon(uint8_t mode);

// Each returns the square of the size in whole pixels; a size of no pixel draws nothing.
teglo::layout::Dimensions ModeIconTouchpad(teglo::layout::Context gtx, teglo::unit::Dp size,
                                           teglo::image::NRGBA color);
teglo::layout::Dimensions ModeIconPointer(teglo::layout::Context gtx, teglo::unit::Dp size,
                                          teglo::image::NRGBA color);
teglo::layout::Dimensions ModeIconGamepad(teglo::layout::Context gtx, teglo::unit::Dp size,
                                          teglo::image::NRGBA color);
teglo::layout::Dimensions ModeIconPencil(teglo::layout::Context gtx, teglo::unit::Dp size,
                                         teglo::image::NRGBA color);

}  // namespace zorvik::ui
