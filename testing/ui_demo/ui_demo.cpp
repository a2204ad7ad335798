#include "testing/ui_demo/ui_demo.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/serial_worker.h"
#include "src/ui/about.h"
#include "src/ui/add_device.h"
#include "src/ui/app_notice.h"
#include "src/ui/device_delete.h"
#include "src/ui/device_rename.h"
#include "src/ui/device_repairqr.h"
#include "src/ui/no_network.h"
#include "src/ui/screen_warning.h"
#include "src/ui/text_injection_consent.h"
#include "src/ui/config_data.h"
#include "src/ui/config_window.h"
#include "src/ui/testing_state.h"
#include "src/ui/testing_window.h"
#include "src/ui/gamepad_tab.h"
#include "src/ui/rename_server.h"
#include "src/ui/display_picker.h"
#include "src/ui/settings_window.h"
#include "teglo/app/clock.h"
#include "teglo/app/window_testing.h"
#include "teglo/io/clipboard.h"
#include "teglo/io/key.h"
#include "teglo/io/pointer.h"
#include "teglo/io/semantic.h"
#include "teglo/io/stream.h"
#include "teglo/io/system.h"
#include "teglo/op/paint/paint.h"
#include "testing/manual_clock.h"
#include "testing/teglo_frame_inspector.h"

namespace zorvik::app::demo {
namespace {

namespace tapp = teglo::app;
namespace pointer = teglo::io::pointer;
using json = nlohmann::json;

// The body of "plain:K" and of a kind with no row in DemoWindows(): the Surface colour over the
// window, as tall as its row says when the kind is fitted.
class PlainBody final : public DemoBody {
 public:
  explicit PlainBody(WindowSpec spec) : spec_(spec) {}
  std::string SetData(std::string_view) override { return {}; }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    teglo::op::paint::Fill(*gtx.Ops, th.Palette.Surface);
    const int64_t h = spec_.fit_height ? gtx.Dp(teglo::unit::Dp(spec_.size.height)) : gtx.Constraints.Max.Y;
    return {.Size = {gtx.Constraints.Max.X, h}};
  }

 private:
  const WindowSpec spec_;
};

std::optional<protocol::InputMode> InputModeNamed(std::string_view s) {
  static constexpr std::pair<std::string_view, protocol::InputMode> kNames[] = {
      {"touchpad", protocol::InputMode::kTouchpad},
      {"pointer", protocol::InputMode::kPointer},
      {"gamepad", protocol::InputMode::kGamepad},
      {"pencil", protocol::InputMode::kPencil}};
  for (const auto& [name, mode] : kNames) {
    if (name == s) return mode;
  }
  return std::nullopt;
}

// The main window on a ConfigData written as JSON: {"server_name", "port", "version",
// "server_running", "can_reshare_screen", "devices": [{"id", "name", "connected", "last_seen" (Unix
// seconds), "latency_us", "input_mode", "via_usb", "needs_repair"}], "update": {"how_to",
// "can_install", "installing"}, "toast": text}. Its clicks are reported as the controller would
// act on them.
class ConfigBody final : public DemoBody {
 public:
  explicit ConfigBody(DemoContext& ctx) : ctx_(ctx), state_(ctx.clock) {}

  std::string SetData(std::string_view text) override {
    ui::ConfigData d;
    std::optional<std::string> toast;
    try {
      const json j = json::parse(text);
      d.server_name = j.value("server_name", "");
      d.port = j.value("port", 0);
      d.version = j.value("version", "");
      d.server_running = j.value("server_running", false);
      d.can_reshare_screen = j.value("can_reshare_screen", false);
      for (const json& dj : j.value("devices", json::array())) {
        ui::ConfigDevice dev{.device_id = dj.value("id", ""), .name = dj.value("name", "")};
        dev.connected = dj.value("connected", false);
        if (dj.contains("last_seen")) {
          dev.last_seen = Timestamp::Utc(WallTime{} + std::chrono::seconds(dj.at("last_seen").get<int64_t>()));
        }
        dev.latency_us = dj.value("latency_us", 0u);
        const std::string mode = dj.value("input_mode", "touchpad");
        const std::optional<protocol::InputMode> m = InputModeNamed(mode);
        if (!m) return "unknown input_mode " + mode;
        dev.input_mode = *m;
        dev.via_usb = dj.value("via_usb", false);
        dev.needs_repair = dj.value("needs_repair", false);
        d.devices.push_back(std::move(dev));
      }
      if (j.contains("update")) {
        const json& u = j.at("update");
        d.update = {.how_to = u.value("how_to", ""),
                    .can_install = u.value("can_install", false),
                    .installing = u.value("installing", false)};
      }
      if (j.contains("toast")) toast = j.at("toast").get<std::string>();
    } catch (const json::exception& e) {
      return e.what();
    }
    {
      std::lock_guard l(mu_);
      data_ = std::move(d);
    }
    // Another thread's post, as the application's model posts it.
    if (toast) state_.Toast.Show(*toast, false);
    return {};
  }

  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::ConfigData d;
    {
      std::lock_guard l(mu_);
      d = data_;
    }
    state_.Update(d);
    state_.AppMenu.Update(gtx);
    if (state_.AddDeviceClick.Clicked(gtx)) Click("add-device");
    if (state_.DeviceList.AddClick.Clicked(gtx)) Click("add-device");
    if (state_.PowerClick.Clicked(gtx)) Click(d.server_running ? "stop-server" : "start-server");
    if (state_.ServerNameClick.Clicked(gtx)) Click("rename-server");
    if (state_.ScreenShareClick.Clicked(gtx)) Click("change-screen");
    state_.UpdateDeviceMenu(d.devices, gtx);
    state_.DeviceMenu.Update(gtx);
    static constexpr std::string_view kAppActions[] = {"", "about", "settings", "testing", "quit"};
    if (const auto a = state_.AppMenu.Action(); a != ui::AppMenuAction::kNone) {
      Click(fmt::format("menu {}", kAppActions[static_cast<int>(a)]));
    }
    static constexpr std::string_view kDeviceActions[] = {"", "rename", "show-qr", "disconnect", "delete"};
    if (const auto a = state_.DeviceMenu.Action(); a != ui::DeviceMenuAction::kNone) {
      Click(fmt::format("device {} {}", kDeviceActions[static_cast<int>(a)], state_.DeviceMenu.DeviceID));
    }
    return ui::ConfigWindowLayout(gtx, th, state_, d);
  }

 private:
  void Click(std::string_view what) { ctx_.report(fmt::format("click {} {}", static_cast<int>(ui::WindowKind::kConfig), what)); }

  DemoContext& ctx_;
  ui::ConfigWindowState state_;
  std::mutex mu_;
  ui::ConfigData data_;
};

// The Input Testing window over tab states of its own, which the data feeds as the device server
// feeds the application's: {"tab": "mouse" | "keys" | "gamepad" | "pencil", "keys": [[evdev code,
// pressed], ...]}. The key events reach the Keys tab's state on the feeder thread.
class TestingBody final : public DemoBody {
 public:
  explicit TestingBody(DemoContext& ctx) : keys_(ctx.clock), state_(keys_, pencil_, gamepad_) {}

  std::string SetData(std::string_view text) override {
    std::optional<ui::TestingTab> tab;
    std::vector<std::pair<uint16_t, bool>> keys;
    try {
      const json j = json::parse(text);
      if (j.contains("tab")) {
        const std::string name = j.at("tab").get<std::string>();
        for (size_t i = 0; i < ui::kTestingTabLabels.size(); ++i) {
          std::string label(ui::kTestingTabLabels[i]);
          for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (label == name) tab = static_cast<ui::TestingTab>(i);
        }
        if (!tab) return "unknown tab " + name;
      }
      for (const json& k : j.value("keys", json::array())) {
        const int code = k.at(0).get<int>();
        if (code < 0 || code > 0xffff) return fmt::format("key code {} outside 0..65535", code);
        keys.emplace_back(static_cast<uint16_t>(code), k.at(1).get<bool>());
      }
    } catch (const json::exception& e) {
      return e.what();
    }
    for (const auto& [code, pressed] : keys) keys_.HandleKeyEvent(code, pressed);
    if (tab) {
      std::lock_guard l(mu_);
      tab_ = tab;
    }
    return {};
  }

  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    {
      std::lock_guard l(mu_);
      if (tab_) state_.SetTab(*std::exchange(tab_, std::nullopt));
    }
    state_.Update(gtx);
    return ui::TestingWindowStyle{.Theme = &th, .State = &state_}.Layout(gtx);
  }

 private:
  ui::KeysTestState keys_;
  ui::PencilTestState pencil_;
  ui::GamepadTestState gamepad_;
  ui::TestingWindowState state_;  // the window thread's
  std::mutex mu_;
  std::optional<ui::TestingTab> tab_;  // asked for by the data, taken at the next frame
};

// The Input Testing window's Gamepad tab alone, over a Gamepad state of its own that the feeder
// thread feeds as the application's model does: {"controllers": [{"id", "name", "axes": [names],
// "buttons": [names], "values": [axis values by index], "pressed": [button indexes]}], "remove":
// [ids]}. A data line registers its controllers in order (a known id is renamed), sets the values
// and pressed buttons it gives, then removes the ids listed.
class GamepadBody final : public DemoBody {
 public:
  explicit GamepadBody(DemoContext& ctx) : ctx_(ctx) {}

  std::string SetData(std::string_view text) override {
    struct Pad {
      std::string id, name;
      std::vector<std::string> axes, buttons;
      std::vector<int16_t> values;
      std::vector<uint8_t> pressed;
    };
    std::vector<Pad> pads;
    std::vector<std::string> remove;
    try {
      const json j = json::parse(text);
      for (const json& c : j.value("controllers", json::array())) {
        pads.push_back({.id = c.at("id").get<std::string>(),
                        .name = c.value("name", ""),
                        .axes = c.value("axes", std::vector<std::string>{}),
                        .buttons = c.value("buttons", std::vector<std::string>{}),
                        .values = c.value("values", std::vector<int16_t>{}),
                        .pressed = c.value("pressed", std::vector<uint8_t>{})});
      }
      remove = j.value("remove", std::vector<std::string>{});
    } catch (const json::exception& e) {
      return e.what();
    }
    for (Pad& p : pads) {
      state_.RegisterController(p.id, p.name,
                                std::make_shared<const std::vector<std::string>>(std::move(p.axes)),
                                std::make_shared<const std::vector<std::string>>(std::move(p.buttons)));
      for (size_t i = 0; i < p.values.size() && i < 256; ++i) {
        state_.HandleAxisEvent(p.id, static_cast<uint8_t>(i), p.values[i]);
      }
      for (uint8_t b : p.pressed) state_.HandleButtonEvent(p.id, b, true);
    }
    for (const std::string& id : remove) state_.RemoveController(id);
    return {};
  }

  // The tab takes its own clicks; what they changed is reported as "click K list open|closed" and
  // "click K select ID".
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    const teglo::layout::Dimensions d = ui::GamepadTabStyle{.Theme = &th, .State = &state_}.Layout(gtx);
    const int k = static_cast<int>(ui::WindowKind::kTesting);
    if (state_.DropdownOpen != open_) {
      open_ = state_.DropdownOpen;
      ctx_.report(fmt::format("click {} list {}", k, open_ ? "open" : "closed"));
    }
    if (std::string sel = state_.Snapshot().SelectedID; sel != selected_) {
      selected_ = std::move(sel);
      ctx_.report(fmt::format("click {} select {}", k, selected_));
    }
    return d;
  }

 private:
  DemoContext& ctx_;
  ui::GamepadTestState state_;
  bool open_ = false;     // as the last frame left it
  std::string selected_;  // as the last frame drew it
};

// The About window on {"version": the build's version, "update": {"version", "security"}} (no
// "update": no newer release known). Its link clicks are reported: "click 7 company",
// "click 7 release-notes".
class AboutBody final : public DemoBody {
 public:
  explicit AboutBody(DemoContext& ctx) : ctx_(ctx), state_(ui::AboutLicenses()) {}

  std::string SetData(std::string_view text) override {
    std::string version;
    std::optional<ui::AboutUpdate> update;
    try {
      const json j = json::parse(text);
      version = j.value("version", "");
      if (j.contains("update")) {
        const json& u = j.at("update");
        update = ui::AboutUpdate{.Version = u.value("version", ""), .Security = u.value("security", false)};
      }
    } catch (const json::exception& e) {
      return e.what();
    }
    std::lock_guard l(mu_);
    version_ = std::move(version);
    update_ = std::move(update);
    return {};
  }

  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    std::string version;
    std::optional<ui::AboutUpdate> update;
    {
      std::lock_guard l(mu_);
      version = version_;
      update = update_;
    }
    state_.Update(gtx);
    if (state_.CompanyClicked(gtx)) Click("company");
    if (update && state_.UpdateClicked(gtx)) Click("release-notes");
    return ui::AboutStyle{.Theme = &th,
                          .State = &state_,
                          .Version = std::string(ui::Semver(version)),
                          .Update = update ? &*update : nullptr}
        .Layout(gtx);
  }

 private:
  void Click(std::string_view what) { ctx_.report(fmt::format("click {} {}", static_cast<int>(ui::WindowKind::kAbout), what)); }

  DemoContext& ctx_;
  ui::AboutState state_;
  std::mutex mu_;
  std::string version_;
  std::optional<ui::AboutUpdate> update_;
};

// The Rename Server dialog on {"name": the current name}: new data is a new opening of the dialog,
// pre-filled with that name. A submitted name or a cancel is reported once per opening.
class RenameServerBody final : public DemoBody {
 public:
  explicit RenameServerBody(DemoContext& ctx) : ctx_(ctx) {}

  std::string SetData(std::string_view text) override {
    std::string name;
    try {
      name = json::parse(text).value("name", "");
    } catch (const json::exception& e) {
      return e.what();
    }
    std::lock_guard l(mu_);
    preset_ = std::move(name);
    return {};
  }

  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    {
      std::lock_guard l(mu_);
      if (preset_ || state_ == nullptr) {
        state_ = std::make_unique<ui::RenameServerState>(preset_.value_or(""));
        preset_.reset();
        reported_ = false;
      }
    }
    state_->Update(gtx);
    if (!reported_ && (state_->Submitted() || state_->Cancelled())) {
      reported_ = true;
      const int k = static_cast<int>(ui::WindowKind::kRenameServer);
      ctx_.report(state_->Submitted() ? fmt::format("click {} save {}", k, state_->Name())
                                      : fmt::format("click {} cancel", k));
    }
    return ui::RenameServerStyle{.Theme = &th, .State = state_.get()}.Layout(gtx);
  }

 private:
  DemoContext& ctx_;
  std::unique_ptr<ui::RenameServerState> state_;  // the window thread's
  bool reported_ = false;
  std::mutex mu_;
  std::optional<std::string> preset_;  // a new opening's name, taken at the next frame
};

// The Settings window on a SettingsData written as JSON, its fields in snake case
// ({"show_auto_start", "auto_start_enabled", "show_suppress_vkb", "suppress_native_vkb",
// "show_text_injection", "text_injection", "show_cosmic_display", "cosmic_display_map", "theme_mode"
// ("light", "dark" or "system"), "max_connections", "show_type_key_delay", "type_key_delay",
// "show_update_auto_apply", "update_check", "update_auto_apply", "show_capture_display",
// "capture_display_name"}; "height", which the window opens with, is the host's). Each frame's
// action is reported as "click 11 action N", with the picked value after actions 6, 7 and 8.
class SettingsBody final : public DemoBody {
 public:
  explicit SettingsBody(DemoContext& ctx) : ctx_(ctx) {}

  std::string SetData(std::string_view text) override {
    ui::SettingsData d;
    try {
      const json j = json::parse(text);
      d.ShowAutoStart = j.value("show_auto_start", false);
      d.AutoStartEnabled = j.value("auto_start_enabled", false);
      d.ShowSuppressVKB = j.value("show_suppress_vkb", false);
      d.SuppressNativeVKB = j.value("suppress_native_vkb", false);
      d.ShowTextInjection = j.value("show_text_injection", false);
      d.TextInjection = j.value("text_injection", false);
      d.ShowCosmicDisplay = j.value("show_cosmic_display", false);
      d.CosmicDisplayMap = j.value("cosmic_display_map", "");
      d.ThemeMode = ui::ParseThemeMode(j.value("theme_mode", "dark"));
      d.MaxConnections = j.value("max_connections", 0);
      d.ShowTypeKeyDelay = j.value("show_type_key_delay", false);
      d.TypeKeyDelay = j.value("type_key_delay", 0);
      d.ShowUpdateAutoApply = j.value("show_update_auto_apply", false);
      d.UpdateCheck = j.value("update_check", false);
      d.UpdateAutoApply = j.value("update_auto_apply", false);
      d.ShowCaptureDisplay = j.value("show_capture_display", false);
      d.CaptureDisplayName = j.value("capture_display_name", "");
    } catch (const json::exception& e) {
      return e.what();
    }
    std::lock_guard l(mu_);
    data_ = std::move(d);
    return {};
  }

  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::SettingsData d;
    {
      std::lock_guard l(mu_);
      d = data_;
    }
    state_.Update(gtx);
    const ui::SettingsAction a = state_.Action();
    if (a != ui::SettingsAction::kNone) {
      std::string what = fmt::format("click {} action {}", static_cast<int>(ui::WindowKind::kSettings), static_cast<int>(a));
      if (a == ui::SettingsAction::kThemeMode) what += fmt::format(" {}", static_cast<int>(state_.PickedTheme()));
      if (a == ui::SettingsAction::kMaxConnections) what += fmt::format(" {}", state_.PickedMaxConnections());
      if (a == ui::SettingsAction::kTypeKeyDelay) what += fmt::format(" {}", state_.PickedTypeKeyDelay());
      ctx_.report(what);
    }
    return ui::SettingsWindowStyle{.Theme = &th, .State = &state_, .Data = d, .UpdateHost = "updates.example"}
        .Layout(gtx);
  }

 private:
  DemoContext& ctx_;
  ui::SettingsWindowState state_;
  std::mutex mu_;
  ui::SettingsData data_;
};

// What the dialogs of one opening report: "click K what" for the first answer only, as the flows
// act once on it whatever later frames still carry.
class AnswerOnce {
 public:
  AnswerOnce(DemoContext& ctx, ui::WindowKind kind) : ctx_(ctx), kind_(static_cast<int>(kind)) {}
  void operator()(std::string_view what) {
    if (std::exchange(done_, true)) return;
    ctx_.report(fmt::format("click {} {}", kind_, what));
  }

 private:
  DemoContext& ctx_;
  const int kind_;
  bool done_ = false;  // the window thread's
};

// The fixture's {"id", "name"} of a device dialog.
std::string ReadDevice(std::string_view text, std::string& id, std::string& name) {
  try {
    const json j = json::parse(text);
    id = j.value("id", "");
    name = j.value("name", "");
  } catch (const json::exception& e) {
    return e.what();
  }
  return {};
}

// Add Device: {} (no data). Reports "click 2 generate <trimmed name>" or "click 2 cancel".
class AddDeviceBody final : public DemoBody {
 public:
  explicit AddDeviceBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kAddDevice) {}
  std::string SetData(std::string_view) override { return {}; }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    state_.Update(gtx);
    if (state_.Submitted()) answer_("generate " + state_.Name());
    if (state_.Cancelled()) answer_("cancel");
    return ui::AddDeviceStyle{.Theme = &th, .State = &state_}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  ui::AddDeviceState state_;
};

// Rename Device: {"id", "name"}, taken at the opening. Reports "click 3 save <id> <trimmed name>"
// or "click 3 cancel".
class RenameDeviceBody final : public DemoBody {
 public:
  explicit RenameDeviceBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kRenameDevice) {}
  std::string SetData(std::string_view text) override {
    std::string id, name;
    if (std::string err = ReadDevice(text, id, name); !err.empty()) return err;
    std::lock_guard l(mu_);
    if (state_ == nullptr) state_ = std::make_unique<ui::RenameDeviceState>(id, name);
    return {};
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::RenameDeviceState& st = State();
    st.Update(gtx);
    if (st.Submitted()) answer_(fmt::format("save {} {}", st.DeviceID(), st.Name()));
    if (st.Cancelled()) answer_("cancel");
    return ui::RenameDeviceStyle{.Theme = &th, .State = &st}.Layout(gtx);
  }

 private:
  ui::RenameDeviceState& State() {
    std::lock_guard l(mu_);
    if (state_ == nullptr) state_ = std::make_unique<ui::RenameDeviceState>("", "");
    return *state_;
  }
  AnswerOnce answer_;
  std::mutex mu_;
  std::unique_ptr<ui::RenameDeviceState> state_;  // made once; then the window thread's
};

// Delete Device: {"id", "name"}, taken at the opening. Reports "click 5 delete <id>" or
// "click 5 cancel".
class DeleteDeviceBody final : public DemoBody {
 public:
  explicit DeleteDeviceBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kDeleteDevice) {}
  std::string SetData(std::string_view text) override {
    std::string id, name;
    if (std::string err = ReadDevice(text, id, name); !err.empty()) return err;
    std::lock_guard l(mu_);
    if (state_ == nullptr) state_ = std::make_unique<ui::DeleteDeviceState>(id, name);
    return {};
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::DeleteDeviceState* st = nullptr;
    {
      std::lock_guard l(mu_);
      if (state_ == nullptr) state_ = std::make_unique<ui::DeleteDeviceState>("", "");
      st = state_.get();
    }
    st->Update(gtx);
    if (st->Confirmed()) answer_("delete " + st->DeviceID());
    if (st->Cancelled()) answer_("cancel");
    return ui::DeleteDeviceStyle{.Theme = &th, .State = st}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  std::mutex mu_;
  std::unique_ptr<ui::DeleteDeviceState> state_;  // made once; then the window thread's
};

// Show QR Code's confirmation: {"id", "name"}, the target of this moment; a later data line points
// the open dialog at another device, as Regenerate for another device does, until it is confirmed.
// Reports "click 9 continue <id>" or "click 9 cancel".
class RepairQRBody final : public DemoBody {
 public:
  explicit RepairQRBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kRepairQR) {}
  std::string SetData(std::string_view text) override {
    std::string id, name;
    if (std::string err = ReadDevice(text, id, name); !err.empty()) return err;
    std::lock_guard l(mu_);
    target_ = {std::move(id), std::move(name)};
    return {};
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    if (!state_.Confirmed()) {
      std::lock_guard l(mu_);
      state_.SetDevice(target_.first, target_.second);
    }
    state_.Update(gtx);
    if (state_.Confirmed()) answer_("continue " + state_.DeviceID());
    if (state_.Cancelled()) answer_("cancel");
    return ui::RepairQRStyle{.Theme = &th, .State = &state_}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  ui::RepairQRState state_{"", ""};  // the window thread's
  std::mutex mu_;
  std::pair<std::string, std::string> target_;
};

// The screen-selection warning: {"message"}, taken at the opening. Reports "click 8 try-again" or
// "click 8 keep".
class ScreenWarningBody final : public DemoBody {
 public:
  explicit ScreenWarningBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kScreenWarning) {}
  std::string SetData(std::string_view text) override {
    std::string message;
    try {
      message = json::parse(text).value("message", "");
    } catch (const json::exception& e) {
      return e.what();
    }
    std::lock_guard l(mu_);
    if (state_ == nullptr) state_ = std::make_unique<ui::ScreenWarningState>(message);
    return {};
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::ScreenWarningState* st = nullptr;
    {
      std::lock_guard l(mu_);
      if (state_ == nullptr) state_ = std::make_unique<ui::ScreenWarningState>("");
      st = state_.get();
    }
    st->Update(gtx);
    if (st->TryAgain()) answer_("try-again");
    if (st->KeepChosen()) answer_("keep");
    return ui::ScreenWarningStyle{.Theme = &th, .State = st}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  std::mutex mu_;
  std::unique_ptr<ui::ScreenWarningState> state_;  // made once; then the window thread's
};

// The disclaimer after a kept screen choice, in the warning's window kind at its own fixed
// height. Reports "click 8 ok".
class ScreenDisclaimerBody final : public DemoBody {
 public:
  explicit ScreenDisclaimerBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kScreenWarning) {}
  std::string SetData(std::string_view) override { return {}; }
  float OpeningHeight() override { return 165; }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    state_.Update(gtx);
    if (state_.Accepted()) answer_("ok");
    return ui::ScreenDisclaimerStyle{.Theme = &th, .State = &state_}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  ui::ScreenDisclaimerState state_;
};

// The capture-display picker: {"displays": [{"value", "label"}]}, taken at the opening (the
// program offers none on this platform), none ticked. Reports "click 13 pick <value>" or
// "click 13 cancel".
class CaptureDisplayBody final : public DemoBody {
 public:
  explicit CaptureDisplayBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kCaptureDisplayPicker) {}
  std::string SetData(std::string_view text) override {
    std::vector<ui::DisplayPickerOption> options;
    try {
      for (const json& d : json::parse(text).value("displays", json::array())) {
        options.push_back({.Value = d.value("value", ""), .Label = d.value("label", "")});
      }
    } catch (const json::exception& e) {
      return e.what();
    }
    std::lock_guard l(mu_);
    if (state_ == nullptr) state_ = std::make_unique<ui::DisplayPickerState>(std::move(options));
    return {};
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::DisplayPickerState* st = nullptr;
    {
      std::lock_guard l(mu_);
      if (state_ == nullptr)
        state_ = std::make_unique<ui::DisplayPickerState>(std::vector<ui::DisplayPickerOption>{});
      st = state_.get();
    }
    st->Update(gtx);
    if (const std::optional<std::string>& v = st->Selected()) answer_("pick " + *v);
    if (st->Cancelled()) answer_("cancel");
    return ui::DisplayPickerStyle{.Theme = &th, .State = st}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  std::mutex mu_;
  std::unique_ptr<ui::DisplayPickerState> state_;  // made once; then the window thread's
};

// The text-injection consent, sized by its off-screen measure. Reports "click 17 allow" or
// "click 17 decline".
class ConsentBody final : public DemoBody {
 public:
  explicit ConsentBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kTextInjection) {}
  std::string SetData(std::string_view) override { return {}; }
  float OpeningHeight() override {
    return static_cast<float>(ui::TextInjectionConsentHeight(ui::TextInjectionChange::kRegisterInputMethod));
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    state_.Update(gtx);
    if (state_.Answered()) answer_(state_.Allowed() ? "allow" : "decline");
    return ui::TextInjectionConsentStyle{.Theme = &th, .State = &state_}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  ui::TextInjectionConsentState state_{ui::TextInjectionChange::kRegisterInputMethod};
};

// The no-network notice. Reports "click 16 ok".
class NoNetworkBody final : public DemoBody {
 public:
  explicit NoNetworkBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kNoNetwork) {}
  std::string SetData(std::string_view) override { return {}; }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    state_.Update(gtx);
    if (state_.Dismissed()) answer_("ok");
    return ui::NoNetworkStyle{.Theme = &th, .State = &state_}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  ui::NoNetworkState state_;
};

// The App notice: {"app", "remedy"}, taken at the opening and sized by their off-screen measure.
// Reports "click 19 close suppressed=<the check box at that moment>".
class AppNoticeBody final : public DemoBody {
 public:
  explicit AppNoticeBody(DemoContext& ctx) : answer_(ctx, ui::WindowKind::kAppNotice) {}
  std::string SetData(std::string_view text) override {
    std::string app, remedy;
    try {
      const json j = json::parse(text);
      app = j.value("app", "");
      remedy = j.value("remedy", "");
    } catch (const json::exception& e) {
      return e.what();
    }
    std::lock_guard l(mu_);
    if (state_ == nullptr) state_ = std::make_unique<ui::AppNoticeState>(app, remedy);
    return {};
  }
  float OpeningHeight() override {
    std::lock_guard l(mu_);
    return state_ == nullptr ? 0 : static_cast<float>(ui::AppNoticeHeight(state_->App(), state_->Remedy()));
  }
  teglo::layout::Dimensions Frame(teglo::layout::Context gtx, ui::Theme& th) override {
    ui::AppNoticeState* st = nullptr;
    {
      std::lock_guard l(mu_);
      if (state_ == nullptr) state_ = std::make_unique<ui::AppNoticeState>("", "");
      st = state_.get();
    }
    st->Update(gtx);
    if (st->Closed()) answer_(fmt::format("close suppressed={}", st->Suppressed()));
    return ui::AppNoticeStyle{.Theme = &th, .State = st}.Layout(gtx);
  }

 private:
  AnswerOnce answer_;
  std::mutex mu_;
  std::unique_ptr<ui::AppNoticeState> state_;  // made once; then the window thread's
};

template <typename Body>
std::unique_ptr<DemoBody> Make(DemoContext& c) {
  return std::make_unique<Body>(c);
}

constexpr DemoWindow kDemoWindows[] = {
    {"config", ui::WindowKind::kConfig,
     [](DemoContext& c) -> std::unique_ptr<DemoBody> { return std::make_unique<ConfigBody>(c); }},
    {"testing", ui::WindowKind::kTesting,
     [](DemoContext& c) -> std::unique_ptr<DemoBody> { return std::make_unique<TestingBody>(c); }},
    {"gamepad", ui::WindowKind::kTesting,
     [](DemoContext& c) -> std::unique_ptr<DemoBody> { return std::make_unique<GamepadBody>(c); }},
    {"about", ui::WindowKind::kAbout,
     [](DemoContext& c) -> std::unique_ptr<DemoBody> { return std::make_unique<AboutBody>(c); }},
    {"rename-server", ui::WindowKind::kRenameServer,
     [](DemoContext& c) -> std::unique_ptr<DemoBody> { return std::make_unique<RenameServerBody>(c); }},
    {"settings", ui::WindowKind::kSettings,
     [](DemoContext& c) -> std::unique_ptr<DemoBody> { return std::make_unique<SettingsBody>(c); }},
    {"add-device", ui::WindowKind::kAddDevice, Make<AddDeviceBody>},
    {"rename-device", ui::WindowKind::kRenameDevice, Make<RenameDeviceBody>},
    {"delete-device", ui::WindowKind::kDeleteDevice, Make<DeleteDeviceBody>},
    {"repair-qr", ui::WindowKind::kRepairQR, Make<RepairQRBody>},
    {"screen-warning", ui::WindowKind::kScreenWarning, Make<ScreenWarningBody>},
    {"screen-disclaimer", ui::WindowKind::kScreenWarning, Make<ScreenDisclaimerBody>},
    {"consent", ui::WindowKind::kTextInjection, Make<ConsentBody>},
    {"no-network", ui::WindowKind::kNoNetwork, Make<NoNetworkBody>},
    {"app-notice", ui::WindowKind::kAppNotice, Make<AppNoticeBody>},
    {"capture-display", ui::WindowKind::kCaptureDisplayPicker, Make<CaptureDisplayBody>},
};

// The kind's row, or for the App notice, which this platform never opens and so has none, the
// size it would open at: 440 dp wide, as tall as its content measures.
std::optional<WindowSpec> DemoSpecOf(ui::WindowKind kind) {
  if (kind == ui::WindowKind::kAppNotice) {
    return WindowSpec{.kind = kind, .title = "Zorvik", .size = {440, 0, 440, 0, false}};
  }
  return SpecOf(kind);
}

// "pen press 40,30 pressure=0.5 tilt=10,-5 rotation=90 buttons=1": what a window took.
std::string Describe(const pointer::Event& e) {
  std::string s = fmt::format("{} {} {},{}", pointer::String(e.Source), pointer::String(e.Kind), e.Position.X,
                              e.Position.Y);
  if (e.PointerID != 0) s += fmt::format(" id={}", e.PointerID);
  if (e.Buttons != pointer::Buttons{}) s += fmt::format(" buttons={}", static_cast<int>(e.Buttons));
  if (e.Kind == pointer::Kind::kScroll) s += fmt::format(" scroll={},{}", e.Scroll.X, e.Scroll.Y);
  if (e.Source == pointer::Source::kPen) {
    s += fmt::format(" pressure={} tilt={},{} rotation={}", e.Pressure, e.Tilt.X, e.Tilt.Y, e.Rotation);
    if (e.Eraser) s += " eraser";
  }
  return s;
}

std::optional<pointer::Event> ParsePointer(std::string_view text, std::string& err) {
  static constexpr std::pair<std::string_view, pointer::Source> kSources[] = {
      {"mouse", pointer::Source::kMouse}, {"touch", pointer::Source::kTouch}, {"pen", pointer::Source::kPen}};
  static constexpr std::pair<std::string_view, pointer::Kind> kKinds[] = {
      {"press", pointer::Kind::kPress},   {"release", pointer::Kind::kRelease}, {"move", pointer::Kind::kMove},
      {"scroll", pointer::Kind::kScroll}, {"cancel", pointer::Kind::kCancel}};
  try {
    const json j = json::parse(text);
    pointer::Event e;
    const std::string source = j.value("source", "mouse"), kind = j.at("kind").get<std::string>();
    auto s = std::find_if(std::begin(kSources), std::end(kSources), [&](const auto& p) { return p.first == source; });
    auto k = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& p) { return p.first == kind; });
    if (s == std::end(kSources)) err = "unknown source " + source;
    if (k == std::end(kKinds)) err = "unknown kind " + kind;
    if (!err.empty()) return std::nullopt;
    e.Source = s->second;
    e.Kind = k->second;
    e.PointerID = j.value("id", pointer::ID{0});
    e.Position = {j.value("x", 0.0f), j.value("y", 0.0f)};
    e.Buttons = static_cast<pointer::Buttons>(j.value("buttons", 0));
    if (j.contains("scroll")) e.Scroll = {j.at("scroll").at(0).get<float>(), j.at("scroll").at(1).get<float>()};
    e.Pressure = j.value("pressure", 0.0f);
    if (j.contains("tilt")) e.Tilt = {j.at("tilt").at(0).get<float>(), j.at("tilt").at(1).get<float>()};
    e.Rotation = j.value("rotation", 0.0f);
    e.Eraser = j.value("eraser", false);
    if (e.Pressure < 0 || e.Pressure > 1) err = "pressure outside 0..1";
    if (std::abs(e.Tilt.X) > 90 || std::abs(e.Tilt.Y) > 90) err = "tilt outside -90..90";
    if (e.Rotation < 0 || e.Rotation >= 360) err = "rotation outside [0, 360)";
    if (!err.empty()) return std::nullopt;
    return e;
  } catch (const json::exception& ex) {
    err = ex.what();
    return std::nullopt;
  }
}

// The next word of line, and the rest after one space.
std::pair<std::string_view, std::string_view> Split(std::string_view line) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {line, {}};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

}  // namespace

std::span<const DemoWindow> DemoWindows() { return kDemoWindows; }

struct DemoHost::Impl {
  // One open (or opening) window.
  struct Slot {
    ui::WindowKind kind{};
    WindowSpec spec;
    std::unique_ptr<DemoBody> body;
    // The toolkit window showing it, set by each build; a destroy that finds another window here
    // belongs to an earlier one.
    std::atomic<tapp::Window*> window{nullptr};
    std::mutex mu;                   // guards what follows
    std::vector<pointer::Event> pending;
    std::optional<std::string> copy;  // for the clipboard at the next frame
    uint64_t gen = 0;  // data versions applied
    int frames = 0;
    uint64_t frame_gen = 0;  // of the last frame
    teglo::testing::InspectedFrame last;
    int64_t drawn = -1;  // the window thread's: the height its last frame drew, in px
  };

  explicit Impl(Options o) : options(std::move(o)), mode(options.theme) {}

  void Report(std::string_view line) {
    std::lock_guard l(out_mu);
    options.out(line);
  }
  void Error(std::string_view what) { Report(fmt::format("error {}", what)); }

  // The kind a window is named by, and its demo row (null for a kind shown plain).
  std::optional<std::pair<ui::WindowKind, const DemoWindow*>> Resolve(std::string_view name) {
    for (const DemoWindow& w : kDemoWindows) {
      if (w.name == name) return std::pair{w.kind, &w};
    }
    // "plain:K": kind K with the plain body, at its kind-table size whatever content it has.
    constexpr std::string_view kPlain = "plain:";
    const bool plain = name.starts_with(kPlain);
    if (plain) name.remove_prefix(kPlain.size());
    int n = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), n).ec != std::errc{} ||
        !DemoSpecOf(static_cast<ui::WindowKind>(n))) {
      return std::nullopt;
    }
    const auto kind = static_cast<ui::WindowKind>(n);
    for (const DemoWindow& w : kDemoWindows) {
      if (w.kind == kind && !plain) return std::pair{kind, &w};
    }
    return std::pair{kind, static_cast<const DemoWindow*>(nullptr)};
  }

  std::shared_ptr<Slot> SlotOf(ui::WindowKind kind) {
    std::lock_guard l(slots_mu);
    auto it = slots.find(kind);
    return it == slots.end() ? nullptr : it->second;
  }

  void Open(std::string_view rest) {
    const auto [name, data] = Split(rest);
    const auto r = Resolve(name);
    if (!r) return Error(fmt::format("no window {}", name));
    const auto [kind, row] = *r;
    const int k = static_cast<int>(kind);
    WindowSpec spec = *DemoSpecOf(kind);
    std::shared_ptr<Slot> slot = SlotOf(kind);
    if (slot == nullptr) {
      std::unique_ptr<DemoBody> body = row != nullptr ? row->make(ctx) : std::make_unique<PlainBody>(spec);
      if (!data.empty()) {
        if (std::string err = body->SetData(data); !err.empty()) return Error(err);
      }
      if (const float h = body->OpeningHeight(); h > 0) {
        // Measured before it opens, as the application sizes such a window.
        spec.size.height = h;
        if (!spec.size.fixed) spec.size.min_height = h;
      } else if (spec.size.height == 0) {
        // A measured kind: the fixture says how tall.
        try {
          spec.size.height = spec.size.min_height = json::parse(data.empty() ? "{}" : data).value("height", 0.0f);
        } catch (const json::exception& e) {
          return Error(e.what());
        }
        if (spec.size.height <= 0) return Error(fmt::format("kind {} needs a height", k));
      }
      if (row == nullptr) body = std::make_unique<PlainBody>(spec);
      slot = std::make_shared<Slot>();
      slot->kind = kind;
      slot->spec = spec;
      slot->body = std::move(body);
      std::lock_guard l(slots_mu);
      slots[kind] = slot;
    }
    // An open window is raised and nothing is built; a window still on its way refuses the run.
    runner.OpenWindow(kind, [this, slot, k] {
      runner.RunWindow(slot->spec, [this, slot, k](tapp::Window& w) { return Build(w, slot, k); });
    });
  }

  WindowBody Build(tapp::Window& w, const std::shared_ptr<Slot>& slot, int k) {
    slot->window = &w;
    Report(fmt::format("built {}", k));
    tapp::WindowTesting::ObserveInput(w, [this, k](const teglo::io::event::Event& e) {
      if (const auto* p = std::get_if<pointer::Event>(&e)) Report(fmt::format("input {} {}", k, Describe(*p)));
      if (const auto* key = std::get_if<teglo::io::key::Event>(&e)) {
        Report(fmt::format("input {} key {} {}", k, key->Name,
                           key->State == teglo::io::key::State::kPress ? "press" : "release"));
      }
    });
    WindowBody body;
    body.frame = [this, slot, k](teglo::layout::Context gtx, ui::Theme& th) {
      std::vector<pointer::Event> pending;
      std::optional<std::string> copy;
      uint64_t gen = 0;
      {
        std::lock_guard l(slot->mu);
        pending.swap(slot->pending);
        copy.swap(slot->copy);
        gen = slot->gen;
      }
      if (copy) {
        gtx.Execute(teglo::io::clipboard::WriteCmd{"application/text", std::make_shared<teglo::io::BytesReader>(*copy)});
      }
      for (pointer::Event& e : pending) {
        e.Time = std::chrono::milliseconds(++event_ms);
        tapp::WindowTesting::Deliver(*slot->window.load(), e);
      }
      const teglo::layout::Dimensions d = slot->body->Frame(gtx, th);
      teglo::testing::InspectedFrame seen = teglo::testing::Inspect(*gtx.Ops, gtx.Constraints.Max);
      int n = 0;
      {
        std::lock_guard l(slot->mu);
        n = ++slot->frames;
        slot->frame_gen = gen;
        slot->last = std::move(seen);
      }
      Report(fmt::format("frame {} {} {}x{} gen={}", k, n, gtx.Constraints.Max.X, gtx.Constraints.Max.Y, gen));
      // What a fitted window's height becomes, each time it changes.
      if (slot->spec.fit_height && d.Size.Y != std::exchange(slot->drawn, d.Size.Y)) {
        Report(fmt::format("drawn {} {}", k, d.Size.Y));
      }
      return d;
    };
    body.shown = [this, k] { Report(fmt::format("shown {}", k)); };
    body.on_destroy = [this, slot, k, window = &w] {
      {
        std::lock_guard l(slots_mu);
        if (auto it = slots.find(slot->kind); it != slots.end() && it->second == slot && slot->window == window) {
          slots.erase(it);
        }
      }
      Report(fmt::format("destroyed {}", k));
    };
    return body;
  }

  // The window a command names, open.
  std::shared_ptr<Slot> Named(std::string_view name) {
    const auto r = Resolve(name);
    std::shared_ptr<Slot> s = r ? SlotOf(r->first) : nullptr;
    if (s == nullptr) Error(fmt::format("no open window {}", name));
    return s;
  }

  void Data(std::string_view rest) {
    const auto [name, data] = Split(rest);
    std::shared_ptr<Slot> s = Named(name);
    if (s == nullptr) return;
    // On the feeder thread, as the application's model changes what a window shows.
    const bool posted = feeder.Post([this, s, text = std::string(data)] {
      if (std::string err = s->body->SetData(text); !err.empty()) return Error(err);
      uint64_t gen = 0;
      {
        std::lock_guard l(s->mu);
        gen = ++s->gen;
      }
      Report(fmt::format("data {} gen={}", static_cast<int>(s->kind), gen));
      runner.Invalidate(s->kind);
    });
    if (!posted) Error("feeder refused the data");
  }

  void Pointer(std::string_view rest) {
    const auto [name, text] = Split(rest);
    std::shared_ptr<Slot> s = Named(name);
    if (s == nullptr) return;
    std::string err;
    std::optional<pointer::Event> e = ParsePointer(text, err);
    if (!e) return Error(err);
    {
      std::lock_guard l(s->mu);
      s->pending.push_back(*e);
    }
    runner.Invalidate(s->kind);
  }

  void Copy(std::string_view rest) {
    const auto [name, text] = Split(rest);
    std::shared_ptr<Slot> s = Named(name);
    if (s == nullptr) return;
    {
      std::lock_guard l(s->mu);
      s->copy = std::string(text);
    }
    runner.Invalidate(s->kind);
  }

  void Dump(std::string_view name) {
    std::shared_ptr<Slot> s = Named(name);
    if (s == nullptr) return;
    const int k = static_cast<int>(s->kind);
    std::string texts;
    uint64_t gen = 0;
    size_t n = 0;
    {
      std::lock_guard l(s->mu);
      texts = s->last.DumpTexts();
      gen = s->frame_gen;
      n = s->last.texts.size();
    }
    for (std::string_view rest = texts; !rest.empty();) {
      const size_t nl = rest.find('\n');
      Report(fmt::format("text {} {}", k, rest.substr(0, nl)));
      rest.remove_prefix(nl + 1);
    }
    Report(fmt::format("dumped {} {} gen={}", k, n, gen));
  }

  void Areas(std::string_view name) {
    std::shared_ptr<Slot> s = Named(name);
    if (s == nullptr) return;
    const int k = static_cast<int>(s->kind);
    std::vector<std::string> lines;
    uint64_t gen = 0;
    {
      std::lock_guard l(s->mu);
      gen = s->frame_gen;
      for (const teglo::testing::InspectedArea& a : s->last.areas) {
        std::string line = fmt::format("area {} {},{}-{},{}", k, a.bounds.Min.X, a.bounds.Min.Y, a.bounds.Max.X,
                                       a.bounds.Max.Y);
        if (!a.tags.empty()) line += fmt::format(" handlers={}", a.tags.size());
        if (a.cursor != pointer::Cursor::kDefault) line += fmt::format(" cursor={}", pointer::String(a.cursor));
        if (a.semantic_class != teglo::io::semantic::ClassOp::kUnknown) {
          line += fmt::format(" class={}", teglo::io::semantic::String(a.semantic_class));
        }
        if (a.action != teglo::io::system::Action{}) line += fmt::format(" action={}", teglo::io::system::String(a.action));
        lines.push_back(std::move(line));
      }
    }
    for (const std::string& l : lines) Report(l);
    Report(fmt::format("areas-done {} {} gen={}", k, lines.size(), gen));
  }

  void Step(std::string_view ms) {
    int n = 0;
    if (std::from_chars(ms.data(), ms.data() + ms.size(), n).ec != std::errc{} || n < 0) {
      return Error(fmt::format("bad step {}", ms));
    }
    wall_clock.Advance(std::chrono::milliseconds(n));
    frame_clock.Advance(std::chrono::milliseconds(n));
  }

  void Theme(std::string_view name) {
    if (name == "light") {
      mode = ui::ThemeMode::kLight;
    } else if (name == "dark") {
      mode = ui::ThemeMode::kDark;
    } else {
      return Error(fmt::format("no theme {}", name));
    }
    runner.InvalidateAll();
  }

  void Close(std::string_view name) {
    std::shared_ptr<Slot> s = Named(name);
    if (s == nullptr) return;
    if (auto w = runner.Registry().Get(s->kind)) w->Perform(teglo::io::system::Action::kClose);
  }

  void Dialog(std::string_view text) {
    std::string title, message, tone;
    try {
      const json j = json::parse(text);
      title = j.at("title").get<std::string>();
      message = j.at("message").get<std::string>();
      tone = j.value("tone", "primary");
    } catch (const json::exception& e) {
      return Error(e.what());
    }
    if (tone != "danger" && tone != "primary") return Error(fmt::format("no tone {}", tone));
    std::lock_guard l(dialogs_mu);
    dialogs.emplace_back([this, title, message, tone] {
      const ui::Theme th = ui::NewThemeMode(mode.load());
      ShowDialog(th, title, message, tone == "danger" ? th.Palette.DangerText : th.Palette.TextPrimary,
                 &frame_clock);
      Report("dialog returned");
    });
  }

  void Sync(std::string_view token) {
    // Behind every data change posted before it.
    feeder.Post([this, t = std::string(token)] { Report(fmt::format("sync {}", t)); });
  }

  Options options;
  std::mutex out_mu;
  tapp::ManualClock frame_clock;
  // Starts where the frame clock starts, and steps with it: toasts are timed on it and shown on
  // the frames' time.
  zorvik::testing::ManualClock wall_clock;
  std::atomic<ui::ThemeMode> mode;
  DemoContext ctx{wall_clock, [this](std::string_view line) { Report(line); }};
  std::atomic<int64_t> event_ms{0};
  std::mutex slots_mu;
  std::map<ui::WindowKind, std::shared_ptr<Slot>> slots;
  SerialWorker feeder{"demo-feeder"};
  std::mutex dialogs_mu;
  std::vector<std::jthread> dialogs;  // joined once their windows were closed
  // Last: its windows go (closed and joined) before anything they use.
  WindowRunner runner{{.themes = {.current = [this] { return ui::NewThemeMode(mode.load()); },
                                  .refresh =
                                      [this](ui::Theme& th) {
                                        if (th.Mode == mode.load()) return false;
                                        th = ui::NewThemeMode(mode.load());
                                        return true;
                                      }},
                       .frame_clock = &frame_clock}};
};

DemoHost::DemoHost(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DemoHost::~DemoHost() {
  impl_->feeder.Stop();
  impl_->runner.CloseAll();
  // A message window blocks its thread until the user closes it.
  std::lock_guard l(impl_->dialogs_mu);
  impl_->dialogs.clear();
}

bool DemoHost::Command(std::string_view line) {
  const auto [cmd, rest] = Split(line);
  if (cmd == "quit") return false;
  if (cmd.empty()) return true;
  Impl& i = *impl_;
  if (cmd == "open") {
    i.Open(rest);
  } else if (cmd == "data") {
    i.Data(rest);
  } else if (cmd == "pointer") {
    i.Pointer(rest);
  } else if (cmd == "copy") {
    i.Copy(rest);
  } else if (cmd == "areas") {
    i.Areas(rest);
  } else if (cmd == "dump") {
    i.Dump(rest);
  } else if (cmd == "step") {
    i.Step(rest);
  } else if (cmd == "theme") {
    i.Theme(rest);
  } else if (cmd == "close") {
    i.Close(rest);
  } else if (cmd == "dialog") {
    i.Dialog(rest);
  } else if (cmd == "sync") {
    i.Sync(rest);
  } else {
    i.Error(fmt::format("unknown command {}", cmd));
  }
  return true;
}

}  // namespace zorvik::app::demo
