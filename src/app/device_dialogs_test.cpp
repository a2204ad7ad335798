// Pairing, re-pairing, renaming, deleting and the screen warning as the user meets them: the
// dialogs as real windows of the runner on Xvfb (llvmpipe), typed into and clicked through XTest
// and xdotool, over a real configuration in a temporary directory, the real device server on
// loopback and the device simulator, which pairs from the payload alone. A save is made to fail
// by a directory where the configuration's temporary file goes.
#include "src/app/device_dialogs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/app/app.h"
#include "src/app/main_window.h"
#include "src/app/pairing.h"
#include "src/app/window_runner.h"
#include "src/app/window_ui.h"
#include "src/config/config.h"
#include "src/ui/add_device.h"
#include "src/ui/device_delete.h"
#include "src/ui/device_rename.h"
#include "src/ui/device_repairqr.h"
#include "src/ui/measure.h"
#include "src/ui/no_network.h"
#include "src/ui/rename_server.h"
#include "src/ui/screen_warning.h"
#include "src/ui/theme.h"
#include "teglo/widget/widget_testing.h"
#include "testing/child_process.h"
#include "testing/device_sim/device_sim.h"
#include "testing/device_sim/pairing_payload.h"
#include "testing/device_sim/wire.h"
#include "testing/log_capture.h"
#include "testing/qr_decode.h"
#include "testing/recording_discovery.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/window_fixture.h"
#include "testing/x11_user.h"

namespace zorvik::app {
namespace {

namespace tapp = teglo::app;
namespace wire = device_sim::wire;
using testing::LogCapture;
using testing::WaitFor;
using testing::X11User;
using namespace std::chrono_literals;

constexpr char kQRTitle[] = "Scan from Zorvik App";

class NoUi final : public DesktopUi {
 public:
  void OpenMainWindow() override {}
  void ShowMessage(const MessageDialog&) override {}
  bool TrayAvailable() override { return false; }
  std::unique_ptr<SchemeDetector> NewSchemeDetector() override { return nullptr; }
};

class DeviceDialogsTest : public testing::AppWindowTest {
 protected:
  DeviceDialogsTest() : AppWindowTest({.width = 1200, .height = 1000}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(AppWindowTest::SetUp());
    AppDeps deps;
    deps.ui = &ui_;
    deps.new_discovery = [] { return std::make_unique<testing::RecordingDiscovery>(); };
    deps.show_toast = [this](const std::string& text, bool error) {
      std::lock_guard l(mu_);
      toasts_.push_back(text + (error ? " (error)" : ""));
    };
    deps.send_notice = [this](const std::string& summary, const std::string& body) {
      std::lock_guard l(mu_);
      notices_.push_back(summary + ": " + body);
    };
    deps.refresh_main_window = [this] { refreshes_++; };
    ASSERT_NO_FATAL_FAILURE(StartApp(std::move(deps), "desk"));
    app_->Control().StartListening(0, [](int, const Error& e) { ADD_FAILURE() << e.Text(); });
    port_ = app_->Control().Server()->Port();

    PairingState& ps = runner_.RunState<PairingState>();
    ps.seams.local_addr = [this](uint16_t port) -> Result<std::string> {
      asked_port_ = port;
      if (no_network_) return std::unexpected(Error("no usable interface"));
      return "127.0.0.1:" + std::to_string(port_);
    };
    ps.seams.generate_qr = [this](std::string_view payload, int size) {
      {
        std::lock_guard l(mu_);
        payloads_.emplace_back(payload);
      }
      return ui::qrcode::GenerateQR(payload, size);
    };
  }

  // A directory where the configuration writes its temporary file: every save fails from now on.
  void BreakSaves() { ASSERT_TRUE(std::filesystem::create_directory(home_.ConfigDir() / "server.json.tmp")); }

  std::string LastPayload() {
    std::lock_guard l(mu_);
    return payloads_.empty() ? "" : payloads_.back();
  }
  std::vector<std::string> Toasts() {
    std::lock_guard l(mu_);
    return toasts_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard l(mu_);
    return notices_;
  }

  // A simulated device that knows only what payload carries.
  std::unique_ptr<device_sim::DeviceSim> SimFrom(const std::string& payload, int source) {
    auto p = device_sim::ReadPairingPayload(payload);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Text());
    if (!p) return nullptr;
    EXPECT_EQ(p->address, "127.0.0.1:" + std::to_string(port_));
    auto sim = device_sim::DeviceSim::Create(p->device, p->server_public_key,
                                             {"127.0.0.1", port_, "127.0.7." + std::to_string(source)});
    EXPECT_TRUE(sim.has_value());
    if (!sim) return nullptr;
    (*sim)->tokens() = p->tokens;
    return std::move(*sim);
  }
  // Key exchange (on the payload's hello token), DTLS and the version exchange.
  ::testing::AssertionResult Connects(device_sim::DeviceSim& sim) {
    if (auto k = sim.KeyExchange(); !k)
      return ::testing::AssertionFailure() << "key exchange: " << k.error().Text();
    if (auto h = sim.Handshake(); !h)
      return ::testing::AssertionFailure() << "handshake: " << h.error().Text();
    if (auto s = sim.Send(wire::Version()); !s) return ::testing::AssertionFailure() << s.error().Text();
    auto caps = sim.Receive(5s);
    if (!caps || !wire::ParseServerCaps(*caps)) return ::testing::AssertionFailure() << "no capabilities";
    return ::testing::AssertionSuccess();
  }
  bool Connected(const std::string& id) {
    return WaitFor([&] { return app_->Control().Server()->Device(id).has_value(); });
  }
  bool Gone(const std::string& id) {
    return WaitFor([&] { return !app_->Control().Server()->Device(id).has_value(); });
  }

  // Without a window manager every window maps at the top left, over or under the QR window a
  // pairing left open: the dialog moves where no other window covers it.
  void Clear(unsigned long win) {
    user_->MoveWindow(win, 600, 100);
    ASSERT_TRUE(WaitFor([&] {
      auto g = user_->GeometryOf(win);
      return g && g->x == 600 && g->y == 100;
    }));
  }
  // A click into the name field of a dialog drawn by layout at width: the field is where the
  // dialog, laid out off-screen with the windows' theme, paints its border.
  void ClickField(unsigned long win, int64_t width,
                  const std::function<teglo::layout::Dimensions(const ui::Theme&,
                                                                const teglo::layout::Context&)>& layout) {
    const ui::Theme th = ui::NewTheme();
    teglo::op::Ops ops;
    const teglo::layout::Context gtx = teglo::widgettest::Ctx(ops, {width, 4000}, {width, 0});
    layout(th, gtx);
    const auto border = teglo::widgettest::PaintsOf(ops, th.Palette.SeparatorDark);
    ASSERT_EQ(border.size(), 1u);
    const teglo::image::Rectangle r = border[0].Area();
    Clear(win);
    // Without a window manager nobody gives a new window the X input focus (the one it reverted
    // to may be gone with the last dialog); a window manager would on this click.
    Xdotool({"windowfocus", "--sync", std::to_string(win)});
    user_->Click(win, static_cast<int>((r.Min.X + r.Max.X) / 2), static_cast<int>((r.Min.Y + r.Max.Y) / 2));
    // Keys sent before the click reached the field would go nowhere: wait until the window draws
    // the border of a focused field, in Primary.
    const teglo::image::NRGBA p = th.Palette.Primary;
    ASSERT_TRUE(WaitFor([&] {
      auto img = user_->Grab(win);
      if (!img) return false;
      int near = 0;
      for (int64_t y = r.Min.Y; y < r.Max.Y; ++y) {
        const teglo::image::RGBA c = img->At(r.Min.X + 1, y);
        if (std::abs(c.R - p.R) < 24 && std::abs(c.G - p.G) < 24 && std::abs(c.B - p.B) < 24) ++near;
      }
      return near > (r.Max.Y - r.Min.Y) / 2;
    })) << "the field never took the focus";
  }
  void ClickAddDeviceField(unsigned long win) {
    ClickField(win, 380, [](const ui::Theme& th, const teglo::layout::Context& g) {
      ui::AddDeviceState s;
      return ui::AddDeviceStyle{&th, &s}.Layout(g);
    });
  }
  void ClickRenameField(unsigned long win, bool server) {
    ClickField(win, 380, [server](const ui::Theme& th, const teglo::layout::Context& g) {
      if (server) {
        ui::RenameServerState s("x");
        return ui::RenameServerStyle{&th, &s}.Layout(g);
      }
      ui::RenameDeviceState s("id", "x");
      return ui::RenameDeviceStyle{&th, &s}.Layout(g);
    });
  }
  // A click on the left or right button of a dialog's bottom row, margin_v above its bottom edge.
  // The content height of a dialog drawn by layout at width, off-screen with the windows' theme.
  static int Measure(int64_t width,
                     const std::function<teglo::layout::Dimensions(const ui::Theme&,
                                                                   const teglo::layout::Context&)>& layout) {
    const ui::Theme th = ui::NewTheme();
    return static_cast<int>(
        ui::MeasureDialogHeight(width, [&](const teglo::layout::Context& g) { return layout(th, g); }));
  }
  // A click on the left, middle or right (x_frac of the width) of a dialog's bottom row,
  // margin_v above the bottom of its content_height of content. A fitted window is waited for
  // until it has taken that height, so that the click lands where the button is drawn.
  void ClickBottom(unsigned long win, double x_frac, int content_height, bool fitted, int margin_v = 28) {
    Clear(win);
    std::optional<X11User::Geometry> g;
    ASSERT_TRUE(WaitFor([&] {
      g = user_->GeometryOf(win);
      return g && (!fitted || g->height == content_height);
    })) << "height "
        << (g ? g->height : -1) << ", content " << content_height;
    const int x = static_cast<int>(g->width * x_frac), y = content_height - margin_v - 12;
    // A click before the frame that draws the button is on screen finds no button to take it.
    const teglo::image::NRGBA surface = ui::NewTheme().Palette.Surface;
    ASSERT_TRUE(WaitFor([&] {
      auto img = user_->Grab(win);
      if (!img) return false;
      const teglo::image::RGBA c = img->At(x, y);
      return std::abs(c.R - surface.R) > 8 || std::abs(c.G - surface.G) > 8 || std::abs(c.B - surface.B) > 8;
    })) << "no button drawn at "
        << x << "," << y;
    user_->Click(win, x, y);
  }

  // Pairs a device through the flow and connects a simulator from its payload.
  std::unique_ptr<device_sim::DeviceSim> PairAndConnect(const std::string& name, int source) {
    const size_t before = cfg_->Get().devices.size();
    GenerateAndShowQR(runner_, *app_, name);
    EXPECT_EQ(cfg_->Get().devices.size(), before + 1);
    auto sim = SimFrom(LastPayload(), source);
    if (!sim) return nullptr;
    EXPECT_TRUE(Connects(*sim));
    return sim;
  }

  NoUi ui_;
  uint16_t port_ = 0;
  std::atomic<bool> no_network_{false};
  std::atomic<int> asked_port_{0};
  std::atomic<int> refreshes_{0};
  std::mutex mu_;
  std::vector<std::string> payloads_, toasts_, notices_;
};

TEST_F(DeviceDialogsTest, AddDeviceTypedWithBlanksPairsTheSimulatorWithoutARestart) {
  MainWindowActions actions = BuildMainWindowActions(runner_, *app_, nullptr);
  actions.add_device();
  const unsigned long win = user_->WaitForWindow("Add Device");
  ASSERT_NE(win, 0u);
  ClickAddDeviceField(win);
  Xdotool({"type", "  My iPhone  "});
  Xdotool({"key", "Return"});
  const unsigned long qr = WaitForShown(ui::WindowKind::kQRCode);
  ASSERT_NE(qr, 0u);
  EXPECT_TRUE(user_->WaitForNoWindow("Add Device"));

  const config::Config c = cfg_->Get();
  ASSERT_EQ(c.devices.size(), 1u);
  const config::Device& d = c.devices[0];
  EXPECT_EQ(d.name, "My iPhone") << "trimmed at both ends";
  EXPECT_EQ(asked_port_.load(), c.port) << "the address is asked for the configured port";
  EXPECT_EQ(runner_.RunState<PairingState>().qr.Get().DeviceName, "My iPhone");

  // What the camera sees is what the flow made, and the seed in it is not in the file.
  ASSERT_TRUE(WaitFor([&] {
    auto img = user_->Grab(qr);
    return img && testing::DecodeQR(*img).value_or("") == LastPayload();
  })) << "the window shows the payload's code";
  auto p = device_sim::ReadPairingPayload(LastPayload());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->device.id, d.device_id);
  EXPECT_EQ(p->device.PublicKeyText(), d.public_key);
  EXPECT_EQ(p->server_name, c.friendly_name);
  ASSERT_EQ(p->tokens.size(), 1u);
  EXPECT_EQ(d.hello_tokens.size(), 1u);

  auto sim = SimFrom(LastPayload(), 1);
  ASSERT_TRUE(sim);
  EXPECT_TRUE(Connects(*sim)) << "the server adopted the token and key at once";
  EXPECT_TRUE(Connected(d.device_id));
  EXPECT_GE(refreshes_.load(), 1);
}

TEST_F(DeviceDialogsTest, CancellingOrClosingAddDevicePairsNothing) {
  for (bool title_bar : {false, true}) {
    OpenAddDeviceWindow(runner_, *app_);
    const unsigned long win = user_->WaitForWindow("Add Device");
    ASSERT_NE(win, 0u);
    ClickAddDeviceField(win);
    Xdotool({"type", "Pad"});
    if (title_bar) {
      user_->Close(win);
    } else {
      ClickBottom(win, 0.25,
                  Measure(380,
                          [](const ui::Theme& th, const teglo::layout::Context& g) {
                            ui::AddDeviceState st;
                            st.NameInput.Editor.SetText("Pad");
                            return ui::AddDeviceStyle{&th, &st}.Layout(g);
                          }),
                  true, 32);
    }
    ASSERT_TRUE(user_->WaitForNoWindow("Add Device"));
  }
  EXPECT_TRUE(cfg_->Get().devices.empty());
  EXPECT_TRUE(user_->FindAll(kQRTitle).empty());
}

TEST_F(DeviceDialogsTest, ASecondPairingReplacesTheOpenQRWindowsContent) {
  GenerateAndShowQR(runner_, *app_, "First");
  const unsigned long qr = WaitForShown(ui::WindowKind::kQRCode);
  ASSERT_NE(qr, 0u);
  const std::string first = LastPayload();
  const auto shows = [&](const std::string& payload) {
    return WaitFor([&] {
      auto img = user_->Grab(qr);
      return img && testing::DecodeQR(*img).value_or("") == payload;
    });
  };
  // The first code on the screen before the second pairing, so that what follows replaces it.
  ASSERT_TRUE(shows(first));
  GenerateAndShowQR(runner_, *app_, "Second");
  ASSERT_TRUE(shows(LastPayload()));
  EXPECT_NE(first, LastPayload());
  EXPECT_EQ(user_->FindAll(kQRTitle).size(), 1u);
  EXPECT_EQ(runner_.RunState<PairingState>().qr.Get().DeviceName, "Second");
  EXPECT_EQ(cfg_->Get().devices.size(), 2u);
}

TEST_F(DeviceDialogsTest, WithoutAPairableAddressNothingIsStoredAndTheNoticeShows) {
  auto sim = PairAndConnect("Keep", 1);
  ASSERT_TRUE(sim);
  const config::Config before = cfg_->Get();
  no_network_ = true;
  LogCapture logs;
  GenerateAndShowQR(runner_, *app_, "New");
  const unsigned long win = user_->WaitForWindow("No Network Address");
  ASSERT_NE(win, 0u);
  EXPECT_EQ(logs.Count("no pairable local address for QR"), 1u);
  EXPECT_EQ(cfg_->Get(), before);
  // The same for a re-pair: the old credentials stay in force.
  RegenerateAndShowQR(runner_, *app_, before.devices[0].device_id, "Keep");
  EXPECT_EQ(cfg_->Get(), before);
  EXPECT_TRUE(Connected(before.devices[0].device_id));
  ClickBottom(win, 0.5,
              Measure(460,
                      [](const ui::Theme& th, const teglo::layout::Context& g) {
                        ui::NoNetworkState st;
                        return ui::NoNetworkStyle{&th, &st}.Layout(g);
                      }),
              true);
  EXPECT_TRUE(user_->WaitForNoWindow("No Network Address"));
}

TEST_F(DeviceDialogsTest, RepairKeepsTheRecordsIdentityAndSwapsTheCredentials) {
  // Never connected, so that no disconnect writes a new last-seen time meanwhile.
  GenerateAndShowQR(runner_, *app_, "Ada");
  auto old_sim = SimFrom(LastPayload(), 1);
  ASSERT_TRUE(old_sim);
  const std::string id = old_sim->device().id;
  ASSERT_TRUE(cfg_->UpdateDevice(id, [](config::Device& d) { d.last_seen = "2026-01-02T03:04:05Z"; }));
  const config::Device before = *cfg_->GetDevice(id);

  RegenerateAndShowQR(runner_, *app_, id, "Ada");
  const config::Device after = *cfg_->GetDevice(id);
  EXPECT_EQ(after.device_id, id);
  EXPECT_EQ(after.name, "Ada");
  EXPECT_EQ(after.last_seen, "2026-01-02T03:04:05Z");
  EXPECT_NE(after.public_key, before.public_key);
  EXPECT_NE(after.hello_tokens, before.hello_tokens);

  auto p = device_sim::ReadPairingPayload(LastPayload());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->device.id, id) << "the same identifier";
  // The old key no longer opens anything; the new payload does.
  EXPECT_FALSE(old_sim->KeyExchange());
  auto fresh = SimFrom(LastPayload(), 2);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(Connects(*fresh));
}

TEST_F(DeviceDialogsTest, RegenerateForBWhileAsConfirmationIsOpenRepairsB) {
  auto a = PairAndConnect("Alpha", 1);
  auto b = PairAndConnect("Beta", 2);
  ASSERT_TRUE(a && b);
  const std::string ida = a->device().id, idb = b->device().id;
  const config::Device a0 = *cfg_->GetDevice(ida), b0 = *cfg_->GetDevice(idb);
  MainWindowActions actions = BuildMainWindowActions(runner_, *app_, nullptr);
  actions.show_qr_for_device(ida);
  const unsigned long win = user_->WaitForWindow("Show QR Code");
  ASSERT_NE(win, 0u);
  actions.show_qr_for_device(idb);
  ASSERT_TRUE(WaitFor([&] { return runner_.RunState<PairingState>().repair.Get().first == idb; }));
  EXPECT_EQ(user_->FindAll("Show QR Code").size(), 1u);
  actions.show_qr_for_device("no-such-device");  // a device that is gone changes nothing
  EXPECT_EQ(runner_.RunState<PairingState>().repair.Get().second, "Beta");
  ClickBottom(win, 0.75,
              Measure(380,
                      [](const ui::Theme& th, const teglo::layout::Context& g) {
                        ui::RepairQRState st("id", "Beta");
                        return ui::RepairQRStyle{&th, &st}.Layout(g);
                      }),
              true);
  ASSERT_TRUE(WaitFor([&] { return cfg_->GetDevice(idb)->public_key != b0.public_key; }));
  EXPECT_EQ(cfg_->GetDevice(ida)->public_key, a0.public_key);
  EXPECT_TRUE(Gone(idb)) << "the re-paired device is cut off at once";
  EXPECT_TRUE(Connected(ida));
  EXPECT_EQ(runner_.RunState<PairingState>().qr.Get().DeviceName, "Beta");
}

TEST_F(DeviceDialogsTest, DeleteRevokesAConnectedDeviceAtOnce) {
  auto sim = PairAndConnect("Gone", 1);
  ASSERT_TRUE(sim);
  const std::string id = sim->device().id;
  ASSERT_TRUE(Connected(id));
  const int refreshes = refreshes_.load();
  MainWindowActions actions = BuildMainWindowActions(runner_, *app_, nullptr);
  actions.delete_device(id, "Gone");
  const unsigned long win = user_->WaitForWindow("Delete Device");
  ASSERT_NE(win, 0u);
  ClickBottom(win, 0.75,
              Measure(380,
                      [](const ui::Theme& th, const teglo::layout::Context& g) {
                        ui::DeleteDeviceState st("id", "Gone");
                        return ui::DeleteDeviceStyle{&th, &st}.Layout(g);
                      }),
              true);
  EXPECT_TRUE(Gone(id));
  EXPECT_TRUE(user_->WaitForNoWindow("Delete Device"));
  EXPECT_FALSE(cfg_->GetDevice(id).has_value());
  EXPECT_FALSE(sim->KeyExchange()) << "cut off for good";
  EXPECT_TRUE(WaitFor([&] { return refreshes_.load() > refreshes; }));
  EXPECT_TRUE(Toasts().empty());
}

TEST_F(DeviceDialogsTest, RenameDeviceActsOnceOnADoubleEnter) {
  auto sim = PairAndConnect("Old", 1);
  ASSERT_TRUE(sim);
  const std::string id = sim->device().id;
  MainWindowActions actions = BuildMainWindowActions(runner_, *app_, nullptr);
  // The device's controller is listed under its name from its first event on.
  const auto controller_name = [&] {
    const auto controllers = app_->Ui().GamepadTest().Snapshot().Controllers;
    return controllers.empty() ? std::string() : controllers.front().Name;
  };
  ASSERT_TRUE(sim->Send(wire::GamepadAxis(2, 1234)));
  ASSERT_TRUE(WaitFor([&] { return controller_name() == "Old"; }));

  actions.rename_device(id, "Old");
  unsigned long win = user_->WaitForWindow("Rename Device");
  ASSERT_NE(win, 0u);
  ClickRenameField(win, false);  // past the end of "Old": the caret goes there
  Xdotool({"type", " New name "});
  // Two Enters in one go: the first closes the dialog, the second finds nothing to repeat.
  BreakSaves();
  LogCapture logs;
  Xdotool({"key", "Return", "Return"});
  ASSERT_TRUE(user_->WaitForNoWindow("Rename Device"));
  EXPECT_EQ(logs.Count("rename device failed"), 1u);
  EXPECT_EQ(cfg_->GetDevice(id)->name, "Old New name") << "trimmed, and kept in memory";
  EXPECT_EQ(controller_name(), "Old New name") << "the listed controller follows the rename";
}

TEST_F(DeviceDialogsTest, RenameServerActsOnceOnADoubleEnter) {
  MainWindowActions actions = BuildMainWindowActions(runner_, *app_, nullptr);
  actions.rename_server();
  const unsigned long win = user_->WaitForWindow("Rename Server");
  ASSERT_NE(win, 0u);
  ClickRenameField(win, true);  // past the end of "desk"
  Xdotool({"type", " Studio "});
  BreakSaves();
  LogCapture logs;
  Xdotool({"key", "Return", "Return"});
  ASSERT_TRUE(user_->WaitForNoWindow("Rename Server"));
  EXPECT_EQ(logs.Count("rename server failed"), 1u);
  EXPECT_EQ(cfg_->Get().friendly_name, "desk Studio") << "trimmed, and kept in memory";
}

TEST_F(DeviceDialogsTest, AFailedSaveOfAPairingLeavesNoRecordBehind) {
  BreakSaves();
  LogCapture logs;
  GenerateAndShowQR(runner_, *app_, "Lost");
  EXPECT_EQ(logs.Count("add device failed"), 1u);
  EXPECT_TRUE(cfg_->Get().devices.empty()) << "no record whose seed is gone";
  EXPECT_EQ(Toasts(), std::vector<std::string>{"Pairing failed (error)"});
  EXPECT_TRUE(user_->FindAll(kQRTitle).empty());
  auto sim = SimFrom(LastPayload(), 1);
  ASSERT_TRUE(sim);
  EXPECT_FALSE(sim->KeyExchange()) << "no tokens were adopted";
}

TEST_F(DeviceDialogsTest, AFailedSaveOfARepairKeepsTheOldCredentialsWorking) {
  auto sim = PairAndConnect("Ada", 1);
  ASSERT_TRUE(sim);
  const std::string id = sim->device().id;
  const config::Device before = *cfg_->GetDevice(id);
  const std::string old_payload = LastPayload();
  BreakSaves();
  LogCapture logs;
  RegenerateAndShowQR(runner_, *app_, id, "Ada");
  EXPECT_EQ(logs.Count("update device credentials failed"), 1u);
  EXPECT_EQ(*cfg_->GetDevice(id), before) << "rolled back in memory";
  EXPECT_EQ(Toasts(), std::vector<std::string>{"Re-pair failed (error)"});
  EXPECT_TRUE(Connected(id)) << "not revoked";
  EXPECT_TRUE(user_->FindAll(kQRTitle).size() <= 1u);
  EXPECT_EQ(runner_.RunState<PairingState>().qr.Get().DeviceName, "Ada");
  // A deleted device ends the flow without a toast.
  RegenerateAndShowQR(runner_, *app_, "no-such-device", "Nobody");
  EXPECT_EQ(Toasts().size(), 1u);
}

TEST_F(DeviceDialogsTest, AFailedSaveOfADeleteStillCutsTheDeviceOffAndSaysSo) {
  auto sim = PairAndConnect("Gone", 1);
  ASSERT_TRUE(sim);
  const std::string id = sim->device().id;
  BreakSaves();
  OpenDeleteDeviceWindow(runner_, *app_, id, "Gone");
  const unsigned long win = user_->WaitForWindow("Delete Device");
  ASSERT_NE(win, 0u);
  LogCapture logs;
  ClickBottom(win, 0.75,
              Measure(380,
                      [](const ui::Theme& th, const teglo::layout::Context& g) {
                        ui::DeleteDeviceState st("id", "Gone");
                        return ui::DeleteDeviceStyle{&th, &st}.Layout(g);
                      }),
              true);
  EXPECT_TRUE(Gone(id));
  ASSERT_TRUE(user_->WaitForNoWindow("Delete Device"));
  EXPECT_EQ(logs.Count("delete device failed"), 1u);
  EXPECT_FALSE(cfg_->GetDevice(id).has_value());
  EXPECT_EQ(Toasts(), std::vector<std::string>{"Delete failed (error)"});
  EXPECT_EQ(Notices(),
            std::vector<std::string>{std::string(kDeleteNotSavedSummary) + ": " + kDeleteNotSavedBodyStart +
                                     "\"Gone\"" + kDeleteNotSavedBodyEnd});
  EXPECT_FALSE(sim->KeyExchange());
}

TEST_F(DeviceDialogsTest, TheScreenWarningAndItsDisclaimer) {
  // Choosing another screen answers retry and shows no disclaimer.
  auto retry =
      std::async(std::launch::async, [&] { return RunScreenWarningWindow(runner_, "Two screens."); });
  unsigned long win = user_->WaitForWindow("Screen Selection");
  ASSERT_NE(win, 0u);
  auto g = user_->GeometryOf(win);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 460);
  EXPECT_EQ(g->height, 260);
  const ui::Theme th = ui::NewTheme();
  ui::ScreenWarningState warning("Two screens.");
  const int64_t warning_h = ui::MeasureDialogHeight(460, [&](const teglo::layout::Context& c) {
    return ui::ScreenWarningStyle{&th, &warning}.Layout(c);
  });
  ClickBottom(win, 0.25, static_cast<int>(warning_h), false);
  EXPECT_EQ(retry.get(), ScreenValidation::kRetry);
  EXPECT_TRUE(user_->WaitForNoWindow("Screen Selection"));

  // Closing from the title bar keeps the choice and leads to the disclaimer; a second check meanwhile
  // returns keep at once.
  auto keep = std::async(std::launch::async, [&] { return RunScreenWarningWindow(runner_, "A region."); });
  win = user_->WaitForWindow("Screen Selection");
  ASSERT_NE(win, 0u);
  EXPECT_EQ(RunScreenWarningWindow(runner_, "Again."), ScreenValidation::kOK);
  user_->Close(win);
  unsigned long disclaimer = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (unsigned long w : user_->FindAll("Screen Selection")) {
      auto gg = user_->GeometryOf(w);
      if (gg && gg->height == 165) disclaimer = w;
    }
    return disclaimer != 0;
  })) <<
      [&] {
        std::string seen;
        for (unsigned long w : user_->FindAll("Screen Selection")) {
          auto gg = user_->GeometryOf(w);
          seen += std::to_string(w) + ":" +
                  (gg ? std::to_string(gg->width) + "x" + std::to_string(gg->height) : "?") + " ";
        }
        return seen;
      }();
  EXPECT_EQ(keep.wait_for(200ms), std::future_status::timeout) << "blocked until the disclaimer is answered";
  ui::ScreenDisclaimerState ds;
  const int64_t disclaimer_h = ui::MeasureDialogHeight(460, [&](const teglo::layout::Context& c) {
    return ui::ScreenDisclaimerStyle{&th, &ds}.Layout(c);
  });
  ClickBottom(disclaimer, 0.5, static_cast<int>(std::min<int64_t>(disclaimer_h, 165)), false);
  EXPECT_EQ(keep.get(), ScreenValidation::kOK);
}

// A second check that comes after the first check's warning has gone and before its disclaimer is
// up. The runner asks the theme source for the disclaimer's theme just before registering it, so
// the test holds the first check there, in the gap, while the second check runs.
TEST_F(DeviceDialogsTest, ACheckBetweenTheWarningAndItsDisclaimerLeavesTheDisclaimerToTheFirst) {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, in_gap = false, released = false;
  runner_.SetThemeSource({.current =
                              [&] {
                                std::unique_lock l(mu);
                                if (std::exchange(armed, false)) {
                                  in_gap = true;
                                  cv.notify_all();
                                  cv.wait(l, [&] { return released; });
                                }
                                return ui::NewTheme();
                              },
                          .refresh = {}});
  const auto release = [&] {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  };

  auto first = std::async(std::launch::async, [&] { return RunScreenWarningWindow(runner_, "A region."); });
  std::future<ScreenValidation> second;
  // Whatever fails below, the first check leaves the gap and every window closes before the
  // futures wait for their checks.
  struct Unwind {
    std::function<void()> fn;
    ~Unwind() { fn(); }
  } unwind{[&] {
    release();
    runner_.CloseAll();
  }};

  const unsigned long warning = user_->WaitForWindow("Screen Selection");
  ASSERT_NE(warning, 0u);
  {
    std::lock_guard l(mu);
    armed = true;
  }
  user_->Close(warning);  // keeps the choice: the disclaimer follows
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return in_gap; })) << "the disclaimer was never opened";
  }
  ASSERT_TRUE(user_->WaitForNoWindow("Screen Selection"));

  second = std::async(std::launch::async, [&] { return RunScreenWarningWindow(runner_, "Again."); });
  ASSERT_TRUE(WaitFor([&] { return second.wait_for(0s) == std::future_status::ready; }))
      << "the second check opened a warning of its own";
  EXPECT_EQ(second.get(), ScreenValidation::kOK);

  release();
  unsigned long disclaimer = 0;
  ASSERT_TRUE(WaitFor([&] {
    const auto open = user_->FindAll("Screen Selection");
    if (open.size() != 1) return false;
    auto g = user_->GeometryOf(open[0]);
    if (g && g->height == 165) disclaimer = open[0];
    return disclaimer != 0;
  })) << "the first check's disclaimer did not show";
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "answered without its disclaimer";
  const ui::Theme th = ui::NewTheme();
  ui::ScreenDisclaimerState ds;
  const int64_t disclaimer_h = ui::MeasureDialogHeight(460, [&](const teglo::layout::Context& c) {
    return ui::ScreenDisclaimerStyle{&th, &ds}.Layout(c);
  });
  ClickBottom(disclaimer, 0.5, static_cast<int>(std::min<int64_t>(disclaimer_h, 165)), false);
  EXPECT_EQ(first.get(), ScreenValidation::kOK);
  EXPECT_TRUE(user_->WaitForNoWindow("Screen Selection"));
}

}  // namespace
}  // namespace zorvik::app
