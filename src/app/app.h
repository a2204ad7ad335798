// The running application: the services start-up creates, the state several threads share, and
// the handlers through which the device server and the local game-controller monitor report.
//
// An App is made once at start-up and never destroyed: the device server's callbacks and the
// threads it starts hold a raw pointer to it. mu_ guards exactly the advertiser, the published
// capture back-end, the re-share flag, the server-running flag, the theme mode and the desktop's
// dark flag; it is never held across a server start or stop, a save, a redraw or a back-end call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/app/desktop_ui.h"
#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/config/config.h"
#include "src/discovery/discovery.h"
#include "src/gamepadmon/gamepadmon.h"
#include "src/input/backend.h"
#include "src/input/textroute/textroute.h"
#include "src/screen/screen.h"
#include "src/server/server.h"
#include "src/ui/config_data.h"
#include "src/ui/testing_state.h"
#include "src/ui/theme_mode.h"
#include "src/window/window.h"

namespace zorvik::app {

// Closed once, by RequestQuit; waited on through its descriptor (readable once requested) or
// polled.
class QuitEvent {
 public:
  QuitEvent();
  ~QuitEvent();
  QuitEvent(const QuitEvent&) = delete;
  QuitEvent& operator=(const QuitEvent&) = delete;
  // Later calls do nothing; safe from any thread.
  void Request();
  bool Requested() const { return requested_.load(); }
  int Fd() const { return fd_; }

 private:
  std::once_flag once_;
  std::atomic<bool> requested_{false};
  int fd_ = -1;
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

inline constexpr std::string_view kTextFailureSummary = "Zorvik could not type that";
inline constexpr std::string_view kTextFailureBody =
    "Some characters, such as emoji, cannot be typed on this desktop. Everything your keyboard layout can "
    "produce "
    "works normally.";

// Tells the user once per run that a text could not be typed. The first caller logs and hands the
// notification to a thread of its own; every caller, the first included, returns at once, so a
// slow notification service never holds up a device's reading thread.
class TextFailureNotice {
 public:
  using Send = std::function<void(const std::string& summary, const std::string& body)>;
  explicit TextFailureNotice(Send send) : send_(std::move(send)) {}
  ~TextFailureNotice();  // waits for the notification thread
  void Report(std::string_view text, const Error& err);

 private:
  Send send_;
  std::atomic<bool> fired_{false};
  std::jthread sender_;
};

// The stored last-seen text: local time, whole seconds, the local UTC offset ("Z" when zero).
std::string LastSeenText(WallTime t);

// Where a failure to create the input back-end leads.
enum class InputFailureRoute {
  kSetupWizard,  // /dev/uinput refused or no such device: the access set-up flow
  kInputError,   // anything else, a missing node included: the "Input Error" dialog
};
InputFailureRoute ClassifyInputFailure(const Error& err);

class App;

// Everything App and Run reach outside themselves. Each member left empty takes the real thing or,
// where that does not exist yet in this build, the stand-in named beside it.
struct AppDeps {
  DesktopUi* ui = nullptr;  // required
  Clock* clock = nullptr;   // null: RealClock()
  // The process's one text-route object; null: Run makes the real one. Every input back-end Run
  // creates gets it, and the App keeps it for the whole run.
  std::shared_ptr<input::textroute::Routes> text_routes;
  // Input back-end, given the text routes; empty: uinput::New with them.
  std::function<Result<std::unique_ptr<input::Backend>>(std::shared_ptr<input::TextRoutes>)>
      new_input_backend;
  // The access set-up flow, given the creation error and the same text routes (for its own second
  // attempt); empty: the stand-in, which logs that the wizard would start and ends as the wizard's
  // dialog branch (an error, no back-end).
  std::function<Result<std::unique_ptr<input::Backend>>(const Error&, std::shared_ptr<input::TextRoutes>)>
      input_setup;
  // Active-window back-end; empty: the no-op back-end.
  std::function<Result<std::unique_ptr<window::Backend>>()> new_window_backend;
  // mDNS advertiser factory; empty: an advertiser that only records (no network).
  std::function<std::unique_ptr<discovery::Discovery>()> new_discovery;
  // Desktop notification (summary, body); empty: logged only.
  std::function<void(const std::string&, const std::string&)> send_notice;
  // Firewall check with the port; empty: logged only.
  std::function<void(int port)> ensure_firewall_rules;
  // Game-controller monitor; empty: gamepadmon::Monitor on the given directory.
  std::function<std::unique_ptr<gamepadmon::Monitor>(std::string dir, Duration interval,
                                                     gamepadmon::Callbacks)>
      new_gamepad_monitor;
  // Server options (transport, timeouts) for tests.
  server::Options server_options;
  // Hooks for later services; each empty hook does nothing.
  std::function<void()> watch_system_theme;                    // follow the desktop colour scheme
  std::function<void()> close_system_theme;                    // shutdown: close the colour-scheme detector
  std::function<void()> warm_screen_capture;                   // capture warm-up
  std::function<void()> start_screen_capture;                  // a device entered pencil mode
  std::function<void()> stop_screen_capture;                   // no device left in pencil mode
  std::function<Status(const std::string&)> write_cosmic_map;  // COSMIC tablet mapping
  std::function<void()> suppress_vkb;
  std::function<void()> restore_vkb;
  std::function<void()> reconcile_autostart;
  std::function<void()> text_injection_setup;  // typing delay and consent gate
  std::function<void()> start_tray;            // runs when a tray host exists
  // Runs the update check task until quit (the update flow); empty: none.
  std::function<std::jthread(App&)> start_update_task;
  // Opens (or raises) the main window; the runner releases the start-window gate once the window
  // has drawn its first frame. Empty: the desktop UI's stand-in, whose window counts as shown at
  // once.
  std::function<void(App&)> open_main_window;
  std::function<void()> refresh_main_window;  // redraw of the open main window
  std::function<void()> invalidate_testing;   // redraw of the Input Testing window when open
  bool started_by_autostart = false;
  std::string version;
};

class App {
 public:
  App(config::Manager& cfg, std::unique_ptr<input::Backend> backend, AppDeps deps);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Makes the device server with the handlers bound to this App.
  void CreateServer(window::Backend* window);
  server::EventCallbacks Callbacks();

  void RequestQuit() { quit_.Request(); }
  QuitEvent& Quit() { return quit_; }

  // Listening on and off. on_failure runs on the caller after a failed start.
  void StartListening(int port, const std::function<void(int, const Error&)>& on_failure = nullptr);
  void StopListening();
  void ToggleServer();
  void ExitAfterListenFailure(int port, const Error& err);
  bool ServerRunning() const;

  void OpenStartWindow(bool open);
  StartWindowGate& StartWindow() { return start_window_; }
  void StartGamepadMonitor();
  void Shutdown();
  void SetNoTray() { no_tray_ = true; }
  bool NoTray() const { return no_tray_; }

  ui::ConfigData BuildConfigData();
  void SetUpdateBar(std::function<ui::UpdateBar()> bar) { update_bar_ = std::move(bar); }

  // Handlers, public for the benchmarks and tests.
  void OnDeviceConnected(std::string_view device_id);
  void OnDeviceDisconnected(std::string_view device_id);
  void OnModeSwitch(std::string_view device_id, uint8_t mode);
  void OnPenInput();
  void OnKeyInput(uint16_t code, bool pressed);
  void OnGamepadAxis(std::string_view device_id, uint8_t axis, int16_t value);
  void OnGamepadButton(std::string_view device_id, uint8_t button, bool pressed);
  void RegisterGamepadController(std::string_view device_id);
  void OnControllerAdded(const gamepadmon::ControllerInfo& info);
  void OnControllerRemoved(const std::string& id);
  void OnLocalAxis(const std::string& id, uint8_t axis, int16_t value);
  void OnLocalButton(const std::string& id, uint8_t button, bool pressed);

  config::Manager& Config() { return cfg_; }
  input::Backend* Backend() { return backend_.get(); }
  // The text routes the input back-end types through: one object for the whole process.
  input::textroute::Routes& TextRoutes() { return *text_routes_; }
  input::textroute::Capabilities DetectTextRoutes() { return text_routes_->Detect(); }
  void SetTextGate(std::shared_ptr<input::textroute::Gate> gate) { text_routes_->SetGate(std::move(gate)); }
  Result<void> CloseTextRoutes() { return text_routes_->Close(); }
  server::Server* Server() { return srv_.get(); }
  ui::KeysTestState& KeysTest() { return keys_test_; }
  ui::GamepadTestState& GamepadTest() { return gamepad_test_; }
  ui::ThemeMode ThemeMode() const;
  TextFailureNotice& TextFailure() { return text_failure_; }
  // The theme a dialog is drawn in: follow-the-desktop resolved by the dark flag.
  ui::ThemeMode ResolvedTheme() const;

 private:
  void RefreshConfigWindow();
  void InvalidateTesting();
  void Hook(const std::function<void()>& fn) {
    if (fn) fn();
  }
  bool AnyPencil() const;

  config::Manager& cfg_;
  std::unique_ptr<input::Backend> backend_;
  AppDeps deps_;
  std::shared_ptr<input::textroute::Routes> text_routes_;
  std::unique_ptr<server::Server> srv_;
  QuitEvent quit_;
  bool no_tray_ = false;
  TextFailureNotice text_failure_;
  // Asked once, when the back-end was set: the pen route never changes for a back-end.
  bool pen_degraded_ = false;
  std::once_flag pen_degraded_once_;
  StartWindowGate start_window_;
  std::function<ui::UpdateBar()> update_bar_;
  std::unique_ptr<gamepadmon::Monitor> gamepad_monitor_;
  ui::PencilTestState pencil_test_;
  ui::KeysTestState keys_test_;
  ui::GamepadTestState gamepad_test_;

  mutable std::mutex mu_;
  std::shared_ptr<discovery::Discovery> disc_;  // shared: a stop may overlap the advertising
  screen::Backend* screen_backend_ = nullptr;
  bool resharing_ = false;
  bool server_running_ = false;
  ui::ThemeMode theme_mode_ = ui::ThemeMode::kDark;
  bool sys_dark_ = false;
};

}  // namespace zorvik::app
