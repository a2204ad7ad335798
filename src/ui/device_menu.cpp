/*
 * Keeps the state of one device's context menu, turns clicks on its entries into an action that
 * lasts a single frame, and draws the card over a full-area dismiss layer. Show sets the target
 * and opens the menu, Update is called each frame to read clicks, and Layout draws only while Open
 * is set. The card's corner is clamped into the overlay's area by DeviceMenuCardOrigin.
 */
#include "src/ui/device_menu.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "src/ui/app_menu.h"
#include "src/ui/menu_icons.h"
#include "teglo/layout/flex.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::image::Point;

void DeviceMenuState::Show(std::string device_id, std::string device_name, bool connected, Point anchor) {
  DeviceID = std::move(device_id);
  DeviceName = std::move(device_name);
  Connected = connected;
  Anchor = anchor;
  Open = true;
  // Clearing the pick here keeps a pick meant for the previous device from being reported against
  // the new one.
  action_ = DeviceMenuAction::kNone;
}

void DeviceMenuState::Update(const teglo::layout::Context& gtx) {
  // Cleared every frame, even while closed, so a pick is visible for exactly one frame after the
  // click.
  action_ = DeviceMenuAction::kNone;
  if (!Open) return;
  const auto pick = [&](teglo::widget::Clickable& click, DeviceMenuAction code) {
    if (!click.Clicked(gtx)) return;
    action_ = code;
    Open = false;
  };
  // Each later pick overwrites action_, so this order decides which of several clicks in one frame
  // wins: Delete over Disconnect over Show QR over Rename.
  pick(RenameClick, DeviceMenuAction::kRename);
  pick(ShowQRClick, DeviceMenuAction::kShowQR);
  // An offline device's entry is inert: its clicks stay unread and go when it is next laid out.
  if (Connected) pick(DisconnectClick, DeviceMenuAction::kDisconnect);
  pick(DeleteClick, DeviceMenuAction::kDelete);
  // Read after the entries, so a dismiss in the same frame closes the card but keeps a pick
  // already made.
  if (DismissClick.Clicked(gtx)) Open = false;
}

Point DeviceMenuCardOrigin(Point anchor, Point card, Point area) {
  int64_t x = anchor.X;
  int64_t y = anchor.Y;
  // Example: anchor (300, 50), card (120, 80), area (400, 300): 420 > 400 moves x to 280; y fits,
  // giving (280, 50).
  if (x + card.X > area.X) x = area.X - card.X;
  if (y + card.Y > area.Y) y = area.Y - card.Y;
  // A card wider than the area would get a negative x; the clamp keeps its left edge at 0 and lets
  // it run past the right edge instead.
  return {std::max<int64_t>(x, 0), std::max<int64_t>(y, 0)};
}

layout::Dimensions DeviceMenuStyle::Layout(const layout::Context& gtx) const {
  if (!State->Open) return {};
  const auto card = [&](layout::Context g) {
    const std::vector<MenuItem> items = {
        {.Click = &State->RenameClick, .Label = "Rename", .Icon = &MenuIconPencil},
        {.Click = &State->ShowQRClick, .Label = "Regenerate QR Code", .Icon = &MenuIconQRCode},
        MenuSeparatorItem(),
        {.Click = &State->DisconnectClick,
         .Label = "Disconnect",
         .Icon = &MenuIconDisconnect,
         .Disabled = !State->Connected},
        MenuSeparatorItem(),
        {.Click = &State->DeleteClick, .Label = "Revoke device access...", .Icon = &MenuIconTrash, .Danger = true},
    };
    const Point anchor = State->Anchor;
    // The overlay's own maximum is the area the card is kept inside.
    const Point area = g.Constraints.Max;
    return LayoutMenuCard(g, *Theme, items, [anchor, area](Point c) { return DeviceMenuCardOrigin(anchor, c, area); });
  };
  return LayoutMenuOverlay(gtx, State->DismissClick, card);
}

}  // namespace zorvik::ui
