// Held input, its release at teardown, click hold and the input-error report.
#include "src/server/held_input.h"

#include <gtest/gtest.h>

#include "src/server/input_rules_testing.h"
#include "testing/log_capture.h"

namespace zorvik::server {
namespace {

using namespace std::chrono_literals;
using test::BtnMsg;
using test::GamepadBtnMsg;
using test::InputRig;
using test::Key;
using zorvik::testing::LogCapture;
using zorvik::testing::RecordingBackend;
using Strings = std::vector<std::string>;

TEST(HeldInputTest, TrackHeldIsAnOrderedSet) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint16_t, bool>> ops;
    std::vector<uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"press order", {{1, true}, {2, true}, {3, true}}, {1, 2, 3}},
      {"release in between", {{1, true}, {2, true}, {3, true}, {2, false}}, {1, 3}},
      {"repeat press keeps its place", {{1, true}, {2, true}, {1, true}}, {1, 2}},
      {"pressed twice released once", {{1, true}, {1, true}, {1, false}}, {}},
      {"release of what is not held", {{1, true}, {9, false}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> held;
    for (auto [code, pressed] : c.ops) TrackHeld(held, code, pressed);
    EXPECT_EQ(held, c.want);
  }
}

TEST(HeldInputTest, TeardownReleasesNewestFirstKeysThenButtonsThenGamepad) {
  InputRig<> rig;
  LogCapture logs;
  rig.Send(Key(30, 1));  // A
  rig.Send(Key(48, 1));  // B
  rig.Send(Key(46, 1));  // C
  rig.Send(Key(48, 0));  // B up
  rig.Send(BtnMsg(1, 1));
  rig.Send(BtnMsg(2, 1));
  rig.Send(GamepadBtnMsg(3, 1));
  rig.Send(GamepadBtnMsg(16, 1));
  rig.backend.Clear();
  rig.backend.FailWith("KeyPress", Error("keyboard gone"));  // failures do not stop the release
  rig.held->ReleaseAll("dev");
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 46,0", "KeyPress 30,0", "MouseButton 2,0", "MouseButton 1,0",
                                  "GamepadButton 16,0", "GamepadButton 3,0"}));
  ASSERT_EQ(logs.Count("releasing input held at disconnect"), 1u);
  auto rec = logs.Find("releasing input held at disconnect");
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("keys"), "[30 46]");
  EXPECT_EQ(rec->Attr("mouse_buttons"), "[1 2]");
  EXPECT_EQ(rec->Attr("gamepad_buttons"), "[3 16]");
  auto warns = logs.Records();
  std::vector<std::string> codes;
  for (auto& r : warns) {
    if (r.msg == "KeyPress error (held key release)") codes.push_back(*r.Attr("keycode"));
  }
  EXPECT_EQ(codes, (Strings{"46", "30"}));

  // Emptied: a second release (or one with nothing held) does nothing and logs nothing.
  rig.backend.Clear();
  logs.Clear();
  rig.held->ReleaseAll("dev");
  rig.held->ReleaseAll("nobody");
  EXPECT_TRUE(rig.Calls().empty());
  EXPECT_EQ(logs.Count("releasing input held at disconnect"), 0u);
}

TEST(HeldInputTest, ButtonAndGamepadReleaseFailuresAreLoggedWithTheirCode) {
  InputRig<> rig;
  rig.Send(BtnMsg(4, 1));
  rig.Send(GamepadBtnMsg(7, 1));
  rig.backend.FailWith("MouseButton", Error("x"));
  rig.backend.FailWith("GamepadButton", Error("y"));
  LogCapture logs;
  rig.held->ReleaseAll("dev");
  EXPECT_EQ(logs.Find("MouseButton error (held button release)")->Attr("button"), "4");
  EXPECT_EQ(logs.Find("GamepadButton error (held button release)")->Attr("button"), "7");
}

TEST(HeldInputTest, BackendKeyStateIsReleasedOnlyWhenNoDeviceHoldsKeys) {
  InputRig<testing::WithHeldKeyRelease<RecordingBackend>> rig;
  LogCapture logs;
  rig.Send(Key(30, 1), "dev");
  rig.Send(Key(31, 1), "other");
  rig.Send(BtnMsg(1, 1), "third");  // buttons do not count
  rig.backend.Clear();
  rig.held->ReleaseAll("dev");
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 30,0"}));
  auto skip = logs.Find("skipping backend key-state release, device still holding keys");
  ASSERT_TRUE(skip);
  EXPECT_EQ(skip->Attr("device"), "other");
  EXPECT_EQ(skip->Attr("held"), "1");

  rig.backend.Clear();
  rig.held->ReleaseAll("other");
  EXPECT_EQ(rig.Calls(), (Strings{"KeyPress 31,0", "ReleaseHeldKeys"}));
  // Also on the way out of a device that held nothing, or had no session at all.
  rig.backend.Clear();
  rig.backend.FailWith("ReleaseHeldKeys", Error("stuck"));
  rig.held->ReleaseAll("nobody");
  EXPECT_EQ(rig.Calls(), (Strings{"ReleaseHeldKeys"}));
  EXPECT_EQ(logs.Find("backend held-key release error")->Attr("error"), "stuck");
}

TEST(HeldInputTest, ClickHoldDelaysOnlyAShortReleaseAfterTheFirstPress) {
  InputRig<> rig;
  auto t0 = rig.clock.Now();
  // Released 20 ms after the press: injected 30 ms later, at 50 ms.
  rig.Send(BtnMsg(1, 1));
  rig.clock.Advance(20ms);
  rig.Send(BtnMsg(1, 0));
  // Released 80 ms after the press: at once.
  rig.Send(BtnMsg(2, 1));
  rig.clock.Advance(80ms);
  rig.Send(BtnMsg(2, 0));
  // Two presses 100 ms apart, released 10 ms after the second: the first press counts.
  rig.Send(BtnMsg(4, 1));
  rig.clock.Advance(100ms);
  rig.Send(BtnMsg(4, 1));
  rig.clock.Advance(10ms);
  rig.Send(BtnMsg(4, 0));
  // A release of a button never pressed: not delayed, nothing held.
  rig.Send(BtnMsg(1, 0));
  auto calls = rig.backend.Calls();
  ASSERT_EQ(calls.size(), 8u);
  std::vector<Duration> at;
  for (auto& c : calls) at.push_back(c.at - t0);
  EXPECT_EQ(at, (std::vector<Duration>{0ms, 50ms, 50ms, 130ms, 130ms, 230ms, 240ms, 240ms}));
  EXPECT_EQ(rig.clock.Sleeps().size(), 1u);
  auto s = rig.core->sessions.Lookup("dev");
  MutexLock lock(s->mu);
  EXPECT_TRUE(s->held_mouse_buttons.empty());
  EXPECT_TRUE(s->mouse_down_at.empty());
}

TEST(HeldInputTest, ClickHoldInRealTime) {
  InputRig<> rig({}, &RealClock());
  rig.Send(BtnMsg(1, 1));
  rig.Send(BtnMsg(1, 0));
  auto calls = rig.backend.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[1].at - calls[0].at, 49ms);
  EXPECT_LE(calls[1].at - calls[0].at, 500ms);
}

TEST(HeldInputTest, BlockedInputReachesTheCallbackOnlyFromBtn) {
  std::vector<std::string> blocked;
  EventCallbacks ev;
  ev.OnInputBlocked = [&](std::string_view p) { blocked.emplace_back(p); };
  InputRig<> rig(ev);
  LogCapture logs;
  for (const char* op : {"MouseButton", "KeyPress", "GamepadButton"}) {
    rig.backend.FailWith(op, input::MakeBlockedError("gparted"));
  }
  rig.Send(BtnMsg(1, 1));
  rig.Send(Key(30, 1));
  rig.Send(GamepadBtnMsg(1, 1));
  EXPECT_EQ(blocked, (Strings{"gparted"}));
  EXPECT_EQ(logs.Count("MouseButton error"), 0u);
  EXPECT_EQ(logs.Count("KeyPress error"), 1u);
  EXPECT_EQ(logs.Count("GamepadButton error"), 1u);
  // The lists were updated before the failed injections.
  auto s = rig.core->sessions.Lookup("dev");
  MutexLock lock(s->mu);
  EXPECT_EQ(s->held_keys, (std::vector<uint16_t>{30}));
  EXPECT_EQ(s->held_mouse_buttons, (std::vector<uint8_t>{1}));
  EXPECT_EQ(s->held_gamepad_buttons, (std::vector<uint8_t>{1}));
}

}  // namespace
}  // namespace zorvik::server
