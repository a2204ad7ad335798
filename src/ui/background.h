// Coloured backgrounds behind a widget. LayoutBg paints exactly the widget's own size (rows of
// lists and menus, section headers); LayoutBgFull paints the whole area the context allows
// (a window's content) and LayoutBgFit does the same but lets the widget take its natural
// height however tall, which a dialog uses to size its window.
//
//   ui::LayoutBg(gtx, hovered ? th.Palette.BgLight : ui::ColorTransparent, row);
//   const int64_t h = ui::LayoutBgFit(gtx, th.Palette.Surface, content).Size.Y;
#pragma once

#include "teglo/image/image.h"
#include "teglo/layout/context.h"

namespace zorvik::ui {

// Lays w out unchanged, paints its rectangle (even in a transparent colour) and draws w on top.
// Returns w's dimensions.
teglo::layout::Dimensions LayoutBg(const teglo::layout::Context& gtx, teglo::image::NRGBA bg,
                                   teglo::layout::Widget w);
// Paints the context's whole maximum area, then lays w out with no minimum height. Returns w's
// own dimensions, not the painted area.
teglo::layout::Dimensions LayoutBgFull(const teglo::layout::Context& gtx, teglo::image::NRGBA bg,
                                       teglo::layout::Widget w);
// As LayoutBgFull, but w may be as tall as it likes (up to 2^24 pixels): its natural height comes
// back even when it exceeds the area.
teglo::layout::Dimensions LayoutBgFit(const teglo::layout::Context& gtx, teglo::image::NRGBA bg,
                                      teglo::layout::Widget w);

}  // namespace zorvik::ui
