// AppDeps: the one place where the program's seams are injected. Start-up fills what it has, tests
// fill recording stand-ins, and every service is reached through the hook that names it. Every
// member left empty takes the real thing or what the comment beside it names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/discovery/discovery.h"
#include "src/gamepadmon/gamepadmon.h"
#include "src/input/backend.h"
#include "src/input/textroute/textroute.h"
#include "src/screen/monitors.h"
#include "src/screen/screen.h"
#include "src/server/server.h"
#include "src/window/window.h"

namespace zorvik::app {

class App;
class DesktopUi;

struct AppDeps {
  // ---- The program
  DesktopUi* ui = nullptr;  // required
  Clock* clock = nullptr;   // null: RealClock()
  bool started_by_autostart = false;
  std::string version;

  // ---- Input, made by start-up before the App
  // The process's one text-route object; null: Run makes the real one. Every input back-end Run
  // creates gets it, and the App keeps it for the whole run.
  std::shared_ptr<input::textroute::Routes> text_routes;
  // Input back-end, given the text routes; empty: uinput::New with them.
  std::function<Result<std::unique_ptr<input::Backend>>(std::shared_ptr<input::TextRoutes>)>
      new_input_backend;
  // The access set-up flow, given the creation error and the same text routes (for its own second
  // attempt); empty (tests that give none): it ends as the wizard's dialog branch does (an error,
  // no back-end).
  std::function<Result<std::unique_ptr<input::Backend>>(const Error&, std::shared_ptr<input::TextRoutes>)>
      input_setup;

  // ---- Device server control (ServerControl)
  // Active-window back-end; empty: window::New over the session's environment.
  std::function<Result<std::unique_ptr<window::Backend>>()> new_window_backend;
  // mDNS advertiser factory; empty: discovery::NewLinuxDiscovery (Avahi, else the built-in one).
  std::function<std::unique_ptr<discovery::Discovery>()> new_discovery;
  // Firewall check with the port, run once on a thread of its own; empty: firewall::EnsureRules.
  std::function<void(int port)> ensure_firewall_rules;
  // Server options (transport, timeouts) for tests.
  server::Options server_options;

  // ---- Desktop services (DesktopServices); each empty hook does nothing
  // Game-controller monitor; empty: gamepadmon::Monitor on the given directory.
  std::function<std::unique_ptr<gamepadmon::Monitor>(std::string dir, Duration interval,
                                                     gamepadmon::Callbacks)>
      new_gamepad_monitor;
  // Desktop notification (summary, body); empty: notify::Send.
  std::function<void(const std::string&, const std::string&)> send_notice;
  // Whether the user dismissed the notices of an application id (the setting check asks it);
  // empty: the configuration's AppNoticeSuppressed.
  std::function<bool(std::string_view app_id)> app_notice_suppressed;
  std::function<void()> watch_system_theme;   // follow the desktop colour scheme
  std::function<void()> close_system_theme;   // shutdown: close the colour-scheme detector
  std::function<void()> warm_screen_capture;  // capture warm-up, on the background worker
  // A device entered pencil mode / none is left in it; empty: the capture control below.
  std::function<void()> start_screen_capture;
  std::function<void()> stop_screen_capture;
  // The capture back-end the capture control opens; empty: screen::New.
  std::function<Result<std::unique_ptr<screen::Backend>>(const screen::Options&)> new_screen_backend;
  // The capture warm-up the capture control runs (warm_screen_capture empty); empty: screen::Warm.
  std::function<Result<bool>()> warm_screen;
  // Monitor sizes a newly chosen screen is checked against; empty: screen::LogicalMonitorSizes.
  std::function<std::vector<screen::MonitorSize>()> logical_monitor_sizes;
  // The screen-selection warning with its message, true when the user picks again; empty (tests
  // that give none): the selection is kept.
  std::function<bool(const std::string&)> warn_screen_selection;
  // The main window's toast (text, error); empty: logged. The program posts to the open main window.
  std::function<void(const std::string&, bool)> show_toast;
  // COSMIC's tablet mapping to the stored output ("" removes it); empty: screen::WriteCosmicTabletMap.
  std::function<Status(const std::string&)> write_cosmic_map;
  // KWin's on-screen keyboard off at start-up when the setting asks, and back at shutdown;
  // empty: screen::SuppressVirtualKeyboard / RestoreVirtualKeyboard.
  std::function<void()> suppress_vkb;
  std::function<void()> restore_vkb;
  std::function<void()> reconcile_autostart;
  std::function<void()> text_injection_setup;  // typing delay and consent gate; empty: TextInjection
  // The text-injection consent window for a change, returning once it closed; empty (tests that
  // give none): logged, nothing answered.
  std::function<void(input::textroute::Change)> show_consent;
  // Runs the tray until quit when a tray host exists; empty: none. Run keeps the thread with its
  // other threads and stops and joins it first when it shuts down, so no click reaches an App
  // that is going; the stop request ends the tray without its quit callback.
  std::function<std::jthread(App&)> start_tray;
  // Runs the update check task until quit (the update flow); empty: none. Run joins the thread
  // before the App goes.
  std::function<std::jthread(App&)> start_update_task;

  // ---- User interface (UiModel)
  // Opens (or raises) the main window; the runner releases the start-window gate once the window
  // has drawn its first frame. Empty: the desktop UI's stand-in, whose window counts as shown at
  // once.
  std::function<void(App&)> open_main_window;
  // Redraw of the open main window / of the Input Testing window when open. The UI model runs
  // them on its redraw queue's thread (see post_ui_event), one run pending at a time.
  std::function<void()> refresh_main_window;
  std::function<void()> invalidate_testing;
  // Every open window redraws (a theme or consent change); any thread. Empty: refresh_main_window's
  // path through the UI model.
  std::function<void()> redraw_windows;
  // Run last in App::Shutdown: closes every open window and ends its loop and the work the
  // windows started, so none outlives the App. False when it gave up on one that may still reach
  // the App (see WindowRunner::CloseAll): the App must then outlive the run. Empty: nothing.
  std::function<bool()> close_windows;
  // The UI model's redraw queue: runs each redraw request it is handed on a thread of its own;
  // false when refused. Empty: the UI model's own "ui-events" worker.
  std::function<bool(std::function<void()>)> post_ui_event;
};

}  // namespace zorvik::app
