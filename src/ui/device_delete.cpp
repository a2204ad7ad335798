/*
 * Handles input and drawing for the Delete confirmation dialog. Update turns this frame's Cancel
 * and Delete clicks into flags that stay set. Layout draws a centred dialog with the error icon,
 * the heading built from the device name, one body paragraph and a Cancel/Delete button pair bound
 * to the state's clickables.
 */
#include "src/ui/device_delete.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/menu_icons.h"
#include "src/ui/widgets.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

void DeleteDeviceState::Update(const layout::Context& gtx) {
  // The two clicks are checked separately, so one frame can set both flags. Nothing here resets
  // either one.
  if (CancelClick.Clicked(gtx)) cancelled_ = true;
  if (DeleteClick.Clicked(gtx)) confirmed_ = true;
}

// The name is placed between quotes exactly as given, with no escaping.
std::string DeleteDeviceState::DeleteHeading() const { return "Delete \"" + device_name_ + "\"?"; }

layout::Dimensions DeleteDeviceStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const DialogParagraph body[] = {{kDeleteDeviceBody, Dp{280}, Dp{24}}};
  const auto buttons = [&](layout::Context g) {
    return LayoutButtonPair(g, SecondaryButton(th, State->CancelClick, "Cancel"),
                            DangerButton(th, State->DeleteClick, "Delete"));
  };
  return LayoutCenteredDialog(gtx, th,
                              {.icon = &DialogErrorIcon,
                               .icon_color = th.Palette.Danger,
                               .heading = State->DeleteHeading(),
                               .body = body,
                               .buttons = buttons});
}

}  // namespace zorvik::ui
