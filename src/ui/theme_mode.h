// The settings UI's theme mode: light, dark, or following the desktop's colour scheme. The
// stored "theme_mode" text is String of the mode and is read back with ParseThemeMode; the
// application resolves kFollowDesktop to light or dark before it builds a theme.
//
//   for (ui::ThemeMode m : ui::ThemeModes) choice.Add(ui::Label(m));
//   cfg.SetThemeMode(std::string(ui::String(picked)));
#pragma once

#include <array>
#include <string_view>

#include "src/ui/palette.h"

namespace zorvik::ui {

enum class ThemeMode : int {
  kLight = 0,
  kDark = 1,
  kFollowDesktop = 2,
};

// The modes in the order the theme choice offers them.
inline constexpr std::array<ThemeMode, 3> ThemeModes{ThemeMode::kLight, ThemeMode::kDark, ThemeMode::kFollowDesktop};
inline constexpr ThemeMode DefaultThemeMode = ThemeMode::kDark;

// Trims white space and lower-cases: "light" is kLight, "system" is kFollowDesktop, any other
// text (the empty text included) is kDark.
ThemeMode ParseThemeMode(std::string_view text);

// The stored text: "light", "dark" or "system"; a value outside the three reads as light.
std::string_view String(ThemeMode mode);
// The text the theme choice shows: "Light", "Dark" or "System Default"; a value outside the
// three reads as light.
std::string_view Label(ThemeMode mode);

// The dark palette for kDark, the light one for anything else: callers resolve kFollowDesktop
// first, and a theme that cannot tell stays readable on the light colours.
constexpr Palette PaletteFor(ThemeMode mode) {
  return mode == ThemeMode::kDark ? DarkPalette() : LightPalette();
}

}  // namespace zorvik::ui
