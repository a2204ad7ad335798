// The input rules over the real uinput back-end, run under the fake_uinput shim: what reaches the
// virtual devices, with the events' own time stamps.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "src/input/uinput/uinput.h"
#include "src/server/input_rules_testing.h"
#include "testing/uinput_events.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using input::uinput::test::Ev;
using input::uinput::test::kKeyboard;
using input::uinput::test::kMouse;
using input::uinput::test::kTablet;
using input::uinput::test::Syn;
using zorvik::testing::FakeUinput;
using Strings = std::vector<std::string>;

// Builds the dispatcher over the real uinput back-end under the shim, with a Core on the real
// clock, so the events carry real time stamps.
struct UinputRig {
  FakeUinput shim;
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = test::MakeConfig(dir, {"dev"});
  std::unique_ptr<input::Backend> backend;
  std::unique_ptr<Core> core;
  std::unique_ptr<Pen> pen;
  std::unique_ptr<HeldInput> held;
  std::unique_ptr<Shortcuts> shortcuts;
  std::unique_ptr<PanZoom> panzoom;
  std::unique_ptr<Watches> watches;
  std::unique_ptr<WindowReports> windows;
  std::unique_ptr<Capabilities> caps;
  std::unique_ptr<Dispatcher> dispatcher;
  test::RecordingWriter writer;

  UinputRig() {
    auto made = input::uinput::New();
    // If the back-end cannot be made, the failure is recorded and the rig stays without a
    // back-end; every test checks rig.backend first.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (!made) return;
    backend = std::move(*made);
    core = std::make_unique<Core>(*cfg, backend.get(), EventCallbacks{}, RealClock());
    test::BuildDispatch(*this);
    shim.Start();
  }
  // Shortcut players are stopped before the back-end closes. Both steps are guarded because the
  // constructor may have returned early.
  ~UinputRig() {
    if (shortcuts) shortcuts->StopAll();
    if (backend) (void)backend->Close();
  }
  void Send(const std::vector<uint8_t>& m) { dispatcher->Dispatch(writer, "dev", m); }
  // The events written to one device, with their stamps in microseconds.
  std::vector<std::pair<std::string, int64_t>> On(int dev) {
    // Keeps only write calls to the given device. Each stamp is seconds × 1'000'000 +
    // microseconds, so sec 2, usec 500 becomes 2'000'500.
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& c : shim.Calls()) {
      if (c.call != "write" || c.dev != dev) continue;
      for (const auto& e : c.events)
        out.emplace_back(Ev(dev, e.type, e.code, e.value), e.sec * 1'000'000 + e.usec);
    }
    return out;
  }
};

TEST(InputRulesUinputTest, ShortClickIsHeldOnTheVirtualMouse) {
  UinputRig rig;
  ASSERT_TRUE(rig.backend);
  rig.Send(test::BtnMsg(1, 1));
  rig.Send(test::BtnMsg(1, 0));
  auto ev = rig.On(kMouse);
  // Press, sync, release, sync.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].first, Ev(kMouse, EV_KEY, BTN_LEFT, 1));
  EXPECT_EQ(ev[1].first, Syn(kMouse));
  EXPECT_EQ(ev[2].first, Ev(kMouse, EV_KEY, BTN_LEFT, 0));
  // The lower bound leaves a millisecond of slack under the 50 ms hold; the upper bound only
  // catches a stuck release.
  EXPECT_GE(ev[2].second - ev[0].second, 49'000);  // the release waited out the 50 ms hold
  EXPECT_LE(ev[2].second - ev[0].second, 1'000'000);
}

TEST(InputRulesUinputTest, TipLiftReachesTheTabletAtTheContactPoint) {
  UinputRig rig;
  ASSERT_TRUE(rig.backend);
  // A touching sample with pressure 500, then a flags-1 lift reported at 3000,4000.
  rig.Send(test::PenMsg(3, 1000, 2000, 500));
  rig.Send(test::PenMsg(1, 3000, 4000));
  Strings xy;
  bool lifted = false;
  for (const auto& [e, at] : rig.On(kTablet)) {
    // Only X and Y values equal to either point are collected, so the check below catches any lift
    // sample at 3000,4000.
    if (e == Ev(kTablet, EV_ABS, ABS_X, 1000) || e == Ev(kTablet, EV_ABS, ABS_Y, 2000) ||
        e == Ev(kTablet, EV_ABS, ABS_X, 3000) || e == Ev(kTablet, EV_ABS, ABS_Y, 4000)) {
      xy.push_back(e);
    }
    lifted = lifted || e == Ev(kTablet, EV_KEY, BTN_TOUCH, 0);
  }
  EXPECT_TRUE(lifted);
  // Both samples at the contact point; the lift never jumps to where the hover already is.
  EXPECT_GE(xy.size(), 4u);
  for (const auto& e : xy) {
    EXPECT_TRUE(e == Ev(kTablet, EV_ABS, ABS_X, 1000) || e == Ev(kTablet, EV_ABS, ABS_Y, 2000)) << e;
  }
}

TEST(InputRulesUinputTest, HeldKeysAreReleasedNewestFirstAtTeardown) {
  UinputRig rig;
  ASSERT_TRUE(rig.backend);
  rig.Send(test::Key(KEY_A, 1));
  rig.Send(test::Key(KEY_B, 1));
  // Releases the device's held keys in reverse order of pressing.
  rig.held->ReleaseAll("dev");
  Strings keys;
  for (const auto& [e, at] : rig.On(kKeyboard)) {
    // Sync events are skipped so that only the key events are compared.
    if (e != Syn(kKeyboard)) keys.push_back(e);
  }
  EXPECT_EQ(keys, (Strings{Ev(kKeyboard, EV_KEY, KEY_A, 1), Ev(kKeyboard, EV_KEY, KEY_B, 1),
                           Ev(kKeyboard, EV_KEY, KEY_B, 0), Ev(kKeyboard, EV_KEY, KEY_A, 0)}));
}

}  // namespace
}  // namespace zorvik::server
