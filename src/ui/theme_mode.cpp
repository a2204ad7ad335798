/*
 * Converts theme modes to and from their stored text and the labels the theme choice shows.
 */
#include "src/ui/theme_mode.h"

#include <string>

namespace zorvik::ui {

ThemeMode ParseThemeMode(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  size_t first = text.find_first_not_of(kBlanks);
  // Empty or all-blank text has no first non-blank character, so it returns kDark before substr
  // could be reached with npos.
  if (first == std::string_view::npos) return ThemeMode::kDark;
  // For "  LiGHT\n", first is 2 and the last non-blank is 6, so 6 - 2 + 1 = 5 characters give
  // "LiGHT".
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "light") return ThemeMode::kLight;
  if (lower == "system") return ThemeMode::kFollowDesktop;
  return ThemeMode::kDark;
}

std::string_view String(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::kDark:
      return "dark";
    case ThemeMode::kFollowDesktop:
      return "system";
    default:
      return "light";
  }
}

std::string_view Label(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::kDark:
      return "Dark";
    case ThemeMode::kFollowDesktop:
      return "System Default";
    default:
      return "Light";
  }
}

}  // namespace zorvik::ui
