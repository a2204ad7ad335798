// The settings UI's line icons: pictograms stroked on a 24-unit grid (x right, y down, origin at
// the top left of the icon's square) with round caps and joins, drawn at any size in one colour.
// StrokeIcon is the drawing primitive; the icon functions have the shape of IconFunc, so icon
// buttons and menus take them as they are.
//
//   ui::IconFunc add = &ui::LayoutPlusIcon;
//   ui::LayoutChevron(gtx, theme.Palette, /*expanded=*/false);
//
// The stroke is two grid units wide but never thinner than one pixel, so small icons stay
// visible at low densities.
#pragma once

#include <cstdint>

#include "src/ui/palette.h"
#include "teglo/base/function_ref.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/clip/clip.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

// Adds an icon's contours to a path, given the scale in pixels per grid unit.
using IconBuild = teglo::FunctionRef<void(teglo::op::clip::Path& p, float s)>;

// Draws one line icon of size_dp (whole pixels sz) and returns sz × sz: the path that build adds
// at s = sz / 24, stroked 2s wide (at least 1 pixel) in color.
teglo::layout::Dimensions StrokeIcon(const teglo::layout::Context& gtx, teglo::unit::Dp size_dp,
                                     teglo::image::NRGBA color, IconBuild build);

teglo::layout::Dimensions LayoutPlusIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                         teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutMinusIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                          teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutMenuIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                         teglo::image::NRGBA color);
// A ring open at the top with the switch's bar through the opening.
teglo::layout::Dimensions LayoutPowerIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                          teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutInfoIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                         teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutSettingsIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                             teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutActivityIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                             teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutLogoutIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                           teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutScreenIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                           teglo::image::NRGBA color);
// The USB trident lying on its side, its arrowhead pointing right: the upright drawing turned a
// quarter turn clockwise about the icon's centre.
teglo::layout::Dimensions LayoutUSBIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                        teglo::image::NRGBA color);
teglo::layout::Dimensions LayoutAlertTriangleIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                                  teglo::image::NRGBA color);
// A chevron pointing up (up) or down.
teglo::layout::Dimensions LayoutChevronIcon(teglo::layout::Context gtx, teglo::unit::Dp size_dp,
                                            teglo::image::NRGBA color, bool up);

// The chevron of the settings rows, at ChevronSize in the palette's tertiary text colour: pointing
// down when expanded, right otherwise.
teglo::layout::Dimensions LayoutChevron(const teglo::layout::Context& gtx, const Palette& palette,
                                        bool expanded);

}  // namespace zorvik::ui
