/*
 * Builds the Add Device dialog as four centred rows (the phone icon in Primary, the semibold
 * heading, the secondary caption and the name field) and passes them, with the state and its
 * GenerateClick as the confirm button labelled "Generate QR", to LayoutNameDialog.
 */
#include "src/ui/add_device.h"

#include "src/ui/device_list.h"

namespace zorvik::ui {

namespace layout = teglo::layout;
using teglo::font::Weight;
using teglo::text::Alignment;
using teglo::unit::Dp;

layout::Dimensions AddDeviceStyle::Layout(const layout::Context& gtx) const {
  const ui::Theme& th = *Theme;
  const auto icon = [&](layout::Context g) {
    return LayoutPhoneIcon(g, kDialogIconSize, th.Palette.Primary);
  };
  const teglo::material::LabelStyle heading = DialogText(
      th, TextBody, Weight::kSemiBold, th.Palette.TextPrimary, Alignment::kMiddle, kAddDeviceHeading);
  const teglo::material::LabelStyle note =
      DialogText(th, TextCaption, Weight::kNormal, th.Palette.TextSecondary, Alignment::kMiddle,
                 "A friendly name to identify the device.");
  const auto field = [&](layout::Context g) {
    // Set in every frame: the field is centred only in this dialog.
    State->NameInput.Editor.Alignment = Alignment::kMiddle;
    return TextInputStyle{.Theme = &th, .Input = &State->NameInput, .Hint = kAddDeviceHint}.Layout(g);
  };
  const DialogRow rows[] = {{icon, Dp{12}}, {heading, Dp{4}}, {note, Dp{24}}, {field, Dp{24}}};
  // GenerateClick is the same clickable that AddDeviceState::Update hands to UpdateWith, so a
  // click on the button drawn here is the one that submits the name.
  return LayoutNameDialog(
      gtx, th, *State, State->GenerateClick,
      {.margin_v = SpaceXXL, .align = layout::Alignment::kMiddle, .confirm_label = "Generate QR"}, rows);
}

}  // namespace zorvik::ui
