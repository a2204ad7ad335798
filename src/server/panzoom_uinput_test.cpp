// Pan/zoom gestures over the real uinput back-end, run under the fake_uinput shim: a gesture the
// device leaves open is released on the virtual devices, before the held input, so nothing stays
// pressed. Each scenario runs with the stand-in profile table and driver, and with the built-in
// profiles and the real driver.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/input/uinput/uinput.h"
#include "src/panzoom/panzoom.h"
#include "src/server/core.h"
#include "src/server/held_input.h"
#include "src/server/panzoom.h"
#include "src/server/server_testing.h"
#include "testing/borrowed.h"
#include "testing/desktop_standins.h"
#include "testing/log_capture.h"
#include "testing/uinput_events.h"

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

  explicit Rig(bool real_driver, Clock& clock = RealClock()) {
    auto made = input::uinput::New();
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().Text());
    if (!made) return;
    backend = std::move(*made);
    core = std::make_unique<Core>(*cfg, backend.get(), EventCallbacks{}, clock,
                                  zorvik::testing::Borrowed(capture));
    // A zoom gesture holds Control and a button: the built-in Krita profile's drag zoom.
    panzoom::Profile p;
    p.name = "krita";
    p.zoom_button = 2;
    p.zoom_modifiers = {29};
    window.focused.app_id = "org.kde.krita";
    PanZoomDeps deps{&window, zorvik::testing::ProfileTable({{"krita", p}}), zorvik::testing::PressingDriver::Factory()};
    if (real_driver) deps = PanZoomDeps{&window, panzoom::ProfileFor, panzoom::NewDriver};
    pz = std::make_unique<PanZoom>(*core, std::move(deps));
    held = std::make_unique<HeldInput>(*core);
    shim.Start();
  }
  ~Rig() {
    if (pz) pz->Close();
    if (backend) (void)backend->Close();
  }
  std::vector<std::pair<int, int>> Keys(int dev) { return shim.KeysWritten(dev); }
  // A gesture's release lets go of the button, then of Control (keys are released last): waits,
  // up to `limit`, for both devices' second event.
  void AwaitBothReleases(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while ((Keys(kMouse).size() < 2 || Keys(kKeyboard).size() < 2) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
  }
};

protocol::PanZoomCmd PZ(uint8_t phase) {
  protocol::PanZoomCmd c;
  c.phase = phase;
  c.intent = panzoom::kIntentZoom;
  c.dx = 4;
  return c;
}

class PanZoomUinputTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Drivers, PanZoomUinputTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Builtin" : "StandIn"; });

TEST_P(PanZoomUinputTest, TeardownReleasesAnOpenGestureBeforeHeldInput) {
  Rig r(GetParam());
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

TEST_P(PanZoomUinputTest, SilentDeviceIsReleasedByTheWatchdog) {
  Rig r(GetParam());
  ASSERT_TRUE(r.backend);
  zorvik::testing::LogCapture logs;
  r.pz->Handle("dev", PZ(0));
  r.AwaitBothReleases(3s);
  auto mouse = r.Keys(kMouse);
  ASSERT_EQ(mouse.size(), 2u);
  EXPECT_EQ(mouse[1], std::make_pair(mouse[0].first, 0));
  EXPECT_EQ(r.Keys(kKeyboard), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
  EXPECT_EQ(logs.Count("PANZOOM gesture timed out, releasing"), 1u);
}

// The real clock, except that timers wait in a list until the test hands them to it: so a test
// can take a lock first and then let the timer run on the real clock's thread.
class DeferringClock final : public Clock {
 public:
  SteadyTime Now() const override { return RealClock().Now(); }
  WallTime WallNow() const override { return RealClock().WallNow(); }
  bool SleepUntil(SteadyTime when, std::stop_token st) override { return RealClock().SleepUntil(when, st); }
  Timer Schedule(SteadyTime, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(fn));
    return Timer();
  }
  // Schedules the waiting timers on the real clock, due `after` from now.
  void HandOver(Duration after) {
    std::lock_guard lock(mu_);
    for (auto& fn : pending_) kept_.push_back(RealClock().AfterFunc(after, std::move(fn)));
    pending_.clear();
  }
  ~DeferringClock() override {
    for (auto& t : kept_) t.Stop();
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
  std::vector<Timer> kept_;
};

// The watchdog's timer only hands the release on: while a begin holds the device's session lock
// past the gesture's watchdog time (as a slow focus request does), the clock's other timers still
// fire, and the gesture is released once the lock is free.
TEST_P(PanZoomUinputTest, AHeldSessionLockDelaysNoOtherTimer) {
  DeferringClock clock;
  Rig r(GetParam(), clock);
  ASSERT_TRUE(r.backend);
  r.pz->Handle("dev", PZ(0));
  ASSERT_EQ(r.Keys(kMouse).size(), 1u);
  auto session = r.core->sessions.Get("dev");
  std::promise<void> fired;
  {
    MutexLock lock(session->mu);
    // The watchdog fires first, on the real clock's thread, while this lock is held; the other
    // timer is due after it on the same thread.
    clock.HandOver(kPanZoomIdleTimeout);
    Timer other = RealClock().AfterFunc(kPanZoomIdleTimeout + 300ms, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready)
        << "the clock's timer thread waits for the session lock";
    EXPECT_EQ(r.Keys(kMouse).size(), 1u);  // nothing released while the lock is held
  }
  r.AwaitBothReleases(5s);
  auto mouse = r.Keys(kMouse);
  ASSERT_EQ(mouse.size(), 2u);
  EXPECT_EQ(mouse[1], std::make_pair(mouse[0].first, 0));
  EXPECT_EQ(r.Keys(kKeyboard), (std::vector<std::pair<int, int>>{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}));
}

}  // namespace
}  // namespace zorvik::server
