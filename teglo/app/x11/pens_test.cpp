// The pen registry and the XInput2 device dispatch on hand-built records: no X server can have a
// tablet here (no input devices, so no driver can make a device with a pressure valuator).
#include "teglo/app/x11/pens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "teglo/app/x11/xi2.h"

namespace teglo::app::x11 {
namespace {

namespace pointer = io::pointer;
namespace key = io::key;
using Strings = std::vector<std::string>;

// Renders one event as a single comparable string. Time appears in whole milliseconds only when it
// is nonzero. Pressure is printed to three decimals, tilt to two and rotation to one. The eraser
// flag and the modifiers are added only when set. Every expected string in the scenarios below is
// written in this form, so changing the format means rewriting them all.
std::string Show(const pointer::Event& e) {
  // A cancel is matched whole against PenCancel(). An event that differs from it in any field,
  // even one with Kind Cancel, is printed in full instead.
  if (e == PenCancel()) return "Cancel";
  std::string s =
      fmt::format("{} {} B={} pos=({:g},{:g})", pointer::String(e.Kind), pointer::String(e.Source),
                  pointer::String(e.Buttons), e.Position.X, e.Position.Y);
  // Nanoseconds are cut to whole milliseconds: 7 ms (7000000 ns) prints "t=7". Events built by Ev
  // keep time 0, so their strings carry no t=.
  if (e.Time.count() != 0) s += fmt::format(" t={}", e.Time.count() / 1000000);
  // Fixed precision keeps the strings stable. Pressure 1024 on a 0..2047 range is 0.50024 and
  // prints "P=0.500".
  s += fmt::format(" P={:.3f} T=({:.2f},{:.2f}) R={:.1f}", e.Pressure, e.Tilt.X, e.Tilt.Y, e.Rotation);
  if (e.Eraser) s += " eraser";
  if (e.Modifiers != key::Modifiers{}) s += " " + key::String(e.Modifiers);
  return s;
}

// Keeps the events' order and count, so a step's expected list checks both. An empty span gives an
// empty list.
Strings ShowAll(std::span<const pointer::Event> events) {
  Strings out;
  for (const pointer::Event& e : events) out.push_back(Show(e));
  return out;
}

TEST(X11PenToolTest, Naming) {
  struct Case {
    const char* name;
    bool pressure, touch;
    PenKind want;
  };
  // An eraser counts as a pen too: both flags are set. kNot is the default, with both false.
  const PenKind kNot{}, kPen{true, false}, kEraser{true, true};
  // The last word of the name decides, after surrounding spaces and a "(…)" or ":N" suffix are cut
  // and the rest is lower-cased. "Tablet Pen Eraser (0x5A)" ends in "eraser". Pad, mouse, lens,
  // cursor and touch tools are not pens. "Touchscreen Pen" fails on its touch class and "Tablet
  // Pen stylus" fails without pressure.
  const Case cases[] = {
      {"Tablet Pen Eraser (0x5A)", true, false, kEraser},
      {"Tablet Pen stylus:2", true, false, kPen},
      {"Tablet Pad pad", true, false, kNot},
      {"Tablet Mouse", true, false, kNot},
      {"Tablet Lens", true, false, kNot},
      {"Tablet Cursor", true, false, kNot},
      {"Some Touch", true, false, kNot},
      {"Touchscreen Pen", true, true, kNot},
      {"Tablet Pen stylus", false, false, kNot},
      {"  Quillmark Draft S Pen Pen (0x1234)  ", true, false, kPen},
      {"Tablet ERASER", true, false, kEraser},
      {"eraser", true, false, kEraser},
      {"Tablet eraser:3 (0x1)", true, false, kEraser},
      // A colon with nothing after it is cut too; one followed by other text is kept.
      {"Tablet eraser:", true, false, kEraser},
      {"Tablet eraser:2a", true, false, kPen},
      // "(" or ":" at the very start is no suffix.
      {"(eraser)", true, false, kPen},
      {":2", true, false, kPen},
      {"Tablet pad (0x5)", true, false, kNot},
      {"Tablet Mouse:7", true, false, kNot},
      {"", true, false, kPen},
  };
  for (const Case& c : cases) {
    // The name is streamed between quotes so that leading or trailing spaces show in a failure
    // message.
    EXPECT_EQ(PenTool(c.name, c.pressure, c.touch), c.want) << '"' << c.name << '"';
  }
}

// A tablet device: unlabelled x and y on valuators 0 and 1, pressure on 2 over 0..2047, tilt on 3
// and 4 over -64..63 with resolution 57 (degrees), and the wheel on 5 over -900..899. Later tests
// edit this list by index: index 2 is pressure and index 5 is the wheel. Reordering the list
// breaks them.
std::vector<Valuator> TabletValuators() {
  return {{"", 0, 0, 32767, 200000},
          {"", 1, 0, 32767, 200000},
          {std::string(kLabelPressure), 2, 0, 2047, 0},
          {std::string(kLabelTiltX), 3, -64, 63, 57},
          {std::string(kLabelTiltY), 4, -64, 63, 57},
          {std::string(kLabelWheel), 5, -900, 899, 0}};
}

// Axes are found by label, not by position. Each axis copies the valuator's number, range and
// resolution.
TEST(X11PenDeviceTest, ValuatorsByLabel) {
  auto d = NewPenDevice("Tablet Pen stylus", TabletValuators(), false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Tablet Pen stylus");
  EXPECT_FALSE(d->eraser);
  EXPECT_EQ(d->pressure.number, 2);
  EXPECT_EQ(d->pressure.max, 2047);
  EXPECT_EQ(d->tilt_x.number, 3);
  EXPECT_EQ(d->tilt_x.resolution, 57);
  EXPECT_EQ(d->tilt_y.number, 4);
  EXPECT_EQ(d->rotation.number, 5);
  EXPECT_EQ(d->rotation.min, -900);

  // A later valuator with the same label replaces the earlier one.
  auto v = TabletValuators();
  // A second pressure valuator, number 6 over 0..1023, is appended after the first. The device
  // must take this later one.
  v.push_back({std::string(kLabelPressure), 6, 0, 1023, 0});
  d = NewPenDevice("Tablet Pen eraser", v, false);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->eraser);
  EXPECT_EQ(d->pressure.number, 6);
  EXPECT_EQ(d->pressure.max, 1023);

  // Without "Abs Pressure" a device is never a pen, whatever its name; with a touch class neither.
  v = TabletValuators();
  // Removes index 2, the only "Abs Pressure" valuator.
  v.erase(v.begin() + 2);
  EXPECT_FALSE(NewPenDevice("Tablet Pen stylus", v, false));
  EXPECT_FALSE(NewPenDevice("Tablet Pen stylus", TabletValuators(), true));
  // A pen without tilt or rotation valuators reports 0 for them.
  d = NewPenDevice("pen", std::vector<Valuator>{{std::string(kLabelPressure), 0, 0, 1, 0}}, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->tilt_x.number, -1);
  EXPECT_EQ(d->rotation.number, -1);
  // Values written straight into axes whose number is -1 must not reach Fill. Tilt 30 and a live
  // rotation of 5 still give zero.
  d->tilt_x.value = 30;
  d->rotation.value = 5;
  d->rotation.live = true;
  pointer::Event e;
  d->Fill(e);
  EXPECT_EQ(e.Tilt, (f32::Point{0, 0}));
  EXPECT_EQ(e.Rotation, 0);
}

TEST(X11AxisTest, Conversions) {
  // Each case runs one of the three Axis conversions, chosen by conv, on a hand-built axis.
  enum Conv { kPressure, kTilt, kRotation };
  struct Case {
    Conv conv;
    Axis axis;
    float want;
  };
  // Pressure is the value's place in the range, clamped to 0..1: (150-100)/(300-100) = 0.25. An
  // empty or reversed range, or number -1, gives 0. Tilt with resolution 10 reads 5 as 0.5 rad,
  // which is 28.648 degrees. Resolution 1 turns 2 into about 114.6 degrees, which is clamped to
  // 90. With resolution 0 or 57 the value is already in degrees and is only clamped. For rotation,
  // the range start -900 gives 90, and a non-live wheel gives 0.
  const Case cases[] = {
      {kPressure, {.number = 0, .min = 0, .max = 1000, .value = 500}, 0.5f},
      {kPressure, {.number = 0, .min = 100, .max = 300, .value = 150}, 0.25f},
      {kPressure, {.number = 0, .min = 0, .max = 1000, .value = 2000}, 1},
      {kPressure, {.number = 0, .min = 0, .max = 1000, .value = -5}, 0},
      {kPressure, {.number = 0, .min = 10, .max = 10, .value = 10}, 0},
      {kPressure, {.number = 0, .min = 10, .max = 5, .value = 7}, 0},
      {kPressure, {.number = -1, .min = 0, .max = 1000, .value = 500}, 0},
      // Units per radian.
      {kTilt, {.number = 0, .resolution = 10, .value = 5}, 28.64789f},
      {kTilt, {.number = 0, .resolution = 10, .value = -5}, -28.64789f},
      // Degrees already.
      {kTilt, {.number = 0, .resolution = 57, .value = 30}, 30},
      {kTilt, {.number = 0, .resolution = 0, .value = 30}, 30},
      {kTilt, {.number = 0, .resolution = 0, .value = 100}, 90},
      {kTilt, {.number = 0, .resolution = 0, .value = -100}, -90},
      {kTilt, {.number = 0, .resolution = 1, .value = 2}, 90},
      {kTilt, {.number = 0, .resolution = 1, .value = -2}, -90},
      {kTilt, {.number = -1, .resolution = 0, .value = 30}, 0},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = -900, .live = true}, 90},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = 0, .live = true}, 270},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = 449, .live = true}, 359.8f},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = 450, .live = true}, 0},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = 899, .live = true}, 90},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = 5000, .live = true}, 90},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = -2700, .live = true}, 90},
      {kRotation, {.number = 0, .min = -900, .max = 899, .value = 0, .live = false}, 0},
      {kRotation, {.number = 0, .min = 5, .max = 5, .value = 5, .live = true}, 0},
      {kRotation, {.number = -1, .min = -900, .max = 899, .value = 0, .live = true}, 0},
  };
  for (const Case& c : cases) {
    // The conversion is picked by conv. A tolerance of 1e-3 lets 28.64789 stand for 0.5 rad in
    // degrees.
    float got = c.conv == kPressure ? c.axis.Pressure() : c.conv == kTilt ? c.axis.Tilt() : c.axis.Rotation();
    EXPECT_NEAR(got, c.want, 1e-3) << "conversion " << c.conv << " of " << c.axis.value << " in ["
                                   << c.axis.min << ", " << c.axis.max << "] resolution "
                                   << c.axis.resolution;
    // Rotation must land in [0, 360) for every case, including values outside the range such as
    // 5000 and -2700.
    if (c.conv == kRotation) {
      EXPECT_GE(got, 0);
      EXPECT_LT(got, 360);
    }
  }
}

TEST(X11PenDeviceTest, SetValuatorsWalksTheMaskInBitOrder) {
  struct Case {
    std::vector<uint8_t> mask;
    std::vector<double> values;
    double pressure, tilt_x, tilt_y, rotation;
    bool live;
  };
  // Pressure 2, tilt 3 and 4, wheel 9 (in the second byte); valuators 0 and 1 are x and y.
  const Case cases[] = {
      {{0b00111111, 0b10}, {1, 2, 300, -10, 20, 0, 450}, 300, -10, 20, 450, true},
      // Only pressure changed: the others keep their values.
      {{0b00000100}, {700}, 700, 0, 0, 0, false},
      // Fewer values than set bits: the walk stops where the values end.
      {{0b00011100}, {5, 6}, 5, 6, 0, 0, false},
      // An empty mask changes nothing; values without bits are never taken.
      {{}, {1, 2, 3}, 0, 0, 0, 0, false},
      // A zero wheel value does not bring the rotation to life.
      {{0, 0b10}, {0}, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh device, so values from earlier cases never carry over.
    std::vector<Valuator> v = TabletValuators();
    // Moving the wheel to valuator 9 makes the mask reach into a second byte.
    v[5].number = 9;
    auto d = NewPenDevice("pen", v, false);
    ASSERT_TRUE(d);
    d->SetValuators(c.mask, c.values);
    EXPECT_EQ(d->pressure.value, c.pressure);
    EXPECT_EQ(d->tilt_x.value, c.tilt_x);
    EXPECT_EQ(d->tilt_y.value, c.tilt_y);
    EXPECT_EQ(d->rotation.value, c.rotation);
    EXPECT_EQ(d->rotation.live, c.live);
  }
}

// With pressure and tilt x both on valuator 2, the value goes only to pressure, the axis checked
// first. Tilt x keeps 0.
TEST(X11PenDeviceTest, TwoAxesOnOneValuatorFeedTheFirstInOrder) {
  std::vector<Valuator> v = {{std::string(kLabelPressure), 2, 0, 100, 0},
                             {std::string(kLabelTiltX), 2, 0, 100, 0}};
  auto d = NewPenDevice("pen", v, false);
  ASSERT_TRUE(d);
  d->SetValuators(std::vector<uint8_t>{0b100}, std::vector<double>{42});
  EXPECT_EQ(d->pressure.value, 42);
  EXPECT_EQ(d->tilt_x.value, 0);
}

// Hand-built device events.
constexpr int kPen = 11, kEraser = 12, kMouse = 6;
// Bits 0-5: x, y, pressure, tilt x, tilt y and wheel. They match the six values PenEv passes, in
// the same order.
const std::vector<uint8_t> kAllPenBits = {0b00111111};

XIEvent Ev(int type, int source, int button, float x, float y, std::vector<uint8_t> mask = {},
           std::vector<double> values = {}) {
  // Time stays 0 unless a caller sets it, which keeps "t=" out of the scenario strings.
  XIEvent e;
  e.evtype = type;
  e.source = source;
  e.button = button;
  e.pos = {x, y};
  e.mask = std::move(mask);
  e.values = std::move(values);
  return e;
}
// A pen event with every valuator: x, y, pressure, tilt x/y (degrees), wheel.
XIEvent PenEv(int type, int source, int button, float x, float y, double pressure, double tx, double ty,
              double wheel) {
  // x and y go in both as the position and as the values of valuators 0 and 1.
  return Ev(type, source, button, x, y, kAllPenBits, {x, y, pressure, tx, ty, wheel});
}

// The pen (id 11) and the eraser (id 12) share one valuator list. The eraser flag comes only from
// the name. Id 6, the mouse, is never a device here, so it is never a pen. Dereferencing assumes
// both names make pens.
Pens::Devices TwoPens() {
  Pens::Devices d;
  d.emplace(kPen, *NewPenDevice("Tablet Pen stylus", TabletValuators(), false));
  d.emplace(kEraser, *NewPenDevice("Tablet Pen eraser", TabletValuators(), false));
  return d;
}

// One step of a scenario: an event and what the registry answers.
struct Step {
  XIEvent ev;
  Strings want;
  bool pen;
};

// Every step gets the same modifiers. The step index in each failure message points to the step
// that failed.
void RunSteps(Pens& pens, const std::vector<Step>& steps, key::Modifiers mods = {}) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    Pens::Handled h = pens.Handle(mods, s.ev);
    EXPECT_EQ(ShowAll(h.events), s.want) << "step " << i;
    EXPECT_EQ(h.pen, s.pen) << "step " << i;
  }
}

TEST(X11PensTest, Scenarios) {
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // Hover pressure prints 0 because the tip is not down, and tilt -100 degrees clamps to -90. A
  // press of button 1 becomes ButtonPrimary with pressure 0.5. A motion carrying only the pressure
  // bit keeps the tilt. After the tip is released, barrel button 2 (ButtonSecondary) stays held
  // and pressure reads 0. Button 3 is ButtonTertiary. An all-zero mask changes nothing. A wheel
  // value of 449 reads 359.8.
  std::vector<Scenario> scenarios = {
      {"hover reports no pressure; the tip and its pressure; barrel buttons",
       {
           {PenEv(kXIMotion, kPen, 0, 10.5f, 20.25f, 1024, 30, -100, 0),
            {"Move Pen B= pos=(10.5,20.25) P=0.000 T=(30.00,-90.00) R=0.0"},
            true},
           {PenEv(kXIButtonPress, kPen, 1, 11, 21, 1024, 30, -64, 0),
            {"Press Pen B=ButtonPrimary pos=(11,21) P=0.500 T=(30.00,-64.00) R=0.0"},
            true},
           {Ev(kXIMotion, kPen, 0, 12, 22, {0b100}, {2047}),
            {"Move Pen B=ButtonPrimary pos=(12,22) P=1.000 T=(30.00,-64.00) R=0.0"},
            true},
           {Ev(kXIButtonPress, kPen, 2, 12, 22),
            {"Press Pen B=ButtonPrimary|ButtonSecondary pos=(12,22) P=1.000 T=(30.00,-64.00) R=0.0"},
            true},
           {Ev(kXIButtonRelease, kPen, 1, 12, 22),
            {"Release Pen B=ButtonSecondary pos=(12,22) P=0.000 T=(30.00,-64.00) R=0.0"},
            true},
           {Ev(kXIButtonPress, kPen, 3, 12, 22),
            {"Press Pen B=ButtonSecondary|ButtonTertiary pos=(12,22) P=0.000 T=(30.00,-64.00) R=0.0"},
            true},
           {Ev(kXIButtonRelease, kPen, 2, 12, 22),
            {"Release Pen B=ButtonTertiary pos=(12,22) P=0.000 T=(30.00,-64.00) R=0.0"},
            true},
       }},
      {"the wheel comes to life with its first non-zero value",
       {
           {PenEv(kXIMotion, kPen, 0, 1, 1, 0, 0, 0, 0),
            {"Move Pen B= pos=(1,1) P=0.000 T=(0.00,0.00) R=0.0"},
            true},
           {Ev(kXIMotion, kPen, 0, 1, 1, {0, 0}, {}),
            {"Move Pen B= pos=(1,1) P=0.000 T=(0.00,0.00) R=0.0"},
            true},
           {PenEv(kXIMotion, kPen, 0, 1, 1, 0, 0, 0, 449),
            {"Move Pen B= pos=(1,1) P=0.000 T=(0.00,0.00) R=359.8"},
            true},
           // Back at 0 the wheel stays live: 0 is 270 degrees.
           {PenEv(kXIMotion, kPen, 0, 1, 1, 0, 0, 0, 0),
            {"Move Pen B= pos=(1,1) P=0.000 T=(0.00,0.00) R=270.0"},
            true},
       }},
      {"a pen press followed by mouse motion cancels first; the pen's buttons are gone",
       {
           {PenEv(kXIButtonPress, kPen, 1, 5, 5, 2047, 0, 0, 0),
            {"Press Pen B=ButtonPrimary pos=(5,5) P=1.000 T=(0.00,0.00) R=0.0"},
            true},
           {Ev(kXIMotion, kMouse, 0, 7, 7, {0b11}), {"Cancel"}, false},
           {Ev(kXIMotion, kMouse, 0, 8, 8, {0b11}), {}, false},
           {Ev(kXIMotion, kPen, 0, 6, 6), {"Move Pen B= pos=(6,6) P=0.000 T=(0.00,0.00) R=0.0"}, true},
       }},
      {"the eraser takes over from the pen",
       {
           {PenEv(kXIButtonPress, kPen, 1, 5, 5, 2047, 0, 0, 0),
            {"Press Pen B=ButtonPrimary pos=(5,5) P=1.000 T=(0.00,0.00) R=0.0"},
            true},
           {PenEv(kXIMotion, kEraser, 0, 9, 9, 100, 0, 0, 0),
            {"Cancel", "Move Pen B= pos=(9,9) P=0.000 T=(0.00,0.00) R=0.0 eraser"},
            true},
       }},
      {"a pen's wheel button is the mouse's and ends no stroke",
       {
           {PenEv(kXIButtonPress, kPen, 1, 5, 5, 2047, 0, 0, 0),
            {"Press Pen B=ButtonPrimary pos=(5,5) P=1.000 T=(0.00,0.00) R=0.0"},
            true},
           {Ev(kXIButtonPress, kPen, 4, 5, 5), {}, false},
           {Ev(kXIButtonRelease, kPen, 5, 5, 5), {}, false},
           {Ev(kXIButtonRelease, kPen, 1, 5, 5),
            {"Release Pen B= pos=(5,5) P=0.000 T=(0.00,0.00) R=0.0"},
            true},
       }},
      {"the mouse alone gives nothing here",
       {
           {Ev(kXIButtonPress, kMouse, 1, 5, 5), {}, false},
           {Ev(kXIMotion, kMouse, 0, 5, 5, {0b11}), {}, false},
       }},
  };
  // The scenarios after the barrel buttons cover takeovers. Mouse motion after a pen press gives
  // one cancel and then nothing, and the pen's next motion holds no buttons. An eraser that takes
  // over returns a cancel and its own move in one result, which needs room for two events. Pen
  // buttons 4 and 5 go to the mouse without ending the stroke.
  for (Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fresh registry per scenario keeps an active pen and held buttons from leaking into the
    // next one.
    Pens pens;
    // The first scan of an empty registry has no active pen to cancel.
    EXPECT_TRUE(pens.SetDevices(TwoPens()).empty());
    RunSteps(pens, s.steps);
  }
}

// The modifiers given to Handle are copied into pen events: Ctrl|Shift prints as "Ctrl-Shift".
TEST(X11PensTest, ModifiersReachPenEvents) {
  Pens pens;
  pens.SetDevices(TwoPens());
  RunSteps(pens,
           {{Ev(kXIMotion, kPen, 0, 1, 2),
             {"Move Pen B= pos=(1,2) P=0.000 T=(0.00,0.00) R=0.0 Ctrl-Shift"},
             true}},
           key::Modifiers::kCtrl | key::Modifiers::kShift);
}

TEST(X11PensTest, LeavingTheWindow) {
  struct Case {
    const char* name;
    int source, detail;
    bool active;  // a pen stroke is going on
    Strings want;
  };
  const Case cases[] = {
      {"the active pen leaves", kPen, 0, true, {"Cancel"}},
      {"into a child window", kPen, kXINotifyInferior, true, {}},
      {"another device leaves", kMouse, 0, true, {}},
      {"no pen active", kPen, 0, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pens pens;
    pens.SetDevices(TwoPens());
    // A press of button 1 with an empty mask is enough to make the pen active with its tip held.
    if (c.active) pens.Handle({}, Ev(kXIButtonPress, kPen, 1, 1, 1));
    EXPECT_EQ(ShowAll(pens.Leave(c.source, c.detail)), c.want);
    // The pen stays active only when a stroke was going and no cancel came, that is, a leave into
    // a child or by another device. After a cancel, active() is 0.
    EXPECT_EQ(pens.active(), c.want.empty() && c.active ? kPen : 0);
    if (!c.want.empty()) {
      // The stroke's buttons are gone: the pen's next event is a hover.
      EXPECT_EQ(ShowAll(pens.Handle({}, Ev(kXIMotion, kPen, 0, 1, 1)).events),
                Strings{"Move Pen B= pos=(1,1) P=0.000 T=(0.00,0.00) R=0.0"});
    }
  }
}

TEST(X11PensTest, Rescans) {
  // A stroke with the tip down at half pressure, tilted, the wheel live.
  auto start = [](Pens& pens) {
    pens.SetDevices(TwoPens());
    // The tip is pressed at pressure 1024 (0.500), tilted 20/-20, with wheel 450. The wheel value
    // is non-zero, so it goes live, and it reads as 0 degrees.
    pens.Handle({}, PenEv(kXIButtonPress, kPen, 1, 5, 5, 1024, 20, -20, 450));
  };
  // The next motion carries only a position. Held ButtonPrimary, pressure and tilt can appear only
  // if the device kept its state through the scan. kFresh shows them all reset.
  const std::string kKept = "Move Pen B=ButtonPrimary pos=(6,6) P=0.500 T=(20.00,-20.00) R=0.0";
  const std::string kFresh = "Move Pen B= pos=(6,6) P=0.000 T=(0.00,0.00) R=0.0";
  struct Case {
    const char* name;
    std::function<Pens::Devices()> scan;
    Strings want_scan;
    // An empty string marks a scan that removes the pen, after which no motion is checked.
    std::string want_next;  // the pen's next motion (nothing but its position)
  };
  const std::vector<Case> cases = {
      {"another device comes: the pen keeps its buttons and axes",
       [] {
         auto d = TwoPens();
         d.emplace(20, *NewPenDevice("Other Pen", TabletValuators(), false));
         return d;
       },
       {},
       kKept},
      {"another device goes",
       [] {
         auto d = TwoPens();
         d.erase(kEraser);
         return d;
       },
       {},
       kKept},
      {"the active pen is unplugged: one cancel", [] { return Pens::Devices{}; }, {"Cancel"}, ""},
      {"a device of another name under the pen's id starts afresh",
       [] {
         auto d = TwoPens();
         d.erase(kPen);
         // The same id under another name is a new device: its state starts empty. The scan sends
         // no cancel for the stroke it replaced.
         d.emplace(kPen, *NewPenDevice("Tablet Pen stylus 2", TabletValuators(), false));
         return d;
       },
       {},
       kFresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pens pens;
    start(pens);
    ASSERT_EQ(pens.active(), kPen);
    EXPECT_EQ(ShowAll(pens.SetDevices(c.scan())), c.want_scan);
    if (c.want_next.empty()) {
      EXPECT_EQ(pens.active(), 0);
      EXPECT_FALSE(pens.IsPen(kPen));
      // A second scan without the pen has nothing more to cancel.
      EXPECT_TRUE(pens.SetDevices(c.scan()).empty());
      continue;
    }
    EXPECT_EQ(ShowAll(pens.Handle({}, Ev(kXIMotion, kPen, 0, 6, 6)).events), Strings{c.want_next});
  }
}

// The window's side of the dispatch, recorded.
class RecordingTarget final : public XI2Target {
 public:
  // Always reports Shift, which is why the dispatched pen press prints "Shift". Mouse events
  // record only button, time and position, not modifiers.
  key::Modifiers Modifiers() override { return key::Modifiers::kShift; }
  void DeliverPointer(const pointer::Event& e) override { got.push_back(Show(e)); }
  void MouseButton(unsigned button, bool pressed, std::chrono::nanoseconds t, float x, float y) override {
    // Times are recorded in whole milliseconds and positions with %g, so a floored 10.0 prints as
    // "10".
    got.push_back(fmt::format("mouse {} {} t={} ({:g},{:g})", pressed ? "press" : "release", button,
                              t.count() / 1000000, x, y));
  }
  void MouseMove(std::chrono::nanoseconds t, float x, float y) override {
    got.push_back(fmt::format("mouse move t={} ({:g},{:g})", t.count() / 1000000, x, y));
  }
  Strings got;
};

TEST(X11XI2DispatchTest, PensAndTheMouse) {
  Pens pens;
  pens.SetDevices(TwoPens());
  RecordingTarget t;
  // Every event gets time 7 ms, which shows in both the mouse lines and the pen line as t=7.
  auto ev = [](int type, int source, int button, float x, float y, std::vector<uint8_t> mask) {
    XIEvent e = Ev(type, source, button, x, y, std::move(mask));
    e.time = std::chrono::milliseconds(7);
    return e;
  };
  // The mouse: positions floored; motion only when x or y changed.
  DispatchDevice(pens, ev(kXIMotion, kMouse, 0, 10.75f, 20.5f, {0b01}), t);
  DispatchDevice(pens, ev(kXIMotion, kMouse, 0, 10.75f, 20.5f, {0b10}), t);
  DispatchDevice(pens, ev(kXIMotion, kMouse, 0, 10.75f, 20.5f, {0b1100}), t);  // scroll valuators only
  DispatchDevice(pens, ev(kXIMotion, kMouse, 0, 10.75f, 20.5f, {0, 0b11}), t);
  DispatchDevice(pens, ev(kXIMotion, kMouse, 0, 10.75f, 20.5f, {}), t);
  DispatchDevice(pens, ev(kXIButtonPress, kMouse, 3, 10.75f, 20.5f, {0b11}), t);
  DispatchDevice(pens, ev(kXIButtonRelease, kMouse, 3, 10.75f, 20.5f, {}), t);
  // A pen's press, its wheel (the mouse's), then the mouse's motion: the stroke ends first.
  DispatchDevice(pens, ev(kXIButtonPress, kPen, 1, 1.5f, 2.5f, {}), t);
  DispatchDevice(pens, ev(kXIButtonPress, kPen, 4, 1.5f, 2.5f, {}), t);
  DispatchDevice(pens, ev(kXIMotion, kMouse, 0, 3.5f, 4.5f, {0b11}), t);
  EXPECT_EQ(t.got, (Strings{
                       "mouse move t=7 (10,20)",
                       "mouse move t=7 (10,20)",
                       "mouse press 3 t=7 (10,20)",
                       "mouse release 3 t=7 (10,20)",
                       "Press Pen B=ButtonPrimary pos=(1.5,2.5) t=7 P=0.000 T=(0.00,0.00) R=0.0 Shift",
                       "mouse press 4 t=7 (1,2)",
                       "Cancel",
                       "mouse move t=7 (3,4)",
                   }));
}

TEST(X11PensTest, MovesPointer) {
  // Only bits 0 and 1 of the first byte count. Every other bit set, including all of byte 1, is
  // still no movement, and an empty mask is none either.
  EXPECT_FALSE(MovesPointer({}));
  EXPECT_FALSE(MovesPointer(std::vector<uint8_t>{0}));
  EXPECT_FALSE(MovesPointer(std::vector<uint8_t>{0b11111100, 0xff}));
  EXPECT_TRUE(MovesPointer(std::vector<uint8_t>{0b01}));
  EXPECT_TRUE(MovesPointer(std::vector<uint8_t>{0b10}));
}

}  // namespace
}  // namespace teglo::app::x11
