// LabelStyle: a piece of text in the material look, plain or (with State) selectable and
// copyable. Label and Body1 make one from a theme; any field may be changed before Layout.
//
//   material::LabelStyle title = material::Label(th, unit::Sp(20), "Settings");
//   title.MaxLines = 1;
//   title.Layout(gtx);
//   layout::Rigid(title);   // a style is also a widget
//
//   widget::Selectable about;   // kept across frames
//   LabelStyle l = material::Body1(th, licence_text);
//   l.State = &about;
//   l.Layout(gtx);
#pragma once

#include <string>

#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/material/theme.h"
#include "teglo/text/text.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/selectable.h"

namespace teglo::material {

struct LabelStyle {
  font::Font Font{};
  image::NRGBA Color{};
  image::NRGBA SelectionColor{};  // behind selected text (selectable labels only)
  text::Alignment Alignment = text::Alignment::kStart;
  int MaxLines = 0;  // 0: no limit
  text::WrapPolicy WrapPolicy = text::WrapPolicy::kHeuristically;
  std::string Truncator{};  // shown in place of text a line limit cut (empty: the shaper's)
  std::string Text{};
  unit::Sp TextSize{};
  unit::Sp LineHeight{};      // 0: the shaper's
  float LineHeightScale = 0;  // 0: the shaper's
  text::Shaper* Shaper = nullptr;
  widget::Selectable* State = nullptr;  // set: the text can be selected and copied

  // With State, its text becomes Text (when it differs) and it takes the label's settings.
  layout::Dimensions Layout(const layout::Context& gtx) const;
  layout::Dimensions operator()(const layout::Context& gtx) const { return Layout(gtx); }
};

// Text in Fg at the given size, with the theme's face and shaper; the selection colour is the
// accent at 96/255 of its alpha.
LabelStyle Label(const Theme& th, unit::Sp size, std::string text);
// A label at the theme's text size.
LabelStyle Body1(const Theme& th, std::string text);

// A recorded call that makes c the current paint.
op::CallOp ColorMaterial(op::Ops& o, image::NRGBA c);

}  // namespace teglo::material
