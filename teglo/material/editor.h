// EditorStyle: a text field in the material look over a widget::Editor, with a hint shown while
// the field is empty; the empty field is at least as large as its hint.
//
//   widget::Editor name;   // kept across frames; name.SingleLine = true
//   material::Editor(th, name, "Device name").Layout(gtx);
#pragma once

#include <string>

#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/material/theme.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/editor.h"

namespace teglo::material {

struct EditorStyle {
  font::Font Font{};
  unit::Sp LineHeight{};      // 0: the shaper's
  float LineHeightScale = 0;  // 0: the shaper's
  unit::Sp TextSize{};
  image::NRGBA Color{};  // of the text
  std::string Hint{};    // shown while the text is empty
  image::NRGBA HintColor{};
  image::NRGBA SelectionColor{};
  widget::Editor* Editor = nullptr;
  text::Shaper* Shaper = nullptr;

  layout::Dimensions Layout(const layout::Context& gtx) const;
  layout::Dimensions operator()(const layout::Context& gtx) const { return Layout(gtx); }
};

// Text in Fg at the theme's text size, the hint in Fg at 187/255 of its alpha, the selection in
// the accent at 96/255 of its alpha.
EditorStyle Editor(const Theme& th, widget::Editor& editor, std::string hint);

}  // namespace teglo::material
