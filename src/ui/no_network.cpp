/*
 * Turns an OK click into the dismissed flag and draws the notice as a centred dialog: the amber
 * warning icon, the body text and one OK button 200 dp wide.
 */
#include "src/ui/no_network.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/menu_icons.h"
#include "src/ui/notice_frame.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

void NoNetworkState::Update(const layout::Context& gtx) {
  // Nothing here clears the flag again.
  if (OKClick.Clicked(gtx)) dismissed_ = true;
}

layout::Dimensions NoNetworkStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const DialogParagraph body[] = {{kNoNetworkBody, Dp{340}, Dp{24}}};
  const auto button = [&](layout::Context g) {
    return LayoutNoticeButton(g, th, State->OKClick, "OK", Dp{200});
  };
  return LayoutCenteredDialog(
      gtx, th, {.icon = &DialogWarningIcon, .icon_color = ColorWarning, .body = body, .buttons = button});
}

}  // namespace zorvik::ui
