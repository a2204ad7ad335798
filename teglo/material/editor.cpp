/*
 * Builds a material text field from a theme and lays it out over a persistent widget::Editor.
 * Layout records the hint label into a macro before the editor is drawn. That hint's size becomes
 * the field's minimum size. The recorded hint is replayed after the editor, and only when the
 * editor holds no text.
 */
#include "teglo/material/editor.h"

#include <algorithm>

#include "teglo/f32/color.h"
#include "teglo/material/label.h"
#include "teglo/op/op.h"
#include "teglo/widget/label.h"

namespace teglo::material {

EditorStyle Editor(const Theme& th, widget::Editor& editor, std::string hint) {
  EditorStyle e;
  e.Font.Typeface = th.Face;
  e.TextSize = th.TextSize;
  e.Color = th.Palette.Fg;
  e.Hint = std::move(hint);
  // The test theme's Fg is {0,0,0,255}, so the hint comes out as {0,0,0,187}.
  e.HintColor = f32::MulAlpha(th.Palette.Fg, 187);
  e.SelectionColor = f32::MulAlpha(th.Palette.ContrastBg, 96);
  e.Editor = &editor;
  e.Shaper = th.Shaper.get();
  return e;
}

layout::Dimensions EditorStyle::Layout(const layout::Context& gtx_in) const {
  layout::Context gtx = gtx_in;
  widget::Editor& ed = *Editor;
  // The colour calls are recorded before the hint macro starts, so they are not part of the hint's
  // recording.
  const op::CallOp text_color = ColorMaterial(*gtx.Ops, Color);
  const op::CallOp hint_color = ColorMaterial(*gtx.Ops, HintColor);
  // In a disabled context the selection call carries f32::Disabled of the colour instead.
  const op::CallOp selection_color =
      ColorMaterial(*gtx.Ops, gtx.Enabled() ? SelectionColor : f32::Disabled(SelectionColor));

  // The hint, recorded now and drawn only over an empty field.
  op::MacroOp m = op::Record(*gtx.Ops);
  // A single-line editor caps its hint at one line; 0 leaves a multi-line hint unlimited.
  const widget::Label hint{.Alignment = ed.Alignment,
                           .MaxLines = ed.SingleLine ? 1 : 0,
                           .LineHeight = LineHeight,
                           .LineHeightScale = LineHeightScale};
  const layout::Dimensions hint_dims = hint.Layout(gtx, *Shaper, Font, TextSize, Hint, hint_color);
  const op::CallOp hint_call = m.Stop();
  // Example: a 120×19 hint under a zero minimum raises the minimum to 120×19, so an empty field
  // still has the hint's size.
  gtx.Constraints.Min.X = std::max(gtx.Constraints.Min.X, hint_dims.Size.X);
  gtx.Constraints.Min.Y = std::max(gtx.Constraints.Min.Y, hint_dims.Size.Y);

  // The editor outlives the style, so the style's line-height settings are copied onto it on every
  // Layout.
  ed.LineHeight = LineHeight;
  ed.LineHeightScale = LineHeightScale;
  const layout::Dimensions dims = ed.Layout(gtx, Shaper, Font, TextSize, text_color, selection_color);
  // The hint is added after the editor's ops, so it draws on top, and it is skipped whenever there
  // is text.
  if (ed.Len() == 0) hint_call.Add(*gtx.Ops);
  return dims;
}

}  // namespace teglo::material
