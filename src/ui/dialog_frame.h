// The frame the small dialogs share: the Surface behind everything, the content at the full
// width and at its natural height (which the application makes the window's height), an inset,
// and a column of rows each followed by its own gap. Beside it the pieces the dialogs are built
// of: texts, a paragraph laid out at a width of its own, the pair of equal buttons and the single
// button of a fixed width.
//
//   const DialogRow rows[] = {{icon, Dp{16}}, {heading, SpaceS}, {buttons, Dp{0}}};
//   return LayoutDialog(gtx, th, {.margin_v = SpaceXL, .align = layout::Alignment::kMiddle}, rows);
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "src/ui/icon.h"
#include "src/ui/theme.h"
#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/layout/flex.h"
#include "teglo/material/label.h"
#include "teglo/text/text.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

inline constexpr teglo::unit::Dp kDialogSideInset{24};
inline constexpr teglo::unit::Dp kDialogButtonGap{10};
inline constexpr teglo::unit::Dp kDialogIconSize{48};

struct DialogRow {
  teglo::layout::Widget widget{};
  teglo::unit::Dp gap_below{};
};

struct DialogFrame {
  teglo::unit::Dp margin_v{};  // above and below the column
  teglo::layout::Alignment align = teglo::layout::Alignment::kMiddle;
};

// Fills the whole area with Surface and lays the rows out in a column inset by frame.margin_v
// and kDialogSideInset; every row is offered the inner width as its minimum and maximum. Returns
// the content's natural size: the full width and however tall the rows are.
teglo::layout::Dimensions LayoutDialog(const teglo::layout::Context& gtx, const Theme& th, DialogFrame frame,
                                       std::span<const DialogRow> rows);

// The width of each of two buttons sharing avail pixels with a gap between them. Odd leftovers
// stay empty at the right end, so the two are always equal.
int64_t PairedButtonWidth(int64_t avail_px, int64_t gap_px);

// Two buttons side by side across the available width, kDialogButtonGap apart, each exactly
// PairedButtonWidth wide.
teglo::layout::Dimensions LayoutButtonPair(const teglo::layout::Context& gtx, teglo::layout::Widget left,
                                           teglo::layout::Widget right);

// w laid out exactly width wide (minimum and maximum) in place of the width it was offered.
teglo::layout::Dimensions LayoutExactWidth(const teglo::layout::Context& gtx, teglo::unit::Dp width,
                                           teglo::layout::Widget w);

// A wrapping label of the theme's face in size, weight, colour and alignment.
teglo::material::LabelStyle DialogText(const Theme& th, teglo::unit::Sp size, teglo::font::Weight weight,
                                       teglo::image::NRGBA color, teglo::text::Alignment align,
                                       std::string text);

// The heading of the confirmations and notices: TextTitle, semi-bold, TextPrimary, centred.
teglo::material::LabelStyle DialogHeading(const Theme& th, std::string text);
// Their body: TextCaption, regular, TextSecondary, centred.
teglo::material::LabelStyle DialogBody(const Theme& th, std::string text);

// One paragraph of a body, laid out exactly width wide and centred in the column.
struct DialogParagraph {
  std::string text{};
  teglo::unit::Dp width{};
  teglo::unit::Dp gap_below{};
};

// The confirmations and notices: SpaceXL above and below, a centred column of the icon (48 dp,
// 16 dp below; none when icon is empty), the heading (SpaceS below; none when empty), the
// paragraphs, the extra rows and finally the buttons.
struct CenteredDialogLook {
  IconFunc icon{};
  teglo::image::NRGBA icon_color{};
  std::string heading{};
  std::span<const DialogParagraph> body{};
  std::span<const DialogRow> extra{};
  teglo::layout::Widget buttons{};
};

teglo::layout::Dimensions LayoutCenteredDialog(const teglo::layout::Context& gtx, const Theme& th,
                                               const CenteredDialogLook& look);

}  // namespace zorvik::ui
