// CheckBoxStyle: a check box with its label over a widget::Bool; a click (or Return or Space while
// it holds the focus) toggles the Bool.
//
//   widget::Bool dont_show;   // kept across frames
//   material::CheckBox(th, dont_show, "Don't show again").Layout(gtx);
#pragma once

#include <string>

#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/material/theme.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/clickable.h"
#include "teglo/widget/icon.h"

namespace teglo::material {

// The look shared by check boxes: the glyph, with a halo while hovered, and the label beside it.
struct Checkable {
  std::string Label{};
  image::NRGBA Color{};  // of the label
  font::Font Font{};
  unit::Sp TextSize{};
  image::NRGBA IconColor{};  // of the glyph and its halo
  unit::Dp Size{};           // the glyph's side
  text::Shaper* Shaper = nullptr;
  widget::Icon* CheckedStateIcon = nullptr;
  widget::Icon* UncheckedStateIcon = nullptr;

  // The glyph (in its disabled look when the context is not enabled) and the label in a row,
  // centred on each other.
  layout::Dimensions LayoutLook(const layout::Context& gtx, bool checked, bool hovered) const;
};

struct CheckBoxStyle : Checkable {
  widget::Bool* CheckBox = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
  layout::Dimensions operator()(const layout::Context& gtx) const { return Layout(gtx); }
};

// Label in Fg at 14/16 of the theme's text size; a 26 dp glyph in ContrastBg.
CheckBoxStyle CheckBox(const Theme& th, widget::Bool& checkbox, std::string label);

}  // namespace teglo::material
