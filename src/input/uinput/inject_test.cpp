// Every injecting operation writes exactly its group of events on the right device, closed by a
// SYN_REPORT. Expected groups are written from the operation descriptions.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "testing/uinput_events.h"
#include "src/input/uinput/uinput.h"
#include "testing/manual_clock.h"

namespace zorvik::input::uinput::test {
namespace {

using std::chrono::milliseconds;
using testing::FakeUinput;
using Events = std::vector<std::string>;

Events Cat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The seven pen axes in their fixed order.
Events PenAxes(int x, int y, int pressure, int distance, int tilt_x, int tilt_y, int abs_z) {
  return {Ev(kTablet, EV_ABS, ABS_X, x),          Ev(kTablet, EV_ABS, ABS_Y, y),
          Ev(kTablet, EV_ABS, ABS_PRESSURE, pressure), Ev(kTablet, EV_ABS, ABS_DISTANCE, distance),
          Ev(kTablet, EV_ABS, ABS_TILT_X, tilt_x), Ev(kTablet, EV_ABS, ABS_TILT_Y, tilt_y),
          Ev(kTablet, EV_ABS, ABS_Z, abs_z)};
}
Events Abs(int x, int y) { return {Ev(kAbsMouse, EV_ABS, ABS_X, x), Ev(kAbsMouse, EV_ABS, ABS_Y, y), Syn(kAbsMouse)}; }
Events Rel(int dx, int dy) {
  Events out;
  if (dx != 0) out.push_back(Ev(kMouse, EV_REL, REL_X, dx));
  if (dy != 0) out.push_back(Ev(kMouse, EV_REL, REL_Y, dy));
  out.push_back(Syn(kMouse));
  return out;
}
Events Button(int code, int v) { return {Ev(kMouse, EV_KEY, code, v), Syn(kMouse)}; }
Events Key(int code, int v) { return {Ev(kKeyboard, EV_KEY, code, v), Syn(kKeyboard)}; }

struct Env {
  Backend& b;
  StepClock& clock;
  RawMover& raw() { return *dynamic_cast<RawMover*>(&b); }
  DesktopSizer& sizer() { return *dynamic_cast<DesktopSizer*>(&b); }
};

struct Case {
  const char* name;
  std::function<void(Env&)> before;  // earlier calls, not part of the transcript
  std::function<Result<void>(Env&)> op;
  Events want;
  std::string error = "";                   // empty: success
  std::vector<milliseconds> sleeps = {};
};

void Nothing(Env&) {}

class InjectTest : public ::testing::Test {
 protected:
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      StepClock clock;
      auto made = New({.clock = &clock});
      ASSERT_TRUE(made.has_value()) << made.error().Text();
      Env env{**made, clock};
      c.before(env);
      shim_.Start();
      clock.TakeSleeps();
      auto r = c.op(env);
      if (c.error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().Text();
      } else if (r.has_value()) {
        ADD_FAILURE() << "no error, want " << c.error;
      } else {
        EXPECT_EQ(r.error().Text(), c.error);
      }
      auto calls = shim_.Calls();
      EXPECT_EQ(Written(calls), c.want);
      EXPECT_EQ(clock.TakeSleeps(), c.sleeps);
      for (const auto& call : calls) {
        EXPECT_EQ(call.call, "write");
        // Whole events only; a write of several is one report: it ends with the report's SYN
        // and carries no other.
        EXPECT_EQ(call.Int("len"), static_cast<long>(24 * call.events.size()));
        ASSERT_FALSE(call.events.empty());
        for (size_t i = 0; i + 1 < call.events.size(); ++i) EXPECT_NE(call.events[i].type, EV_SYN);
        if (call.events.size() > 1) {
          EXPECT_EQ(call.events.back().type, EV_SYN);
        }
        EXPECT_EQ(call.Int("unannounced"), 0) << "an event the device never announced";
      }
    }
  }
  FakeUinput shim_;
};

TEST_F(InjectTest, Pointer) {
  Run({
      {"relative move", Nothing, [](Env& e) { return e.b.MoveMouse(5, -3); }, Rel(5, -3)},
      {"relative move of zero is a lone SYN", Nothing, [](Env& e) { return e.b.MoveMouse(0, 0); }, Rel(0, 0)},
      {"only y", Nothing, [](Env& e) { return e.b.MoveMouse(0, 7); }, Rel(0, 7)},
      {"warp-sized values pass unchanged", Nothing, [](Env& e) { return e.b.MoveMouse(-32767, 32767); },
       Rel(-32767, 32767)},
      {"absolute move", Nothing, [](Env& e) { return e.b.MouseMoveAbsolute(100, 200); }, Abs(100, 200)},
      {"repeated absolute point at 0,0 nudges to 1,1 first",
       [](Env& e) { (void)e.b.MouseMoveAbsolute(0, 0); }, [](Env& e) { return e.b.MouseMoveAbsolute(0, 0); },
       Cat({Abs(1, 1), Abs(0, 0)})},
      {"repeated point nudges up and left", [](Env& e) { (void)e.b.MouseMoveAbsolute(500, 0); },
       [](Env& e) { return e.b.MouseMoveAbsolute(500, 0); }, Cat({Abs(499, 1), Abs(500, 0)})},
      {"a relative move in between does not stop the nudge",
       [](Env& e) {
         (void)e.b.MouseMoveAbsolute(7, 7);
         (void)e.b.MoveMouse(3, 3);
       },
       [](Env& e) { return e.b.MouseMoveAbsolute(7, 7); }, Cat({Abs(6, 6), Abs(7, 7)})},
      {"raw move after an absolute move with a desktop size",
       [](Env& e) {
         e.sizer().SetDesktopSize(1920, 1080);
         (void)e.b.MouseMoveAbsolute(100, 100);
       },
       [](Env& e) { return e.raw().MoveMouseRaw(10, 0); }, Abs(441, 100)},
      {"raw move before any absolute move is relative",
       [](Env& e) { e.sizer().SetDesktopSize(1920, 1080); }, [](Env& e) { return e.raw().MoveMouseRaw(10, -2); },
       Rel(10, -2)},
      {"raw move without a desktop size is relative", [](Env& e) { (void)e.b.MouseMoveAbsolute(100, 100); },
       [](Env& e) { return e.raw().MoveMouseRaw(10, 0); }, Rel(10, 0)},
      {"raw move with a one-pixel desktop is relative",
       [](Env& e) {
         e.sizer().SetDesktopSize(1, 1080);
         (void)e.b.MouseMoveAbsolute(100, 100);
       },
       [](Env& e) { return e.raw().MoveMouseRaw(10, 0); }, Rel(10, 0)},
      {"relative motion forgets the position for raw moves",
       [](Env& e) {
         e.sizer().SetDesktopSize(1920, 1080);
         (void)e.b.MouseMoveAbsolute(100, 100);
         (void)e.b.MoveMouse(1, 1);
       },
       [](Env& e) { return e.raw().MoveMouseRaw(10, 0); }, Rel(10, 0)},
      {"a pen sample forgets the position for raw moves",
       [](Env& e) {
         e.sizer().SetDesktopSize(1920, 1080);
         (void)e.b.MouseMoveAbsolute(100, 100);
         (void)e.b.PenInput(0, 0, 0, 0, 0, 0, 0);
       },
       [](Env& e) { return e.raw().MoveMouseRaw(10, 0); }, Rel(10, 0)},
      {"a raw fallback keeps later raw moves relative",
       [](Env& e) {
         (void)e.b.MouseMoveAbsolute(100, 100);
         (void)e.raw().MoveMouseRaw(1, 1);  // no desktop size yet: relative, forgets
         e.sizer().SetDesktopSize(1920, 1080);
       },
       [](Env& e) { return e.raw().MoveMouseRaw(10, 0); }, Rel(10, 0)},
      {"raw move to the written point writes nothing",
       [](Env& e) {
         e.sizer().SetDesktopSize(1920, 1080);
         (void)e.b.MouseMoveAbsolute(100, 100);
       },
       [](Env& e) { return e.raw().MoveMouseRaw(0, 0); }, {}},
      {"raw moves clamp at the edges",
       [](Env& e) {
         e.sizer().SetDesktopSize(1920, 1080);
         (void)e.b.MouseMoveAbsolute(65535, 0);
       },
       [](Env& e) -> Result<void> {
         ZORVIK_TRY(e.raw().MoveMouseRaw(100, -100));  // clamped back onto the written point
         return e.raw().MoveMouseRaw(-10, 0);          // 65535 - 341.33
       },
       Abs(65194, 0)},
      // Half a unit per pixel: the fraction is kept, so the second half-unit completes a unit.
      {"raw moves keep fractions",
       [](Env& e) {
         e.sizer().SetDesktopSize(131070, 131070);
         (void)e.b.MouseMoveAbsolute(100, 100);
       },
       [](Env& e) -> Result<void> {
         ZORVIK_TRY(e.raw().MoveMouseRaw(1, 0));  // 100.5 -> 101
         ZORVIK_TRY(e.raw().MoveMouseRaw(1, 0));  // 101.0 -> 101: nothing
         return e.raw().MoveMouseRaw(1, 0);       // 101.5 -> 102
       },
       Cat({Abs(101, 100), Abs(102, 100)})},
      {"desktop size writes nothing", Nothing,
       [](Env& e) {
         e.sizer().SetDesktopSize(800, 600);
         return Result<void>();
       },
       {}},
  });
}

TEST_F(InjectTest, ButtonsAndKeys) {
  Run({
      {"left down", Nothing, [](Env& e) { return e.b.MouseButton(1, true); }, Button(BTN_LEFT, 1)},
      {"right up", Nothing, [](Env& e) { return e.b.MouseButton(2, false); }, Button(BTN_RIGHT, 0)},
      {"middle", Nothing, [](Env& e) { return e.b.MouseButton(4, true); }, Button(BTN_MIDDLE, 1)},
      {"button 3 is refused", Nothing, [](Env& e) { return e.b.MouseButton(3, true); }, {},
       "invalid mouse button: 0x03"},
      {"button 0x80 is refused", Nothing, [](Env& e) { return e.b.MouseButton(0x80, false); }, {},
       "invalid mouse button: 0x80"},
      {"double click with its pause", Nothing, [](Env& e) { return e.b.DoubleClick(2); },
       Cat({Button(BTN_RIGHT, 1), Button(BTN_RIGHT, 0), Button(BTN_RIGHT, 1), Button(BTN_RIGHT, 0)}), "",
       {milliseconds(50)}},
      {"double click of an invalid button", Nothing, [](Env& e) { return e.b.DoubleClick(8); }, {},
       "invalid mouse button: 0x08"},
      {"key down", Nothing, [](Env& e) { return e.b.KeyPress(KEY_A, true); }, Key(KEY_A, 1)},
      {"key up", Nothing, [](Env& e) { return e.b.KeyPress(KEY_LEFTCTRL, false); }, Key(KEY_LEFTCTRL, 0)},
      {"empty text does nothing", Nothing, [](Env& e) { return e.b.TypeText(""); }, {}},
  });
}

TEST_F(InjectTest, Scroll) {
  auto hi = [](int v) { return Ev(kMouse, EV_REL, REL_WHEEL_HI_RES, v); };
  auto wheel = [](int v) { return Ev(kMouse, EV_REL, REL_WHEEL, v); };
  auto hhi = [](int v) { return Ev(kMouse, EV_REL, REL_HWHEEL_HI_RES, v); };
  auto hwheel = [](int v) { return Ev(kMouse, EV_REL, REL_HWHEEL, v); };
  Run({
      {"zero distance writes nothing", Nothing, [](Env& e) { return e.b.Scroll(0, ScrollStyle::kDetents); }, {}},
      {"zero horizontal distance", Nothing, [](Env& e) { return e.b.HScroll(0, ScrollStyle::kSmooth); }, {}},
      {"half a detent in detent style writes nothing", Nothing,
       [](Env& e) { return e.b.Scroll(30, ScrollStyle::kDetents); }, {}},
      {"half a detent smooth", Nothing, [](Env& e) { return e.b.Scroll(30, ScrollStyle::kSmooth); },
       {hi(60), Syn(kMouse)}},
      {"unset style is smooth", Nothing, [](Env& e) { return e.b.Scroll(30, ScrollStyle::kUnset); },
       {hi(60), Syn(kMouse)}},
      {"a whole detent", Nothing, [](Env& e) { return e.b.Scroll(60, ScrollStyle::kDetents); },
       {hi(120), wheel(1), Syn(kMouse)}},
      {"down", Nothing, [](Env& e) { return e.b.Scroll(-60, ScrollStyle::kSmooth); },
       {hi(-120), wheel(-1), Syn(kMouse)}},
      {"horizontal", Nothing, [](Env& e) { return e.b.HScroll(60, ScrollStyle::kDetents); },
       {hhi(120), hwheel(1), Syn(kMouse)}},
      {"carried half completes a detent", [](Env& e) { (void)e.b.Scroll(30, ScrollStyle::kDetents); },
       [](Env& e) {
         e.clock.Advance(milliseconds(100));
         return e.b.Scroll(30, ScrollStyle::kDetents);
       },
       {hi(120), wheel(1), Syn(kMouse)}},
      {"directions keep separate accumulators", [](Env& e) { (void)e.b.Scroll(30, ScrollStyle::kSmooth); },
       [](Env& e) {
         e.clock.Advance(milliseconds(100));
         return e.b.HScroll(30, ScrollStyle::kSmooth);
       },
       {hhi(60), Syn(kMouse)}},
      // 10 ms after a detent: speed 1800, gain 3.5 -> 3 detents; ticks 120 * 3.5.
      {"fast flick in detent style", [](Env& e) { (void)e.b.Scroll(60, ScrollStyle::kDetents); },
       [](Env& e) {
         e.clock.Advance(milliseconds(10));
         return e.b.Scroll(60, ScrollStyle::kDetents);
       },
       {hi(360), wheel(3), Syn(kMouse)}},
      {"fast flick smooth", [](Env& e) { (void)e.b.Scroll(60, ScrollStyle::kSmooth); },
       [](Env& e) {
         e.clock.Advance(milliseconds(10));
         return e.b.Scroll(60, ScrollStyle::kSmooth);
       },
       {hi(420), wheel(3), Syn(kMouse)}},
      {"reversal: ticks but no detent", [](Env& e) { (void)e.b.Scroll(30, ScrollStyle::kSmooth); },
       [](Env& e) {
         e.clock.Advance(milliseconds(10));
         return e.b.Scroll(-30, ScrollStyle::kSmooth);
       },
       {hi(-120), Syn(kMouse)}},
  });
}

TEST_F(InjectTest, Gamepad) {
  auto axis = [](int code, int v) { return Events{Ev(kGamepad, EV_ABS, code, v), Syn(kGamepad)}; };
  auto button = [](int code, int v) { return Events{Ev(kGamepad, EV_KEY, code, v), Syn(kGamepad)}; };
  Run({
      {"axis 0", Nothing, [](Env& e) { return e.b.GamepadAxis(0, -32768); }, axis(ABS_X, -32768)},
      {"axis 1", Nothing, [](Env& e) { return e.b.GamepadAxis(1, 32767); }, axis(ABS_Y, 32767)},
      {"axis 2", Nothing, [](Env& e) { return e.b.GamepadAxis(2, 5); }, axis(ABS_RX, 5)},
      {"axis 3", Nothing, [](Env& e) { return e.b.GamepadAxis(3, -5); }, axis(ABS_RY, -5)},
      {"axis 4", Nothing, [](Env& e) { return e.b.GamepadAxis(4, 1); }, axis(ABS_HAT0X, 1)},
      {"axis 5", Nothing, [](Env& e) { return e.b.GamepadAxis(5, -1); }, axis(ABS_HAT0Y, -1)},
      {"axis 6 is refused", Nothing, [](Env& e) { return e.b.GamepadAxis(6, 0); }, {}, "invalid axis ID: 6"},
      {"button 0", Nothing, [](Env& e) { return e.b.GamepadButton(0, true); }, button(BTN_SOUTH, 1)},
      {"button 1", Nothing, [](Env& e) { return e.b.GamepadButton(1, false); }, button(BTN_EAST, 0)},
      {"button 2 is west", Nothing, [](Env& e) { return e.b.GamepadButton(2, true); }, button(BTN_WEST, 1)},
      {"button 3 is north", Nothing, [](Env& e) { return e.b.GamepadButton(3, true); }, button(BTN_NORTH, 1)},
      {"button 4", Nothing, [](Env& e) { return e.b.GamepadButton(4, true); }, button(BTN_TL, 1)},
      {"button 7", Nothing, [](Env& e) { return e.b.GamepadButton(7, true); }, button(BTN_TR2, 1)},
      {"button 8", Nothing, [](Env& e) { return e.b.GamepadButton(8, true); }, button(BTN_SELECT, 1)},
      {"button 9", Nothing, [](Env& e) { return e.b.GamepadButton(9, true); }, button(BTN_START, 1)},
      {"button 10", Nothing, [](Env& e) { return e.b.GamepadButton(10, true); }, button(BTN_THUMBL, 1)},
      {"button 11", Nothing, [](Env& e) { return e.b.GamepadButton(11, true); }, button(BTN_THUMBR, 1)},
      {"button 16 is mode", Nothing, [](Env& e) { return e.b.GamepadButton(16, true); }, button(BTN_MODE, 1)},
      {"button 12 is refused", Nothing, [](Env& e) { return e.b.GamepadButton(12, true); }, {},
       "invalid gamepad button ID: 12"},
      {"button 15 is refused", Nothing, [](Env& e) { return e.b.GamepadButton(15, false); }, {},
       "invalid gamepad button ID: 15"},
      {"button 17 is refused", Nothing, [](Env& e) { return e.b.GamepadButton(17, true); }, {},
       "invalid gamepad button ID: 17"},
  });
}

TEST_F(InjectTest, Pen) {
  auto tool = [](int code, int v) { return Events{Ev(kTablet, EV_KEY, code, v)}; };
  auto touch = [](int v) { return Events{Ev(kTablet, EV_KEY, BTN_TOUCH, v)}; };
  const Events syn = {Syn(kTablet)};
  auto pen = [](uint8_t flags) {
    return [flags](Env& e) { (void)e.b.PenInput(flags, 1, 1, 1, 0, 0, 0); };
  };
  Run({
      {"first sample touching arrives hovering", Nothing,
       [](Env& e) { return e.b.PenInput(3, 1000, 2000, 500, 100, -200, 0); },
       Cat({tool(BTN_TOOL_PEN, 1), PenAxes(1000, 2000, 0, 65535, 100, -200, 27000), syn, touch(1),
            PenAxes(1000, 2000, 500, 0, 100, -200, 27000), syn})},
      {"lift out of range", pen(3), [](Env& e) { return e.b.PenInput(0, 10, 20, 7, 0, 0, 9000); },
       Cat({tool(BTN_TOOL_PEN, 0), touch(0), PenAxes(10, 20, 7, 65535, 0, 0, 0), syn})},
      {"entering proximity hovering", Nothing, [](Env& e) { return e.b.PenInput(1, 5, 6, 0, 0, 0, 18000); },
       Cat({tool(BTN_TOOL_PEN, 1), PenAxes(5, 6, 0, 65535, 0, 0, 9000), syn})},
      {"touch down while in range: no hover frame", pen(1),
       [](Env& e) { return e.b.PenInput(3, 5, 6, 900, 0, 0, 0); },
       Cat({touch(1), PenAxes(5, 6, 900, 0, 0, 0, 27000), syn})},
      {"tip up while in range", pen(3), [](Env& e) { return e.b.PenInput(1, 5, 6, 0, 0, 0, 0); },
       Cat({touch(0), PenAxes(5, 6, 0, 65535, 0, 0, 27000), syn})},
      {"moving while touching", pen(3), [](Env& e) { return e.b.PenInput(3, 7, 8, 300, 0, 0, 0); },
       Cat({PenAxes(7, 8, 300, 0, 0, 0, 27000), syn})},
      {"eraser switch while hovering", pen(1), [](Env& e) { return e.b.PenInput(5, 5, 6, 0, 0, 0, 0); },
       Cat({tool(BTN_TOOL_PEN, 0), tool(BTN_TOOL_RUBBER, 1), PenAxes(5, 6, 0, 65535, 0, 0, 27000), syn})},
      {"eraser entering while touching", Nothing, [](Env& e) { return e.b.PenInput(7, 5, 6, 40, 0, 0, 0); },
       Cat({tool(BTN_TOOL_RUBBER, 1), PenAxes(5, 6, 0, 65535, 0, 0, 27000), syn, touch(1),
            PenAxes(5, 6, 40, 0, 0, 0, 27000), syn})},
      {"eraser leaving", pen(7), [](Env& e) { return e.b.PenInput(0, 5, 6, 0, 0, 0, 0); },
       Cat({tool(BTN_TOOL_RUBBER, 0), touch(0), PenAxes(5, 6, 0, 65535, 0, 0, 27000), syn})},
      {"eraser back to pen while touching: proximity again, hover first", pen(7),
       [](Env& e) { return e.b.PenInput(3, 5, 6, 40, 0, 0, 0); },
       Cat({tool(BTN_TOOL_RUBBER, 0), tool(BTN_TOOL_PEN, 1), PenAxes(5, 6, 0, 65535, 0, 0, 27000), syn,
            PenAxes(5, 6, 40, 0, 0, 0, 27000), syn})},
      {"out of range with no pen: axes only", Nothing, [](Env& e) { return e.b.PenInput(0, 1, 2, 3, 4, 5, 6); },
       Cat({PenAxes(1, 2, 3, 65535, 4, 5, 27006), syn})},
      {"other flag bits are ignored", pen(1), [](Env& e) { return e.b.PenInput(0x09, 5, 6, 0, 0, 0, 0); },
       Cat({PenAxes(5, 6, 0, 65535, 0, 0, 27000), syn})},
      {"rotation 35999", pen(1), [](Env& e) { return e.b.PenInput(1, 0, 0, 0, 9000, -9000, 35999); },
       Cat({PenAxes(0, 0, 0, 65535, 9000, -9000, 26999), syn})},
      // 65535 + 27000 = 92535 -> 20535; a 16-bit sum would wrap to 26999 instead.
      {"rotation sum does not wrap at 16 bits", pen(1),
       [](Env& e) { return e.b.PenInput(1, 0, 0, 0, 0, 0, 65535); },
       Cat({PenAxes(0, 0, 0, 65535, 0, 0, 20535), syn})},
  });
}

TEST_F(InjectTest, Shortcuts) {
  auto play = [](std::vector<ShortcutStep> steps) {
    return [steps](Env& e) { return PlayShortcut(e.b, steps); };
  };
  Run({
      {"ctrl shift click", Nothing, play({{1, KEY_LEFTCTRL}, {1, KEY_LEFTSHIFT}, {2, 1}}),
       Cat({Key(KEY_LEFTCTRL, 1), Key(KEY_LEFTSHIFT, 1), Button(BTN_LEFT, 1), Button(BTN_LEFT, 0),
            Key(KEY_LEFTSHIFT, 0), Key(KEY_LEFTCTRL, 0)}),
       "", {milliseconds(5)}},
      {"two clicks wait before each", Nothing, play({{2, 4}, {2, 0x0102}}),
       Cat({Button(BTN_MIDDLE, 1), Button(BTN_MIDDLE, 0), Button(BTN_RIGHT, 1), Button(BTN_RIGHT, 0)}), "",
       {milliseconds(5), milliseconds(5)}},
      {"invalid click after the wait, keys released", Nothing, play({{1, KEY_LEFTALT}, {2, 3}}),
       Cat({Key(KEY_LEFTALT, 1), Key(KEY_LEFTALT, 0)}), "invalid mouse button: 0x03", {milliseconds(5)}},
      {"unknown kind", Nothing, play({{1, KEY_LEFTMETA}, {3, 0}}), Cat({Key(KEY_LEFTMETA, 1), Key(KEY_LEFTMETA, 0)}),
       "shortcut step 1: unknown kind 0x03"},
      {"empty chord", Nothing, play({}), {}},
  });
}

TEST_F(InjectTest, EventsCarryTheWallClockTime) {
  StepClock clock;
  auto b = New({.clock = &clock});
  ASSERT_TRUE(b.has_value());
  clock.Advance(std::chrono::microseconds(2'500'123));
  shim_.Start();
  ASSERT_TRUE((*b)->KeyPress(KEY_A, true).has_value());
  auto calls = shim_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    ASSERT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.events[0].sec, StepClock::kWallBase + 2);
    EXPECT_EQ(c.events[0].usec, 500123);
  }
}

// A pen sample reaches the kernel as one write: the whole report, every event with the one stamp.
TEST_F(InjectTest, APenSampleIsOneWriteWithOneStamp) {
  StepClock clock;
  auto b = New({.clock = &clock});
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE((*b)->PenInput(3, 10, 20, 300, 0, 0, 0).has_value());  // enters: tool, hover frame, touch
  clock.Advance(std::chrono::microseconds(1'250'007));
  shim_.Start();
  ASSERT_TRUE((*b)->PenInput(3, 11, 21, 310, 5, -5, 90).has_value());
  auto calls = shim_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Int("len"), 24 * 8);
  ASSERT_EQ(calls[0].events.size(), 8u);
  for (const auto& e : calls[0].events) {
    EXPECT_EQ(e.sec, calls[0].events[0].sec);
    EXPECT_EQ(e.usec, calls[0].events[0].usec);
  }
  EXPECT_EQ(calls[0].events[0].usec, 250007);
  EXPECT_EQ(calls[0].events.back().type, EV_SYN);
}

TEST_F(InjectTest, FailedWriteEndsTheGroupAndPenStateAdvances) {
  StepClock clock;
  auto b = New({.clock = &clock});
  ASSERT_TRUE(b.has_value());
  Backend& backend = **b;
  shim_.Start("write:2=EIO");  // the second write of the sample: its hover frame
  auto r = backend.PenInput(3, 10, 20, 300, 0, 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "write /dev/uinput: input/output error");
  auto calls = shim_.Calls();
  ASSERT_EQ(calls.size(), 2u);  // nothing after the failed write: the touching frame never goes
  EXPECT_EQ(Written(calls), Cat({{Ev(kTablet, EV_KEY, BTN_TOOL_PEN, 1)}, PenAxes(10, 20, 0, 65535, 0, 0, 27000),
                                 {Syn(kTablet)}}));
  EXPECT_TRUE(calls[1].injected);

  // The failed sample still counts: the next one with the same flags changes neither tool nor tip.
  shim_.Start();
  ASSERT_TRUE(backend.PenInput(3, 11, 21, 310, 0, 0, 0).has_value());
  EXPECT_EQ(Written(shim_.Calls()), Cat({PenAxes(11, 21, 310, 0, 0, 0, 27000), {Syn(kTablet)}}));

  // A failure inside a chord still releases the held key.
  shim_.Start("write:3=EIO");
  std::vector<ShortcutStep> steps = {{1, KEY_LEFTCTRL}, {1, KEY_C}};
  auto sr = PlayShortcut(backend, steps);
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(Written(shim_.Calls()), (Events{Ev(kKeyboard, EV_KEY, KEY_LEFTCTRL, 1), Syn(kKeyboard),
                                            Ev(kKeyboard, EV_KEY, KEY_C, 1), Ev(kKeyboard, EV_KEY, KEY_C, 0),
                                            Syn(kKeyboard), Ev(kKeyboard, EV_KEY, KEY_LEFTCTRL, 0), Syn(kKeyboard)}));
}

// The double click's pause is not under the back-end lock: other input passes meanwhile.
TEST_F(InjectTest, DoubleClickPauseLetsOtherInputThrough) {
  ::zorvik::testing::ManualClock clock;
  auto b = New({.clock = &clock});
  ASSERT_TRUE(b.has_value());
  Backend& backend = **b;
  shim_.Start();
  std::jthread clicker([&] { EXPECT_TRUE(backend.DoubleClick(1).has_value()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ASSERT_TRUE(backend.KeyPress(KEY_Z, true).has_value());
  clock.Advance(milliseconds(50));
  clicker.join();
  EXPECT_EQ(Written(shim_.Calls()), Cat({Button(BTN_LEFT, 1), Button(BTN_LEFT, 0), Key(KEY_Z, 1),
                                         Button(BTN_LEFT, 1), Button(BTN_LEFT, 0)}));
}

// A chord holds the lock across its click wait: input from elsewhere waits for the whole chord.
TEST_F(InjectTest, ChordHoldsTheLockAcrossItsClickWait) {
  ::zorvik::testing::ManualClock clock;
  auto b = New({.clock = &clock});
  ASSERT_TRUE(b.has_value());
  Backend& backend = **b;
  shim_.Start();
  std::jthread chord([&] {
    std::vector<ShortcutStep> steps = {{1, KEY_LEFTCTRL}, {2, 1}};
    EXPECT_TRUE(PlayShortcut(backend, steps).has_value());
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  std::jthread other([&] { EXPECT_TRUE(backend.KeyPress(KEY_Z, true).has_value()); });
  std::this_thread::sleep_for(milliseconds(50));  // let the other caller reach the lock
  clock.Advance(milliseconds(5));
  chord.join();
  other.join();
  EXPECT_EQ(Written(shim_.Calls()), Cat({Key(KEY_LEFTCTRL, 1), Button(BTN_LEFT, 1), Button(BTN_LEFT, 0),
                                         Key(KEY_LEFTCTRL, 0), Key(KEY_Z, 1)}));
}

}  // namespace
}  // namespace zorvik::input::uinput::test
