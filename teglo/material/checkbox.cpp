/*
 * Builds a material check box from a theme and draws it each frame. CheckBoxStyle::Layout runs
 * Checkable::LayoutLook inside the Bool's own layout, passing its value and its hovered or focused
 * state, and marks the area as a check box. LayoutLook lays out a row: a stack of the halo and the
 * glyph, followed by the inset label.
 */
#include "teglo/material/checkbox.h"

#include "teglo/f32/color.h"
#include "teglo/io/semantic.h"
#include "teglo/layout/flex.h"
#include "teglo/layout/layout.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/label.h"

namespace teglo::material {

CheckBoxStyle CheckBox(const Theme& th, widget::Bool& checkbox, std::string label) {
  CheckBoxStyle c;
  c.Label = std::move(label);
  c.Color = th.Palette.Fg;
  c.Font.Typeface = th.Face;
  c.TextSize = th.TextSize * 14.0f / 16.0f;
  c.IconColor = th.Palette.ContrastBg;
  c.Size = unit::Dp(26);
  c.Shaper = th.Shaper.get();
  c.CheckedStateIcon = th.Icon.CheckBoxChecked.get();
  c.UncheckedStateIcon = th.Icon.CheckBoxUnchecked.get();
  c.CheckBox = &checkbox;
  return c;
}

layout::Dimensions Checkable::LayoutLook(const layout::Context& gtx, bool checked, bool hovered) const {
  const auto halo = [&](layout::Context g) {
    // The halo is 4/3 of the glyph's side, in integer pixels. A 26 dp glyph at one pixel per dp
    // gives 104 / 3 = 34. The stack centres the 30-pixel inset glyph on it.
    const int64_t side = g.Dp(Size) * 4 / 3;
    if (hovered) {
      // The halo is painted only while hovered, yet it always reserves its space, so hovering does
      // not move the row.
      op::paint::FillShape(*g.Ops, f32::MulAlpha(IconColor, 70),
                           op::clip::Ellipse{{{0, 0}, {side, side}}}.Op(*g.Ops));
    }
    return layout::Dimensions{{side, side}, 0};
  };
  const auto glyph = [&](layout::Context g) {
    return layout::Inset::Uniform(unit::Dp(2)).Layout(g, [&](layout::Context g) {
      const int64_t side = g.Dp(Size);
      const image::NRGBA color = g.Enabled() ? IconColor : f32::Disabled(IconColor);
      // The glyph is given a minimum width of its side and no minimum height.
      g.Constraints.Min = {side, 0};
      (checked ? CheckedStateIcon : UncheckedStateIcon)->Layout(g, color);
      // A square of the side is reported whatever the icon returned, so the inset glyph always
      // takes side + 4 dp.
      return layout::Dimensions{{side, side}, 0};
    });
  };
  return layout::Flex{.Alignment = layout::Alignment::kMiddle}.Layout(
      gtx, {layout::Rigid([&](layout::Context g) {
              return layout::Stack{.Alignment = layout::Direction::kCenter}.Layout(
                  g, {layout::StackChild{.widget = halo}, layout::StackChild{.widget = glyph}});
            }),
            layout::Rigid([&](layout::Context g) {
              return layout::Inset::Uniform(unit::Dp(2)).Layout(g, [&](layout::Context g) {
                const op::CallOp color = ColorMaterial(*g.Ops, Color);
                return widget::Label{}.Layout(g, *Shaper, Font, TextSize, Label, color);
              });
            })});
}

layout::Dimensions CheckBoxStyle::Layout(const layout::Context& gtx) const {
  widget::Bool& b = *CheckBox;
  return b.Layout(gtx, [&](layout::Context g) {
    io::semantic::Add(*g.Ops, io::semantic::ClassOp::kCheckBox);
    // Focus shows the same halo as hover.
    return LayoutLook(g, b.Value, b.Hovered() || g.Focused(io::event::TagOf(&b)));
  });
}

}  // namespace teglo::material
