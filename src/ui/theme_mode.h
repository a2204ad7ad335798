// The settings UI's theme mode: light, dark, or following the desktop's colour scheme. The
// stored "theme_mode" text is turned into a mode with ParseThemeMode; the application resolves
// kFollowDesktop to light or dark before it builds a theme.
#pragma once

#include <string_view>

namespace zorvik::ui {

enum class ThemeMode : int {
  kLight = 0,
  kDark = 1,
  kFollowDesktop = 2,
};

// Trims white space and lower-cases: "light" is kLight, "system" is kFollowDesktop, any other
// text (the empty text included) is kDark.
ThemeMode ParseThemeMode(std::string_view text);

}  // namespace zorvik::ui
