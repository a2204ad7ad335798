/*
 * Lays out the Rename Server dialog by passing three rows (a "Server Name" caption, the text field
 * bound to State's NameInput, and a note about who sees the name) to the shared name-dialog
 * layout, which also draws the Save button tied to SaveClick.
 */
#include "src/ui/rename_server.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::font::Weight;
using teglo::text::Alignment;
using teglo::unit::Dp;

// Theme and State must both be set, because both are dereferenced without a check.
layout::Dimensions RenameServerStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const teglo::material::LabelStyle label = DialogText(
      th, TextCaption, Weight::kSemiBold, th.Palette.TextSecondary, Alignment::kStart, "Server Name");
  const TextInputStyle field{.Theme = &th, .Input = &State->NameInput, .Hint = ""};
  // The field is wrapped as a widget so that it lays out with the context its row receives.
  const auto field_w = [&](layout::Context g) { return field.Layout(g); };
  const teglo::material::LabelStyle note =
      DialogText(th, TextTiny, Weight::kNormal, th.Palette.TextSecondary, Alignment::kStart,
                 "This name is shown to devices when they connect.");
  const DialogRow rows[] = {{label, SpaceS}, {field_w, SpaceS}, {note, Dp{20}}};
  return LayoutNameDialog(gtx, th, *State, State->SaveClick,
                          {.margin_v = SpaceXL, .align = layout::Alignment::kStart, .confirm_label = "Save"},
                          rows);
}

}  // namespace zorvik::ui
