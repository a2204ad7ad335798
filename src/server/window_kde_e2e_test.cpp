// The active window and pan/zoom gestures end to end on a KDE session as this machine can have
// one: a device simulator over loopback DTLS against the server, with the KDE window back-end
// talking to a stand-in KWin on a private bus (its scripts run under node), a capture stand-in
// for the gesture's anchor, the built-in pan/zoom profiles and driver, and the uinput back-end
// under the fake_uinput shim.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <fstream>

#include "src/base/env.h"
#include "src/input/uinput/uinput.h"
#include "src/panzoom/panzoom.h"
#include "src/protocol/messages.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "src/server/window_e2e_testing.h"
#include "src/window/kde_backend.h"
#include "src/window/window.h"
#include "testing/borrowed.h"
#include "testing/dbus_daemon.h"
#include "testing/desktop_standins.h"
#include "testing/device_sim/device_sim.h"
#include "testing/fake_uinput/fake_uinput_log.h"
#include "testing/kwin_standin.h"
#include "testing/paired_sim.h"
#include "testing/uinput_events.h"
#include "testing/wait_for.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
namespace wire = device_sim::wire;
using Bytes = std::vector<uint8_t>;
using input::uinput::test::kKeyboard;
using input::uinput::test::kMouse;
using zorvik::testing::WaitFor;

// The Krita canvas on the left half of a 1920 x 1080 desktop, a terminal on the right half,
// active.
constexpr const char* kDesktop = R"({"active": 1, "windows": [
  {"caption": "sketch.kra - Krita", "resourceClass": "krita", "frameGeometry": {"x": 0, "y": 0, "width": 960, "height": 1080}},
  {"caption": "Terminal", "resourceClass": "konsole", "frameGeometry": {"x": 960, "y": 0, "width": 960, "height": 1080}}]})";

struct WindowKdeE2e : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::string old_path = env::Get(env::kPath);
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {}, 3);
  zorvik::testing::FakeUinput shim;
  zorvik::testing::DbusDaemon bus;
  std::unique_ptr<zorvik::testing::KwinScriptingStandin> kwin;
  zorvik::testing::CaptureWithAbilities capture;
  std::unique_ptr<input::Backend> input;
  std::unique_ptr<window::Backend> window;
  std::unique_ptr<Server> server;

  void SetUp() override {
    ASSERT_TRUE(bus.Running());
    kwin = std::make_unique<zorvik::testing::KwinScriptingStandin>(
        bus, dir / "kwin.log", zorvik::testing::KwinScriptingStandin::Options{.state = kDesktop});
    ASSERT_TRUE(kwin->Running());
    // The machine's package tools must not answer: a stand-in flatpak knows krita as 5.2.2.
    const auto shims =
        test::WriteShim(dir, "flatpak", "#!/bin/sh\n[ \"$3\" = krita ] && echo 5.2.2 && exit 0\nexit 1\n");
    env::Set(env::kPath, shims.string() + ":/usr/bin:/bin");

    auto in = input::uinput::New();
    ASSERT_TRUE(in) << in.error().Text();
    input = std::move(*in);
    window::KdeOptions o;
    o.bus_address = bus.UnixAddress();
    o.script_dir = dir.path().string();
    // Not a test of the limits: the stand-in starts node for each script, which a loaded machine
    // can slow past the 2 s ones.
    o.kwin_call_limit = 30s;
    o.focus_limit = 30s;
    auto win = window::OpenKde(o);
    ASSERT_TRUE(win) << win.error().Text();
    window = std::move(*win);

    server = test::NewPanZoomServer(*cfg, input.get(), zorvik::testing::Borrowed(capture), window.get());
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    if (server) server->StopListening();
    server.reset();
    if (window) (void)window->Close();
    if (input) (void)input->Close();
    env::Set(env::kPath, old_path);
  }

  std::unique_ptr<DeviceSim> Connect() { return zorvik::testing::ConnectNewSim(*cfg, server->Port()); }
  bool ReceiveActive(DeviceSim& sim, const Bytes& want) { return zorvik::testing::ReceiveMessage(sim, want); }
};

TEST_F(WindowKdeE2e, PencilModeReportsTheScriptsActivationsAndAPinchFocusesKrita) {
  auto sim = Connect();
  ASSERT_TRUE(sim);
  shim.Start();

  // In pencil mode the device hears of each activation the script reports.
  ASSERT_TRUE(sim->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("Terminal", "konsole", "", "linux")));
  ASSERT_EQ(kwin->Activate("0"), 1);
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("sketch.kra - Krita", "krita", "5.2.2", "linux")));
  ASSERT_EQ(kwin->Activate("1"), 1);
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("Terminal", "konsole", "", "linux")));

  // A pinch over the canvas (pixel 480, 540) focuses Krita through the focus script and zooms the
  // Krita way, though the terminal was the active window: Control and the middle button held,
  // the pointer dragged up, both released.
  uint16_t ax = 65535 / 4, ay = 65535 / 2;
  ASSERT_TRUE(sim->Send(wire::PanZoom(panzoom::kPhaseBegin, panzoom::kIntentZoom, 0, 0, 0, ax, ay)));
  ASSERT_TRUE(sim->Send(wire::PanZoom(panzoom::kPhaseChange, panzoom::kIntentZoom, 0, 0, 512, ax, ay)));
  ASSERT_TRUE(sim->Send(wire::PanZoom(panzoom::kPhaseEnd, panzoom::kIntentZoom, 0, 0, 512, ax, ay)));
  ASSERT_TRUE(kwin->WaitFor("callDBus FocusResult(sketch.kra - Krita, krita) ok"));
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("sketch.kra - Krita", "krita", "5.2.2", "linux")));
  // The button is let go before the key (keys are released last), so the wait is for both.
  ASSERT_TRUE(WaitFor(
      [&] { return shim.KeysWritten(kMouse).size() == 2 && shim.KeysWritten(kKeyboard).size() == 2; }, 10s));
  EXPECT_EQ(shim.KeysWritten(kMouse), (std::vector<std::pair<int, int>>{{BTN_MIDDLE, 1}, {BTN_MIDDLE, 0}}));
  EXPECT_EQ(shim.KeysWritten(kKeyboard), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
  auto record = kwin->Record();
  EXPECT_NE(std::find(record.begin(), record.end(), "raise sketch.kra - Krita"), record.end());
  EXPECT_NE(std::find(record.begin(), record.end(), "activate sketch.kra - Krita"), record.end());
}

}  // namespace
}  // namespace zorvik::server
