#include "src/app/device_dialogs.h"

#include <memory>
#include <optional>

#include "src/app/app.h"
#include "src/app/window_runner.h"
#include "src/logging/log.h"
#include "src/ui/device_delete.h"
#include "src/ui/device_rename.h"
#include "src/ui/rename_server.h"
#include "src/ui/screen_warning.h"
#include "teglo/io/system.h"

namespace zorvik::app {

namespace {

using teglo::io::system::Action;
using teglo::layout::Context;

}  // namespace

namespace {

// The body of a dialog that acts once on its answer: Cancel closes it; the answer (answered(state)
// turning true) runs act(state) once and closes it; the main window is redrawn once a dialog that
// acted is gone.
template <class Style, class State, class Answered, class Act>
WindowBody ActOnceDialog(teglo::app::Window& w, App& app, std::shared_ptr<State> state, Answered answered,
                         Act act) {
  auto acted = std::make_shared<bool>(false);
  WindowBody body;
  body.frame = [&w, state, acted, answered, act](Context gtx, ui::Theme& th) {
    state->Update(gtx);
    if (state->Cancelled()) w.Perform(Action::kClose);
    if (!*acted && answered(*state)) {
      *acted = true;
      act(*state);
      w.Perform(Action::kClose);
    }
    return Style{&th, state.get()}.Layout(gtx);
  };
  body.on_destroy = [&app, acted] {
    if (*acted) app.Ui().RefreshMainWindow();
  };
  return body;
}

}  // namespace

void OpenRenameServerWindow(WindowRunner& runner, App& app) {
  runner.OpenWindow(ui::WindowKind::kRenameServer, [&runner, &app] { RunRenameServerWindow(runner, app); });
}

void RunRenameServerWindow(WindowRunner& runner, App& app) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kRenameServer), [&app](teglo::app::Window& w) {
    return ActOnceDialog<ui::RenameServerStyle>(
        w, app, std::make_shared<ui::RenameServerState>(app.Config().Get().friendly_name),
        [](ui::RenameServerState& s) { return s.Submitted(); },
        [&app](ui::RenameServerState& s) {
          if (Status st = app.Config().SetFriendlyName(s.Name()); !st) {
            log::Error("rename server failed", {{"error", st.error()}});
          }
        });
  });
}

void OpenRenameDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                            const std::string& name) {
  runner.OpenWindow(ui::WindowKind::kRenameDevice, [&runner, &app, device_id, name] {
    RunRenameDeviceWindow(runner, app, device_id, name);
  });
}

void RunRenameDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                           const std::string& name) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kRenameDevice), [&app, &device_id, &name](teglo::app::Window& w) {
    return ActOnceDialog<ui::RenameDeviceStyle>(
        w, app, std::make_shared<ui::RenameDeviceState>(device_id, name),
        [](ui::RenameDeviceState& s) { return s.Submitted(); },
        [&app](ui::RenameDeviceState& s) {
          const std::string new_name = s.Name();
          Status st = app.Config().UpdateDevice(s.DeviceID(), [&](config::Device& d) { d.name = new_name; });
          if (!st) log::Error("rename device failed", {{"device_id", s.DeviceID()}, {"error", st.error()}});
          // A save that failed still renamed the record in memory.
          if (st || !st.error().Is(config::kDeviceNotFound)) app.Ui().DeviceRenamed(s.DeviceID(), new_name);
        });
  });
}

void OpenDeleteDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                            const std::string& name) {
  runner.OpenWindow(ui::WindowKind::kDeleteDevice, [&runner, &app, device_id, name] {
    RunDeleteDeviceWindow(runner, app, device_id, name);
  });
}

void RunDeleteDeviceWindow(WindowRunner& runner, App& app, const std::string& device_id,
                           const std::string& name) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kDeleteDevice), [&app, &device_id, &name](teglo::app::Window& w) {
    return ActOnceDialog<ui::DeleteDeviceStyle>(
        w, app, std::make_shared<ui::DeleteDeviceState>(device_id, name),
        [](ui::DeleteDeviceState& s) { return s.Confirmed(); },
        [&app](ui::DeleteDeviceState& s) {
          const std::string& id = s.DeviceID();
          if (Status st = app.Config().RemoveDevice(id); !st) {
            log::Error("delete device failed", {{"device_id", id}, {"error", st.error()}});
            // The removal holds in memory, so the device stays out for this run; a restart reads the
            // file, which still has its key and tokens. The user must know to remove it again.
            app.Desktop().Toast("Delete failed", true);
            app.Desktop().Notify(kDeleteNotSavedSummary, std::string(kDeleteNotSavedBodyStart) + "\"" +
                                                             s.DeviceName() + "\"" + kDeleteNotSavedBodyEnd);
          }
          // In either case: its key and live tokens go and a live connection is closed now.
          if (server::Server* srv = app.Control().Server()) srv->RevokeDevice(id);
        });
  });
}

namespace {

ScreenValidation RunWarningPhase(WindowRunner& runner, const std::string& message,
                                 WindowRunner::KindHold& hold) {
  auto result = std::make_shared<ScreenValidation>(ScreenValidation::kOK);
  const auto build = [&message, result](teglo::app::Window& w) {
    auto state = std::make_shared<ui::ScreenWarningState>(message);
    WindowBody body;
    body.frame = [&w, state, result](Context gtx, ui::Theme& th) {
      state->Update(gtx);
      if (state->TryAgain()) {
        *result = ScreenValidation::kRetry;
        w.Perform(Action::kClose);
      } else if (state->KeepChosen()) {
        *result = ScreenValidation::kOK;
        w.Perform(Action::kClose);
      }
      return ui::ScreenWarningStyle{&th, state.get()}.Layout(gtx);
    };
    return body;
  };
  runner.RunWindow(*SpecOf(ui::WindowKind::kScreenWarning), build, hold,
                   WindowRunner::AfterRegister::kKeepHold);
  return *result;
}

void RunDisclaimerPhase(WindowRunner& runner, WindowRunner::KindHold& hold) {
  WindowSpec spec = *SpecOf(ui::WindowKind::kScreenWarning);
  spec.size.height = 165;
  const auto build = [](teglo::app::Window& w) {
    auto state = std::make_shared<ui::ScreenDisclaimerState>();
    WindowBody body;
    body.frame = [&w, state](Context gtx, ui::Theme& th) {
      state->Update(gtx);
      if (state->Accepted()) w.Perform(Action::kClose);
      return ui::ScreenDisclaimerStyle{&th, state.get()}.Layout(gtx);
    };
    return body;
  };
  runner.RunWindow(spec, build, hold, WindowRunner::AfterRegister::kEndHold);
}

}  // namespace

ScreenValidation RunScreenWarningWindow(WindowRunner& runner, const std::string& message) {
  // The warning and its disclaimer answer one check: the kind stays this check's from the warning
  // until the disclaimer is up, so a check that comes between the two windows finds it taken
  // instead of putting its own warning where this check's disclaimer goes.
  std::optional<WindowRunner::KindHold> hold = runner.HoldKind(ui::WindowKind::kScreenWarning);
  if (!hold) {
    runner.RaiseIfOpen(ui::WindowKind::kScreenWarning);
    return ScreenValidation::kOK;
  }
  if (RunWarningPhase(runner, message, *hold) == ScreenValidation::kRetry) return ScreenValidation::kRetry;
  RunDisclaimerPhase(runner, *hold);
  return ScreenValidation::kOK;
}

}  // namespace zorvik::app
