// The material theme: the colours, text size, touch-target size, font face, text shaper and toggle
// icons every material style is made from. A window (or the settings UI) keeps one Theme; styles
// made from it point into it and must not outlive it.
//
//   material::Theme th = material::NewTheme();
//   material::Theme dark = th.WithPalette({.Bg = black, .Fg = white, .ContrastBg = accent, .ContrastFg = white});
//   material::Body1(th, "Paired devices").Layout(gtx);
#pragma once

#include <memory>

#include "teglo/font/font.h"
#include "teglo/image/image.h"
#include "teglo/text/shaper.h"
#include "teglo/unit/unit.h"
#include "teglo/widget/icon.h"

namespace teglo::material {

// Non-premultiplied 8-bit colours.
struct Palette {
  image::NRGBA Bg{};          // background
  image::NRGBA Fg{};          // text and icons on Bg
  image::NRGBA ContrastBg{};  // accent: buttons, check marks, selections
  image::NRGBA ContrastFg{};  // text and icons on ContrastBg
  friend bool operator==(const Palette&, const Palette&) = default;
};

// The toggle glyphs of check boxes and radio buttons. Icons keep their last image, so they are
// used only on the window's event-loop thread, like the theme.
struct ToggleIcons {
  std::shared_ptr<widget::Icon> CheckBoxChecked;
  std::shared_ptr<widget::Icon> CheckBoxUnchecked;
  std::shared_ptr<widget::Icon> RadioChecked;
  std::shared_ptr<widget::Icon> RadioUnchecked;
};

struct Theme {
  std::shared_ptr<text::Shaper> Shaper;  // shared by every style made from the theme
  material::Palette Palette{};
  unit::Sp TextSize{16};
  ToggleIcons Icon{};
  font::Typeface Face{};        // written into the Typeface of every style's font
  unit::Dp FingerSize{38};      // smallest comfortable touch target (shortest scrollbar thumb)

  // A copy with another palette, sharing the shaper and the icons.
  Theme WithPalette(const material::Palette& p) const;
};

// The palette of NewTheme: black on white with an indigo accent.
inline constexpr Palette kDefaultPalette{
    .Bg = {255, 255, 255, 255}, .Fg = {0, 0, 0, 255}, .ContrastBg = {63, 81, 181, 255}, .ContrastFg = {255, 255, 255, 255}};

// A theme with a new shaper made with the options (none: the system's fonts), the default palette,
// text size 16 sp, finger size 38 dp and the built-in Material Design toggle icons. The built-in
// icon data always decodes; if it did not, that is a build fault and stops the program with the
// decoder's error.
Theme NewTheme(std::span<const text::ShaperOption> shaper_options = {});

}  // namespace teglo::material
