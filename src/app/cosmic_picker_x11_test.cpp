// The COSMIC display picker with the real pieces around it: the connected outputs read from
// /sys/class/drm (a tmpfs of this process's own mount namespace, holding one connected and one
// disconnected connector), COSMIC's input-device file written in a temporary HOME, and failures
// told through the desktop notification service (a stand-in on a private bus). Opened from the
// Settings window on Xvfb over an App with a real configuration, clicked with XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "src/app/app.h"
#include "src/app/main_window.h"
#include "src/app/settings_window.h"
#include "src/app/window_places_testing.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "src/input/textroute/textroute.h"
#include "src/screen/cosmic.h"
#include "src/ui/theme.h"
#include "testing/bus_service.h"
#include "testing/dbus_daemon.h"
#include "testing/own_namespaces.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

// /sys/class is replaced for this process only; the picker finds the outputs the test puts there.
[[maybe_unused]] ::testing::Environment* const kOwn = ::testing::AddGlobalTestEnvironment(
    new zorvik::testing::OwnNamespaces({.mount = true, .tmpfs = {"/sys/class"}}));

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
using placestest::MapRows;
using teglo::image::Rectangle;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;

class CosmicPickerX11Test : public testing::AppWindowTest {
 protected:
  CosmicPickerX11Test() : AppWindowTest({.width = 1200, .height = 1000}) {}

  void SetUp() override {
    for (const auto& [name, status] : std::map<std::string, std::string>{
             {"card0-DP-1", "connected\n"}, {"card0-HDMI-A-1", "disconnected\n"}}) {
      testing::WriteFile(std::filesystem::path("/sys/class/drm") / name / "status", status);
    }
    ASSERT_TRUE(bus_.Running());
    ASSERT_TRUE(notices_.Running());
    ASSERT_NO_FATAL_FAILURE(AppWindowTest::SetUp());
    AppDeps deps;
    input::textroute::Options routes;
    routes.probe = [] { return input::textroute::Capabilities{.x11 = true}; };
    deps.text_routes = std::make_shared<input::textroute::Routes>(std::move(routes));
    deps.redraw_windows = [this] { runner_.InvalidateAll(); };
    deps.write_cosmic_map = screen::WriteCosmicTabletMap;  // as the program fills it
    ASSERT_NO_FATAL_FAILURE(StartApp(std::move(deps)));
  }

  std::string Notices() {
    const auto calls = rec_ / "calls.jsonl";
    return std::filesystem::exists(calls) ? testing::ReadFile(calls) : "";
  }
  // Pixels of c in rows [y0, y1) of the window.
  int Count(unsigned long w, int64_t y0, int64_t y1, teglo::image::NRGBA c) {
    auto img = user_->Grab(w);
    if (!img) return -1;
    int n = 0;
    for (int64_t y = y0; y < y1 && y < img->Bounds().Max.Y; ++y) {
      for (int64_t x = 0; x < img->Bounds().Max.X; ++x) {
        const teglo::image::RGBA p = img->At(x, y);
        if (p.R == c.R && p.G == c.G && p.B == c.B) ++n;
      }
    }
    return n;
  }
  std::optional<teglo::image::RGBAImage> Region(unsigned long w, const Rectangle& r) {
    auto img = user_->Grab(w);
    if (!img) return std::nullopt;
    teglo::image::RGBAImage out(r);
    for (int64_t y = r.Min.Y; y < r.Max.Y; ++y)
      for (int64_t x = r.Min.X; x < r.Max.X; ++x) out.Set(x, y, img->At(x, y));
    return out;
  }
  unsigned long OpenPicker(unsigned long settings, const Rectangle& row) {
    ClickAt(settings, row);
    return user_->WaitForWindow("COSMIC Display Mapping");
  }

  testing::ScopedEnv cosmic_{std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "COSMIC"}}};
  testing::DbusDaemon bus_{testing::DbusDaemon::Options{.tcp = false}};
  testing::TempDir rec_;
  testing::BusService notices_{bus_, "notifications.py", {(rec_ / "calls.jsonl").string(), "--mode", "ok"}};
  testing::ScopedEnv session_{
      std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.UnixAddress()}}};
};

TEST_F(CosmicPickerX11Test, APickIsStoredAndWrittenAndAFailedWriteReachesTheNotificationService) {
  ASSERT_EQ(screen::ConnectedOutputs(), std::vector<std::string>{"DP-1"});
  BuildMainWindowActions(runner_, *app_, nullptr).settings();
  const unsigned long settings = user_->WaitForWindow("Settings");
  ASSERT_NE(settings, 0u);
  const ui::SettingsData data = SettingsDataNow(*app_);
  ASSERT_TRUE(data.ShowCosmicDisplay);
  const Rectangle display_row = MapRows(data).rows.at("Display");
  ASSERT_TRUE(WaitFor([&] { return Count(settings, 0, 1, app_->Ui().Theme().Palette.BgLight) > 0; }));
  const auto before = Region(settings, display_row);
  ASSERT_TRUE(before);

  // Two rows, "Disabled" (ticked: nothing is stored) and "DP-1", each about 49 px tall.
  const unsigned long picker = OpenPicker(settings, display_row);
  ASSERT_NE(picker, 0u);
  const teglo::image::NRGBA primary = app_->Ui().Theme().Palette.Primary;
  ASSERT_TRUE(WaitFor([&] { return Count(picker, 0, 49, primary) > 0; }));
  EXPECT_EQ(Count(picker, 50, 99, primary), 0);
  user_->Click(picker, 100, 74);
  ASSERT_TRUE(user_->WaitForNoWindow("COSMIC Display Mapping"));
  // Gone from the display is not yet gone from the runner: until its loop has ended, opening the
  // kind again only raises the closing window.
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kCosmicDisplayPicker); }));
  EXPECT_EQ(Stored().cosmic_display_map, "DP-1");
  const std::filesystem::path file = home_.path() / screen::kCosmicInputDevicesPath;
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_NE(testing::ReadFile(file).find("DP-1"), std::string::npos);
  // The open Settings window redrew: its Display row reads the new value.
  EXPECT_TRUE(WaitFor([&] {
    auto now = Region(settings, display_row);
    return now && now->Pix().size() == before->Pix().size() &&
           !std::equal(now->Pix().begin(), now->Pix().end(), before->Pix().begin());
  }));
  EXPECT_EQ(Notices(), "");

  // COSMIC's file cannot be written: the user is told, and the pick is stored all the same.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  const unsigned long again = OpenPicker(settings, display_row);
  ASSERT_NE(again, 0u);
  ASSERT_TRUE(WaitFor([&] { return Count(again, 50, 99, primary) > 0; }));  // DP-1 ticked now
  user_->Click(again, 100, 24);                                             // "Disabled"
  ASSERT_TRUE(user_->WaitForNoWindow("COSMIC Display Mapping"));
  // Gone from the display is not yet gone from the runner: until its loop has ended, opening the
  // kind again only raises the closing window.
  ASSERT_TRUE(WaitFor([&] { return !runner_.Registry().IsOpen(ui::WindowKind::kCosmicDisplayPicker); }));
  EXPECT_EQ(Stored().cosmic_display_map, "");
  ASSERT_TRUE(WaitFor([&] { return !Notices().empty(); }));
  EXPECT_NE(Notices().find("Zorvik could not map the pen to that display"), std::string::npos) << Notices();
  EXPECT_EQ(Notices().find("could not save the display selection"), std::string::npos) << Notices();
}

}  // namespace
}  // namespace zorvik::app
