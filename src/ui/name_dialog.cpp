/*
 * Turns Enter presses in the name field and clicks on the two buttons into the submitted and
 * cancelled flags, and lays the dialog out as the caller's rows followed by Cancel and confirm.
 * Both the submit check in UpdateWith and the greying in LayoutNameDialog test the same trimmed
 * Name, so a greyed button is one that cannot submit.
 */
#include "src/ui/name_dialog.h"

#include <optional>
#include <variant>
#include <vector>

#include "src/base/text.h"
#include "teglo/widget/editor.h"

namespace zorvik::ui {

namespace layout = teglo::layout;

NameDialogState::NameDialogState(std::string_view preset) {
  NameInput.Editor.SingleLine = true;
  NameInput.Editor.Submit = true;
  if (!preset.empty()) NameInput.Editor.SetText(preset);
}

std::string NameDialogState::Name() { return std::string(TrimSpace(NameInput.Editor.Text())); }

void NameDialogState::UpdateWith(const layout::Context& gtx, teglo::widget::Clickable& confirm) {
  // Takes every editor event of the frame; Enter in a blank or all-space field is dropped.
  while (std::optional<teglo::widget::EditorEvent> e = NameInput.Editor.Update(gtx)) {
    if (std::holds_alternative<teglo::widget::SubmitEvent>(*e) && CanConfirm()) submitted_ = true;
  }
  // A click on a greyed button is taken and dropped, so it cannot count later once a name is there.
  if (confirm.Clicked(gtx) && CanConfirm()) submitted_ = true;
  if (CancelClick.Clicked(gtx)) cancelled_ = true;
}

layout::Dimensions LayoutNameDialog(const layout::Context& gtx, const Theme& th, NameDialogState& state,
                                    teglo::widget::Clickable& confirm, const NameDialogLook& look,
                                    std::span<const DialogRow> rows) {
  const bool can = !state.Name().empty();
  const auto buttons = [&](layout::Context g) {
    teglo::material::ButtonStyle ok = PrimaryButton(th, confirm, look.confirm_label);
    if (!can) ok.Background = th.Palette.TextTertiary;
    return LayoutButtonPair(g, SecondaryButton(th, state.CancelClick, "Cancel"), ok);
  };
  // A copy, so the button row can go after the caller's rows.
  std::vector<DialogRow> all(rows.begin(), rows.end());
  all.push_back({buttons, {}});
  return LayoutDialog(gtx, th, {.margin_v = look.margin_v, .align = look.align}, all);
}

}  // namespace zorvik::ui
