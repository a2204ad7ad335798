#include "src/ui/device_menu.h"

#include <algorithm>
#include <utility>

namespace zorvik::ui {

using teglo::image::Point;

void DeviceMenuState::Show(std::string device_id, std::string device_name, bool connected, Point anchor) {
  DeviceID = std::move(device_id);
  DeviceName = std::move(device_name);
  Connected = connected;
  Anchor = anchor;
  Open = true;
  action_ = DeviceMenuAction::kNone;
}

void DeviceMenuState::Update(const teglo::layout::Context& gtx) {
  action_ = DeviceMenuAction::kNone;
  if (!Open) return;
  const auto pick = [&](teglo::widget::Clickable& click, DeviceMenuAction code) {
    if (!click.Clicked(gtx)) return;
    action_ = code;
    Open = false;
  };
  pick(RenameClick, DeviceMenuAction::kRename);
  pick(ShowQRClick, DeviceMenuAction::kShowQR);
  // An offline device's entry is inert: its clicks stay unread and go when it is next laid out.
  if (Connected) pick(DisconnectClick, DeviceMenuAction::kDisconnect);
  pick(DeleteClick, DeviceMenuAction::kDelete);
  if (DismissClick.Clicked(gtx)) Open = false;
}

Point DeviceMenuCardOrigin(Point anchor, Point card, Point area) {
  int64_t x = anchor.X;
  int64_t y = anchor.Y;
  if (x + card.X > area.X) x = area.X - card.X;
  if (y + card.Y > area.Y) y = area.Y - card.Y;
  return {std::max<int64_t>(x, 0), std::max<int64_t>(y, 0)};
}

}  // namespace zorvik::ui
