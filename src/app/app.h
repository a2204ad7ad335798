// The running application: the three parts start-up wires together and the handlers through
// which the device server and the local game-controller monitor report.
//
//   ServerControl    the device server, the advertiser, listening on and off, the firewall check
//   DesktopServices  screen capture, the game-controller monitor, the on-screen keyboard, theme
//                    watch, tray, autostart, text routes and notices; one background worker
//   UiModel          what the windows show (Input Testing states, theme, the main window's data,
//                    the update bar), fed by the handlers at once, with one redraw queued per window
//
// Run owns the App for the whole run. Its parts are declared so that they go in a safe order: the
// device server (whose reading threads call the handlers) before the desktop services and the UI
// model the handlers reach, and those before the input back-end the server drives.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/app_deps.h"
#include "src/app/desktop_services.h"
#include "src/app/desktop_ui.h"
#include "src/app/server_control.h"
#include "src/app/settings_actions.h"
#include "src/app/ui_model.h"
#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/unique_fd.h"
#include "src/config/config.h"
#include "src/gamepadmon/gamepadmon.h"
#include "src/input/backend.h"
#include "src/server/server.h"
#include "src/window/window.h"

namespace zorvik::app {

// Closed once, by RequestQuit; waited on through its descriptor (readable once requested) or
// polled.
class QuitEvent {
 public:
  QuitEvent();
  QuitEvent(const QuitEvent&) = delete;
  QuitEvent& operator=(const QuitEvent&) = delete;
  // Later calls do nothing; safe from any thread.
  void Request();
  bool Requested() const { return requested_.load(); }
  int Fd() const { return fd_.Get(); }

 private:
  std::once_flag once_;
  std::atomic<bool> requested_{false};
  UniqueFd fd_;
};

// Holds work back until the main window has drawn its first frame (or closed before that), or
// until start-up decides that no main window opens.
class StartWindowGate {
 public:
  // Released: runs fn at once on the caller; otherwise queues it.
  void After(std::function<void()> fn);
  // Runs the queued functions in order on the caller; later calls do nothing.
  void Release();
  bool Released() const;

 private:
  mutable std::mutex mu_;
  bool released_ = false;
  std::vector<std::function<void()>> waiting_;
};

// The stored last-seen text: local time, whole seconds, the local UTC offset ("Z" when zero).
std::string LastSeenText(WallTime t);

// Where a failure to create the input back-end leads.
enum class InputFailureRoute {
  kSetupWizard,  // /dev/uinput refused or no such device: the access set-up flow
  kInputError,   // anything else, a missing node included: the "Input Error" dialog
};
InputFailureRoute ClassifyInputFailure(const Error& err);

class App {
 public:
  App(config::Manager& cfg, std::unique_ptr<input::Backend> backend, AppDeps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Makes the device server with the handlers bound to this App; the server keeps the window
  // back-end (may be null).
  void CreateServer(std::unique_ptr<window::Backend> window);
  // The records the device server and the game-controller monitor report through.
  server::EventCallbacks Callbacks();
  gamepadmon::Callbacks MonitorCallbacks();

  void RequestQuit() { quit_.Request(); }
  QuitEvent& Quit() { return quit_; }
  // The start-up failure handler of StartListening: logs, shows the dialog, requests quit.
  void ExitAfterListenFailure(int port, const Error& err);

  void OpenStartWindow(bool open);
  StartWindowGate& StartWindow() { return start_window_; }
  void SetNoTray() { no_tray_ = true; }
  bool NoTray() const { return no_tray_; }
  // The shutdown order: the monitor, the keyboard, the theme watch, the listener and the server,
  // capture, the input back-end, the text routes, then the background worker, the UI loop and the
  // windows. False when the windows' close gave up on work that may still reach the App: the App
  // must then not be destroyed. Later calls do nothing and give the first one's answer.
  bool Shutdown();

  config::Manager& Config() { return cfg_; }
  input::Backend* Backend() { return backend_.get(); }
  ServerControl& Control() { return control_; }
  DesktopServices& Desktop() { return desktop_; }
  UiModel& Ui() { return ui_; }
  // The Settings window's changes, the theme watch and the autostart reconcile.
  SettingsActions& Settings() { return settings_; }

 private:
  void OnDeviceConnected(std::string_view device_id);
  void OnDeviceDisconnected(std::string_view device_id);
  void OnModeSwitch(std::string_view device_id, protocol::InputMode mode);
  bool AnyPencil() const;

  config::Manager& cfg_;
  const AppDeps deps_;
  QuitEvent quit_;
  StartWindowGate start_window_;
  bool no_tray_ = false;
  std::once_flag shutdown_once_;
  bool windows_ended_ = true;  // what close_windows said, once Shutdown ran
  std::unique_ptr<input::Backend> backend_;
  UiModel ui_;
  DesktopServices desktop_;
  ServerControl control_;
  SettingsActions settings_;
};

}  // namespace zorvik::app
