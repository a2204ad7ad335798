// The Rename Device dialog: a new name for a paired device, the field pre-filled with the name the
// device menu showed. "Save" (or Enter) submits a name that is not blank; the state keeps the
// device's identifier for the application to write to.
//
//   ui::RenameDeviceState st(id, current_name);
//   st.Update(gtx);
//   if (st.Submitted()) cfg.UpdateDevice(st.DeviceID(), ...st.Name()...);
//   ui::RenameDeviceStyle{&th, &st}.Layout(gtx);
#pragma once

#include <string>

#include "src/ui/name_dialog.h"

namespace zorvik::ui {

class RenameDeviceState : public NameDialogState {
 public:
  teglo::widget::Clickable SaveClick;

  RenameDeviceState(std::string device_id, std::string_view current_name)
      : NameDialogState(current_name), device_id_(std::move(device_id)) {}
  bool CanSave() { return CanConfirm(); }
  const std::string& DeviceID() const { return device_id_; }
  void Update(const teglo::layout::Context& gtx) { UpdateWith(gtx, SaveClick); }

 private:
  std::string device_id_;
};

struct RenameDeviceStyle {
  const ui::Theme* Theme = nullptr;
  RenameDeviceState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
