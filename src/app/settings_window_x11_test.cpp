// The Settings window and the COSMIC display picker as the program opens them, on Xvfb with the
// real toolkit, over an App with a real configuration in a temporary HOME: opened through the main
// window's settings entry, clicked with XTest where the rows are, and read back from server.json,
// the autostart directory, the window's size and its pixels. Where the rows are comes from laying
// the same window body out off-screen with the same data (every check, action and theme row
// paints its background rectangle; the window's density is 1 px per dp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/app.h"
#include "src/app/main_window.h"
#include "src/app/settings_window.h"
#include "src/app/window_places_testing.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/input/textroute/textroute.h"
#include "src/ui/display_picker.h"
#include "src/ui/palette.h"
#include "src/ui/settings_window.h"
#include "src/ui/theme.h"
#include "teglo/widget/widget_testing.h"
#include "testing/scoped_env.h"
#include "testing/teglo_frame_harness.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
using placestest::MapRows;
using placestest::RowMap;
using teglo::image::Rectangle;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;

class SettingsX11Test : public testing::AppWindowTest {
 protected:
  SettingsX11Test() : AppWindowTest({.width = 1200, .height = 1000}) {}

  // The App over server.json in the temporary HOME; ibus says what the text routes' probe finds.
  void StartApp(bool ibus) {
    AppDeps deps;
    input::textroute::Options routes;
    routes.probe = [ibus] { return input::textroute::Capabilities{.x11 = true, .ibus = ibus}; };
    deps.text_routes = std::make_shared<input::textroute::Routes>(std::move(routes));
    deps.redraw_windows = [this] { runner_.InvalidateAll(); };
    deps.send_notice = [this](const std::string& summary, const std::string& body) {
      std::lock_guard lock(mu_);
      notices_.push_back(summary + " / " + body);
    };
    deps.write_cosmic_map = [this](const std::string& output) -> Status {
      std::lock_guard lock(mu_);
      cosmic_writes_.push_back(output);
      if (fail_cosmic_write_) return std::unexpected(Error("cosmic: write input_devices: is a directory"));
      return {};
    };
    AppWindowTest::StartApp(std::move(deps));
  }

  // Opens Settings through the main window's entry and waits for its first frame (the "General"
  // band at its top left): a click before it would land on nothing.
  unsigned long OpenSettings() {
    BuildMainWindowActions(runner_, *app_, nullptr).settings();
    const unsigned long w = WaitForShown(ui::WindowKind::kSettings);
    if (w == 0 || !WaitFor([&] { return Shows(w, 5, 5, app_->Ui().Theme().Palette.BgLight); })) return 0;
    return w;
  }
  // Waits for a picker's first frame: the Cancel button's fill near its left end.
  unsigned long WaitForPicker(const std::string& title = "COSMIC Display Mapping") {
    const unsigned long w = user_->WaitForWindow(title);
    if (w == 0) return 0;
    auto g = user_->GeometryOf(w);
    if (!g || !WaitFor([&] { return Shows(w, 30, g->height - 40, app_->Ui().Theme().Palette.BgLight); }))
      return 0;
    return w;
  }

  std::mutex mu_;
  std::vector<std::string> notices_;
  std::vector<std::string> cosmic_writes_;
  bool fail_cosmic_write_ = false;
};

TEST_F(SettingsX11Test, OpensAtItsMeasuredSizeAndEachRowChangesTheStoredSetting) {
  ASSERT_NO_FATAL_FAILURE(StartApp(/*ibus=*/false));
  const unsigned long w = OpenSettings();
  ASSERT_NE(w, 0u);
  ui::SettingsData data = SettingsDataNow(*app_);
  EXPECT_TRUE(data.ShowAutoStart);  // HOME is absolute: there is an autostart directory
  EXPECT_FALSE(data.ShowTextInjection);
  const RowMap rows = MapRows(data);
  ASSERT_TRUE(WaitFor([&] {
    auto g = user_->GeometryOf(w);
    return g && g->width == 420 && g->height == rows.height;
  })) << rows.height;
  EXPECT_EQ(user_->Hints(w).min_height, rows.height);
  EXPECT_EQ(rows.rows.count("Allow Typing Beyond Your Layout"), 0u);

  // Check for Updates: stored true by default, cleared by a click.
  ASSERT_TRUE(Stored().update_check.value_or(true));
  ClickAt(w, rows.rows.at("Check for Updates"));
  ASSERT_TRUE(WaitFor([&] { return Stored().update_check == std::optional<bool>(false); }));

  // The connection limit's plus, from the stored limit.
  const int64_t limit = Stored().max_connections;
  ClickAt(w, rows.steppers.at("Max Connections").second);
  ASSERT_TRUE(WaitFor([&] { return Stored().max_connections == limit + 1; })) << limit;

  // The typing delay: plus from the effective 2 ms, then minus back.
  ClickAt(w, rows.steppers.at("Typing Delay (ms)").second);
  ASSERT_TRUE(WaitFor([&] { return Stored().type_key_delay_ms == std::optional<int64_t>(3); }));
  ClickAt(w, rows.steppers.at("Typing Delay (ms)").first);
  ASSERT_TRUE(WaitFor([&] { return Stored().type_key_delay_ms == std::optional<int64_t>(2); }));

  // Start on Login writes the entry, a second click removes it.
  const std::filesystem::path entry = home_.path() / ".config" / "autostart" / "zorvik-server.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));
  ClickAt(w, rows.rows.at("Start on Login"));
  ASSERT_TRUE(WaitFor([&] { return Stored().auto_start && std::filesystem::exists(entry); }));
  ClickAt(w, rows.rows.at("Start on Login"));
  ASSERT_TRUE(WaitFor([&] { return !Stored().auto_start && !std::filesystem::exists(entry); }));

  // On-screen keyboard: unset counts as off, so the first click stores on.
  ClickAt(w, rows.rows.at("Suppress On-Screen Keyboard"));
  ASSERT_TRUE(WaitFor([&] { return Stored().suppress_native_vkb == std::optional<bool>(true); }));
}

TEST_F(SettingsX11Test, APickInTheThemeListRecoloursTheWindowAndIsStored) {
  ASSERT_NO_FATAL_FAILURE(StartApp(/*ibus=*/false));
  ASSERT_EQ(app_->Ui().ThemeMode(), ui::ThemeMode::kDark);
  const unsigned long w = OpenSettings();
  ASSERT_NE(w, 0u);
  const RowMap rows = MapRows(SettingsDataNow(*app_));
  const Rectangle theme = rows.rows.at("Theme");
  // At the right end of a row, in its inset: the window's Surface.
  const Rectangle probe_row = rows.rows.at("Suppress On-Screen Keyboard");
  const int px = 410, py = static_cast<int>(probe_row.Min.Y + 2);
  ASSERT_TRUE(WaitFor([&] { return Shows(w, px, py, ui::DarkPalette().Surface); }));
  ClickAt(w, theme);
  // With the pointer away from it, the row keeps its highlight only while its list is open.
  user_->Move(w, px, py);
  ASSERT_TRUE(
      WaitFor([&] { return Shows(w, px, static_cast<int>(theme.Min.Y + 2), ui::DarkPalette().BgLight); }));
  // "Light" is the list's first option.
  user_->Click(w, 60, static_cast<int>(rows.theme_list.Min.Y + 12));
  ASSERT_TRUE(WaitFor([&] { return Stored().theme_mode == "light"; }));
  EXPECT_TRUE(WaitFor([&] { return Shows(w, px, py, ui::LightPalette().Surface); }));
  EXPECT_EQ(app_->Ui().ThemeMode(), ui::ThemeMode::kLight);
}

// The probe's IBus flag shows the typing row; a click stores the consent the other way round.
TEST_F(SettingsX11Test, WithIBusTheTypingRowShowsAndFlipsTheConsent) {
  ASSERT_NO_FATAL_FAILURE(StartApp(/*ibus=*/true));
  const unsigned long w = OpenSettings();
  ASSERT_NE(w, 0u);
  const RowMap rows = MapRows(SettingsDataNow(*app_));
  ASSERT_EQ(rows.rows.count("Allow Typing Beyond Your Layout"), 1u);
  ASSERT_TRUE(WaitFor([&] { return user_->GeometryOf(w) && user_->GeometryOf(w)->height == rows.height; }));
  ClickAt(w, rows.rows.at("Allow Typing Beyond Your Layout"));
  ASSERT_TRUE(WaitFor([&] { return Stored().text_injection == std::optional<bool>(true); }));
  ClickAt(w, rows.rows.at("Allow Typing Beyond Your Layout"));
  ASSERT_TRUE(WaitFor([&] { return Stored().text_injection == std::optional<bool>(false); }));
}

TEST_F(SettingsX11Test, OnCosmicThePickerStoresWritesAndTellsAFailedWrite) {
  testing::ScopedEnv cosmic(std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "COSMIC"}});
  ASSERT_NO_FATAL_FAILURE(StartApp(/*ibus=*/false));
  ASSERT_TRUE(cfg_->SetCosmicDisplayMap("HDMI-A-9"));  // not connected here
  const unsigned long w = OpenSettings();
  ASSERT_NE(w, 0u);
  const ui::SettingsData data = SettingsDataNow(*app_);
  ASSERT_TRUE(data.ShowCosmicDisplay);
  const RowMap rows = MapRows(data);
  ClickAt(w, rows.rows.at("Display"));
  const unsigned long picker = WaitForPicker();
  ASSERT_NE(picker, 0u);
  EXPECT_EQ(user_->Hints(picker).min_width, 380);
  // A second click on the row raises the open picker (over another program's window in a corner of
  // the screen), it opens no second one. Settings handles the click on its own thread: once the
  // picker is on top, the click has been handled, and the pick below cannot come before it.
  const unsigned long cover = user_->Cover(1150, 950, 50, 50);
  ASSERT_EQ(user_->Stacking().back(), cover);
  ClickAt(w, rows.rows.at("Display"));
  ASSERT_TRUE(WaitFor([&] { return user_->Stacking().back() == picker; }));
  EXPECT_EQ(user_->FindAll("COSMIC Display Mapping"), std::vector<unsigned long>{picker});

  // "Disabled" is the first row: a failed write is told, and the value is stored all the same.
  {
    std::lock_guard lock(mu_);
    fail_cosmic_write_ = true;
  }
  user_->Click(picker, 100, 25);
  ASSERT_TRUE(user_->WaitForNoWindow("COSMIC Display Mapping"));
  // Gone from the display is not yet gone from the runner: until its loop has ended, opening the
  // kind again only raises the closing window.
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kCosmicDisplayPicker); }));
  EXPECT_EQ(Stored().cosmic_display_map, "");
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu_);
    return !notices_.empty();
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(cosmic_writes_, std::vector<std::string>{""});
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(
        notices_[0],
        "Zorvik could not map the pen to that display / COSMIC keeps the mapping in its input_devices config "
        "file, and Zorvik could not write it. The pen stays on the display that COSMIC used before.");
  }
  // The Settings window shows the new value: its row now reads "Disabled" where "HDMI-A-9" stood,
  // which draws the same row height; the data it is drawn from says so.
  EXPECT_EQ(SettingsDataNow(*app_).CosmicDisplayMap, "");

  // Cancel closes without a pick.
  ClickAt(w, rows.rows.at("Display"));
  const unsigned long again = WaitForPicker();
  ASSERT_NE(again, 0u);
  auto g = user_->GeometryOf(again);
  ASSERT_TRUE(g);
  user_->Click(again, g->width / 2, g->height - 40);
  ASSERT_TRUE(user_->WaitForNoWindow("COSMIC Display Mapping"));
  // Gone from the display is not yet gone from the runner: until its loop has ended, opening the
  // kind again only raises the closing window.
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kCosmicDisplayPicker); }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(cosmic_writes_.size(), 1u);
}

// The capture-display and automatic-install rows never show on this platform, but their actions
// do what they say: requested clicks on the window's state run through the window's own frame step.
TEST_F(SettingsX11Test, TheHiddenRowsActionsOpenTheCapturePickerAndFlipAutomaticInstall) {
  ASSERT_NO_FATAL_FAILURE(StartApp(/*ibus=*/false));
  teglo::testing::FrameHarness h;
  ui::SettingsWindowState state;
  const ui::Theme th = app_->Ui().Theme();
  const auto frame = [&] {
    ui::SettingsData data;
    h.Layout({ui::kSettingsWindowWidth, 900}, {1, 1}, [&](teglo::layout::Context gtx) {
      data = SettingsFrame(runner_, *app_, state, gtx);
      return ui::SettingsWindowStyle{.Theme = &th, .State = &state, .Data = data}.Layout(gtx);
    });
    return data;
  };
  const ui::SettingsData first = frame();
  EXPECT_FALSE(first.ShowUpdateAutoApply);
  EXPECT_FALSE(first.ShowCaptureDisplay);

  // Automatic install: stored the other way round, and the frame that carried it out shows it.
  for (bool want : {true, false}) {
    state.UpdateAutoClick.Click();
    EXPECT_EQ(frame().UpdateAutoApply, want);
    EXPECT_EQ(Stored().update_auto_apply, want);
  }

  // Capture display: the picker at the COSMIC picker's size, its list empty over the Cancel button.
  state.CaptureDisplayClick.Click();
  frame();
  const unsigned long picker = WaitForPicker("Capture Display");
  ASSERT_NE(picker, 0u);
  auto g = user_->GeometryOf(picker);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 380);
  EXPECT_EQ(g->height, 380);
  EXPECT_EQ(user_->Hints(picker).min_width, 380);
  EXPECT_EQ(user_->Hints(picker).min_height, 380);
  auto img = user_->Grab(picker);
  ASSERT_TRUE(img);
  const teglo::image::NRGBA surface = th.Palette.Surface;
  int drawn = 0;  // pixels of anything but the background above the button's row
  for (int y = 0; y < g->height - 80; ++y) {
    for (int x = 0; x < g->width; ++x) {
      const teglo::image::RGBA p = img->At(x, y);
      if (p.R != surface.R || p.G != surface.G || p.B != surface.B) ++drawn;
    }
  }
  EXPECT_EQ(drawn, 0) << "the list has rows";
  // A second click raises the open picker: no second window.
  state.CaptureDisplayClick.Click();
  frame();
  EXPECT_EQ(user_->FindAll("Capture Display").size(), 1u);

  user_->Click(picker, g->width / 2, g->height - 40);  // Cancel
  ASSERT_TRUE(user_->WaitForNoWindow("Capture Display"));
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kCaptureDisplayPicker); }));
  EXPECT_EQ(Stored().capture_display, "");
}

// Offered a display, the capture picker hands a pick to the capture control on a task of the
// runner (capture is off here, so the choice is stored for the next start) and closes.
TEST_F(SettingsX11Test, APickInTheCapturePickerSwitchesTheCapturedDisplayAndCloses) {
  ASSERT_NO_FATAL_FAILURE(StartApp(/*ibus=*/false));
  runner_.OpenWindow(ui::WindowKind::kCaptureDisplayPicker, [this] {
    RunCaptureDisplayPicker(runner_, *app_, {{.Value = "DP-2", .Label = "Studio Display"}});
  });
  const unsigned long picker = WaitForPicker("Capture Display");
  ASSERT_NE(picker, 0u);
  user_->Click(picker, 100, 25);  // the only row
  ASSERT_TRUE(user_->WaitForNoWindow("Capture Display"));
  EXPECT_TRUE(WaitFor([&] { return Stored().capture_display == "DP-2"; }));
}

}  // namespace
}  // namespace zorvik::app
