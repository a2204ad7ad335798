// Buttons in the material look: ButtonLayoutStyle is the frame of any button (the clickable area,
// the rounded background with its hovered and disabled looks, and the press ripples) around a
// content; ButtonStyle is the text button on it. DrawInk draws one press ripple; the title bar's
// buttons use it too.
//
//   widget::Clickable save;   // kept across frames
//   while (save.Clicked(gtx)) Save();
//   material::Button(th, save, "Save").Layout(gtx);
//
// A ripple asks for frames only while it changes, so an idle button causes no redraws.
#pragma once

#include <string>

#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/layout/layout.h"
#include "teglo/material/theme.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"

namespace teglo::material {

// The part of a button that does not depend on its content.
struct ButtonLayoutStyle {
  image::NRGBA Background{};
  unit::Dp CornerRadius{};
  widget::Clickable* Button = nullptr;

  // The clickable area around w, which is centred on the background; the background is at least
  // the incoming minimum.
  layout::Dimensions Layout(const layout::Context& gtx, layout::Widget w) const;
};

struct ButtonStyle {
  std::string Text{};
  image::NRGBA Color{};  // of the text
  font::Font Font{};
  unit::Sp TextSize{};
  image::NRGBA Background{};
  unit::Dp CornerRadius{};
  layout::Inset Inset{};
  widget::Clickable* Button = nullptr;
  text::Shaper* Shaper = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
  layout::Dimensions operator()(const layout::Context& gtx) const { return Layout(gtx); }
};

// ContrastFg text at 14/16 of the theme's text size on ContrastBg, corners of 4 dp, insets of
// 10 dp above and below and 12 dp at the sides.
ButtonStyle Button(const Theme& th, widget::Clickable& button, std::string text);

// One press ripple: a grey disc centred on the press that grows over 0.5 s to cover the whole
// minimum area and fades in and out again, drawn in the current clip. It asks for a new frame
// while it still changes.
void DrawInk(const layout::Context& gtx, const widget::Press& press);

}  // namespace teglo::material
