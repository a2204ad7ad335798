/*
 * Draws the screen-choice warning and the follow-up disclaimer as centred dialogs, and turns their
 * button clicks into flags that the caller reads. Each Update only ever sets a flag, and nothing
 * here clears one, so a flag stays true for the life of its state.
 */
#include "src/ui/screen_warning.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/menu_icons.h"
#include "src/ui/notice_frame.h"
#include "src/ui/widgets.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

void ScreenWarningState::Update(const layout::Context& gtx) {
  // Both buttons are checked every frame, so if both clicks register in one frame, both flags end
  // up true.
  if (TryAgainClick.Clicked(gtx)) try_again_ = true;
  if (KeepClick.Clicked(gtx)) keep_chosen_ = true;
}

layout::Dimensions ScreenWarningStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  // The body is a single paragraph carrying the caller's message, with the same sizes the
  // disclaimer uses.
  const DialogParagraph body[] = {{State->Message(), Dp{340}, Dp{24}}};
  // Picking again is what the warning recommends, so the coloured button leads here.
  const auto buttons = [&](layout::Context g) {
    return LayoutButtonPair(g, PrimaryButton(th, State->TryAgainClick, "Choose a Different Screen"),
                            SecondaryButton(th, State->KeepClick, "Keep My Choice"));
  };
  // The warning icon in the warning colour marks this dialog; the disclaimer passes no icon.
  return LayoutCenteredDialog(
      gtx, th, {.icon = &DialogWarningIcon, .icon_color = ColorWarning, .body = body, .buttons = buttons});
}

void ScreenDisclaimerState::Update(const layout::Context& gtx) {
  if (OKClick.Clicked(gtx)) accepted_ = true;
}

layout::Dimensions ScreenDisclaimerStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  // The disclaimer's text is fixed, so its state carries no message.
  const DialogParagraph body[] = {{kScreenDisclaimerBody, Dp{340}, Dp{24}}};
  const auto button = [&](layout::Context g) {
    return LayoutNoticeButton(g, th, State->OKClick, "OK", Dp{200});
  };
  return LayoutCenteredDialog(gtx, th, {.body = body, .buttons = button});
}

}  // namespace zorvik::ui
