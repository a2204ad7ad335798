// zorvik-server: the program's entry. The same executable is the desktop server and the privileged
// helper that pkexec runs as root: sub-commands are dispatched before flags and logs; a normal
// start gives the main thread to the toolkit and runs the server on a work task that alone ends
// the process. Every window runs its own loop on a thread of the window runner.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/app/device_dialogs.h"
#include "src/app/entry.h"
#include "src/app/input_setup.h"
#include "src/app/loginit.h"
#include "src/app/run.h"
#include "src/app/update_flow.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/assets/assets.h"
#include "src/base/env.h"
#include "src/base/text.h"
#include "src/config/config.h"
#include "src/firewall/firewall.h"
#include "src/input/uinput/access.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"
#include "src/notify/notify.h"
#include "src/ui/gamepad_art.h"
#include "src/ui/tray/tray.h"
#include "src/ui/window_registry.h"
#include "src/update/http_client.h"
#include "teglo/app/driver.h"

namespace {

using namespace zorvik;

// The privileged sub-commands, and the firewall-rule removal that runs without a root test.
app::SubCommands BuildSubCommands() {
  app::SubCommands commands;
  commands.privileged.emplace("--setup-input-access", input::uinput::RunHelper);
  commands.privileged.emplace("--open-firewall-ports", firewall::OpenPorts);
  commands.remove_firewall_rules = [] { firewall::RemoveRules(); };
  return commands;
}

Result<std::filesystem::path> ConfigDir() { return config::PlatformConfigDir(); }

// The process tests of this executable cannot wait 30 s for the first update check:
// ZORVIK_TEST_UPDATE_DELAY_MS, a whole number of milliseconds, replaces the start-up delay. Read
// once at start-up; anything else leaves the delay alone.
Duration StartupUpdateDelay() {
  std::optional<std::string> text = env::Lookup(env::kTestUpdateDelayMs);
  if (!text || text->empty() || text->size() > 9) return app::kStartupCheckDelay;
  for (char c : *text) {
    if (c < '0' || c > '9') return app::kStartupCheckDelay;
  }
  Duration delay = std::chrono::milliseconds(std::stol(*text));
  log::Warn("update check: start-up delay set by the environment, for tests",
            {{"env", std::string(env::kTestUpdateDelayMs)}, {"delay", FormatDuration(delay)}});
  return delay;
}

// The run's one update flow, made once the App exists. The update bar, the main window's install
// request, the About window's check and the start-up check all go through it; it redraws the main
// window (refresh) when its bar changes and tells of a new release by a desktop notification.
std::unique_ptr<app::UpdateFlow> NewUpdateFlow(app::App& a, const app::RunOptions& opts, Duration delay,
                                               std::function<void()> refresh) {
  app::UpdateFlowOptions options;
  options.startup_delay = delay;
  options.config = &a.Config();
  options.running_version = opts.version;
  options.connected_devices = [&a] { return a.Control().Server()->Devices().size(); };
  options.request_quit = [&a] { a.RequestQuit(); };
  options.refresh_main_window = std::move(refresh);
  options.notify = opts.deps.send_notice ? opts.deps.send_notice : notify::Send;
  auto flow = std::make_unique<app::UpdateFlow>(options);
  a.Ui().SetUpdateBar([f = flow.get()] {
    app::UpdateBar bar = f->Bar();
    return ui::UpdateBar{bar.how_to, bar.can_install, bar.installing};
  });
  return flow;
}

// The main thread's part once the windows have threads of their own: it only parks.
class ToolkitLoop final : public app::MainLoop {
 public:
  [[noreturn]] void Run() override { teglo::app::Main(); }
};

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must not end the process through a write.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);

  // Before flags and before the log files: a sub-command's records go to standard error only.
  if (auto status = app::DispatchSubCommand(BuildSubCommands(), args, ::geteuid())) app::ExitProcess(*status);

  app::FlagOutcome parsed = app::ParseFlags(args);
  if (!parsed.flags) {
    std::fputs(parsed.message.c_str(), stderr);
    app::ExitProcess(parsed.exit_status);
  }
  app::started_by_autostart = parsed.flags->autostart;
  // libcurl's process-wide set-up, before any other thread runs.
  update::InitHttp();
  // The Gamepad tab's picture is parsed once, before any window can draw it.
  ui::PrepareGamepadArt();

  auto found = ConfigDir();
  Result<std::string> dir = found ? Result<std::string>(found->string()) : Fail(found.error());
  app::InitLogging(dir, parsed.flags->verbose ? log::Level::kDebug : log::Level::kInfo, notify::Send);

  // Never destroyed: the process ends by _exit, with every window closed by then, its loop joined
  // or, when it did not end in time, let go (and joined at the exit if it has ended by then).
  static app::WindowRunner runner;
  static app::WindowUi ui(runner);
  static ToolkitLoop loop;
  app::StartOnMainThread(
      app::RegisterWindowSystem,
      [] {
        app::RunOptions opts;
        opts.version = std::string(assets::Version());
        opts.teglo_commit = std::string(assets::TegloCommit());
        opts.ui = &ui;
        opts.config_dir = ConfigDir;
        opts.deps.started_by_autostart = app::started_by_autostart;
        // Never destroyed either: the App's update bar and the main window reach it to the end.
        static std::unique_ptr<app::UpdateFlow> updates;
        opts.on_app = [&opts, delay = StartupUpdateDelay()](app::App& a) {
          updates = NewUpdateFlow(a, opts, delay, [] { runner.Invalidate(ui::WindowKind::kConfig); });
          app::MainWindowOptions main_window;
          main_window.updates = updates.get();
          ui.Attach(a, std::move(main_window));
        };
        opts.deps.open_main_window = [](app::App&) { ui.OpenMainWindow(); };
        // /dev/uinput refused: the set-up wizard, whose own attempts get the same text routes.
        opts.deps.input_setup = [](const Error&, std::shared_ptr<input::TextRoutes> routes) {
          app::InputSetupOptions setup;
          setup.ui = &ui;
          setup.new_backend = [routes] { return input::uinput::New({.routes = routes}); };
          return app::ShowUinputSetupWizard(setup);
        };
        opts.deps.refresh_main_window = [] { runner.Invalidate(ui::WindowKind::kConfig); };
        opts.deps.invalidate_testing = [] { runner.InvalidateTesting(); };
        opts.deps.redraw_windows = [] { runner.InvalidateAll(); };
        // The About window's check goes with the windows: it writes the configuration, which goes
        // with the App while the flow stays.
        opts.deps.close_windows = [] {
          const bool ended = runner.CloseAll();
          if (updates) updates->StopAboutCheck();
          return ended;
        };
        opts.deps.show_consent = [](input::textroute::Change c) { ui.ShowTextInjectionConsent(c); };
        opts.deps.show_toast = [](const std::string& text, bool error) { ui.ShowToast(text, error); };
        // The update flow's first check 30 s after start-up; Run joins its thread before the App goes.
        opts.deps.start_update_task = [](app::App&) { return updates->StartupCheck(Context::Background()); };
        opts.deps.warn_screen_selection = [](const std::string& m) {
          return app::RunScreenWarningWindow(runner, m) == app::ScreenValidation::kRetry;
        };
        // Where a tray host exists: the tray on a thread of its own until quit. Its stop request,
        // which Run makes before the App shuts down, ends it without the quit callback.
        opts.deps.start_tray = [](app::App& a) {
          auto tray = std::make_shared<zorvik::ui::tray::Tray>(zorvik::ui::tray::Callbacks{
              .on_open_config = [] { ui.OpenMainWindow(); },
              .on_quit = [&a] { a.RequestQuit(); },
          });
          return std::jthread([tray](std::stop_token stop) {
            if (auto st = tray->Run(stop); !st) log::Warn("tray icon ended", {{"error", st.error()}});
          });
        };
        auto st = app::Run(opts);
        if (!st) log::Error("fatal", {{"error", st.error()}});
        runner.JoinEndedBeforeExit();
        app::ExitProcess(st ? 0 : 1);
      },
      loop);
}
