// The context menu of one paired device: "Rename", "Regenerate QR Code", "Disconnect" (greyed out
// and inert while the device was offline when the menu opened) and "Revoke device access..." in the
// danger colour. It opens at the pointer over the device list, stays inside the list area, and
// reports a pick for one frame beside the device's id and name, which it keeps after closing.
//
//   if (row_clicked) menu.Show(device.device_id, device.name, device.connected, pointer);
//   menu.Update(gtx);
//   if (menu.Action() == ui::DeviceMenuAction::kDisconnect) Disconnect(menu.DeviceID);
//   ui::DeviceMenuStyle{&theme, &menu}.Layout(gtx);  // the top layer of the list area
//
// Everything runs on the main window's event-loop thread.
#pragma once

#include <string>

#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/widget/clickable.h"

namespace zorvik::ui {

enum class DeviceMenuAction : int { kNone = 0, kRename = 1, kShowQR = 2, kDisconnect = 3, kDelete = 4 };

class DeviceMenuState {
 public:
  std::string DeviceID;
  std::string DeviceName;
  bool Connected = false;  // as the device was when the menu opened
  bool Open = false;
  teglo::image::Point Anchor{};  // the wanted top-left corner of the card, in the list area's pixels
  teglo::widget::Clickable RenameClick, ShowQRClick, DisconnectClick, DeleteClick;
  teglo::widget::Clickable DismissClick;  // the invisible layer behind the open card

  // Opens the menu for a device at anchor, replacing whatever it held, with no pick.
  void Show(std::string device_id, std::string device_name, bool connected, teglo::image::Point anchor);
  // Clears the last pick; while open takes the entries' clicks (the last of several in one frame
  // wins, each closing the card) and a dismiss click. Disconnect's clicks are not taken while the
  // device was offline, so they neither act nor close the card.
  void Update(const teglo::layout::Context& gtx);
  DeviceMenuAction Action() const { return action_; }

 private:
  DeviceMenuAction action_ = DeviceMenuAction::kNone;
};

// The card's top-left corner: at the anchor, pushed left and up just enough to end inside area,
// but never past its left or top edge.
teglo::image::Point DeviceMenuCardOrigin(teglo::image::Point anchor, teglo::image::Point card,
                                         teglo::image::Point area);

struct DeviceMenuStyle {
  const ui::Theme* Theme = nullptr;
  DeviceMenuState* State = nullptr;

  // While open: a layer over the whole area that catches clicks outside the card, and the card.
  // Returns the area's size; nothing and zero while closed.
  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

}  // namespace zorvik::ui
