// The /dev/uinput access set-up flow: what start-up runs when the input back-end was refused
// /dev/uinput. It diagnoses why, opens the set-up wizard (src/ui/uinput_setup.h) on the fitting
// page, runs the fix the user picks with administrator rights on a thread of its own, and ends
// with a working back-end (start-up continues), one of the quiet set-up exits of entry.h
// (kErrSetupNeedsRestart, kErrSetupManual, kErrSetupCancelled), or a fatal error.
//
//   deps.input_setup = [&](const Error&, std::shared_ptr<input::TextRoutes> routes) {
//     InputSetupOptions setup;
//     setup.ui = &ui;
//     setup.new_backend = [routes] { return uinput::New({.routes = routes}); };
//     return ShowUinputSetupWizard(setup);
//   };
//
// It runs on start-up's work task, before the application object exists; until it returns its
// window is the program's only one. It is not a registered window kind.
#pragma once

#include <atomic>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/input/backend.h"
#include "src/input/uinput/access.h"
#include "src/ui/uinput_setup.h"

namespace teglo::app {
class Clock;
}

namespace zorvik::app {

class DesktopUi;

// The privileged steps the wizard can run.
enum class SetupStep { kAllow = 0, kFixUdev = 1, kFixGroup = 2, kFixAcl = 3 };

// What a finished step hands back to the window: which step, the group it worked on, its outcome.
struct SetupStepResult {
  SetupStep kind = SetupStep::kAllow;
  std::string group;
  Status status;
};

// Owns the threads of privileged steps. A step the user stopped waiting for (the window closed
// while it ran) finishes on its own; its thread is joined when the owner goes, never by the flow,
// so a quiet exit does not wait for a password dialog. The program's owner lives until the
// process ends.
class SetupStepThreads {
 public:
  SetupStepThreads() = default;
  SetupStepThreads(const SetupStepThreads&) = delete;
  SetupStepThreads& operator=(const SetupStepThreads&) = delete;
  ~SetupStepThreads();  // joins every step

  void Start(std::function<void()> step);
  // Joins the steps that have returned (each at most a moment after it handed over its result),
  // so that no ended thread is left unjoined until the process exits.
  void JoinFinished();

 private:
  struct Step {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex mu_;
  std::vector<Step> threads_ ZORVIK_GUARDED_BY(mu_);
};

struct InputSetupOptions {
  // Shows the "Input Error" messages; required.
  DesktopUi* ui = nullptr;
  // A new input back-end, as start-up makes it; required.
  std::function<Result<std::unique_ptr<input::Backend>>()> new_backend;
  // The places and the privileged runner the diagnosis and the fixes use; the defaults are the
  // real system's.
  input::uinput::AccessEnv access;
  // The diagnosis; empty: input::uinput::DiagnosePermissions(access).
  std::function<Result<input::uinput::PermissionDiagnosis>()> diagnose;
  // Whether elevation can work here; empty: elevate::Available(access.elevate).
  std::function<Status()> elevation_available;
  // Where steps run; null: the program's owner, which lives until the process ends.
  SetupStepThreads* steps = nullptr;
  // Set (tests): the window's redraw timer and frame times run on it.
  teglo::app::Clock* frame_clock = nullptr;
};

// The first page for a diagnosis, and the hand-run command a page offers when elevation is
// impossible from the start. With an active group and no seat or kernel update to act on, the
// caller first tries the back-end again (ChooseStart says nullopt) and starts on the ACL page
// only when that fails and an ACL conflict is found.
std::optional<ui::UinputSetupPhase> ChooseStartPhase(const input::uinput::PermissionDiagnosis& d);
Result<std::string> ManualCommandFor(ui::UinputSetupPhase phase, const input::uinput::PermissionDiagnosis& d);

// How the wizard ended when no step opened a back-end: the window's error, else the quiet exit
// for the page it ended on ("input setup must be completed by hand: <command>" on the manual
// page), or cancelled after Quit or while a step still ran.
Error WizardExitError(const ui::UinputSetupState& st, const std::optional<Error>& window_error);

// The whole flow; returns once its window has gone (or at once when no window is needed).
Result<std::unique_ptr<input::Backend>> ShowUinputSetupWizard(const InputSetupOptions& opts);

}  // namespace zorvik::app
