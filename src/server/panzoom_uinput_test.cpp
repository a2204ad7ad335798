// Pan/zoom gestures over the real uinput back-end, run under the fake_uinput shim: a gesture the
// device leaves open is released on the virtual devices, before the held input, so nothing stays
// pressed.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "testing/uinput_events.h"
#include "src/input/uinput/uinput.h"
#include "src/server/core.h"
#include "src/server/held_input.h"
#include "src/server/panzoom.h"
#include "src/server/test_util.h"
#include "testing/desktop_standins.h"
#include "testing/log_capture.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using input::uinput::test::kKeyboard;
using input::uinput::test::kMouse;

struct Rig {
  zorvik::testing::FakeUinput shim;
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {"dev"});
  std::unique_ptr<input::Backend> backend;
  zorvik::testing::CaptureWithAbilities capture;
  zorvik::testing::FocusingWindow window;
  std::unique_ptr<Core> core;
  std::unique_ptr<PanZoom> pz;
  std::unique_ptr<HeldInput> held;

  Rig() {
    auto made = input::uinput::New();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (!made) return;
    backend = std::move(*made);
    core = std::make_unique<Core>(*cfg, backend.get(), EventCallbacks{}, RealClock(), &capture);
    panzoom::Profile p;
    p.name = "krita";
    p.pan_button = 2;
    p.pan_modifiers = {29};
    window.focused.app_id = "org.kde.krita";
    pz = std::make_unique<PanZoom>(*core, PanZoomDeps{&window, zorvik::testing::ProfileTable({{"krita", p}}),
                                                      zorvik::testing::PressingDriver::Factory()});
    held = std::make_unique<HeldInput>(*core);
    shim.Start();
  }
  ~Rig() {
    if (pz) pz->Close();
    if (backend) (void)backend->Close();
  }
  // Key events (type EV_KEY) written to a device: (code, value).
  std::vector<std::pair<int, int>> Keys(int dev) {
    std::vector<std::pair<int, int>> out;
    for (const auto& c : shim.Calls()) {
      if (c.call != "write" || c.dev != dev) continue;
      for (const auto& e : c.events)
        if (e.type == EV_KEY) out.emplace_back(e.code, e.value);
    }
    return out;
  }
};

protocol::PanZoomCmd PZ(uint8_t phase) {
  protocol::PanZoomCmd c;
  c.phase = phase;
  c.dx = 4;
  return c;
}

TEST(PanZoomUinputTest, TeardownReleasesAnOpenGestureBeforeHeldInput) {
  Rig r;
  ASSERT_TRUE(r.backend);
  r.pz->Handle("dev", PZ(0));
  r.pz->Handle("dev", PZ(1));
  auto mouse = r.Keys(kMouse);
  ASSERT_EQ(mouse.size(), 1u);
  EXPECT_EQ(mouse[0].second, 1);
  EXPECT_EQ(r.Keys(kKeyboard), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}}));
  // The teardown's order: pan/zoom release, then held input.
  r.pz->Release("dev");
  r.held->ReleaseAll("dev");
  mouse = r.Keys(kMouse);
  ASSERT_EQ(mouse.size(), 2u);
  EXPECT_EQ(mouse[1], std::make_pair(mouse[0].first, 0));
  EXPECT_EQ(r.Keys(kKeyboard), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
}

TEST(PanZoomUinputTest, SilentDeviceIsReleasedByTheWatchdog) {
  Rig r;
  ASSERT_TRUE(r.backend);
  zorvik::testing::LogCapture logs;
  r.pz->Handle("dev", PZ(0));
  for (int i = 0; i < 300 && r.Keys(kMouse).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto mouse = r.Keys(kMouse);
  ASSERT_EQ(mouse.size(), 2u);
  EXPECT_EQ(mouse[1], std::make_pair(mouse[0].first, 0));
  EXPECT_EQ(r.Keys(kKeyboard).back(), std::make_pair(KEY_LEFTCTRL, 0));
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 1u);
}

}  // namespace
}  // namespace zorvik::server
