#include "src/app/run.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "src/app/entry.h"
#include "src/app/instance.h"
#include "src/base/env.h"
#include "src/base/poll_wait.h"
#include "src/config/config.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"

namespace zorvik::app {
namespace {

int signal_fd = -1;
volatile sig_atomic_t last_signal = 0;

void OnQuitSignal(int signo) {
  int saved = errno;
  last_signal = signo;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_fd, &one, sizeof one);
  errno = saved;
}

// The window back-end when none detects the desktop: it reports nothing.
class NoopWindowBackend final : public window::Backend {
 public:
  Status Close() override { return {}; }
};

}  // namespace

int CatchQuitSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    signal_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd < 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  return signal_fd;
}

std::string TakeCaughtSignal() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(signal_fd, &count, sizeof count);
  switch (last_signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(static_cast<int>(last_signal));
  }
}

namespace {

// Step 4: the input back-end, or the error that ends start-up. A set-up exit ends it quietly.
Result<std::unique_ptr<input::Backend>> CreateInput(const AppDeps& deps) {
  auto backend = deps.new_input_backend ? deps.new_input_backend(deps.text_routes)
                                        : input::uinput::New({.routes = deps.text_routes});
  if (backend) return backend;
  log::Error("input backend initialization failed", {{"error", backend.error()}});
  const Error& err = backend.error();
  auto show_input_error = [&](const Error& e) {
    MessageDialog d;
    d.title = "Input Error";
    d.text = "Failed to initialize input backend:\n\n" + e.Text();
    d.tone = MessageTone::kDanger;
    d.theme = ui::ThemeMode::kDark;
    deps.ui->ShowMessage(d);
  };
  if (ClassifyInputFailure(err) == InputFailureRoute::kSetupWizard) {
    log::Info("uinput permission denied, launching setup wizard");
    if (deps.input_setup) return deps.input_setup(err, deps.text_routes);
    // Until the wizard exists it ends as its dialog branch does.
    show_input_error(err);
    return Fail(err);
  }
  show_input_error(err);
  return Fail(err);
}

}  // namespace

Status Run(const RunOptions& opts) {
  log::Info("starting Zorvik Server", {{"version", opts.version}, {"teglo", opts.teglo_commit}});

  Claim claim = ClaimInstance({opts.version, opts.config_dir, opts.ui, opts.clock});
  if (!claim.proceed) return {};
  // From here on every way out releases the claim: the lock's destructor does it on early
  // returns, the end of the wait does it explicitly after shutdown.

  auto manager = config::Load({});
  if (!manager) return Fail(Wrap("load config", manager.error()));
  config::Config cfg = (*manager)->Get();
  log::Info("config loaded", {{"server_id", cfg.server_id}});

  AppDeps deps = opts.deps;
  deps.ui = opts.ui;
  if (!deps.clock) deps.clock = opts.clock;
  deps.version = opts.version;
  // One text-route object for the whole process: its probe result, consent gate and input-method
  // engine outlive any one back-end.
  if (!deps.text_routes) deps.text_routes = std::make_shared<input::textroute::Routes>();

  auto backend = CreateInput(deps);
  if (!backend) {
    if (IsSetupExit(backend.error())) {
      log::Info("input setup ended, exiting", {{"reason", backend.error()}});
      return {};
    }
    return Fail(Wrap("input backend", backend.error()));
  }
  input::GamepadSupport gamepad = input::GamepadSupport::kReady;
  if (auto* rep = dynamic_cast<input::GamepadReporter*>(backend->get())) gamepad = rep->GamepadSupport();
  log::Info("input backend ready", {{"gamepad", std::string(input::String(gamepad))}});

  // The application object lives until the process ends: its handlers hold a raw pointer.
  App* app = new App(**manager, std::move(*backend), deps);
  config::Manager* manager_raw = manager->release();  // lives with the App
  (void)manager_raw;
  if (opts.on_app) opts.on_app(*app);

  if (deps.watch_system_theme) deps.watch_system_theme();
  // The autostart manager is set by the settings hook that reconciles it (step 18).

  const int port = static_cast<int>(cfg.port);
  app->StartWindow().After([fw = deps.ensure_firewall_rules, port] {
    std::thread([fw, port] {
      if (fw) {
        fw(port);
      } else {
        log::Debug("firewall stand-in: check skipped", {{"port", port}});
      }
    }).detach();
  });

  std::unique_ptr<window::Backend> window;
  if (deps.new_window_backend) {
    auto w = deps.new_window_backend();
    if (!w) {
      log::Warn("window detection unavailable", {{"error", w.error()}});
    } else {
      window = std::move(*w);
    }
  } else {
    window = std::make_unique<NoopWindowBackend>();
  }
  app->CreateServer(window.release());  // the server closes and keeps it

  app->StartListening(port, [app](int p, const Error& e) { app->ExitAfterListenFailure(p, e); });
  app->StartGamepadMonitor();

  if (env::Get("XDG_CURRENT_DESKTOP") == "COSMIC" && !cfg.cosmic_display_map.empty() &&
      deps.write_cosmic_map) {
    if (auto st = deps.write_cosmic_map(cfg.cosmic_display_map); !st) {
      log::Warn("failed to apply COSMIC tablet mapping on startup", {{"error", st.error()}});
    }
  }
  if (cfg.suppress_native_vkb.value_or(false) && deps.suppress_vkb) deps.suppress_vkb();

  if (deps.warm_screen_capture) std::thread(deps.warm_screen_capture).detach();
  cfg = app->Config().Get();
  if (opts.ui->TrayAvailable()) {
    if (deps.start_tray) deps.start_tray();
    app->OpenStartWindow(!deps.started_by_autostart);
  } else {
    log::Info("system tray not available, running in windowed mode");
    app->SetNoTray();
    app->OpenStartWindow(true);
  }

  // Later starts open (or raise) the main window until the quit request.
  Context answering = Context::WithCancel(opts.quit);
  std::jthread answerer;
  if (claim.later_starts) {
    answerer = std::jthread([later = claim.later_starts, answering, ui = opts.ui] {
      AnswerLaterStarts(*later, answering, [ui] { ui->OpenMainWindow(); });
    });
  }

  if (deps.reconcile_autostart) deps.reconcile_autostart();
  if (deps.text_injection_setup) deps.text_injection_setup();

  int signals = CatchQuitSignals();
  log::Info("Zorvik Server ready",
            {{"friendly_name", cfg.friendly_name}, {"port", cfg.port}, {"devices", cfg.devices.size()}});

  std::jthread updates;
  if (deps.start_update_task) updates = deps.start_update_task(*app);

  // Wait for the quit request or a signal.
  for (;;) {
    pollfd p[2] = {{app->Quit().Fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    auto st = PollWait(p, opts.quit);
    if (!st || (p[0].revents & POLLIN) || app->Quit().Requested()) {
      log::Info("quit requested");
      break;
    }
    if (p[1].revents & POLLIN) {
      log::Info("received signal", {{"signal", TakeCaughtSignal()}});
      break;
    }
  }

  if (claim.lock) claim.lock->Quitting();
  answering.Cancel();
  app->RequestQuit();  // ends the update task and anything else waiting on quit
  app->Shutdown();
  if (claim.lock) claim.lock->Release();
  return {};
}

}  // namespace zorvik::app
