#include "src/app/app.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "src/base/text.h"
#include "src/input/uinput/uinput.h"
#include "src/logging/log.h"

namespace zorvik::app {

// ---- QuitEvent ----

QuitEvent::QuitEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

QuitEvent::~QuitEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void QuitEvent::Request() {
  std::call_once(once_, [this] {
    requested_.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  });
}

// ---- StartWindowGate ----

void StartWindowGate::After(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void StartWindowGate::Release() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    run.swap(waiting_);
  }
  for (auto& fn : run) fn();
}

bool StartWindowGate::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

// ---- TextFailureNotice ----

TextFailureNotice::~TextFailureNotice() = default;

void TextFailureNotice::Report(std::string_view /*text*/, const Error& err) {
  if (fired_.exchange(true)) return;
  log::Info("text could not be typed; telling the user once", {{"error", err}});
  if (!send_) return;
  sender_ =
      std::jthread([send = send_] { send(std::string(kTextFailureSummary), std::string(kTextFailureBody)); });
}

std::string LastSeenText(WallTime t) { return FormatRfc3339(Timestamp::Local(t), Fraction::kNone); }

// ---- Input failure ----

InputFailureRoute ClassifyInputFailure(const Error& err) {
  if (input::uinput::IsPermissionError(err)) return InputFailureRoute::kSetupWizard;
  if (err.Errno() == ENODEV) return InputFailureRoute::kSetupWizard;
  return InputFailureRoute::kInputError;
}

// ---- App ----

namespace {

// The advertiser until mDNS exists in this build: it records what it would publish.
class RecordingDiscovery final : public discovery::Discovery {
 public:
  Status Advertise(std::string_view server_id, uint16_t port) override {
    log::Debug("mDNS stand-in: advertise", {{"server_id", std::string(server_id)}, {"port", port}});
    return {};
  }
  void Stop() override {}
};

}  // namespace

App::App(config::Manager& cfg, std::unique_ptr<input::Backend> backend, AppDeps deps)
    : cfg_(cfg),
      backend_(std::move(backend)),
      deps_(std::move(deps)),
      text_routes_(deps_.text_routes ? deps_.text_routes : std::make_shared<input::textroute::Routes>()),
      text_failure_(deps_.send_notice
                        ? TextFailureNotice::Send(deps_.send_notice)
                        : TextFailureNotice::Send([](const std::string& s, const std::string& b) {
                            log::Info("notifier stand-in", {{"summary", s}, {"body", b}});
                          })) {
  theme_mode_ = ui::ParseThemeMode(cfg_.Get().theme_mode);
  // The pen route of a back-end never changes: ask once. Without the report it counts as a tablet.
  if (auto* pen = dynamic_cast<input::PenReporter*>(backend_.get())) {
    pen_degraded_ = pen->PenSupport() != input::PenSupport::kTablet;
  }
}

server::EventCallbacks App::Callbacks() {
  server::EventCallbacks ev;
  ev.OnDeviceConnected = [this](std::string_view id) { OnDeviceConnected(id); };
  ev.OnDeviceDisconnected = [this](std::string_view id) { OnDeviceDisconnected(id); };
  ev.OnLatencyUpdate = [this](std::string_view, uint32_t) { RefreshConfigWindow(); };
  ev.OnModeSwitch = [this](std::string_view id, uint8_t mode) { OnModeSwitch(id, mode); };
  ev.OnPenInput = [this](uint8_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint16_t) { OnPenInput(); };
  ev.OnKeyEvent = [this](uint16_t code, bool pressed) { OnKeyInput(code, pressed); };
  ev.OnGamepadAxis = [this](std::string_view id, uint8_t axis, int16_t v) { OnGamepadAxis(id, axis, v); };
  ev.OnGamepadButton = [this](std::string_view id, uint8_t b, bool p) { OnGamepadButton(id, b, p); };
  // On this platform the per-application check never finds anything; nothing to show.
  ev.OnActiveWindow = [](const window::Info&) {};
  // The back-end of this platform never reports blocked input.
  ev.OnInputBlocked = [](std::string_view) {};
  ev.OnTextFailed = [this](std::string_view text, const Error& err) { text_failure_.Report(text, err); };
  return ev;
}

void App::CreateServer(window::Backend* window) {
  srv_ = server::Server::New(cfg_, backend_.get(), nullptr, window, Callbacks(), deps_.server_options);
}

ui::ThemeMode App::ThemeMode() const {
  std::lock_guard lock(mu_);
  return theme_mode_;
}

ui::ThemeMode App::ResolvedTheme() const {
  std::lock_guard lock(mu_);
  if (theme_mode_ != ui::ThemeMode::kFollowDesktop) return theme_mode_;
  return sys_dark_ ? ui::ThemeMode::kDark : ui::ThemeMode::kLight;
}

bool App::ServerRunning() const {
  std::lock_guard lock(mu_);
  return server_running_;
}

void App::StartListening(int port, const std::function<void(int, const Error&)>& on_failure) {
  {
    std::lock_guard lock(mu_);
    if (server_running_) return;
    server_running_ = true;
  }
  auto st = srv_->StartListening(static_cast<uint16_t>(port));
  if (!st) {
    log::Error("DTLS server error", {{"error", st.error()}});
    {
      std::lock_guard lock(mu_);
      server_running_ = false;
    }
    RefreshConfigWindow();
    if (on_failure) on_failure(port, st.error());
    return;
  }
  config::Config cfg = cfg_.Get();
  std::shared_ptr<discovery::Discovery> d(deps_.new_discovery ? deps_.new_discovery()
                                                              : std::make_unique<RecordingDiscovery>());
  {
    std::lock_guard lock(mu_);
    disc_ = d;
  }
  // Advertising runs outside the lock; a StopListening meanwhile takes the advertiser out and
  // stops it, and this reference keeps it alive until the call returns.
  if (auto adv = d->Advertise(cfg.server_id, static_cast<uint16_t>(cfg.port)); !adv) {
    log::Warn("mDNS advertisement failed, devices must connect via cached IP", {{"error", adv.error()}});
  } else {
    log::Info("mDNS advertisement started");
  }
  log::Info("server listening", {{"port", port}});
}

void App::StopListening() {
  std::shared_ptr<discovery::Discovery> disc;
  {
    std::lock_guard lock(mu_);
    server_running_ = false;
    disc = std::move(disc_);
  }
  if (disc) disc->Stop();
  srv_->StopListening();
  log::Info("server stopped listening");
}

void App::ToggleServer() {
  if (ServerRunning()) {
    StopListening();
  } else {
    StartListening(static_cast<int>(cfg_.Get().port));
  }
  RefreshConfigWindow();
}

void App::ExitAfterListenFailure(int port, const Error& err) {
  log::Error("cannot listen; exiting", {{"port", port}, {"error", err}});
  MessageDialog dialog;
  dialog.title = "Zorvik";
  dialog.text = "Zorvik cannot listen on port " + std::to_string(port) +
                ".\n\nAnother program is using that port. Zorvik will now close.";
  dialog.tone = MessageTone::kDanger;
  dialog.theme = ResolvedTheme();
  deps_.ui->ShowMessage(dialog);
  RequestQuit();
}

void App::OpenStartWindow(bool open) {
  if (open) {
    if (deps_.open_main_window) {
      deps_.open_main_window(*this);
    } else {
      deps_.ui->OpenMainWindow();
      start_window_.Release();
    }
  } else {
    start_window_.Release();
  }
}

void App::StartGamepadMonitor() {
  gamepadmon::Callbacks cb;
  cb.on_controller_added = [this](const gamepadmon::ControllerInfo& info) { OnControllerAdded(info); };
  cb.on_controller_removed = [this](const std::string& id) { OnControllerRemoved(id); };
  cb.on_axis = [this](const std::string& id, uint8_t a, int16_t v) { OnLocalAxis(id, a, v); };
  cb.on_button = [this](const std::string& id, uint8_t b, bool p) { OnLocalButton(id, b, p); };
  if (deps_.new_gamepad_monitor) {
    gamepad_monitor_ =
        deps_.new_gamepad_monitor("/dev/input", gamepadmon::kDefaultScanInterval, std::move(cb));
  } else {
    gamepad_monitor_ =
        std::make_unique<gamepadmon::Monitor>("/dev/input", gamepadmon::kDefaultScanInterval, std::move(cb));
  }
  if (gamepad_monitor_) gamepad_monitor_->Start();
}

void App::Shutdown() {
  log::Info("shutting down");
  if (gamepad_monitor_) gamepad_monitor_->Stop();
  Hook(deps_.restore_vkb);
  Hook(deps_.close_system_theme);
  StopListening();
  (void)srv_->Close();
  Hook(deps_.stop_screen_capture);
  (void)backend_->Close();
  // The back-end closes the routes it was given too; closing again releases anything opened
  // since, such as an input-method engine a late typing request brought up.
  (void)text_routes_->Close();
  log::Info("shutdown complete");
}

void App::RefreshConfigWindow() { Hook(deps_.refresh_main_window); }
void App::InvalidateTesting() { Hook(deps_.invalidate_testing); }

bool App::AnyPencil() const {
  for (const auto& d : srv_->Devices()) {
    if (d.connected && d.input_mode == 3) return true;
  }
  return false;
}

void App::OnDeviceConnected(std::string_view device_id) {
  log::Info("device connected", {{"device_id", std::string(device_id)}});
  if (deps_.warm_screen_capture) std::thread(deps_.warm_screen_capture).detach();
  RefreshConfigWindow();
}

void App::OnDeviceDisconnected(std::string_view device_id) {
  log::Info("device disconnected", {{"device_id", std::string(device_id)}});
  WallTime now = deps_.clock ? deps_.clock->WallNow() : RealClock().WallNow();
  std::string stamp = LastSeenText(now);
  if (auto st = cfg_.UpdateDevice(device_id, [&](config::Device& d) { d.last_seen = stamp; }); !st) {
    log::Warn("could not record when the device was last seen",
              {{"device_id", std::string(device_id)}, {"error", st.error()}});
  }
  if (!AnyPencil()) Hook(deps_.stop_screen_capture);
  RefreshConfigWindow();
}

void App::OnModeSwitch(std::string_view, uint8_t mode) {
  if (mode == 3) {
    Hook(deps_.start_screen_capture);
    return;
  }
  if (!AnyPencil()) Hook(deps_.stop_screen_capture);
}

void App::OnPenInput() {
  // Only a back-end that reports a non-tablet pen route tells the user; none does on this platform.
  if (!pen_degraded_) return;
  std::call_once(pen_degraded_once_, [] { log::Info("pen input reaches the desktop as a pointer only"); });
}

void App::OnKeyInput(uint16_t code, bool pressed) {
  keys_test_.HandleKeyEvent(code, pressed);
  InvalidateTesting();
}

void App::RegisterGamepadController(std::string_view device_id) {
  std::string id(device_id);
  auto rec = cfg_.GetDevice(device_id);
  std::string name = rec ? rec->name : id;
  gamepad_test_.RegisterController(id, name, ui::DeviceAxisNames(), ui::DeviceButtonNames());
}

void App::OnGamepadAxis(std::string_view device_id, uint8_t axis, int16_t value) {
  RegisterGamepadController(device_id);
  gamepad_test_.HandleAxisEvent(std::string(device_id), axis, value);
  InvalidateTesting();
}

void App::OnGamepadButton(std::string_view device_id, uint8_t button, bool pressed) {
  RegisterGamepadController(device_id);
  gamepad_test_.HandleButtonEvent(std::string(device_id), button, pressed);
  InvalidateTesting();
}

void App::OnControllerAdded(const gamepadmon::ControllerInfo& info) {
  auto axes = info.axis_names.empty() ? ui::GenericAxisNames(info.axis_count) : info.axis_names;
  auto buttons = info.button_names.empty() ? ui::GenericButtonNames(info.button_count) : info.button_names;
  gamepad_test_.RegisterController(info.id, info.name, std::move(axes), std::move(buttons));
  InvalidateTesting();
}

void App::OnControllerRemoved(const std::string& id) {
  gamepad_test_.RemoveController(id);
  InvalidateTesting();
}

void App::OnLocalAxis(const std::string& id, uint8_t axis, int16_t value) {
  gamepad_test_.HandleAxisEvent(id, axis, value);
  InvalidateTesting();
}

void App::OnLocalButton(const std::string& id, uint8_t button, bool pressed) {
  gamepad_test_.HandleButtonEvent(id, button, pressed);
  InvalidateTesting();
}

ui::ConfigData App::BuildConfigData() {
  config::Config cfg = cfg_.Get();
  ui::ConfigData data;
  for (const auto& d : cfg.devices) {
    ui::ConfigDevice cd;
    cd.device_id = d.device_id;
    cd.name = d.name;
    if (srv_) {
      if (auto snap = srv_->Device(d.device_id); snap && snap->connected) {
        cd.connected = true;
        cd.latency_us = snap->latency_us;
        cd.input_mode = snap->input_mode;
        cd.via_usb = snap->via_usb;
      }
    }
    if (!d.last_seen.empty()) {
      if (auto t = ParseRfc3339(d.last_seen)) cd.last_seen = *t;
    }
    cd.needs_repair = !config::DecodeDeviceKey(d.public_key).has_value();
    data.devices.push_back(std::move(cd));
  }
  {
    std::lock_guard lock(mu_);
    data.server_running = server_running_;
  }
  // No capture back-end of this build offers re-sharing yet.
  data.can_reshare_screen = false;
  data.server_name = cfg.friendly_name;
  data.port = static_cast<int>(cfg.port);
  data.version = std::string(ui::Semver(deps_.version));
  if (update_bar_) data.update = update_bar_();
  return data;
}

}  // namespace zorvik::app
