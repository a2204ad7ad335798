// The fixtures of the tests of the program's windows on Xvfb, so that a test reads as what it
// checks and not as how it starts a desktop.
//
//   class SettingsRowsX11Test : public testing::AppWindowTest {
//    protected:
//     SettingsRowsX11Test() : AppWindowTest({.width = 1200, .height = 1000}) {}
//   };
//   TEST_F(SettingsRowsX11Test, Opens) {
//     ASSERT_NO_FATAL_FAILURE(StartApp({}));
//     BuildMainWindowActions(runner_, *app_, nullptr).settings();
//     const unsigned long w = user_->WaitForWindow("Settings");
//     ...
//   }
//
// X11DesktopTest: a desktop of each test's own, an Xvfb display of the size the suite asks for
// (DISPLAY names it, the X11 driver is the one registered) and a person at it (X11User); enough
// for windows of another process. WindowTest: the windows of this process, which first does once
// what PrepareWindowProcess says. AppWindowTest: the application object over a real configuration
// in a HOME of the test's own, and the runner its windows open in; InputTestingWindowTest, that
// application with devices connected, for the Input Testing window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/app/app.h"
#include "src/app/main_window.h"
#include "src/app/run.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/config/config.h"
#include "src/ui/window_registry.h"
#include "teglo/app/clock.h"
#include "teglo/app/x11/x11_test_display.h"
#include "teglo/image/image.h"
#include "testing/device_sim/device_sim.h"
#include "testing/temp_dir.h"
#include "testing/ui_standin.h"
#include "testing/wl_test_compositor/fixture.h"
#include "testing/x11_user.h"

namespace zorvik::testing {

// Once per process, before its first window: the registrations the program's start makes for its
// windows (the window system, the Gamepad tab's picture), Mesa's EGL driver kept loaded (a
// window's EGL display would unload it when it closes) and the desktop's cursor theme, so that
// the cursors the windows ask for come with the names the X server reports (libXcursor reads the
// theme once per process).
Status PrepareWindowProcess();

// Checks what a window manager reads of the window w of the kind spec at scale pixels per dp: its
// size (waited for), its class, and its size hints (a fixed kind's size as its minimum and
// maximum, else its minimum).
void ExpectShownAsKind(X11User& user, unsigned long w, const app::WindowSpec& spec, int scale);

class X11DesktopTest : public ::testing::Test {
 protected:
  explicit X11DesktopTest(XvfbOptions screen) : screen_(std::move(screen)) {}
  void SetUp() override;
  // The person goes before the display.
  void TearDown() override;

  // Loads X resources into the display's database as a desktop's settings do ("Xft.dpi: 192\n").
  void LoadXResources(const std::string& resources);
  // Runs xdotool with args on the display; keys go to the window under the pointer.
  void Xdotool(const std::vector<std::string>& args);
  // Whether the pixel at (x, y) of window w is c.
  bool Shows(unsigned long w, int x, int y, teglo::image::NRGBA c);
  // A click at the centre of r, in w's coordinates.
  void ClickAt(unsigned long w, const teglo::image::Rectangle& r);

  teglo::app::x11::X11TestDisplay display_;
  std::unique_ptr<X11User> user_;

 private:
  XvfbOptions screen_;
};

class WindowTest : public X11DesktopTest {
 public:
  static void SetUpTestSuite();

 protected:
  using X11DesktopTest::X11DesktopTest;
};

// Where the windows' frames take their time: the real clock, or the fixture's manual frame_clock_
// (a step brings a timed redraw without sleeping).
enum class FrameTime { kReal, kManual };

class AppWindowTest : public WindowTest {
 protected:
  explicit AppWindowTest(XvfbOptions screen, FrameTime frames = FrameTime::kReal);
  // The runner's windows close and every loop and task of the runner has ended before the
  // application and the display go.
  void TearDown() override;

  // The application over server.json in the HOME's configuration directory (a new one named after
  // hostname), with its device server created. deps.ui left empty: the fixture's window_ui_,
  // attached to the application.
  void StartApp(app::AppDeps deps, const std::string& hostname = "h");
  // The configuration as stored now, read back from server.json.
  config::Config Stored();
  // The window of kind (found by its title), once the runner has submitted its first frame: the
  // times-th window of the kind this test opened. A window maps before it draws, and its first
  // frame may take long on a busy machine, so a test that reads what a window shows starts
  // reading from here. 0 when it does not come within limit.
  unsigned long WaitForShown(ui::WindowKind kind, int times = 1,
                             std::chrono::milliseconds limit = std::chrono::seconds(15));

  ScopedHome home_;
  teglo::app::ManualClock frame_clock_;

 private:
  // How many windows of each kind have drawn their first frame, counted by the runner's hook.
  std::mutex shown_mu_;
  std::condition_variable shown_cv_;
  std::map<ui::WindowKind, int> shown_;

 protected:
  app::WindowRunner runner_;
  app::WindowUi window_ui_{runner_};
  std::unique_ptr<config::Manager> cfg_;
  std::unique_ptr<app::App> app_;

 private:
  std::string hostname_;
};

// The Input Testing window's tests: the application (version "1.2.3", screen capture left out)
// with its device server listening on loopback, windows drawing on the manual frame clock, and the
// main window's actions, whose Testing entry opens the window.
class InputTestingWindowTest : public AppWindowTest {
 protected:
  InputTestingWindowTest() : AppWindowTest({.width = 1000, .height = 800}, FrameTime::kManual) {}
  void SetUp() override;
  // The application's seams a suite sets beyond the fixture's, before it starts.
  virtual void MoreDeps(app::AppDeps&) {}

  // A device paired in the configuration, connected from the loopback address source (key
  // exchange, DTLS, VERSION) and switched to mode, once the device server has it so (within
  // patience); null when a step on the way fails.
  std::unique_ptr<device_sim::DeviceSim> ConnectInMode(uint8_t mode, const std::string& source,
                                                       Duration patience = std::chrono::seconds(5));

  StandInUi ui_;
  app::MainWindowActions actions_;
};

// A run of the program in this process (app::Run) with its windows on the runner and ui, its
// configuration in home; what reaches beyond the test (discovery, the input back-end, the
// firewall, the desktop's theme, screen capture, autostart, text injection and the on-screen
// keyboard) stood in for or left out, and the game-controller monitor over the empty HOME. The
// quit closes the windows and waits for every loop, however long it takes.
app::RunOptions StandInRunOptions(app::WindowRunner& runner, app::WindowUi& ui, const ScopedHome& home);

}  // namespace zorvik::testing
