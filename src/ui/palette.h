// The settings UI's colours: the two palettes of 19 named colours (light and dark) and the few
// colours the widgets and windows use by name. Every colour is non-premultiplied 8-bit RGBA.
//
//   const ui::Palette& p = theme.Palette;
//   ui::Separator(gtx, p.Separator);
#pragma once

#include "teglo/image/image.h"

namespace zorvik::ui {

// The accent shared by both palettes: primary buttons, the help circle, a checked check box and
// the border of a focused text field.
inline constexpr teglo::image::NRGBA kAccentBlue{0, 104, 218, 255};
inline constexpr teglo::image::NRGBA kAccentRed{216, 11, 0, 255};
inline constexpr teglo::image::NRGBA kSuccessGreen{35, 134, 60, 255};
// No background: ghost buttons, resting icon buttons and rows.
inline constexpr teglo::image::NRGBA ColorTransparent{0, 0, 0, 0};
// Amber: the warning glyphs of the set-up wizard and of the screen and network warnings.
inline constexpr teglo::image::NRGBA ColorDotMinimize{254, 188, 46, 255};
// The re-pair mark of a device row and the re-pair dialog's glyph share the amber.
inline constexpr teglo::image::NRGBA ColorWarning = ColorDotMinimize;

struct Palette {
  teglo::image::NRGBA Primary{};        // fills primary buttons, the help circle, checked boxes; focused borders
  teglo::image::NRGBA Danger{};         // fills danger buttons
  teglo::image::NRGBA PrimaryText{};    // labels of secondary and ghost buttons
  teglo::image::NRGBA DangerText{};
  teglo::image::NRGBA SuccessFill{};
  teglo::image::NRGBA Online{};         // status dot of a connected device
  teglo::image::NRGBA Offline{};        // status dot of an absent device
  teglo::image::NRGBA TextPrimary{};    // main text; the icon of a hovered icon button
  teglo::image::NRGBA TextSecondary{};  // section labels, subtitles, badges, hints
  teglo::image::NRGBA TextTertiary{};   // outline of an unchecked check box
  teglo::image::NRGBA TitleText{};
  teglo::image::NRGBA Surface{};        // window background
  teglo::image::NRGBA BgLight{};        // section headers, secondary buttons, badges, hovered rows and icon buttons
  teglo::image::NRGBA BgLighter{};      // the same as BgLight today, kept apart so the two can diverge
  teglo::image::NRGBA Separator{};      // lines between list rows
  teglo::image::NRGBA SeparatorDark{};  // resting border of a text field
  teglo::image::NRGBA White{};          // labels on Primary and Danger, check and help marks
  teglo::image::NRGBA TooltipBg{};      // inverted against Surface
  teglo::image::NRGBA TooltipFg{};
  friend constexpr bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Palette kLightPalette{
    .Primary = kAccentBlue,
    .Danger = kAccentRed,
    .PrimaryText = kAccentBlue,
    .DangerText = kAccentRed,
    .SuccessFill = kSuccessGreen,
    .Online = {52, 199, 89, 255},
    .Offline = {99, 99, 102, 255},
    .TextPrimary = {28, 28, 30, 255},
    .TextSecondary = {99, 99, 102, 255},
    .TextTertiary = {174, 174, 178, 255},
    .TitleText = {28, 28, 30, 255},
    .Surface = {255, 255, 255, 255},
    .BgLight = {240, 240, 245, 255},
    .BgLighter = {240, 240, 245, 255},
    .Separator = {220, 220, 224, 255},
    .SeparatorDark = {220, 220, 224, 255},
    .White = {255, 255, 255, 255},
    .TooltipBg = {28, 28, 30, 255},
    .TooltipFg = {255, 255, 255, 255},
};

inline constexpr Palette kDarkPalette{
    .Primary = kAccentBlue,
    .Danger = kAccentRed,
    .PrimaryText = {64, 156, 255, 255},
    .DangerText = {255, 105, 97, 255},
    .SuccessFill = kSuccessGreen,
    .Online = {52, 199, 89, 255},
    .Offline = {176, 176, 181, 255},
    .TextPrimary = {255, 255, 255, 255},
    .TextSecondary = {176, 176, 181, 255},
    .TextTertiary = {142, 142, 147, 255},
    .TitleText = {255, 255, 255, 255},
    .Surface = {28, 28, 30, 255},
    .BgLight = {44, 44, 46, 255},
    .BgLighter = {44, 44, 46, 255},
    .Separator = {63, 63, 66, 255},
    .SeparatorDark = {63, 63, 66, 255},
    .White = {255, 255, 255, 255},
    .TooltipBg = {240, 240, 245, 255},
    .TooltipFg = {28, 28, 30, 255},
};

constexpr Palette LightPalette() { return kLightPalette; }
constexpr Palette DarkPalette() { return kDarkPalette; }

}  // namespace zorvik::ui
