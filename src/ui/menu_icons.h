// The device menu's icons (rename, show the pairing code again, disconnect, revoke access) and the
// dialogs' large status glyphs (success, error, warning): stroked outlines on a 24-unit grid,
// drawn at any size in one colour. Each has the shape of IconFunc: the menu draws its icons at
// 16 dp beside the entries, the dialogs theirs at 48 dp.
//
//   layout::Dimensions d = ui::DialogOKIcon(gtx, unit::Dp{48}, palette.Success);
//
// The stroke is two grid units wide with no lower limit, so below 12 dp at one pixel per dp it is
// thinner than a pixel. Nothing is clipped to the icon's square: round caps may reach one unit
// beyond a coordinate.
#pragma once

#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

teglo::layout::Dimensions MenuIconPencil(teglo::layout::Context gtx, teglo::unit::Dp size,
                                         teglo::image::NRGBA color);
teglo::layout::Dimensions MenuIconQRCode(teglo::layout::Context gtx, teglo::unit::Dp size,
                                         teglo::image::NRGBA color);
teglo::layout::Dimensions MenuIconDisconnect(teglo::layout::Context gtx, teglo::unit::Dp size,
                                             teglo::image::NRGBA color);
teglo::layout::Dimensions MenuIconTrash(teglo::layout::Context gtx, teglo::unit::Dp size,
                                        teglo::image::NRGBA color);
teglo::layout::Dimensions DialogOKIcon(teglo::layout::Context gtx, teglo::unit::Dp size,
                                       teglo::image::NRGBA color);
teglo::layout::Dimensions DialogErrorIcon(teglo::layout::Context gtx, teglo::unit::Dp size,
                                          teglo::image::NRGBA color);
teglo::layout::Dimensions DialogWarningIcon(teglo::layout::Context gtx, teglo::unit::Dp size,
                                            teglo::image::NRGBA color);

}  // namespace zorvik::ui
