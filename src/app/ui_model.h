// What the program's windows show. Device reading tasks, the game-controller monitor's tasks and
// the windows' own tasks hand their input to the Input Testing states at once, on their own
// threads: each state locks itself and is cheap, so an event is never queued and never lost. Only
// the redraw that follows goes through a queue (the application's own "ui-events" worker, or the
// loop AppDeps::post_ui_event names) and runs on that queue's thread; a window has at most one
// redraw pending there, so no flood of input can fill it.
//
//   model.KeyEvent(30, true);          // from a device's reading task: recorded, redraw queued
//   model.Flush();                     // every redraw asked for before has run
//   ui::ConfigData d = model.BuildConfigData();   // every frame of the main window
#pragma once

#include <atomic>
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

  // Set once, before the UI runs: asked by BuildConfigData.
  void SetReshareQuery(std::function<bool()> q) { can_reshare_ = std::move(q); }
  // Returns once every redraw asked for before has run. Not on the queue's own thread.
  void Flush();
  // Runs what is queued and ends the application's own loop; later redraw requests are dropped.
  void Stop();

  // ---- Input Testing: any thread; the state changes on the caller's thread, then the Input
  // Testing window's redraw is queued.
  void KeyEvent(uint16_t code, bool pressed);
  // A device's virtual controller: listed under its stored name (its id without a record) with
  // the device names, registered at its first event.
  void DeviceGamepadAxis(std::string device_id, uint8_t axis, int16_t value);
  void DeviceGamepadButton(std::string device_id, uint8_t button, bool pressed);
  // A device renamed: its controller, when listed, takes the new name.
  void DeviceRenamed(const std::string& device_id, const std::string& name);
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

  // ---- Redraw requests: any thread; the hook runs on the queue's thread. A request while one
  // is still pending joins it: that one runs after the change the caller made.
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
  // Queues hook unless pending says a run of it is queued already; the flag is cleared just
  // before the hook runs, so a change made after that queues a new run.
  void RequestRedraw(std::atomic<bool>& pending, const std::function<void()>& hook);
  // Hands job to the queue; false (the first refusal of a run logged) when full or stopped.
  bool Post(std::function<void()> job);

  config::Manager& cfg_;
  const ServerControl& control_;
  std::string version_;
  // Whether the published capture back-end can offer another screen; set once before the UI runs.
  std::function<bool()> can_reshare_;
  std::function<void()> refresh_main_window_;
  std::function<void()> invalidate_testing_;
  std::function<bool(std::function<void()>)> post_;  // the redraw queue given, or empty
  std::optional<SerialWorker> own_loop_;             // when none is given
  std::once_flag drop_logged_;
  std::atomic<bool> main_redraw_pending_{false};
  std::atomic<bool> testing_redraw_pending_{false};

  ui::PencilTestState pencil_test_;
  ui::KeysTestState keys_test_;
  ui::GamepadTestState gamepad_test_;

  mutable std::mutex mu_;  // guards the theme and the update bar
  ui::ThemeMode theme_mode_ = ui::ThemeMode::kDark;
  bool sys_dark_ = false;
  std::function<ui::UpdateBar()> update_bar_;
};

}  // namespace zorvik::app
