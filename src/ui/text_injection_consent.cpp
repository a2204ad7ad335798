/*
 * Draws the text-injection consent dialog, records which of its two buttons was clicked, and
 * measures the dialog's height off-screen. Update reads clicks from the same Clickables that
 * Layout hands to the buttons through State. TextInjectionConsentHeight lays the same style out
 * with a state of its own that is never shown.
 */
#include "src/ui/text_injection_consent.h"

#include "src/ui/dialog_frame.h"
#include "src/ui/measure.h"
#include "src/ui/menu_icons.h"
#include "src/ui/widgets.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::unit::Dp;

void TextInjectionConsentState::Update(const layout::Context& gtx) {
  // Neither flag is ever cleared, so Answered stays true after the first click; if both buttons
  // report a click in one frame, both flags are set and Allowed reports true.
  if (DeclineClick.Clicked(gtx)) declined_ = true;
  if (AllowClick.Clicked(gtx)) allowed_ = true;
}

layout::Dimensions TextInjectionConsentStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const DialogParagraph body[] = {{kConsentBody1, Dp{340}, SpaceS}, {kConsentBody2, Dp{340}, Dp{24}}};
  const auto buttons = [&](layout::Context g) {
    return LayoutButtonPair(g, SecondaryButton(th, State->DeclineClick, "Not Now"),
                            PrimaryButton(th, State->AllowClick, "Allow"));
  };
  return LayoutCenteredDialog(gtx, th,
                              {.icon = &DialogWarningIcon,
                               .icon_color = th.Palette.Primary,
                               .heading = kConsentHeading,
                               .body = body,
                               .buttons = buttons});
}

int64_t TextInjectionConsentHeight(TextInjectionChange change) {
  // Palettes do not change sizes: the dark theme stands for both.
  const Theme th = NewThemeMode(ThemeMode::kDark);
  // A throwaway state: the dialog's texts do not depend on change, so only the size is taken from
  // it.
  TextInjectionConsentState state(change);
  return MeasureDialogHeight(420, [&](const layout::Context& gtx) {
    return TextInjectionConsentStyle{.Theme = &th, .State = &state}.Layout(gtx);
  });
}

}  // namespace zorvik::ui
