// The Add Device dialog: the user names the device about to be paired; the application then
// makes its credentials and shows the pairing QR code. "Generate QR" (or Enter) submits a name
// that is not blank.
//
//   ui::AddDeviceState st;                       // one per opening, kept by the window
//   st.Update(gtx);
//   if (st.Cancelled()) close();
//   if (st.Submitted()) { name = st.Name(); close(); }
//   ui::AddDeviceStyle{&th, &st}.Layout(gtx);    // its height is the window's
#pragma once

#include "src/ui/name_dialog.h"

namespace zorvik::ui {

inline constexpr char kAddDeviceHeading[] = "Name this device";
inline constexpr char kAddDeviceHint[] = "e.g. My iPhone";

class AddDeviceState : public NameDialogState {
 public:
  teglo::widget::Clickable GenerateClick;

  AddDeviceState() : NameDialogState("") {}
  bool CanGenerate() { return CanConfirm(); }
  void Update(const teglo::layout::Context& gtx) { UpdateWith(gtx, GenerateClick); }
};

struct AddDeviceStyle {
  const ui::Theme* Theme = nullptr;
  AddDeviceState* State = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
