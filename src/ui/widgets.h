// The program's own small widgets, drawn from a Theme: four kinds of text button, an icon button,
// the section label and section header, a bordered one-line text field, a one-pixel separator and
// the round help button. Each is a plain value built for one frame and laid out at once; clicks,
// hover and text live in the widget::Clickable and widget::Editor the window keeps across frames
// and passes in by reference, so nothing here holds state between frames.
//
//   widget::Clickable save, menu;   // kept by the window
//   ui::PrimaryButton(th, save, "Save").Layout(gtx);
//   ui::IconButtonStyle b = ui::IconButton(th, menu, th.Palette.TextSecondary, menu_icon);
//   b.Active = menu_open;
//   b.Layout(gtx);
//   ui::Separator(gtx, th.Palette.Separator);
#pragma once

#include <string>

#include "src/ui/icon.h"
#include "src/ui/theme.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/material/button.h"
#include "teglo/widget/clickable.h"
#include "teglo/widget/editor.h"

namespace zorvik::ui {

// Text buttons: the material button with the program's colours, 8 dp corners, 16 sp semi-bold
// labels and insets of 11 dp above and below. Hover, focus, press and disabled looks are the
// material button's, derived from the background set here.
// White on Primary, 8 dp at the sides.
teglo::material::ButtonStyle PrimaryButton(const Theme& th, teglo::widget::Clickable& click, std::string text);
// PrimaryText on BgLight, 8 dp at the sides.
teglo::material::ButtonStyle SecondaryButton(const Theme& th, teglo::widget::Clickable& click, std::string text);
// White on Danger, 8 dp at the sides.
teglo::material::ButtonStyle DangerButton(const Theme& th, teglo::widget::Clickable& click, std::string text);
// PrimaryText on nothing, 14 dp at the sides: a ghost button has no resting background, so its
// label alone marks its extent.
teglo::material::ButtonStyle GhostButton(const Theme& th, teglo::widget::Clickable& click, std::string text);

// A clickable icon at IconButtonSize inside IconButtonPad, on a rounded background that shows
// the state: Fill when set (darker while hovered), else BgLight while hovered or Active, else
// nothing.
struct IconButtonStyle {
  const ui::Theme* Theme = nullptr;
  teglo::widget::Clickable* Click = nullptr;
  teglo::image::NRGBA Color{};  // of the icon at rest
  IconFunc Draw;                // empty: no icon, the padding alone
  bool Active = false;          // highlighted with the pointer elsewhere, e.g. while its menu is open
  teglo::image::NRGBA Fill{};   // a solid background; transparent for none

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// Not Active, no Fill; callers set those afterwards where needed.
IconButtonStyle IconButton(const Theme& th, teglo::widget::Clickable& click, teglo::image::NRGBA color,
                           IconFunc draw);

// Small bold text (TextTiny) drawn as given: callers pass capitals where they want them.
struct SectionLabelStyle {
  const ui::Theme* Theme = nullptr;
  std::string Text;
  teglo::image::NRGBA Color{};

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// In TextSecondary.
SectionLabelStyle SectionLabel(const Theme& th, std::string text);

// A BgLight band behind the text in capitals as a section label, inset 10 dp above, 8 dp below
// and SpaceL at the sides. The band is as wide as its content; give it a minimum width for a
// full-width band.
struct SectionHeaderStyle {
  const ui::Theme* Theme = nullptr;
  std::string Text;
  teglo::image::NRGBA Color{};

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// In TextSecondary.
SectionHeaderStyle SectionHeader(const Theme& th, std::string text);

// The state of one text field. The window configures the editor (single line, submit on Enter)
// and reads and sets its text.
struct TextInput {
  teglo::widget::Editor Editor;
};

// The material editor in TextPrimary at TextBody, its hint in TextSecondary, inside 10 dp above
// and below and 14 dp at the sides, within a rounded border that is SeparatorDark at rest and
// Primary while the editor holds the keyboard focus.
struct TextInputStyle {
  const ui::Theme* Theme = nullptr;
  TextInput* Input = nullptr;
  std::string Hint;  // shown while the field is empty; may be empty

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

// A line one physical pixel high (not one dp, so it stays a hairline at any density) across the
// whole maximum width; returns that width by 1.
teglo::layout::Dimensions Separator(const teglo::layout::Context& gtx, teglo::image::NRGBA color);

// A clickable Primary disc 24 dp across with a bold white question mark.
struct HelpCircleStyle {
  const ui::Theme* Theme = nullptr;
  teglo::widget::Clickable* Click = nullptr;

  teglo::layout::Dimensions Layout(const teglo::layout::Context& gtx) const;
};

HelpCircleStyle HelpCircle(const Theme& th, teglo::widget::Clickable& click);

}  // namespace zorvik::ui
