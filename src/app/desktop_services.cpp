/*
 * Each entry point uses its AppDeps hook when one is set and falls back to the built-in piece when
 * it is not. Every notice goes through one sender: the deps' send_notice, or notify::Send without
 * it. NotifyAside and the start-up jobs are posted to the shared background worker. Refused
 * notices are sent on the caller's thread; refused start-up jobs are skipped. The constructor
 * builds the capture and typing environments from the deps, and typing notices are routed back
 * through NotifyAside.
 */
#include "src/app/desktop_services.h"

#include <utility>

#include "src/logging/log.h"
#include "src/notify/notify.h"

namespace zorvik::app {

// ---- TextFailureNotice ----

TextFailureNotice::~TextFailureNotice() = default;

void TextFailureNotice::Report(std::string_view /*text*/, const Error& err) {
  // exchange returns the previous value, so only the first caller in a run sees false and goes on;
  // every later caller returns without logging.
  if (fired_.exchange(true)) return;
  log::Info("text could not be typed; telling the user once", {{"error", err}});
  // Without a sender the failure is only logged, and fired_ stays set, so nothing is ever sent
  // later either.
  if (!send_) return;
  // The thread copies the sender instead of reaching into this object. jthread's join in the
  // default destructor waits for a send still in flight.
  sender_ =
      std::jthread([send = send_] { send(std::string(kTextFailureSummary), std::string(kTextFailureBody)); });
}

// ---- DesktopServices ----

namespace {

// The program's one notice sender: the injected hook when set, otherwise the platform notification
// call.
TextFailureNotice::Send NoticeSender(const AppDeps& deps) {
  if (deps.send_notice) return deps.send_notice;
  return notify::Send;
}

// An injected predicate for dismissed notices wins. Otherwise the configuration answers, captured
// by reference, so cfg must outlive the checker.
appcheck::CheckerOptions AppCheckOptions(const AppDeps& deps, config::Manager& cfg) {
  appcheck::CheckerOptions o;
  o.suppressed = deps.app_notice_suppressed;
  if (!o.suppressed) o.suppressed = [&cfg](std::string_view id) { return cfg.AppNoticeSuppressed(id); };
  return o;
}

CaptureEnv CaptureEnvOf(const AppDeps& deps, std::function<server::Server*()> server,
                        std::function<void()> refresh_windows) {
  CaptureEnv env;
  env.new_backend = deps.new_screen_backend;
  // The server is asked again on each call, so a server created later is found; while it is null,
  // the new back-end is dropped.
  env.replace_screen = [server](std::shared_ptr<screen::Backend> b) {
    if (server::Server* srv = server()) srv->ReplaceScreen(std::move(b));
  };
  env.any_pencil = [server] { return AnyDeviceInPencil(server()); };
  env.clock = deps.clock;
  env.warm = deps.warm_screen;
  env.monitor_sizes = deps.logical_monitor_sizes;
  env.warn_selection = deps.warn_screen_selection;
  env.toast = deps.show_toast;
  if (!env.toast) {
    // A run without a main window (tests): the toast is a record.
    env.toast = [](const std::string& text, bool error) {
      log::Info("main window toast", {{"text", text}, {"error", error}});
    };
  }
  // Capture notices use the same sender as every other notice.
  env.notify = NoticeSender(deps);
  env.refresh_config = std::move(refresh_windows);
  return env;
}

// Here notify is the constructor's NotifyAside lambda, so typing notices leave the calling thread.
TextInjectionEnv TextInjectionEnvOf(const AppDeps& deps, std::shared_ptr<input::textroute::Routes> routes,
                                    std::function<void()> refresh_windows,
                                    std::function<void(const std::string&, const std::string&)> notify) {
  TextInjectionEnv env;
  env.routes = std::move(routes);
  env.show_consent = deps.show_consent;
  env.refresh_settings = std::move(refresh_windows);
  env.notify = std::move(notify);
  return env;
}

}  // namespace

// Disconnected devices are skipped even in pencil mode; the first connected pencil device ends the
// scan.
bool AnyDeviceInPencil(const server::Server* srv) {
  if (srv == nullptr) return false;
  for (const auto& d : srv->Devices()) {
    if (d.connected && d.input_mode == protocol::InputMode::kPencil) return true;
  }
  return false;
}

// text_routes_ is declared before text_injection_, so the pointer handed to typing is already set:
// the injected Routes, or a fresh one. refresh_windows is copied into both environments.
DesktopServices::DesktopServices(const AppDeps& deps, input::Backend* backend, config::Manager& cfg,
                                 std::function<server::Server*()> server, std::function<void()> refresh_windows)
    : deps_(deps),
      cfg_(cfg),
      text_routes_(deps.text_routes ? deps.text_routes : std::make_shared<input::textroute::Routes>()),
      text_failure_(NoticeSender(deps)),
      app_check_(AppCheckOptions(deps, cfg)),
      capture_(cfg, CaptureEnvOf(deps, std::move(server), refresh_windows)),
      text_injection_(cfg, TextInjectionEnvOf(deps, text_routes_, refresh_windows,
                                              [this](const std::string& summary, const std::string& body) {
                                                NotifyAside(summary, body);
                                              })) {
  // The pen route of a back-end never changes: ask once. Without the report it counts as a tablet.
  pen_degraded_ = input::PenSupportOf(backend) != input::PenSupport::kTablet;
}

// Stopping the worker here runs queued jobs, some of which use capture_, while all members still
// exist.
DesktopServices::~DesktopServices() { StopBackgroundWork(); }

// The desktop is asked on the background worker: the start never waits for its answer.
void DesktopServices::WatchSystemTheme() {
  if (!deps_.watch_system_theme) return;
  // A refused Post skips the watch instead of running it inline, so start-up never waits on the
  // desktop.
  if (!background_.Post(deps_.watch_system_theme)) {
    log::Debug("colour-scheme watch skipped: the background worker is busy or stopped");
  }
}

void DesktopServices::StartGamepadMonitor(gamepadmon::Callbacks cb) {
  // An injected factory may return null; Start is then skipped and no monitor runs.
  if (deps_.new_gamepad_monitor) {
    gamepad_monitor_ =
        deps_.new_gamepad_monitor("/dev/input", gamepadmon::kDefaultScanInterval, std::move(cb));
  } else {
    gamepad_monitor_ =
        std::make_unique<gamepadmon::Monitor>("/dev/input", gamepadmon::kDefaultScanInterval, std::move(cb));
  }
  if (gamepad_monitor_) gamepad_monitor_->Start();
}

void DesktopServices::ApplyCosmicMap(const config::Config& cfg, std::string_view current_desktop) {
  // Nothing is written off COSMIC, for an empty stored mapping, or without a writer hook. A failed
  // write only warns and start-up goes on.
  if (current_desktop != "COSMIC" || cfg.cosmic_display_map.empty() || !deps_.write_cosmic_map) return;
  if (auto st = deps_.write_cosmic_map(cfg.cosmic_display_map); !st) {
    log::Warn("failed to apply COSMIC tablet mapping on startup", {{"error", st.error()}});
  }
}

void DesktopServices::NotifyAside(const std::string& summary, const std::string& body) {
  // The job holds copies of the sender and both texts, so it keeps no reference to this object or
  // the caller's strings.
  TextFailureNotice::Send send = NoticeSender(deps_);
  auto job = [send, summary, body] { send(summary, body); };
  // A refused job is sent on the calling thread, so the notice is never dropped.
  if (!background_.Post(job)) job();
}

void DesktopServices::SetCosmicDisplayMap(const std::string& display) {
  // The save and the write are independent: a failed save is logged and told, then the write still
  // runs, so the pick takes effect for this run. When both fail, two notices are queued, the
  // save's first.
  if (Status st = cfg_.SetCosmicDisplayMap(display); !st) {
    log::Error("could not save the display selection", {{"display", display}, {"error", st.error()}});
    NotifyAside("Zorvik could not save the display selection",
                "The display you picked is in use now, but it will be forgotten when Zorvik restarts.");
  }
  // Without a writer hook only the stored value changes.
  if (!deps_.write_cosmic_map) return;
  if (Status st = deps_.write_cosmic_map(display); !st) {
    log::Error("could not write the COSMIC tablet mapping", {{"display", display}, {"error", st.error()}});
    NotifyAside(
        "Zorvik could not map the pen to that display",
        "COSMIC keeps the mapping in its input_devices config file, and Zorvik could not write it. The "
        "pen stays on the display that COSMIC used before.");
  }
}

void DesktopServices::SuppressVirtualKeyboard(const config::Config& cfg) {
  // An unset option counts as false.
  if (cfg.suppress_native_vkb.value_or(false)) Hook(deps_.suppress_vkb);
}

std::jthread DesktopServices::StartTray(App& app) {
  if (!deps_.start_tray) return {};
  return deps_.start_tray(app);
}
void DesktopServices::ReconcileAutostart() { Hook(deps_.reconcile_autostart); }
void DesktopServices::SetUpTextInjection() {
  // An injected set-up replaces both built-in steps below.
  if (deps_.text_injection_setup) {
    deps_.text_injection_setup();
    return;
  }
  text_injection_.ApplyTypeKeyDelay();
  text_injection_.InstallGate();
}

void DesktopServices::WarmScreenCapture() {
  std::function<void()> warm = deps_.warm_screen_capture;
  // The default warm-up captures this; the destructor stops the worker before capture_ is
  // destroyed.
  if (!warm) warm = [this] { capture_.Warm(); };
  if (!background_.Post(std::move(warm))) {
    log::Debug("capture warm-up skipped: the background worker is busy or stopped");
  }
}

// A hook given in AppDeps wins over the capture control.
void DesktopServices::StartScreenCapture() {
  // The one stop hook also serves CloseScreenCapture, so an injected capture has no separate close
  // step.
  deps_.start_screen_capture ? deps_.start_screen_capture() : capture_.Start();
}
void DesktopServices::StopScreenCapture() {
  deps_.stop_screen_capture ? deps_.stop_screen_capture() : capture_.Stop();
}
void DesktopServices::CloseScreenCapture() {
  deps_.stop_screen_capture ? deps_.stop_screen_capture() : capture_.Close();
}

void DesktopServices::OnPenInput() {
  // Only a back-end that reports a non-tablet pen route tells the user; none does on this platform.
  if (!pen_degraded_) return;
  // call_once logs at most once per run, even when several device threads report pen input.
  std::call_once(pen_degraded_once_, [] { log::Info("pen input reaches the desktop as a pointer only"); });
}

void DesktopServices::Notify(const std::string& summary, const std::string& body) {
  // Unlike NotifyAside, the sender is called right here, so the caller waits for the notification
  // service.
  NoticeSender(deps_)(summary, body);
}

void DesktopServices::Toast(const std::string& text, bool error) {
  if (deps_.show_toast) {
    deps_.show_toast(text, error);
    return;
  }
  log::Info("main window toast", {{"text", text}, {"error", error}});
}

void DesktopServices::OnActiveWindow(const window::Info& info) {
  // Inspect yields nothing when there is no finding; each finding is only logged, with its remedy.
  auto finding = app_check_.Inspect(info.app_id, info.pid);
  if (!finding) return;
  log::Warn("app check: the pen cannot reach this application",
            {{"app_id", finding->app_id}, {"app", finding->app}, {"remedy", finding->remedy}});
}

void DesktopServices::StopGamepadMonitor() {
  if (gamepad_monitor_) gamepad_monitor_->Stop();
}

void DesktopServices::RestoreVirtualKeyboard() { Hook(deps_.restore_vkb); }
void DesktopServices::CloseSystemTheme() { Hook(deps_.close_system_theme); }
// Close's result is discarded, so a failure there is not reported at shutdown.
void DesktopServices::CloseTextRoutes() { (void)text_routes_->Close(); }
// Queued jobs, pending notices included, run before the join.
void DesktopServices::StopBackgroundWork() { background_.Stop(); }

}  // namespace zorvik::app
