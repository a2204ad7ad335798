// Goldens of the Settings window (every row shown, and the fewest rows the program shows) and of
// the COSMIC display picker with a stored mapping that names no connected output, in both
// palettes, drawn by the real renderer on llvmpipe with the built-in faces and compared with the
// PNGs in testdata/. TEGLO_UPDATE_GOLDEN=1 writes the pictures instead.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/ui/display_picker.h"
#include "src/ui/settings_window.h"
#include "src/ui/theme.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::settingsgolden {
namespace {

namespace widgettest = teglo::widgettest;

std::string GoldenPath(const std::string& name) {
  return std::string(ZORVIK_UI_GOLDEN_DIR) + "/" + name + ".png";
}

// One frame of w in a window of size at 1 px per dp, drawn.
teglo::image::RGBAImage Draw(teglo::image::Point size, const std::function<void(teglo::layout::Context)>& w) {
  teglo::testing::FrameHarness h;
  h.Layout(size, {1, 1}, [&](teglo::layout::Context gtx) {
    w(gtx);
    return teglo::layout::Dimensions{.Size = size};
  });
  widgettest::Renderer gpu;
  EXPECT_TRUE(gpu.Open(static_cast<int>(size.X), static_cast<int>(size.Y)));
  return gpu.Draw(h.ops());
}

TEST(SettingsWindowGolden, EveryRowAndTheFewestInBothPalettes) {
  SettingsData every{.ShowAutoStart = true,
                     .AutoStartEnabled = true,
                     .ShowSuppressVKB = true,
                     .SuppressNativeVKB = false,
                     .ShowTextInjection = true,
                     .TextInjection = true,
                     .ShowCosmicDisplay = true,
                     .CosmicDisplayMap = "DP-2",
                     .ThemeMode = ThemeMode::kFollowDesktop,
                     .MaxConnections = 16,  // plus disabled
                     .ShowTypeKeyDelay = true,
                     .TypeKeyDelay = 2,
                     .ShowUpdateAutoApply = true,
                     .UpdateCheck = true,
                     .UpdateAutoApply = false,
                     .ShowFirewall = true,
                     .FirewallBlocked = true,
                     .ShowCaptureDisplay = true,
                     .CaptureDisplayName = ""};
  SettingsData fewest{.ShowSuppressVKB = true,
                      .ThemeMode = ThemeMode::kDark,
                      .MaxConnections = 0,  // drawn as 1, minus disabled
                      .ShowTypeKeyDelay = true,
                      .TypeKeyDelay = 50,  // plus disabled
                      .UpdateCheck = false};
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    for (const auto& [name, data] :
         {std::pair{std::string("every"), every}, std::pair{std::string("fewest"), fewest}}) {
      const std::string file = "settings_window_" + name + "_" + std::string(String(mode));
      SCOPED_TRACE(file);
      const Theme th = NewThemeMode(mode);
      SettingsWindowState state;
      const int h = SettingsWindowMinHeight(data);
      const auto img = Draw({kSettingsWindowWidth, h}, [&](teglo::layout::Context gtx) {
        SettingsWindowStyle{
            .Theme = &th, .State = &state, .Data = data, .UpdateHost = "updates.zorvik.invalid"}
            .Layout(gtx);
      });
      EXPECT_TRUE(teglo::gputest::CompareGolden(img, GoldenPath(file)));
    }
  }
}

TEST(DisplayPickerGolden, AStaleMappingTicksNoRow) {
  const std::vector<std::string> outputs{"DP-1", "HDMI-A-1"};
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    const std::string file = "display_picker_stale_" + std::string(String(mode));
    SCOPED_TRACE(file);
    const Theme th = NewThemeMode(mode);
    DisplayPickerState state(CosmicDisplayPickerOptions(outputs));
    const auto img = Draw({380, 380}, [&](teglo::layout::Context gtx) {
      DisplayPickerStyle{.Theme = &th, .State = &state, .Current = "DP-9"}.Layout(gtx);
    });
    EXPECT_TRUE(teglo::gputest::CompareGolden(img, GoldenPath(file)));
  }
}

}  // namespace
}  // namespace zorvik::ui::settingsgolden
