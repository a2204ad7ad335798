// The Delete confirmation: asks before a paired device is removed and its pairing revoked.
// "Delete" sets Confirmed, "Cancel" sets Cancelled; both may be set in one frame and neither is
// ever cleared.
//
//   ui::DeleteDeviceState st(id, name);
//   st.Update(gtx);
//   if (st.Confirmed() && !acted) { acted = true; remove_and_revoke(st.DeviceID()); close(); }
//   ui::DeleteDeviceStyle{&th, &st}.Layout(gtx);
#pragma once

#include <string>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

inline constexpr char kDeleteDeviceBody[] =
    "This will remove the device and revoke its pairing credentials. The device will need to scan a new QR "
    "code "
    "to reconnect.";

class DeleteDeviceState {
 public:
  teglo::widget::Clickable CancelClick;
  teglo::widget::Clickable DeleteClick;

  DeleteDeviceState(std::string device_id, std::string device_name)
      : device_id_(std::move(device_id)), device_name_(std::move(device_name)) {}
  DeleteDeviceState(const DeleteDeviceState&) = delete;
  DeleteDeviceState& operator=(const DeleteDeviceState&) = delete;

  void Update(const teglo::layout::Context& gtx);
  bool Cancelled() const { return cancelled_; }
  bool Confirmed() const { return confirmed_; }
  const std::string& DeviceID() const { return device_id_; }
  const std::string& DeviceName() const { return device_name_; }
  // Delete "<name>"?
  std::string DeleteHeading() const;

 private:
  std::string device_id_;
  std::string device_name_;
  bool cancelled_ = false;
  bool confirmed_ = false;
};

struct DeleteDeviceStyle {
  const ui::Theme* Theme = nullptr;
  DeleteDeviceState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
