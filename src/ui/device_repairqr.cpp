/*
 * Turns the Cancel and Continue clicks into flags and draws the confirmation dialog: warning icon,
 * a heading built from the current device name, the fixed body text and the two buttons.
 */
#include "src/ui/device_repairqr.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/menu_icons.h"
#include "src/ui/widgets.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

void RepairQRState::Update(const layout::Context& gtx) {
  // The flags are only ever set here, never cleared, so the application can read them in any later
  // frame.
  if (CancelClick.Clicked(gtx)) cancelled_ = true;
  if (ContinueClick.Clicked(gtx)) confirmed_ = true;
}

// Built from the name at call time, so a SetDevice before Layout changes the heading in that same
// frame, e.g. "Re-pair \"Tablet\"?".
std::string RepairQRState::Heading() const { return "Re-pair \"" + device_name_ + "\"?"; }

layout::Dimensions RepairQRStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const DialogParagraph body[] = {{kRepairBody, Dp{280}, Dp{24}}};
  const auto buttons = [&](layout::Context g) {
    return LayoutButtonPair(g, SecondaryButton(th, State->CancelClick, "Cancel"),
                            PrimaryButton(th, State->ContinueClick, "Continue"));
  };
  return LayoutCenteredDialog(gtx, th,
                              {.icon = &DialogWarningIcon,
                               .icon_color = ColorWarning,
                               .heading = State->Heading(),
                               .body = body,
                               .buttons = buttons});
}

}  // namespace zorvik::ui
