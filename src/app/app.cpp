/*
 * Builds the running application from the configuration, an input back-end and the injected hooks,
 * and routes the device server's and the local controller monitor's reports into the UI model, the
 * desktop services and the configuration. Empty theme and autostart hooks are filled with calls
 * into the App's own settings actions. A device entering pencil mode starts screen capture, and
 * capture stops only once no connected device is left in pencil mode. Quit is signalled once
 * through an eventfd. Work that must wait for the start window is queued on a gate until it is
 * released. Shutdown tears the parts down once, in a fixed order.
 */
#include "src/app/app.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "src/base/text.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"
#include "src/notify/notify.h"

namespace zorvik::app {

// ---- QuitEvent ----

QuitEvent::QuitEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Only the first call stores the flag and adds 1 to the eventfd counter, so a reader of Fd sees
// exactly 1 however many threads request.
void QuitEvent::Request() {
  std::call_once(once_, [this] {
    // The flag is set before the descriptor turns readable, so a thread woken by the descriptor
    // already sees Requested() true.
    requested_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof one);
  });
}

// ---- StartWindowGate ----

void StartWindowGate::After(std::function<void()> fn) {
  {
    // Checking and queueing under one lock means a concurrent Release either takes fn with the
    // queue or has already set released_, so no function is dropped.
    std::lock_guard lock(mu_);
    if (!released_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  // fn runs outside the lock, so it may call After or Release itself without deadlocking.
  fn();
}

void StartWindowGate::Release() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    // The queue is taken under the lock and run after it is freed; any After from here on sees
    // released_ and runs at once.
    run.swap(waiting_);
  }
  for (auto& fn : run) fn();
}

bool StartWindowGate::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::string LastSeenText(WallTime t) { return FormatRfc3339(Timestamp::Local(t), Fraction::kNone); }

// ---- Input failure ----

InputFailureRoute ClassifyInputFailure(const Error& err) {
  if (input::uinput::IsPermissionError(err)) return InputFailureRoute::kSetupWizard;
  if (err.Errno() == ENODEV) return InputFailureRoute::kSetupWizard;
  return InputFailureRoute::kInputError;
}

// ---- App ----

namespace {

// Empty theme and autostart hooks take the App's own settings operations.
AppDeps WithSettingsHooks(AppDeps deps, App* app) {
  // The lambdas only dereference app when called, so they can be made before settings_ exists, but
  // they must not run during construction.
  if (!deps.watch_system_theme) deps.watch_system_theme = [app] { app->Settings().WatchSystemTheme(); };
  if (!deps.close_system_theme) deps.close_system_theme = [app] { app->Settings().CloseSystemTheme(); };
  if (!deps.reconcile_autostart) {
    deps.reconcile_autostart = [app] { app->Settings().ReconcileAutoStart(app->Config().Get().auto_start); };
  }
  return deps;
}

// What redraws every open window: the hook, else the main window's refresh.
std::function<void()> RedrawWindows(const AppDeps& deps, UiModel& ui) {
  if (deps.redraw_windows) return deps.redraw_windows;
  // This captures ui by reference, so the returned function is only usable while that UiModel
  // lives.
  return [&ui] { ui.RefreshMainWindow(); };
}

SettingsEnv SettingsEnvOf(const AppDeps& deps, UiModel& ui) {
  SettingsEnv env;
  env.notify = deps.send_notice ? deps.send_notice : notify::Send;
  env.redraw = RedrawWindows(deps, ui);
  if (deps.ui != nullptr) env.new_detector = [u = deps.ui] { return u->NewSchemeDetector(); };
  env.autostart = autostart::New();
  env.suppress_vkb = deps.suppress_vkb;
  env.restore_vkb = deps.restore_vkb;
  return env;
}

}  // namespace

// Members are built in their declaration order: backend_, ui_, desktop_, control_, settings_.
// desktop_ is built before control_, so it reaches the server through a lambda rather than
// directly.
App::App(config::Manager& cfg, std::unique_ptr<input::Backend> backend, AppDeps deps)
    : cfg_(cfg),
      deps_(WithSettingsHooks(std::move(deps), this)),
      backend_(std::move(backend)),
      ui_(cfg_, control_, deps_),
      desktop_(deps_, backend_.get(), cfg_, [this] { return control_.Server(); }, RedrawWindows(deps_, ui_)),
      control_(cfg_, deps_, [this] { ui_.RefreshMainWindow(); }),
      settings_(cfg_, ui_, SettingsEnvOf(deps_, ui_)) {
  // This is set here, not in ui_'s initialiser, because ui_ is built before desktop_.
  ui_.SetReshareQuery([this] { return desktop_.CanReshareScreen(); });
}

server::EventCallbacks App::Callbacks() {
  server::EventCallbacks ev;
  ev.OnDeviceConnected = [this](std::string_view id) { OnDeviceConnected(id); };
  ev.OnDeviceDisconnected = [this](std::string_view id) { OnDeviceDisconnected(id); };
  ev.OnLatencyUpdate = [this](std::string_view, uint32_t) { ui_.RefreshMainWindow(); };
  ev.OnModeSwitch = [this](std::string_view id, protocol::InputMode mode) { OnModeSwitch(id, mode); };
  ev.OnPenInput = [this](uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) {
    desktop_.OnPenInput();
  };
  ev.OnKeyEvent = [this](uint16_t code, bool pressed) { ui_.KeyEvent(code, pressed); };
  ev.OnGamepadAxis = [this](std::string_view id, uint8_t axis, int16_t v) {
    ui_.DeviceGamepadAxis(std::string(id), axis, v);
  };
  ev.OnGamepadButton = [this](std::string_view id, uint8_t b, bool p) {
    ui_.DeviceGamepadButton(std::string(id), b, p);
  };
  ev.OnActiveWindow = [this](const window::Info& info) { desktop_.OnActiveWindow(info); };
  // The back-end of this platform never reports blocked input.
  ev.OnInputBlocked = [](std::string_view) {};
  ev.OnTextFailed = [this](std::string_view text, const Error& err) {
    desktop_.TextFailure().Report(text, err);
  };
  return ev;
}

gamepadmon::Callbacks App::MonitorCallbacks() {
  gamepadmon::Callbacks cb;
  cb.on_controller_added = [this](const gamepadmon::ControllerInfo& info) { ui_.ControllerAdded(info); };
  cb.on_controller_removed = [this](const std::string& id) { ui_.ControllerRemoved(id); };
  cb.on_axis = [this](const std::string& id, uint8_t a, int16_t v) { ui_.LocalAxis(id, a, v); };
  cb.on_button = [this](const std::string& id, uint8_t b, bool p) { ui_.LocalButton(id, b, p); };
  return cb;
}

void App::CreateServer(std::unique_ptr<window::Backend> window) {
  control_.CreateServer(backend_.get(), std::move(window), Callbacks());
}

void App::ExitAfterListenFailure(int port, const Error& err) {
  log::Error("cannot listen; exiting", {{"port", port}, {"error", err}});
  MessageDialog dialog;
  dialog.title = "Zorvik";
  dialog.text = "Zorvik cannot listen on port " + std::to_string(port) +
                ".\n\nAnother program is using that port. Zorvik will now close.";
  dialog.tone = MessageTone::kDanger;
  dialog.theme = ui_.ResolvedTheme();
  deps_.ui->ShowMessage(dialog);
  RequestQuit();
}

void App::OpenStartWindow(bool open) {
  if (open) {
    if (deps_.open_main_window) {
      deps_.open_main_window(*this);
    } else {
      deps_.ui->OpenMainWindow();
      start_window_.Release();
    }
  } else {
    // No window opens, so queued work is let go now.
    start_window_.Release();
  }
}

bool App::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    log::Info("shutting down");
    desktop_.StopGamepadMonitor();
    desktop_.RestoreVirtualKeyboard();
    desktop_.CloseSystemTheme();
    control_.Close();
    desktop_.CloseScreenCapture();
    (void)backend_->Close();
    desktop_.CloseTextRoutes();
    desktop_.StopBackgroundWork();
    ui_.Stop();
    // No window may outlive the App its frames reach.
    if (deps_.close_windows) windows_ended_ = deps_.close_windows();
    log::Info("shutdown complete");
  });
  // Repeat calls skip the body and return the first call's answer.
  return windows_ended_;
}

bool App::AnyPencil() const { return AnyDeviceInPencil(control_.Server()); }

void App::OnDeviceConnected(std::string_view device_id) {
  log::Info("device connected", {{"device_id", std::string(device_id)}});
  desktop_.WarmScreenCapture();
  ui_.RefreshMainWindow();
}

void App::OnDeviceDisconnected(std::string_view device_id) {
  log::Info("device disconnected", {{"device_id", std::string(device_id)}});
  WallTime now = deps_.clock ? deps_.clock->WallNow() : RealClock().WallNow();
  std::string stamp = LastSeenText(now);
  // A device removed from the configuration while connected fails this update, which only logs a
  // warning.
  if (auto st = cfg_.UpdateDevice(device_id, [&](config::Device& d) { d.last_seen = stamp; }); !st) {
    log::Warn("could not record when the device was last seen",
              {{"device_id", std::string(device_id)}, {"error", st.error()}});
  }
  // With two devices in pencil mode, the first to leave keeps capture running and the second stops
  // it.
  if (!AnyPencil()) desktop_.StopScreenCapture();
  ui_.RefreshMainWindow();
}

void App::OnModeSwitch(std::string_view, protocol::InputMode mode) {
  // Every switch into pencil mode calls the start. A switch to any other mode stops capture only
  // when no device remains in pencil mode.
  if (mode == protocol::InputMode::kPencil) {
    desktop_.StartScreenCapture();
    return;
  }
  if (!AnyPencil()) desktop_.StopScreenCapture();
}

}  // namespace zorvik::app
