// The start decision: claim the single instance, or hand over to the running one, or tell the
// user that another version still runs. And, in the running instance, the task that answers
// later starts by opening the main window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/app/desktop_ui.h"
#include "src/base/bounded_queue.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/singleinstance/singleinstance.h"
#include "src/ui/theme_mode.h"

namespace zorvik::app {

// How long a later start waits for a quitting instance to let go.
inline constexpr Duration kQuitWait = std::chrono::seconds(10);
// Attempts of the start decision.
inline constexpr int kClaimAttempts = 3;

enum class StartAction {
  kRun = 0,   // go on starting, with the lock or without the guard
  kDone = 1,  // the running instance was asked to show itself; exit quietly
  kTell = 2,  // tell the user that another instance runs; exit
};

struct StartDecision {
  StartAction action = StartAction::kRun;
  std::unique_ptr<singleinstance::Lock> lock;
  std::string held_by;  // the running instance's recorded version, possibly empty
  std::optional<Error> err;
};

// The three operations the decision works with.
struct ClaimCalls {
  std::function<Result<std::unique_ptr<singleinstance::Lock>>()> acquire;
  std::function<Status()> activate;  // same version: ask it to show its window
  std::function<Status()> probe;     // other version: ask whether it is alive
};

StartDecision DecideStart(const ClaimCalls& calls, std::string_view version);

// One signal per pending request: a later start that arrives while one is pending merges into it.
using LaterStarts = BoundedQueue<bool>;

struct Claim {
  std::unique_ptr<singleinstance::Lock> lock;  // none without the guard
  std::shared_ptr<LaterStarts> later_starts;   // none without a listening lock
  bool proceed = true;
};

struct ClaimOptions {
  std::string version;
  std::function<Result<std::filesystem::path>()> config_dir;
  DesktopUi* ui = nullptr;
  Clock* clock = nullptr;  // RealClock() when null
  Duration quit_wait = kQuitWait;
};

// Claims the single instance for this start, or asks the running one to show itself, or shows
// the dialog that another version is still running. proceed says whether start-up goes on.
Claim ClaimInstance(const ClaimOptions& opts);

// The text of the dialog shown when another instance runs.
std::string AlreadyRunningText(std::string_view running_version, std::string_view this_version,
                               bool tray_available);

// The theme of that dialog, from the stored theme mode (read without loading the configuration):
// light or dark as stored, or, when following the desktop, dark only when the desktop reports
// dark.
ui::ThemeMode SavedTheme(const std::filesystem::path& dir, DesktopUi& ui);

// Runs in the running instance: each signal on later_starts logs and calls open; ends when ctx
// ends.
void AnswerLaterStarts(LaterStarts& later_starts, const Context& ctx, const std::function<void()>& open);

}  // namespace zorvik::app
