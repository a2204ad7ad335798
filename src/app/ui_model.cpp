/*
 * Tracks what the program's windows show and turns input events into redraw requests. Each event
 * updates its Input Testing state at once on the caller's thread, then calls RequestRedraw.
 * RequestRedraw uses one atomic flag per window, so each hook has at most one run queued through
 * Post. Post hands the run either to the owned SerialWorker or to the given post_ callback. The
 * theme fields and the update bar share mu_, and BuildConfigData merges the stored configuration
 * with the server's live device snapshots.
 */
#include "src/app/ui_model.h"

#include <latch>
#include <memory>
#include <utility>

#include "src/app/server_control.h"
#include "src/logging/log.h"

namespace zorvik::app {

UiModel::UiModel(config::Manager& cfg, const ServerControl& control, const AppDeps& deps)
    : cfg_(cfg),
      control_(control),
      version_(deps.version),
      refresh_main_window_(deps.refresh_main_window),
      invalidate_testing_(deps.invalidate_testing),
      post_(deps.post_ui_event),
      keys_test_(deps.clock != nullptr ? *deps.clock : RealClock()) {
  // The own loop exists only when no post callback was given; Post, Flush and Stop choose their
  // path by whether own_loop_ is set.
  if (!post_) own_loop_.emplace("ui-events");
  // The stored mode is read once here; after that only ExchangeThemeMode changes it.
  theme_mode_ = ui::ParseThemeMode(cfg_.Get().theme_mode);
}

UiModel::~UiModel() { Stop(); }

bool UiModel::Post(std::function<void()> job) {
  bool taken = own_loop_ ? own_loop_->Post(std::move(job)) : post_(std::move(job));
  if (!taken) {
    // call_once logs only the first refusal for the object's whole life, so a full queue cannot
    // flood the log.
    std::call_once(drop_logged_, [] { log::Debug("ui event queue full or stopped; a redraw was dropped"); });
  }
  return taken;
}

void UiModel::Flush() {
  if (own_loop_) {
    own_loop_->Flush();
    return;
  }
  // With an outside queue, Flush posts a job that releases the latch and waits for it to run; if
  // the queue refuses that job, Flush returns at once. Called on the queue's own thread, it would
  // wait forever.
  std::latch done(1);
  if (!post_([&done] { done.count_down(); })) return;
  done.wait();
}

void UiModel::Stop() {
  if (own_loop_) own_loop_->Stop();
}

void UiModel::RequestRedraw(std::atomic<bool>& pending, const std::function<void()>& hook) {
  // With no hook, nothing is queued. exchange sets the flag and reports whether a run was already
  // queued; that run will draw this change too.
  if (!hook || pending.exchange(true)) return;
  const bool queued = Post([&pending, &hook] {
    // Cleared before the hook runs, so a change made while the hook draws sets the flag again and
    // queues another run.
    pending.store(false);
    hook();
  });
  // A refused run never clears the flag itself; left set, it would stop every later redraw.
  if (!queued) pending.store(false);
}

// The states lock themselves, so the events change them here on the reading task: queued, a
// release could be lost behind a full queue and leave its key or button shown held for good.
void UiModel::KeyEvent(uint16_t code, bool pressed) {
  keys_test_.HandleKeyEvent(code, pressed);
  InvalidateTesting();
}

// The configuration is read for a new controller only: its lock is held across a save's write
// and fsync, and every event of the device's stream comes through here on its reading task. A
// rename reaches a listed controller through DeviceRenamed.
void UiModel::RegisterDeviceController(const std::string& device_id) {
  // Checking Knows first keeps the configuration lock off the path of every later event from a
  // listed device.
  if (gamepad_test_.Knows(device_id)) return;
  auto rec = cfg_.GetDevice(device_id);
  std::string name = rec ? rec->name : device_id;
  gamepad_test_.RegisterController(device_id, name, ui::DeviceAxisNames(), ui::DeviceButtonNames());
}

void UiModel::DeviceGamepadAxis(std::string device_id, uint8_t axis, int16_t value) {
  RegisterDeviceController(device_id);
  gamepad_test_.HandleAxisEvent(device_id, axis, value);
  InvalidateTesting();
}

void UiModel::DeviceGamepadButton(std::string device_id, uint8_t button, bool pressed) {
  RegisterDeviceController(device_id);
  gamepad_test_.HandleButtonEvent(device_id, button, pressed);
  InvalidateTesting();
}

void UiModel::DeviceRenamed(const std::string& device_id, const std::string& name) {
  if (gamepad_test_.RenameController(device_id, name)) InvalidateTesting();
}

void UiModel::ControllerAdded(gamepadmon::ControllerInfo info) {
  // Names reported by the monitor win; when the list is empty, generic names are built from the
  // reported count.
  auto axes = std::make_shared<const std::vector<std::string>>(
      info.axis_names.empty() ? ui::GenericAxisNames(info.axis_count) : std::move(info.axis_names));
  auto buttons = std::make_shared<const std::vector<std::string>>(
      info.button_names.empty() ? ui::GenericButtonNames(info.button_count) : std::move(info.button_names));
  gamepad_test_.RegisterController(info.id, info.name, std::move(axes), std::move(buttons));
  InvalidateTesting();
}

void UiModel::ControllerRemoved(std::string id) {
  gamepad_test_.RemoveController(id);
  InvalidateTesting();
}

void UiModel::LocalAxis(std::string id, uint8_t axis, int16_t value) {
  gamepad_test_.HandleAxisEvent(id, axis, value);
  InvalidateTesting();
}

void UiModel::LocalButton(std::string id, uint8_t button, bool pressed) {
  gamepad_test_.HandleButtonEvent(id, button, pressed);
  InvalidateTesting();
}

void UiModel::RefreshMainWindow() { RequestRedraw(main_redraw_pending_, refresh_main_window_); }

void UiModel::InvalidateTesting() { RequestRedraw(testing_redraw_pending_, invalidate_testing_); }

ui::ThemeMode UiModel::ThemeMode() const {
  std::lock_guard lock(mu_);
  return theme_mode_;
}

bool UiModel::ExchangeThemeMode(ui::ThemeMode mode) {
  std::lock_guard lock(mu_);
  if (mode == theme_mode_) return false;
  theme_mode_ = mode;
  return true;
}

bool UiModel::SetSysDark(bool dark) {
  std::lock_guard lock(mu_);
  const bool changed = dark != sys_dark_;
  sys_dark_ = dark;
  // Example: with the mode kDark, a desktop switch to dark is stored but returns false, since
  // nothing drawn changes.
  return changed && theme_mode_ == ui::ThemeMode::kFollowDesktop;
}

ui::ThemeMode UiModel::ResolvedTheme() const {
  std::lock_guard lock(mu_);
  if (theme_mode_ != ui::ThemeMode::kFollowDesktop) return theme_mode_;
  return sys_dark_ ? ui::ThemeMode::kDark : ui::ThemeMode::kLight;
}

ui::Theme UiModel::Theme() const { return ui::NewThemeMode(ResolvedTheme()); }

bool UiModel::RefreshTheme(ui::Theme& theme) const {
  const ui::ThemeMode want = ResolvedTheme();
  // A theme already in the wanted mode is kept, so its zoom survives.
  if (theme.Mode == want) return false;
  theme = ui::NewThemeMode(want);
  return true;
}

void UiModel::SetUpdateBar(std::function<ui::UpdateBar()> bar) {
  std::lock_guard lock(mu_);
  update_bar_ = std::move(bar);
}

ui::ConfigData UiModel::BuildConfigData() const {
  // The configuration is taken by value, so the loop below works on a fixed copy.
  config::Config cfg = cfg_.Get();
  const server::Server* srv = control_.Server();
  ui::ConfigData data;
  for (const auto& d : cfg.devices) {
    ui::ConfigDevice cd;
    cd.device_id = d.device_id;
    cd.name = d.name;
    if (srv) {
      // Live fields are filled only when a server exists and its snapshot says the device is
      // connected; otherwise they keep their defaults.
      if (auto snap = srv->Device(d.device_id); snap && snap->connected) {
        cd.connected = true;
        cd.latency_us = snap->latency_us;
        cd.input_mode = snap->input_mode;
        cd.via_usb = snap->via_usb;
      }
    }
    if (!d.last_seen.empty()) {
      if (auto t = ParseRfc3339(d.last_seen)) cd.last_seen = *t;
    }
    // A device whose stored public key fails to decode is flagged for pairing again.
    cd.needs_repair = !config::DecodeDeviceKey(d.public_key).has_value();
    data.devices.push_back(std::move(cd));
  }
  data.server_running = control_.ServerRunning();
  data.can_reshare_screen = can_reshare_ && can_reshare_();
  data.server_name = cfg.friendly_name;
  data.port = static_cast<int>(cfg.port);
  data.version = std::string(ui::Semver(version_));
  std::function<ui::UpdateBar()> bar;
  {
    std::lock_guard lock(mu_);
    bar = update_bar_;
  }
  if (bar) data.update = bar();
  return data;
}

}  // namespace zorvik::app
