/*
 * Runs the uinput permission setup. ShowUinputSetupWizard diagnoses permissions and picks a
 * starting phase, or first retries opening the backend when the group is already active, and
 * switches the state to a hand-run command when elevation is unavailable. A Wizard then runs the
 * window loop: each frame it applies a finished step's result taken from a StepMailbox, reads the
 * state's requests, and starts privileged steps on SetupStepThreads. Each step thread puts its
 * result in its mailbox and invalidates the window to wake it. A backend opened by a step closes
 * the window and is handed to the caller; otherwise WizardExitError turns the final state into an
 * error.
 */
#include "src/app/input_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>

#include "src/app/desktop_ui.h"
#include "src/app/entry.h"
#include "src/app/window_runner.h"
#include "src/base/text.h"
#include "src/elevate/elevate.h"
#include "src/logging/log.h"
#include "src/ui/teglo_error.h"
#include "src/ui/theme.h"
#include "teglo/app/frame.h"
#include "teglo/app/window.h"
#include "teglo/io/key.h"
#include "teglo/io/system.h"
#include "teglo/op/ops.h"

namespace zorvik::app {

namespace tapp = teglo::app;
namespace uinput = input::uinput;
using Phase = ui::UinputSetupPhase;
using teglo::unit::Dp;

namespace {

// Used here only as a log field once the uaccess step has succeeded.
constexpr std::string_view kUaccessRule = "/etc/udev/rules.d/70-zorvik-uinput.rules";

// Shows a dark, danger-toned dialog through the desktop UI; it is used for failures that happen
// before the wizard window opens.
void ShowInputError(DesktopUi& ui, std::string text) {
  MessageDialog d;
  d.title = "Input Error";
  d.text = std::move(text);
  d.tone = MessageTone::kDanger;
  d.theme = ui::ThemeMode::kDark;
  ui.ShowMessage(d);
}

// The result of the step in flight: written once by the step's thread, taken by the window's.
class StepMailbox {
 public:
  // Put overwrites any earlier result, but StartStep creates a fresh mailbox for each step, so
  // each mailbox sees one Put.
  void Put(SetupStepResult r) {
    MutexLock l(mu_);
    result_ = std::move(r);
  }
  // Take leaves the mailbox empty, so a result is applied only once even though every frame polls;
  // it returns nullopt while the step still runs.
  std::optional<SetupStepResult> Take() {
    MutexLock l(mu_);
    return std::exchange(result_, std::nullopt);
  }

 private:
  Mutex mu_;
  std::optional<SetupStepResult> result_ ZORVIK_GUARDED_BY(mu_);
};

// A function-local static is built on first use and shared by every wizard whose options name no
// SetupStepThreads of their own.
SetupStepThreads& ProgramSteps() {
  // The program ends by _exit, before static destructors: a step still waiting for a password
  // never holds up the exit.
  static SetupStepThreads steps;
  return steps;
}

// One wizard window and what it drives.
class Wizard {
 public:
  // opts_ and st_ are references, so both must outlive the wizard; ShowUinputSetupWizard keeps
  // them on its own stack.
  Wizard(const InputSetupOptions& opts, ui::UinputSetupState& st)
      : opts_(opts), st_(st), steps_(opts.steps != nullptr ? *opts.steps : ProgramSteps()) {}
  // A step whose result this wizard took has ended by now (or is about to): join it rather than
  // leave it to the process's exit.
  ~Wizard() { steps_.JoinFinished(); }

  // Runs the window until it is destroyed; its error, if it failed.
  std::optional<Error> Run() {
    // Built on the options' frame clock when one is given, and each frame's Now is then read from
    // that clock, so animation timing follows it.
    window_ = opts_.frame_clock != nullptr ? std::make_shared<tapp::Window>(*opts_.frame_clock)
                                           : std::make_shared<tapp::Window>();
    // phase_height_ is the last height a phase asked for; current_height_ is the window's present
    // height, which FitHeight may shrink below it.
    phase_height_ = current_height_ = static_cast<float>(st_.WindowHeight());
    const Dp width(ui::kUinputSetupWidth);
    // Minimum and maximum share the width, so only the height can change, starting at the phase's
    // height.
    window_->Option({tapp::Title("Zorvik"), tapp::Size(width, Dp(phase_height_)),
                     tapp::MinSize(width, Dp(100)), tapp::MaxSize(width, Dp(phase_height_)),
                     tapp::DecorationColors(theme_.Palette.BgLight, theme_.Palette.TextPrimary)});
    teglo::op::Ops ops;
    // Only frame and destroy events matter; a close request from Frame ends the loop only when the
    // destroy event arrives.
    for (;;) {
      tapp::Event e = window_->Event();
      if (auto* f = std::get_if<tapp::FrameEvent>(&e)) {
        teglo::layout::Context gtx = tapp::NewContext(ops, *f);
        if (opts_.frame_clock != nullptr) gtx.Now = opts_.frame_clock->Now();
        Frame(gtx);
        f->Frame(ops);
      } else if (auto* d = std::get_if<tapp::DestroyEvent>(&e)) {
        if (d->Err) return ui::FromTeglo(*d->Err);
        return std::nullopt;
      }
    }
  }

  std::unique_ptr<input::Backend> TakeBackend() { return std::move(opened_); }

 private:
  // Zoom keys come first so a new scale applies in this frame, and a finished step's result is
  // applied before st_.Update so this frame's layout already shows it.
  void Frame(teglo::layout::Context gtx) {
    Zoom(gtx);
    gtx = theme_.ScaleContext(gtx);
    if (inflight_) {
      if (std::optional<SetupStepResult> r = inflight_->Take()) {
        // Clearing inflight_ stops later polling. JoinFinished may miss a thread that has put its
        // result but not yet set its done flag; a later call or the destructor reaps it.
        inflight_.reset();
        Apply(*r);
        steps_.JoinFinished();
      }
    }
    st_.Update(gtx);
    if (st_.RequestAllow()) {
      log::Info("setting up uaccess rule", {{"load_module", st_.NeedsModuleLoad()}});
      StartStep(SetupStep::kAllow, "");
    }
    if (st_.RequestFixUdev()) {
      log::Info("setting up udev rule and group",
                {{"group", st_.TargetGroup()}, {"load_module", st_.NeedsModuleLoad()}});
      StartStep(SetupStep::kFixUdev, st_.TargetGroup());
    }
    if (st_.RequestFixGroup()) {
      log::Info("adding user to group", {{"group", st_.TargetGroup()}});
      StartStep(SetupStep::kFixGroup, st_.TargetGroup());
    }
    if (st_.RequestFixACL()) {
      log::Info("fixing ACL conflict", {{"group", st_.TargetGroup()}});
      StartStep(SetupStep::kFixAcl, st_.TargetGroup());
    }
    // Performing close only asks the window to close; Run returns when the destroy event follows.
    if (st_.Dismissed() || st_.Quit()) window_->Perform(teglo::io::system::Action::kClose);
    const float wanted = static_cast<float>(st_.WindowHeight());
    // A phase asking for a new height resizes to it and records it, so the next frame does not
    // resize again.
    if (wanted != phase_height_) Resize(wanted, /*phase=*/true);
    ui::UinputSetupStyle{.Theme = &theme_, .State = &st_}.Layout(gtx);
    // A frame drawn before the window took its new height overflows by the difference; growing
    // by that would add it twice. Fit only a frame of the height asked for.
    const bool settled = gtx.Constraints.Max.Y == gtx.Dp(Dp(current_height_));
    // Example: after asking for 400 dp, a frame still laid out at 380 dp is not settled and keeps
    // 400; only a 400 dp frame is fitted, say down to 360.
    const float fitted =
        settled ? static_cast<float>(st_.FitHeight(static_cast<int>(current_height_), gtx.Metric))
                : current_height_;
    if (fitted != current_height_) Resize(fitted, /*phase=*/false);
  }

  // current_height_ is passed before it is updated, so ResizeWindow gets both the new and the
  // previous height.
  void Resize(float height, bool phase) {
    ResizeWindow(*window_, ui::kUinputSetupWidth, height, current_height_);
    current_height_ = height;
    if (phase) phase_height_ = height;
  }

  // Ctrl with "-", "0" or "=" zooms the text out, back to normal, or in.
  void Zoom(const teglo::layout::Context& gtx) {
    namespace key = teglo::io::key;
    // Ctrl is required on all three; the loop drains every matching event so several presses in
    // one frame all apply.
    const key::Filter filters[] = {{.Required = key::Modifiers::kCtrl, .Name = "-"},
                                   {.Required = key::Modifiers::kCtrl, .Name = "0"},
                                   {.Required = key::Modifiers::kCtrl, .Name = "="}};
    while (auto ev = gtx.Event(filters[0], filters[1], filters[2])) {
      const auto* k = std::get_if<key::Event>(&*ev);
      // Releases and events that are not key events are skipped.
      if (k == nullptr || k->State != key::State::kPress) continue;
      if (k->Name == "-") theme_.ZoomOut();
      if (k->Name == "0") theme_.ResetZoom();
      if (k->Name == "=") theme_.ZoomIn();
    }
  }

  // Everything the step needs is copied into the closure, since it runs on another thread while
  // st_ keeps changing; busy stays set until a result is applied or a backend opens.
  void StartStep(SetupStep kind, std::string group) {
    st_.SetBusy(true);
    auto mailbox = std::make_shared<StepMailbox>();
    inflight_ = mailbox;
    const uinput::AccessEnv env = opts_.access;
    const bool load = st_.NeedsModuleLoad();
    // The window object outlives a closed window while the step holds it: the wake-up of a
    // step that ends after the wizard has gone reaches nothing.
    steps_.Start([kind, group = std::move(group), load, env, mailbox, window = window_] {
      Status st;
      switch (kind) {
        case SetupStep::kAllow:
          st = uinput::SetupUaccess(load, env);
          break;
        case SetupStep::kFixUdev:
          st = uinput::SetupUdevRuleAndGroup(group, load, env);
          break;
        case SetupStep::kFixGroup:
          st = uinput::AddUserToGroup(group, env);
          break;
        case SetupStep::kFixAcl:
          st = uinput::FixAclConflict(group, env);
          break;
      }
      // Putting the result before Invalidate means the frame the wake-up causes finds it in the
      // mailbox.
      mailbox->Put({kind, group, std::move(st)});
      window->Invalidate();
    });
  }

  // Failures go to RouteFailure with the matching hand-run command. After kAllow or kFixAcl the
  // backend is retried and, if it opens, the wizard closes; kFixUdev and kFixGroup lead to the
  // logout page.
  void Apply(const SetupStepResult& r) {
    const bool load = st_.NeedsModuleLoad();
    if (!r.status) {
      const Error& err = r.status.error();
      switch (r.kind) {
        case SetupStep::kAllow:
          log::Error("uaccess setup failed", {{"error", err}});
          RouteFailure(err, "Failed to set up uinput access",
                       [load] { return Result<std::string>(uinput::ManualUaccessCommand(load)); });
          return;
        case SetupStep::kFixUdev:
          log::Error("udev setup failed", {{"error", err}});
          RouteFailure(err, "Failed to set up uinput access",
                       [&] { return uinput::ManualSetupCommand(r.group, load); });
          return;
        case SetupStep::kFixGroup:
          log::Error("group add failed", {{"error", err}});
          RouteFailure(err, "Failed to add user to group",
                       [&] { return uinput::ManualGroupCommand(r.group); });
          return;
        case SetupStep::kFixAcl:
          log::Error("ACL fix failed", {{"error", err}});
          RouteFailure(err, "Failed to fix permissions", [&] { return uinput::ManualAclCommand(r.group); });
          return;
      }
      return;
    }
    switch (r.kind) {
      case SetupStep::kAllow: {
        auto b = opts_.new_backend();
        if (b) {
          log::Info("uaccess rule installed, uinput open", {{"rule", kUaccessRule}});
          Opened(std::move(*b));
        } else {
          log::Error("uaccess rule installed, but uinput still refuses", {{"error", b.error()}});
          st_.SetError("The access rule is in place, but /dev/uinput still refuses Zorvik:\n\n" +
                       b.error().Text());
        }
        return;
      }
      case SetupStep::kFixUdev:
        log::Info("udev rule installed and user added to group", {{"group", r.group}});
        st_.SetPhase(Phase::kLogout);
        return;
      case SetupStep::kFixGroup:
        log::Info("user added to group", {{"group", r.group}});
        st_.SetPhase(Phase::kLogout);
        return;
      case SetupStep::kFixAcl: {
        log::Info("ACL conflict resolved", {{"group", r.group}});
        auto b = opts_.new_backend();
        if (b) {
          Opened(std::move(*b));
        } else {
          st_.SetError("Permissions were updated but access is still denied.");
        }
        return;
      }
    }
  }

  // The backend is kept until TakeBackend after Run returns; closing the window is what ends Run.
  void Opened(std::unique_ptr<input::Backend> b) {
    opened_ = std::move(b);
    st_.SetBusy(false);
    window_->Perform(teglo::io::system::Action::kClose);
  }

  // A failed step: the hand-run command when elevation cannot work here, else the error page.
  void RouteFailure(const Error& err, std::string_view title,
                    const std::function<Result<std::string>()>& command) {
    // Only the elevate Unavailable error shows the manual page, and only when the command can be
    // built; a failed build falls through to the error page with title and error text.
    if (err.Is(elevate::kUnavailable)) {
      Result<std::string> cmd = command();
      if (cmd) {
        const auto* why = err.As<elevate::Unavailable>();
        // The reason comes from the Unavailable payload when it has one, else from the error text.
        const std::string reason = why != nullptr ? why->reason : err.Text();
        log::Warn("cannot elevate, showing manual command", {{"reason", reason}, {"command", *cmd}});
        st_.SetManual(reason, *cmd);
        return;
      }
      log::Error("cannot build manual setup command", {{"error", cmd.error()}});
    }
    st_.SetError(fmt::format("{}:\n\n{}", title, err.Text()));
  }

  const InputSetupOptions& opts_;
  ui::UinputSetupState& st_;
  SetupStepThreads& steps_;
  std::shared_ptr<tapp::Window> window_;
  ui::Theme theme_ = ui::NewTheme();  // dark: no setting is known yet
  float phase_height_ = 0;
  float current_height_ = 0;
  std::shared_ptr<StepMailbox> inflight_;
  std::unique_ptr<input::Backend> opened_;
};

}  // namespace

SetupStepThreads::~SetupStepThreads() {
  // The vector is swapped out under the lock and cleared outside it; destroying each jthread joins
  // it, which may wait for a step still running.
  std::vector<Step> all;
  {
    MutexLock l(mu_);
    all.swap(threads_);
  }
  all.clear();
}

void SetupStepThreads::Start(std::function<void()> step) {
  // The shared done flag is set only after the step returns; JoinFinished joins just the threads
  // whose flag is set, so it waits only for a thread's last moments.
  auto done = std::make_shared<std::atomic<bool>>(false);
  MutexLock l(mu_);
  threads_.push_back(Step{.thread = std::jthread([step = std::move(step), done] {
                            step();
                            done->store(true);
                          }),
                          .done = done});
}

void SetupStepThreads::JoinFinished() {
  std::vector<Step> finished;
  {
    MutexLock l(mu_);
    // stable_partition keeps unfinished steps in front in their order; the finished tail is moved
    // out, then erased from threads_.
    auto it = std::stable_partition(threads_.begin(), threads_.end(), [](const Step& s) { return !s.done->load(); });
    std::move(it, threads_.end(), std::back_inserter(finished));
    threads_.erase(it, threads_.end());
  }
  finished.clear();  // joins, outside the lock
}

// Checks go in priority order. Example: not a local seat, group not active, no rule needed but
// user_in_group true gives kLogout, since the membership waits for a new login; nullopt means the
// group is active and no page is chosen yet.
std::optional<Phase> ChooseStartPhase(const uinput::PermissionDiagnosis& d) {
  if (d.kernel_update_pending) return Phase::kKernelRestart;
  if (d.local_seat) return Phase::kAllow;
  if (d.group_active) return std::nullopt;
  if (d.needs_udev_rule) return Phase::kDeviceGroup;
  if (d.user_in_group) return Phase::kLogout;
  return Phase::kGroupMember;
}

Result<std::string> ManualCommandFor(Phase phase, const uinput::PermissionDiagnosis& d) {
  switch (phase) {
    case Phase::kDeviceGroup:
      // By hand the rule is always for the group "input": the page's choice of group needs the
      // password dialog.
      return uinput::ManualSetupCommand("input", d.needs_module_load);
    case Phase::kAclConflict:
      return uinput::ManualAclCommand(d.device_group);
    case Phase::kAllow:
      return uinput::ManualUaccessCommand(d.needs_module_load);
    // The default covers kGroupMember and every other phase with the group-add command for
    // device_group.
    default:
      return uinput::ManualGroupCommand(d.device_group);
  }
}

// A window error comes first. Otherwise, unless the user quit or a step was running, logout and
// kernel restart mean a restart is needed and the manual page carries its command in the text;
// every other ending is a cancel.
Error WizardExitError(const ui::UinputSetupState& st, const std::optional<Error>& window_error) {
  if (window_error) return Wrap("uinput setup window", *window_error);
  if (!st.Quit() && !st.Busy()) {
    switch (st.Phase()) {
      case Phase::kLogout:
      case Phase::kKernelRestart:
        return Error(kErrSetupNeedsRestart);
      case Phase::kManual:
        return Error(kErrSetupManual, std::string(kErrSetupManual.text) + ": " + st.ManualCommand());
      default:
        break;
    }
  }
  return Error(kErrSetupCancelled);
}

Result<std::unique_ptr<input::Backend>> ShowUinputSetupWizard(const InputSetupOptions& opts) {
  Result<uinput::PermissionDiagnosis> diagnosed =
      opts.diagnose ? opts.diagnose() : uinput::DiagnosePermissions(opts.access);
  if (!diagnosed) {
    ShowInputError(*opts.ui, "Failed to diagnose uinput permissions:\n\n" + diagnosed.error().Text());
    return Fail(Wrap("diagnose permissions", diagnosed.error()));
  }
  const uinput::PermissionDiagnosis& d = *diagnosed;
  std::optional<Phase> start = ChooseStartPhase(d);
  if (!start) {
    // The group is already ours: the refusal may have been a moment before a rule applied.
    auto b = opts.new_backend();
    if (b) return b;
    // With the group active and no ACL conflict, nothing the wizard offers applies, so it fails
    // with a dialog; an ACL conflict starts on its own page.
    if (!d.has_acl_conflict) {
      ShowInputError(*opts.ui, "uinput access denied despite correct group membership.");
      return Fail(
          WrapAs(fmt::format("uinput access denied with active group {}", Quote(d.device_group)), b.error()));
    }
    start = Phase::kAclConflict;
  }
  log::Info("uinput setup", {{"phase", static_cast<int>(*start)},
                             {"local_seat", d.local_seat},
                             {"device_group", d.device_group},
                             {"needs_module_load", d.needs_module_load}});
  if (*start == Phase::kKernelRestart) {
    log::Info(
        "uinput module cannot load: the running kernel has no module directory, a kernel update waits for a "
        "restart");
  }
  ui::UinputSetupState st(*start, d.device_group, d.needs_module_load);
  // The kernel restart page asks for a reboot only, so elevation is not checked for it.
  if (*start != Phase::kKernelRestart) {
    Status available =
        opts.elevation_available ? opts.elevation_available() : elevate::Available(opts.access.elevate);
    // Other elevation errors leave the normal page in place, where a started step may still fail
    // and be routed by RouteFailure.
    if (!available && available.error().Is(elevate::kUnavailable)) {
      Result<std::string> cmd = ManualCommandFor(*start, d);
      if (!cmd) {
        log::Error("cannot build manual setup command", {{"error", cmd.error()}});
      } else {
        const auto* why = available.error().As<elevate::Unavailable>();
        const std::string reason = why != nullptr ? why->reason : available.error().Text();
        log::Warn(
            "cannot elevate, showing manual command",
            {{"reason", reason}, {"flatpak", elevate::Sandboxed(opts.access.elevate)}, {"command", *cmd}});
        st.SetManual(reason, *cmd);
      }
    }
  }
  Wizard wizard(opts, st);
  std::optional<Error> window_error = wizard.Run();
  // A backend opened during the wizard wins over any window error.
  if (auto b = wizard.TakeBackend()) return b;
  if (window_error) return Fail(WizardExitError(st, window_error));
  const Phase end = st.Phase();
  // The backend is retried only when the wizard ended on a page that promises no later fix, the
  // user did not quit and no step was running.
  if (end != Phase::kLogout && end != Phase::kManual && end != Phase::kKernelRestart && !st.Quit() &&
      !st.Busy()) {
    // The user may have fixed the access by hand while the window was open.
    auto b = opts.new_backend();
    if (b) return b;
  }
  return Fail(WizardExitError(st, std::nullopt));
}

}  // namespace zorvik::app
