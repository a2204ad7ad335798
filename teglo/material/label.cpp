/*
 * Builds material-styled text. Label and Body1 fill a LabelStyle from a theme. ColorMaterial
 * records a paint colour as a call that a widget replays where it paints. LabelStyle::Layout
 * pushes its text and settings into a persistent Selectable when State is set, and otherwise draws
 * through a one-off widget::Label.
 */
#include "teglo/material/label.h"

#include "teglo/f32/color.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/label.h"

namespace teglo::material {

// Recording the ColorOp keeps it from changing the current paint now; only replaying the returned
// call applies it.
op::CallOp ColorMaterial(op::Ops& o, image::NRGBA c) {
  op::MacroOp m = op::Record(o);
  op::paint::ColorOp{c}.Add(o);
  return m.Stop();
}

LabelStyle Label(const Theme& th, unit::Sp size, std::string text) {
  LabelStyle l;
  l.Font.Typeface = th.Face;
  l.Color = th.Palette.Fg;
  l.SelectionColor = f32::MulAlpha(th.Palette.ContrastBg, 96);
  l.Text = std::move(text);
  l.TextSize = size;
  l.Shaper = th.Shaper.get();
  return l;
}

LabelStyle Body1(const Theme& th, std::string text) { return Label(th, th.TextSize, std::move(text)); }

layout::Dimensions LabelStyle::Layout(const layout::Context& gtx) const {
  const op::CallOp text_color = ColorMaterial(*gtx.Ops, Color);
  // Only the selectable path records a selection colour.
  if (State != nullptr) {
    const op::CallOp selection_color = ColorMaterial(*gtx.Ops, SelectionColor);
    // The text is replaced only when it differs, so a selection survives frames that pass the same
    // text.
    if (State->Text() != Text) State->SetText(Text);
    // These settings are copied on every Layout, so edits to the style reach the persistent state.
    State->Alignment = Alignment;
    State->MaxLines = MaxLines;
    State->Truncator = Truncator;
    State->WrapPolicy = WrapPolicy;
    State->LineHeight = LineHeight;
    State->LineHeightScale = LineHeightScale;
    return State->Layout(gtx, Shaper, Font, TextSize, text_color, selection_color);
  }
  // Without State, a fresh label is built each frame and keeps nothing between frames.
  const widget::Label l{.Alignment = Alignment,
                        .MaxLines = MaxLines,
                        .Truncator = Truncator,
                        .WrapPolicy = WrapPolicy,
                        .LineHeight = LineHeight,
                        .LineHeightScale = LineHeightScale};
  return l.Layout(gtx, *Shaper, Font, TextSize, Text, text_color);
}

}  // namespace teglo::material
