/*
 * Checks that ParseThemeMode trims and case-folds only the two words it recognises, sending
 * everything else to kDark, and that each mode keeps its integer value.
 */
#include "src/ui/theme_mode.h"

#include <gtest/gtest.h>

namespace zorvik::ui {
namespace {

TEST(ParseThemeModeTest, Table) {
  struct Case {
    std::string_view text;
    ThemeMode want;
  };
  const Case cases[] = {
      {"light", ThemeMode::kLight},
      {"  LiGHT\n", ThemeMode::kLight},
      {"system", ThemeMode::kFollowDesktop},
      {"\tSYSTEM ", ThemeMode::kFollowDesktop},
      {"dark", ThemeMode::kDark},
      {"", ThemeMode::kDark},
      {"   ", ThemeMode::kDark},
      {"lightish", ThemeMode::kDark},
      {"sys tem", ThemeMode::kDark},
      {"follow", ThemeMode::kDark},
  };
  for (const auto& c : cases) {
    // The quotes around the text make empty and blank inputs visible in a failure message.
    EXPECT_EQ(ParseThemeMode(c.text), c.want) << "text " << '"' << c.text << '"';
  }
}

// Pins each enumerator to its integer, so reordering or renumbering the enum fails here.
TEST(ParseThemeModeTest, ModesHaveTheirStoredNumbers) {
  EXPECT_EQ(static_cast<int>(ThemeMode::kLight), 0);
  EXPECT_EQ(static_cast<int>(ThemeMode::kDark), 1);
  EXPECT_EQ(static_cast<int>(ThemeMode::kFollowDesktop), 2);
}

}  // namespace
}  // namespace zorvik::ui
