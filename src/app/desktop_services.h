// The desktop around the device server: screen capture as devices enter and leave pencil mode,
// the local game-controller monitor, the on-screen keyboard, the colour-scheme watch, the tray,
// autostart, typing set-up, the text routes and the notices that tell the user about input.
// Each service is reached through its AppDeps hook; what an empty hook does is said beside it there.
// Short jobs that must not run on the caller (a capture warm-up after a device connects) run on
// one shared background worker, which Shutdown drains and joins.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "src/app/app_deps.h"
#include "src/app/capture_control.h"
#include "src/app/text_injection.h"
#include "src/appcheck/appcheck.h"
#include "src/base/error.h"
#include "src/base/serial_worker.h"
#include "src/config/config.h"
#include "src/gamepadmon/gamepadmon.h"
#include "src/input/backend.h"
#include "src/input/textroute/textroute.h"
#include "src/window/window.h"

namespace zorvik::app {

// Whether a connected device is in pencil mode; null (no device server) gives false.
bool AnyDeviceInPencil(const server::Server* srv);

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

class DesktopServices {
 public:
  // backend is the input back-end the device server drives and cfg the configuration (for the
  // dismissed application notices and the capture display); both outlive this object. server
  // gives the device server capture hands its back-end to (null while there is none);
  // refresh_windows redraws the open windows after a capture-display or consent change.
  DesktopServices(const AppDeps& deps, input::Backend* backend, config::Manager& cfg,
                  std::function<server::Server*()> server, std::function<void()> refresh_windows = {});
  ~DesktopServices();  // Shutdown's worker stop, when Shutdown did not run
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;

  // ---- Start-up, in the order start-up calls them
  void WatchSystemTheme();
  void StartGamepadMonitor(gamepadmon::Callbacks callbacks);
  // The stored COSMIC tablet mapping, on a COSMIC desktop only; a failure warns.
  void ApplyCosmicMap(const config::Config& cfg, std::string_view current_desktop);
  // Turns the desktop's on-screen keyboard off when the configuration asks for it.
  void SuppressVirtualKeyboard(const config::Config& cfg);
  // The tray's thread (none without the hook).
  std::jthread StartTray(App& app);
  void ReconcileAutostart();
  void SetUpTextInjection();

  // ---- Screen capture, from device events
  // Starts a warm-up on the background worker and returns at once.
  void WarmScreenCapture();
  void StartScreenCapture();
  void StopScreenCapture();
  // Shutdown, after the device server closed: stops capture and waits for a start still running.
  void CloseScreenCapture();
  // The user's screen and capture-display choices (the main window's and Settings' actions).
  void CycleScreen() { capture_.CycleScreen(); }
  bool SelectCaptureDisplay(const std::string& display) { return capture_.SelectCaptureDisplay(display); }
  bool CanReshareScreen() { return capture_.CanReshare(); }
  // The COSMIC display picker's pick ("" for none): stored, then written into COSMIC's input-device
  // file even when storing failed; each failure is logged and told by a desktop notification, sent
  // from the background worker.
  void SetCosmicDisplayMap(const std::string& display);
  // The Settings window's typing actions.
  void ToggleTextInjection() { text_injection_.Toggle(); }
  void SetTypeKeyDelay(int64_t ms) { text_injection_.SetTypeKeyDelay(ms); }

  // ---- Notices
  // Pen input from a device: tells once when pen input does not reach the desktop as a tablet.
  void OnPenInput();
  TextFailureNotice& TextFailure() { return text_failure_; }
  // The focused window while a device draws: the application setting check, whose findings are
  // logged (on this platform it finds nothing, so no notice follows).
  void OnActiveWindow(const window::Info& info);
  // A desktop notification through the program's one notice sender, on the calling thread.
  void Notify(const std::string& summary, const std::string& body);
  // The main window's toast; only logged while no main window shows toasts.
  void Toast(const std::string& text, bool error);

  // ---- Text routes: one object for the whole process
  input::textroute::Routes& TextRoutes() { return *text_routes_; }

  // ---- Shutdown, in the order the application calls them
  void StopGamepadMonitor();
  void RestoreVirtualKeyboard();
  void CloseSystemTheme();
  // Closes the text routes again after the back-end (which closed them too): releases anything
  // opened since, such as an input-method engine a late typing request brought up.
  void CloseTextRoutes();
  // Runs the queued background jobs and joins the worker.
  void StopBackgroundWork();

 private:
  void Hook(const std::function<void()>& fn) {
    if (fn) fn();
  }
  // A desktop notification sent from the background worker (from the caller only when the worker
  // refuses): the window threads that report a failed change must not wait for a slow
  // notification service in the middle of a frame.
  void NotifyAside(const std::string& summary, const std::string& body);

  const AppDeps& deps_;  // the App's copy, which outlives this object
  config::Manager& cfg_;
  std::shared_ptr<input::textroute::Routes> text_routes_;
  TextFailureNotice text_failure_;
  appcheck::Checker app_check_;
  // Asked once, when the back-end was set: the pen route never changes for a back-end.
  bool pen_degraded_ = false;
  std::once_flag pen_degraded_once_;
  std::unique_ptr<gamepadmon::Monitor> gamepad_monitor_;
  CaptureControl capture_;
  TextInjection text_injection_;
  SerialWorker background_{"app-background"};
};

}  // namespace zorvik::app
