// The active window and pan/zoom gestures end to end on a real X display: a device simulator over
// loopback DTLS against the server, with the X11 window back-end and the X11 capture back-end on
// an Xvfb run by openbox, the built-in pan/zoom profiles and driver, and the uinput back-end under
// the fake_uinput shim. A small X11 application of the tests' own plays the desktop's programs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "src/base/env.h"
#include "src/input/uinput/uinput.h"
#include "src/panzoom/panzoom.h"
#include "src/protocol/messages.h"
#include "src/screen/backends.h"
#include "src/server/server.h"
#include "src/server/server_testing.h"
#include "src/server/window_e2e_testing.h"
#include "src/window/window.h"
#include "testing/borrowed.h"
#include "testing/device_sim/device_sim.h"
#include "testing/fake_uinput/fake_uinput_log.h"
#include "testing/paired_sim.h"
#include "testing/uinput_events.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using device_sim::DeviceSim;
namespace wire = device_sim::wire;
using Bytes = std::vector<uint8_t>;
using input::uinput::test::kKeyboard;
using input::uinput::test::kMouse;
using zorvik::testing::WaitFor;

struct WindowX11E2e : ::testing::Test {
  zorvik::testing::TempDir dir;
  std::string old_path = env::Get(env::kPath);
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {}, 3);
  zorvik::testing::FakeUinput shim;
  std::unique_ptr<zorvik::testing::XvfbServer> x;
  std::unique_ptr<zorvik::testing::OpenboxWM> wm;
  std::unique_ptr<zorvik::testing::X11Client> app;
  std::unique_ptr<input::Backend> input;
  std::unique_ptr<screen::Backend> screen;
  std::unique_ptr<window::Backend> window;
  std::unique_ptr<Server> server;

  void SetUp() override {
    std::string err;
    x = zorvik::testing::XvfbServer::Start({.width = 1000, .height = 800}, &err);
    ASSERT_TRUE(x) << err;
    wm = zorvik::testing::OpenboxWM::Start(x->display(), &err);
    ASSERT_TRUE(wm) << err;
    app = zorvik::testing::X11Client::Start(x->display(), &err);
    ASSERT_TRUE(app) << err;
    ASSERT_TRUE(app->Do("comm krita"));  // the application id the X11 back-end reads
    // The machine's package database must not answer: a stand-in knows the program as 5.2.2.
    const auto shims = test::WriteShim(dir, "dpkg-query",
                                       "#!/bin/sh\ncase \"$1\" in -S) echo \"krita: $2\";; "
                                       "-W) echo 5.2.2;; esac\n");
    env::Set(env::kPath, shims.string() + ":" + old_path);

    auto in = input::uinput::New();
    ASSERT_TRUE(in) << in.error().Text();
    input = std::move(*in);
    auto scr = screen::NewX11ForMonitor(x->display(), 0);
    ASSERT_TRUE(scr) << scr.error().Text();
    screen = std::move(*scr);
    auto win = window::OpenX11(x->display());
    ASSERT_TRUE(win) << win.error().Text();
    window = std::move(*win);

    server = test::NewPanZoomServer(*cfg, input.get(), zorvik::testing::Borrowed(*screen), window.get());
    ASSERT_TRUE(server->StartListening(0));
  }
  void TearDown() override {
    if (server) server->StopListening();
    server.reset();
    if (screen) (void)screen->Close();
    if (input) (void)input->Close();
    env::Set(env::kPath, old_path);
  }

  std::unique_ptr<DeviceSim> Connect() { return zorvik::testing::ConnectNewSim(*cfg, server->Port()); }
  bool ReceiveActive(DeviceSim& sim, const Bytes& want) { return zorvik::testing::ReceiveMessage(sim, want); }
  bool Activate(unsigned long id) { return app->Do("activate " + std::to_string(id)).has_value(); }
  std::vector<std::pair<int, int>> Keys(int dev) { return shim.KeysWritten(dev); }
};

TEST_F(WindowX11E2e, PencilModeReportsTheActiveWindowAndAPinchPlaysTheKritaProfile) {
  unsigned long canvas = app->NewWindow(0, 0, 500, 800, "sketch.kra - Krita");
  unsigned long other = app->NewWindow(500, 0, 500, 800, "Layers");
  ASSERT_NE(canvas, 0u);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(Activate(other));
  auto sim = Connect();
  ASSERT_TRUE(sim);
  shim.Start();

  // In pencil mode the device hears of every change of the active window.
  ASSERT_TRUE(sim->Send(wire::ModeSwitch(protocol::kModePencil)));
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("Layers", "krita", "5.2.2", "linux")));
  ASSERT_TRUE(Activate(canvas));
  ASSERT_TRUE(
      ReceiveActive(*sim, protocol::EncodeActiveWindow("sketch.kra - Krita", "krita", "5.2.2", "linux")));
  ASSERT_TRUE(Activate(other));
  ASSERT_TRUE(ReceiveActive(*sim, protocol::EncodeActiveWindow("Layers", "krita", "5.2.2", "linux")));

  // A pinch over the canvas (pixel 250, 400 of the 1000 x 800 screen) focuses it and zooms the
  // Krita way: Control and the middle button held, the pointer dragged up, both released.
  uint16_t ax = 65535 / 4, ay = 65535 / 2;
  ASSERT_TRUE(sim->Send(wire::PanZoom(panzoom::kPhaseBegin, panzoom::kIntentZoom, 0, 0, 0, ax, ay)));
  ASSERT_TRUE(sim->Send(wire::PanZoom(panzoom::kPhaseChange, panzoom::kIntentZoom, 0, 0, 512, ax, ay)));
  ASSERT_TRUE(sim->Send(wire::PanZoom(panzoom::kPhaseEnd, panzoom::kIntentZoom, 0, 0, 512, ax, ay)));
  ASSERT_TRUE(
      ReceiveActive(*sim, protocol::EncodeActiveWindow("sketch.kra - Krita", "krita", "5.2.2", "linux")));
  // The button is let go before the key (keys are released last), so the wait is for both.
  ASSERT_TRUE(WaitFor([&] { return Keys(kMouse).size() == 2 && Keys(kKeyboard).size() == 2; }, 10s));
  EXPECT_EQ(Keys(kMouse), (std::vector<std::pair<int, int>>{{BTN_MIDDLE, 1}, {BTN_MIDDLE, 0}}));
  EXPECT_EQ(Keys(kKeyboard), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
  // The pointer went to the anchor first and was dragged up 99 pixels before the release: as
  // absolute positions over the 800-pixel-high desktop.
  std::vector<std::pair<int, int>> abs;
  int ax_now = -1;
  for (const auto& c : shim.Calls()) {
    if (c.call != "write" || c.dev != input::uinput::test::kAbsMouse) continue;
    for (const auto& e : c.events) {
      if (e.type == EV_ABS && e.code == ABS_X) ax_now = e.value;
      if (e.type == EV_ABS && e.code == ABS_Y) abs.emplace_back(ax_now, e.value);
    }
  }
  ASSERT_GE(abs.size(), 2u);
  EXPECT_NEAR(abs.front().first, 65535 / 4, 70);
  EXPECT_NEAR(abs.front().second, 65535 / 2, 90);
  EXPECT_NEAR(abs.back().second - abs.front().second, -99 * 65535 / 800, 90);
}

}  // namespace
}  // namespace zorvik::server
