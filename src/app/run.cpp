#include "src/app/run.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/app/entry.h"
#include "src/app/instance.h"
#include "src/base/env.h"
#include "src/base/poll_wait.h"
#include "src/base/unique_fd.h"
#include "src/config/config.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"
#include "src/panzoom/panzoom.h"
#include "src/screen/cosmic.h"
#include "src/screen/kde_osk.h"
#include "src/window/window.h"

namespace zorvik::app {
namespace {

// Written by the signal handler, which may only use async-signal-safe calls; never closed.
int signal_fd = -1;
volatile sig_atomic_t last_signal = 0;

void OnQuitSignal(int signo) {
  int saved = errno;
  last_signal = signo;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(signal_fd, &one, sizeof one);
  errno = saved;
}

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

// The services the App reaches, completed from the run's options: one text-route object for the
// whole process (its probe result, consent gate and input-method engine outlive any one back-end),
// and the desktop's window back-end and the built-in pan/zoom profiles and driver where the caller
// gave none.
AppDeps CompleteDeps(const RunOptions& opts) {
  AppDeps deps = opts.deps;
  deps.ui = opts.ui;
  if (!deps.clock) deps.clock = opts.clock;
  deps.version = opts.version;
  if (!deps.text_routes) deps.text_routes = std::make_shared<input::textroute::Routes>();
  if (!deps.write_cosmic_map) deps.write_cosmic_map = screen::WriteCosmicTabletMap;
  if (!deps.suppress_vkb) deps.suppress_vkb = screen::SuppressVirtualKeyboard;
  if (!deps.restore_vkb) deps.restore_vkb = screen::RestoreVirtualKeyboard;
  if (!deps.new_window_backend) {
    deps.new_window_backend = []() -> Result<std::unique_ptr<window::Backend>> {
      return window::New(window::Options::FromEnvironment());
    };
  }
  if (!deps.server_options.pan_zoom_profiles) deps.server_options.pan_zoom_profiles = panzoom::ProfileFor;
  if (!deps.server_options.pan_zoom_drivers) deps.server_options.pan_zoom_drivers = panzoom::NewDriver;
  return deps;
}

Result<std::unique_ptr<config::Manager>> LoadConfig() {
  auto manager = config::Load({});
  if (!manager) return Fail(Wrap("load config", manager.error()));
  log::Info("config loaded", {{"server_id", (*manager)->Get().server_id}});
  return manager;
}

void ShowInputError(const AppDeps& deps, const Error& err) {
  MessageDialog d;
  d.title = "Input Error";
  d.text = "Failed to initialize input backend:\n\n" + err.Text();
  d.tone = MessageTone::kDanger;
  d.theme = ui::ThemeMode::kDark;
  deps.ui->ShowMessage(d);
}

// The input back-end, through the access set-up flow when /dev/uinput refuses. Null with no error:
// the set-up flow ended the start quietly.
Result<std::unique_ptr<input::Backend>> CreateInput(const AppDeps& deps) {
  auto backend = deps.new_input_backend ? deps.new_input_backend(deps.text_routes)
                                        : input::uinput::New({.routes = deps.text_routes});
  if (!backend) {
    const Error& err = backend.error();
    log::Error("input backend initialization failed", {{"error", err}});
    if (ClassifyInputFailure(err) == InputFailureRoute::kSetupWizard) {
      log::Info("uinput permission denied, launching setup wizard");
      if (deps.input_setup) {
        backend = deps.input_setup(err, deps.text_routes);
      } else {
        // No set-up flow given (tests that give none): it ends as the dialog branch does.
        ShowInputError(deps, err);
      }
    } else {
      ShowInputError(deps, err);
    }
  }
  if (!backend) {
    if (IsSetupExit(backend.error())) {
      log::Info("input setup ended, exiting", {{"reason", backend.error()}});
      return nullptr;
    }
    return Fail(Wrap("input backend", backend.error()));
  }
  log::Info("input backend ready",
            {{"gamepad", std::string(input::String(input::GamepadSupportOf(backend->get())))}});
  return backend;
}

// The device server with its window back-end, listening on the configured port; a port that is
// taken ends the run through the listen-failure dialog once start-up is through.
void StartServer(App& app, const AppDeps& deps, int port) {
  app.Control().CheckFirewallAfter(app.StartWindow(), port);
  std::unique_ptr<window::Backend> window;
  auto w = deps.new_window_backend();
  if (w) {
    window = std::move(*w);
  } else {
    log::Warn("window detection unavailable", {{"error", w.error()}});
  }
  app.CreateServer(std::move(window));
  app.Control().StartListening(port, [&app](int p, const Error& e) { app.ExitAfterListenFailure(p, e); });
}

// The threads Run starts beside the App, asked to stop and joined before the App goes.
struct RunThreads {
  Context answering;
  std::jthread answerer;  // later starts open the main window until quit
  std::jthread updates;   // the start-up update check
  std::jthread tray;      // the tray icon, where a tray host exists
  ~RunThreads() { answering.Cancel(); }
};

// The desktop around the server, and the first window: the main window, unless a tray host exists
// and the start came from autostart.
void StartDesktop(App& app, const AppDeps& deps, RunThreads& threads) {
  DesktopServices& desktop = app.Desktop();
  desktop.StartGamepadMonitor(app.MonitorCallbacks());
  config::Config cfg = app.Config().Get();
  desktop.ApplyCosmicMap(cfg, env::Get(env::kXdgCurrentDesktop));
  desktop.SuppressVirtualKeyboard(cfg);
  desktop.WarmScreenCapture();
  if (deps.ui->TrayAvailable()) {
    threads.tray = desktop.StartTray(app);
    app.OpenStartWindow(!deps.started_by_autostart);
  } else {
    log::Info("system tray not available, running in windowed mode");
    app.SetNoTray();
    app.OpenStartWindow(true);
  }
}

void StartBackground(App& app, const RunOptions& opts, const Claim& claim, RunThreads& threads) {
  threads.answering = Context::WithCancel(opts.quit);
  if (claim.later_starts) {
    threads.answerer =
        std::jthread([later = claim.later_starts, answering = threads.answering, ui = opts.ui] {
          AnswerLaterStarts(*later, answering, [ui] { ui->OpenMainWindow(); });
        });
  }
  app.Desktop().ReconcileAutostart();
  app.Desktop().SetUpTextInjection();
}

// The quit signals are caught from here on; returns their descriptor.
int AnnounceReady(App& app) {
  int signals = CatchQuitSignals();
  config::Config cfg = app.Config().Get();
  log::Info("Zorvik Server ready",
            {{"friendly_name", cfg.friendly_name}, {"port", cfg.port}, {"devices", cfg.devices.size()}});
  return signals;
}

// Until the quit request, a quit signal, or the end of quit.
void WaitForQuit(App& app, int signals, const Context& quit) {
  for (;;) {
    pollfd p[2] = {{app.Quit().Fd(), POLLIN, 0}, {signals, POLLIN, 0}};
    auto st = PollWait(p, quit);
    if (!st || (p[0].revents & POLLIN) || app.Quit().Requested()) {
      log::Info("quit requested");
      return;
    }
    if (p[1].revents & POLLIN) {
      log::Info("received signal", {{"signal", TakeCaughtSignal()}});
      return;
    }
  }
}

// A later start now waits for the claim instead of asking for a window; the App shuts down, the
// run's threads end, and the claim goes last. False when work the quit gave up on may still
// reach the App.
bool ShutDown(App& app, Claim& claim, RunThreads& threads) {
  if (claim.lock) claim.lock->Quitting();
  threads.answering.Cancel();
  // The tray goes before the App shuts down: a click from now on would reach an App half gone.
  threads.tray = std::jthread();
  app.RequestQuit();  // ends the update task and anything else waiting on quit
  return app.Shutdown();
}

// Keeps the App and the configuration it reaches for the rest of the process, never destroyed:
// the quit gave up on work that may still use them, and the process ends right after the run.
// Reachable from here to the end, so a leak check counts them as kept, not lost. Every change of
// the configuration was saved as it was made: there is nothing left to write.
void KeepUntilTheEnd(std::unique_ptr<App> app, std::unique_ptr<config::Manager> manager) {
  log::Warn("work the quit gave up on may still run; the application stays until the process ends");
  static std::mutex mu;
  static auto* const kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mu);
  kept->push_back(std::move(app));
  kept->push_back(std::move(manager));
}

}  // namespace

Status Run(const RunOptions& opts) {
  log::Info("starting Zorvik Server", {{"version", opts.version}, {"teglo", opts.teglo_commit}});
  // Every way out releases the claim: the lock's destructor does it.
  Claim claim = ClaimInstance({opts.version, opts.config_dir, opts.ui, opts.clock});
  if (!claim.proceed) return {};
  std::unique_ptr<config::Manager> manager = ZORVIK_TRY(LoadConfig());
  const AppDeps deps = CompleteDeps(opts);
  std::unique_ptr<input::Backend> backend = ZORVIK_TRY(CreateInput(deps));
  if (!backend) return {};

  auto app = std::make_unique<App>(*manager, std::move(backend), deps);
  if (opts.on_app) opts.on_app(*app);
  bool ended = true;
  {
    RunThreads threads;  // joined before the App goes
    app->Desktop().WatchSystemTheme();
    StartServer(*app, deps, static_cast<int>(manager->Get().port));
    StartDesktop(*app, deps, threads);
    StartBackground(*app, opts, claim, threads);
    int signals = AnnounceReady(*app);
    if (deps.start_update_task) threads.updates = deps.start_update_task(*app);
    WaitForQuit(*app, signals, opts.quit);
    ended = ShutDown(*app, claim, threads);
  }
  if (!ended) KeepUntilTheEnd(std::move(app), std::move(manager));
  if (claim.lock) claim.lock->Release();
  return {};
}

}  // namespace zorvik::app
