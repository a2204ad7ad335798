// The look every settings window draws with: a Theme holds the material theme prepared for this
// program (its own shaper over the built-in faces plus the system's fonts, the palette's colours,
// the body text size), the mode it was made for, one of the two palettes and the window's text
// zoom. Beside it the shared sizes: text sizes in sp, spacings and component sizes in dp.
//
//   ui::Theme th = ui::NewThemeMode(app.Ui().ResolvedTheme());   // one per window
//   gtx = th.ScaleContext(gtx);                                    // every frame: text follows the zoom
//   ui::PrimaryButton(th, save, "Save").Layout(gtx);
//
// A Theme belongs to the window that made it and is used only on that window's event-loop
// thread; it has no lock. Only FontScale changes after construction: a change of mode replaces
// the whole Theme, and a new Theme starts again at a zoom of 1.
#pragma once

#include "src/ui/palette.h"
#include "src/ui/theme_mode.h"
#include "teglo/layout/context.h"
#include "teglo/material/theme.h"
#include "teglo/unit/unit.h"

namespace zorvik::ui {

// Text sizes.
inline constexpr teglo::unit::Sp TextLarge{21};
inline constexpr teglo::unit::Sp TextTitle{20};
inline constexpr teglo::unit::Sp TextBody{17};  // the material text size, text fields, device names
inline constexpr teglo::unit::Sp TextButton{16};
inline constexpr teglo::unit::Sp TextCaption{15};
inline constexpr teglo::unit::Sp TextSmall{14};
inline constexpr teglo::unit::Sp TextTiny{13};  // section labels and headers, badges
inline constexpr teglo::unit::Sp MenuTextSize = TextBody;

// Spacings.
inline constexpr teglo::unit::Dp SpaceXS{4};
inline constexpr teglo::unit::Dp SpaceS{8};    // side inset of buttons and badges
inline constexpr teglo::unit::Dp SpaceM{14};   // side inset of ghost buttons
inline constexpr teglo::unit::Dp SpaceL{20};   // side inset of section headers and device rows
inline constexpr teglo::unit::Dp SpaceXL{28};
inline constexpr teglo::unit::Dp SpaceXXL{32};
inline constexpr teglo::unit::Dp SettingsRowInsetV{14};

// Component sizes.
inline constexpr teglo::unit::Dp ButtonRadius{8};
inline constexpr teglo::unit::Dp ButtonInsetV{11};
inline constexpr teglo::unit::Dp InputRadius{8};
inline constexpr teglo::unit::Dp InputBorder{1.5f};
inline constexpr teglo::unit::Dp BadgeRadius{4};
inline constexpr teglo::unit::Dp DotSizeLarge{10};
inline constexpr teglo::unit::Dp USBBadgeSize{14};
inline constexpr teglo::unit::Dp RepairBadgeSize{14};
inline constexpr teglo::unit::Dp IconButtonSize{20};  // the icon inside an icon button
inline constexpr teglo::unit::Dp IconButtonPad{6};    // around that icon
inline constexpr teglo::unit::Dp IconButtonGap{4};    // between neighbouring icon buttons
inline constexpr teglo::unit::Dp CheckboxSize{20};
inline constexpr teglo::unit::Dp TickSize{18};
inline constexpr teglo::unit::Dp StepperValueMinWidth{28};
inline constexpr teglo::unit::Dp ChevronSize{14};
inline constexpr teglo::unit::Dp DropdownChevronSize{18};

// The text zoom's limits and step.
inline constexpr float kMinFontScale = 0.5f;
inline constexpr float kMaxFontScale = 2.0f;
inline constexpr float kFontScaleStep = 0.1f;

struct Theme {
  // Shaper, material palette, text size and typeface for the material styles the widgets start
  // from. Copies of a Theme share its shaper.
  teglo::material::Theme Material;
  // As it was asked for: a theme made for kFollowDesktop keeps that mode (and light colours).
  ThemeMode Mode = DefaultThemeMode;
  ui::Palette Palette{};
  float FontScale = 1;  // text zoom, within [kMinFontScale, kMaxFontScale]

  void ZoomIn();
  void ZoomOut();
  void ResetZoom() { FontScale = 1; }
  // gtx with its pixels per sp multiplied by FontScale: text grows and shrinks, dp sizes stay.
  teglo::layout::Context ScaleContext(teglo::layout::Context gtx) const;
};

// A theme for mode with a shaper of its own, at zoom 1.
Theme NewThemeMode(ThemeMode mode);
// The dark theme of DefaultThemeMode: for off-screen measurements, the set-up wizard and the
// start-up error dialogs, drawn before any choice is known.
Theme NewTheme();

}  // namespace zorvik::ui
