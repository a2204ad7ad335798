// What the program's windows show, and the one queue through which it changes. Device reading
// threads, the game-controller monitor and the work task never change window state themselves:
// they post the change to the UI event queue, and it runs on the UI thread, where the windows
// read it. The toolkit's loop drains that queue (AppDeps::post_ui_event); until it exists, a
// loop of the application's own does.
//
//   model.KeyEvent(30, true);          // from a device's reading thread: posted, returns at once
//   model.Flush();                     // off the UI thread: every earlier change has run
//   ui::ConfigData d = model.BuildConfigData();   // every frame of the main window
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "src/app/app_deps.h"
#include "src/base/serial_worker.h"
#include "src/config/config.h"
#include "src/gamepadmon/gamepadmon.h"
#include "src/ui/config_data.h"
#include "src/ui/testing_state.h"
#include "src/ui/theme.h"
#include "src/ui/theme_mode.h"

namespace zorvik::app {

class ServerControl;

class UiModel {
 public:
  // control answers BuildConfigData's questions about the listener and the connected devices.
  UiModel(config::Manager& cfg, const ServerControl& control, const AppDeps& deps);
  ~UiModel();  // Stop()
  UiModel(const UiModel&) = delete;
  UiModel& operator=(const UiModel&) = delete;

  // Hands change to the UI event queue; it runs on the UI thread. A refused change (the queue
  // full or stopped) is dropped; the first drop of a run is logged.
  void Post(std::function<void()> change);
  // Set once, before the UI runs: asked by BuildConfigData.
  void SetReshareQuery(std::function<bool()> q) { can_reshare_ = std::move(q); }
  // Returns once every change posted before has run. Not on the UI thread of the toolkit's loop.
  void Flush();
  // Runs what is queued and ends the application's own loop; later changes are dropped.
  void Stop();

  // ---- Input Testing: fed from any thread, applied on the UI thread, then the window redraws.
  void KeyEvent(uint16_t code, bool pressed);
  // A device's virtual controller: listed under its stored name (its id without a record) with
  // the device names, registered before every event.
  void DeviceGamepadAxis(std::string device_id, uint8_t axis, int16_t value);
  void DeviceGamepadButton(std::string device_id, uint8_t button, bool pressed);
  // A local controller from the monitor.
  void ControllerAdded(gamepadmon::ControllerInfo info);
  void ControllerRemoved(std::string id);
  void LocalAxis(std::string id, uint8_t axis, int16_t value);
  void LocalButton(std::string id, uint8_t button, bool pressed);
  const ui::KeysTestState& KeysTest() const { return keys_test_; }
  ui::KeysTestState& KeysTest() { return keys_test_; }
  const ui::GamepadTestState& GamepadTest() const { return gamepad_test_; }
  ui::GamepadTestState& GamepadTest() { return gamepad_test_; }
  ui::PencilTestState& PencilTest() { return pencil_test_; }

  // ---- Redraw requests: safe from any thread, run on the UI thread.
  void RefreshMainWindow();
  void InvalidateTesting();

  // ---- Theme
  ui::ThemeMode ThemeMode() const;
  // The theme a dialog is drawn in: follow-the-desktop resolved by the desktop's dark flag.
  ui::ThemeMode ResolvedTheme() const;
  // Takes the picked mode; false when it is the mode already in use.
  bool ExchangeThemeMode(ui::ThemeMode mode);
  // Notes whether the desktop prefers dark; true when that changes what is drawn (the flag
  // changed while the mode follows the desktop).
  bool SetSysDark(bool dark);
  // A new theme for the resolved mode, for a window that opens.
  ui::Theme Theme() const;
  // Every frame of a window: keeps theme (and its zoom) while its mode is the resolved one,
  // otherwise replaces it by a new theme, so a change of mode or of the desktop's scheme reaches
  // open windows on their next frame. True when it replaced the theme.
  bool RefreshTheme(ui::Theme& theme) const;

  // ---- The main window
  ui::ConfigData BuildConfigData() const;
  void SetUpdateBar(std::function<ui::UpdateBar()> bar);

 private:
  void RegisterDeviceController(const std::string& device_id);
  void Hook(const std::function<void()>& fn) {
    if (fn) fn();
  }

  config::Manager& cfg_;
  const ServerControl& control_;
  std::string version_;
  // Whether the published capture back-end can offer another screen; set once before the UI runs.
  std::function<bool()> can_reshare_;
  std::function<void()> refresh_main_window_;
  std::function<void()> invalidate_testing_;
  std::function<bool(std::function<void()>)> post_;  // the toolkit's loop, or empty
  std::optional<SerialWorker> own_loop_;             // without the toolkit's loop
  std::once_flag drop_logged_;

  ui::PencilTestState pencil_test_;
  ui::KeysTestState keys_test_;
  ui::GamepadTestState gamepad_test_;

  mutable std::mutex mu_;  // guards the theme and the update bar
  ui::ThemeMode theme_mode_ = ui::ThemeMode::kDark;
  bool sys_dark_ = false;
  std::function<ui::UpdateBar()> update_bar_;
};

}  // namespace zorvik::app
