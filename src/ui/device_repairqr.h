// The re-pair confirmation: asks before a device gets new pairing credentials and a new QR code.
// The application may point it at another device while it is open (SetDevice before every
// Update until it is confirmed); the heading follows in the same frame.
//
//   ui::RepairQRState st(target.id, target.name);
//   if (!confirmed) st.SetDevice(target.id, target.name);   // the target of this moment
//   st.Update(gtx);
//   ui::RepairQRStyle{&th, &st}.Layout(gtx);
#pragma once

#include <string>

#include "src/ui/theme.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

inline constexpr char kRepairBody[] =
    "This will generate new pairing credentials for the device. You will need to scan the new QR code from "
    "the "
    "Zorvik app to reconnect.";

class RepairQRState {
 public:
  teglo::widget::Clickable CancelClick;
  teglo::widget::Clickable ContinueClick;

  RepairQRState(std::string device_id, std::string device_name)
      : device_id_(std::move(device_id)), device_name_(std::move(device_name)) {}
  RepairQRState(const RepairQRState&) = delete;
  RepairQRState& operator=(const RepairQRState&) = delete;

  void SetDevice(std::string device_id, std::string device_name) {
    device_id_ = std::move(device_id);
    device_name_ = std::move(device_name);
  }
  const std::string& DeviceID() const { return device_id_; }
  const std::string& DeviceName() const { return device_name_; }
  // Re-pair "<name>"?
  std::string Heading() const;

  void Update(const teglo::layout::Context& gtx);
  bool Cancelled() const { return cancelled_; }
  bool Confirmed() const { return confirmed_; }

 private:
  std::string device_id_;
  std::string device_name_;
  bool cancelled_ = false;
  bool confirmed_ = false;
};

struct RepairQRStyle {
  const ui::Theme* Theme = nullptr;
  RepairQRState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
