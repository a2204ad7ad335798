// The life of the desktop server on its work task, as a short list of steps: claim the single
// instance or exit, load the configuration, create the input back-end, make the App and start its
// services (the device server, the desktop, the threads beside them), wait for a quit request or
// SIGINT/SIGTERM, and shut down: mark the claim as quitting, shut the App down, join every thread
// the run started, release the claim. Run owns the App; nothing it makes outlives it, except when
// the windows' close gave up on work that may still reach the App: then the App and the
// configuration stay, never destroyed, for the process that ends next.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "src/app/app.h"
#include "src/app/app_deps.h"
#include "src/app/desktop_ui.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik::app {

struct RunOptions {
  std::string version;
  std::string teglo_commit;
  DesktopUi* ui = nullptr;
  std::function<Result<std::filesystem::path>()> config_dir;
  Clock* clock = nullptr;  // RealClock() when null
  // Cancelled by a quit request (tray, window, listen failure).
  Context quit = Context::WithCancel(Context::Background());
  // The services the application object reaches; ui, clock and version are filled from above.
  AppDeps deps;
  // Sees the application object once it exists (tests).
  std::function<void(App&)> on_app;
};

// Returns an error only when start-up cannot continue ("load config: ..."); the entry turns it
// into status 1. Every way out releases the claim.
Status Run(const RunOptions& opts);

// Makes SIGINT and SIGTERM requests to quit: from the first call on they no longer end the
// process; the handlers only note the signal and make the returned eventfd readable.
int CatchQuitSignals();
// The name of the last signal caught ("SIGINT", "SIGTERM"), consuming the eventfd's count.
std::string TakeCaughtSignal();

}  // namespace zorvik::app
