#include "src/app/main_window.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/app/app.h"
#include "src/app/update_flow.h"
#include "src/app/window_runner.h"
#include "src/logging/log.h"
#include "src/ui/config_window.h"
#include "teglo/io/event.h"
#include "teglo/io/key.h"
#include "teglo/op/op.h"

namespace zorvik::app {

// ---- MainWindowSlot ----

void MainWindowSlot::Set(std::shared_ptr<ui::ConfigWindowState> state, std::function<void()> redraw) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  redraw_ = std::move(redraw);
}

void MainWindowSlot::Clear(const ui::ConfigWindowState* state) {
  std::lock_guard lock(mu_);
  if (state_.get() != state) return;
  state_.reset();
  redraw_ = nullptr;
}

bool MainWindowSlot::Open() const {
  std::lock_guard lock(mu_);
  return state_ != nullptr;
}

bool MainWindowSlot::ShowToast(const std::string& text, bool error) {
  std::shared_ptr<ui::ConfigWindowState> state;
  std::function<void()> redraw;
  {
    std::lock_guard lock(mu_);
    state = state_;
    redraw = redraw_;
  }
  if (!state) return false;
  // The state is shared: should the window close meanwhile, this lands on a toast no one draws.
  state->Toast.Show(text, error);
  if (redraw) redraw();
  return true;
}

namespace {

namespace io = teglo::io;

// One open main window: its states, made when it opens, and what every frame does with them.
class ConfigWindow {
 public:
  ConfigWindow(WindowRunner& runner, App& app, const MainWindowOptions& options)
      : runner_(runner),
        app_(app),
        actions_(options.actions ? *options.actions : BuildMainWindowActions(runner, app, options.updates)),
        updates_(options.updates),
        state_(std::make_shared<ui::ConfigWindowState>(options.clock != nullptr ? *options.clock : RealClock())) {}

  const std::shared_ptr<ui::ConfigWindowState>& State() const { return state_; }

  // Every click is acted on before the frame that shows its effect is laid out.
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) {
    ZoomKeys(gtx, th);
    ui::ConfigData data = app_.Ui().BuildConfigData();
    ui::ConfigWindowState& s = *state_;
    s.Update(data);

    s.AppMenu.Update(gtx);
    switch (s.AppMenu.Action()) {
      case ui::AppMenuAction::kAbout: actions_.about(); break;
      case ui::AppMenuAction::kSettings: actions_.settings(); break;
      case ui::AppMenuAction::kTesting: actions_.testing(); break;
      case ui::AppMenuAction::kQuit: app_.RequestQuit(); break;
      case ui::AppMenuAction::kNone: break;
    }
    if (s.ServerNameClick.Clicked(gtx)) actions_.rename_server();
    // Every click is a switch, the second of a double click too; the switches take turns.
    while (s.PowerClick.Clicked(gtx)) {
      StartTask([&app = app_] { app.Control().ToggleServer(); });
    }
    if (s.AddDeviceClick.Clicked(gtx)) actions_.add_device();
    if (s.DeviceList.AddClick.Clicked(gtx)) actions_.add_device();
    if (s.UpdateBar.Requested(gtx, [this] { return updates_ != nullptr && updates_->Busy(); })) StartUpdate();
    if (s.ScreenShareClick.Clicked(gtx)) {
      StartTask([&app = app_] { app.Desktop().CycleScreen(); });
    }

    s.UpdateDeviceMenu(data.devices, gtx);
    s.DeviceMenu.Update(gtx);
    const std::string& id = s.DeviceMenu.DeviceID;
    const std::string& name = s.DeviceMenu.DeviceName;
    switch (s.DeviceMenu.Action()) {
      case ui::DeviceMenuAction::kRename: actions_.rename_device(id, name); break;
      case ui::DeviceMenuAction::kShowQR: actions_.show_qr_for_device(id); break;
      case ui::DeviceMenuAction::kDisconnect: Disconnect(id); break;
      case ui::DeviceMenuAction::kDelete: actions_.delete_device(id, name); break;
      case ui::DeviceMenuAction::kNone: break;
    }

    return ui::ConfigWindowLayout(gtx, th, s, data);
  }

 private:
  // Ctrl with "=", "-" or "0" zooms the window's text wherever the focus is. This frame was scaled
  // already, so a change asks for the next one at once rather than waiting for other input.
  static void ZoomKeys(const teglo::layout::Context& gtx, ui::Theme& th) {
    const float before = th.FontScale;
    auto filter = [](const char* name) {
      return io::key::Filter{.Required = io::key::Modifiers::kCtrl, .Name = name};
    };
    while (std::optional<io::event::Event> e = gtx.Event(filter("="), filter("-"), filter("0"))) {
      const auto* k = std::get_if<io::key::Event>(&*e);
      if (k == nullptr || k->State != io::key::State::kPress || k->Name.size() != 1) continue;
      switch (k->Name[0]) {
        case '-': th.ZoomOut(); break;
        case '0': th.ResetZoom(); break;
        case '=': th.ZoomIn(); break;
        default: break;
      }
    }
    if (th.FontScale != before) gtx.Execute(teglo::op::InvalidateCmd{});
  }

  void StartUpdate() {
    if (updates_ == nullptr) {
      log::Info("main window: update requested with no update flow");
      return;
    }
    StartTask([flow = updates_] { flow->UpdateNow(); });
  }

  // The work a click starts runs on the runner, not the window: it may outlast the window (a
  // screen picker left open), and closing the window must not wait for it. The runner joins it
  // at quit, before the App and the update flow it reaches go. It reaches no member of this
  // window.
  void StartTask(std::function<void()> fn) {
    if (!runner_.StartTask(std::move(fn))) log::Info("main window: quitting, the click is dropped");
  }

  // On the window's thread: the teardown is quick, and its outcome is toasted at once.
  void Disconnect(const std::string& device_id) {
    server::Server* srv = app_.Control().Server();
    const Status st = srv != nullptr ? srv->Disconnect(device_id) : Fail("no device server");
    if (st) {
      state_->Toast.Show("Device disconnected", false);
      return;
    }
    log::Warn("disconnect failed", {{"device_id", device_id}, {"error", st.error()}});
    state_->Toast.Show("Disconnect failed", true);
  }

  WindowRunner& runner_;
  App& app_;
  const MainWindowActions actions_;
  UpdateFlow* const updates_;
  const std::shared_ptr<ui::ConfigWindowState> state_;
};

}  // namespace

void RunConfigWindow(WindowRunner& runner, App& app, const MainWindowOptions& options) {
  runner.RunWindow(*SpecOf(ui::WindowKind::kConfig), [&runner, &app, &options](teglo::app::Window&) {
    auto window = std::make_shared<ConfigWindow>(runner, app, options);
    if (options.slot != nullptr) {
      options.slot->Set(window->State(), [&runner] { runner.Invalidate(ui::WindowKind::kConfig); });
    }
    WindowBody body;
    body.frame = [window](teglo::layout::Context gtx, ui::Theme& th) { return window->Frame(gtx, th); };
    // The jobs held back for the main window run once it has drawn, or once it is gone.
    body.shown = [&app] { app.StartWindow().Release(); };
    body.on_destroy = [&app, slot = options.slot, state = window->State().get()] {
      if (app.NoTray()) app.RequestQuit();
      if (slot != nullptr) slot->Clear(state);
    };
    return body;
  });
}

}  // namespace zorvik::app
