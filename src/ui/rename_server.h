// The Rename Server dialog: the friendly name devices see, the field pre-filled with the current
// one. "Save" (or Enter) submits a name that is not blank.
//
//   ui::RenameServerState st(cfg.Get().friendly_name);
//   st.Update(gtx);
//   if (st.Submitted()) cfg.SetFriendlyName(st.Name());
//   ui::RenameServerStyle{&th, &st}.Layout(gtx);
#pragma once

#include <string_view>

#include "src/ui/name_dialog.h"

namespace zorvik::ui {

class RenameServerState : public NameDialogState {
 public:
  teglo::widget::Clickable SaveClick;

  explicit RenameServerState(std::string_view current_name) : NameDialogState(current_name) {}
  bool CanSave() { return CanConfirm(); }
  void Update(const teglo::layout::Context& gtx) { UpdateWith(gtx, SaveClick); }
};

struct RenameServerStyle {
  const ui::Theme* Theme = nullptr;
  RenameServerState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
