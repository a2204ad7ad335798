// What the three dialogs in which the user types one name share: the field, "Cancel", the confirm
// button and the two result flags, and the frame they are drawn in. A blank name cannot be
// submitted: Enter and the confirm button do nothing until the trimmed name holds a character,
// and the confirm button is greyed meanwhile. The flags only ever go from false to true; a state
// serves one opening of its dialog.
//
// The dialogs themselves (AddDeviceState, RenameDeviceState, RenameServerState) add their confirm
// clickable and their rows; everything runs on the dialog window's event-loop thread.
#pragma once

#include <span>
#include <string>

#include "src/ui/dialog_frame.h"
#include "src/ui/theme.h"
#include "src/ui/widgets.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

class NameDialogState {
 public:
  TextInput NameInput;
  teglo::widget::Clickable CancelClick;

  NameDialogState(const NameDialogState&) = delete;
  NameDialogState& operator=(const NameDialogState&) = delete;
  // The dialogs derive from it with fields of their own, and may be held by this type.
  virtual ~NameDialogState() = default;

  // The field's text without white space at either end; blanks between words stay.
  std::string Name();
  bool Submitted() const { return submitted_; }
  bool Cancelled() const { return cancelled_; }

 protected:
  // A one-line field that submits on Enter, holding preset.
  explicit NameDialogState(std::string_view preset);
  bool CanConfirm() { return !Name().empty(); }
  // Takes the frame's editor events and clicks: Enter or confirm with a name submits, Cancel
  // cancels; both may happen in one frame.
  void UpdateWith(const teglo::layout::Context& gtx, teglo::widget::Clickable& confirm);

 private:
  bool submitted_ = false;
  bool cancelled_ = false;
};

// The frame of a name dialog: rows in a column between margin_v above and below (the last row's
// gap is the space above the buttons), then "Cancel" and the confirm button, the latter greyed on
// TextTertiary while the name is blank.
struct NameDialogLook {
  teglo::unit::Dp margin_v{};
  teglo::layout::Alignment align = teglo::layout::Alignment::kStart;
  const char* confirm_label = "";
};

teglo::layout::Dimensions LayoutNameDialog(const teglo::layout::Context& gtx, const Theme& th,
                                           NameDialogState& state, teglo::widget::Clickable& confirm,
                                           const NameDialogLook& look, std::span<const DialogRow> rows);

}  // namespace zorvik::ui
