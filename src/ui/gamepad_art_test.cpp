// The controller picture's rules: names through the alias tables, axes through their roles and
// thresholds, the stick offset, the scale and what is drawn at it (read back from the operation
// list), the colours of both palettes; and the axis bar's fill.
#include "src/ui/gamepad_art.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/gamepad_tab.h"
#include "src/ui/path_testing.h"
#include "teglo/op/ops.h"
#include "teglo/widget/widget_testing.h"

namespace zorvik::ui::gamepadarttest {
namespace {

using P = GamepadPart;

GamepadNames Names(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

// A controller whose only button, named name, is pressed.
GamepadControllerSnapshot OneButton(const std::string& name) {
  return {.DeviceID = "c", .Name = "Pad", .Buttons = {true}, .ButtonNames = Names({name})};
}

// A controller with the named axes at the values given.
GamepadControllerSnapshot Axes(std::vector<std::string> names, std::vector<int16_t> values) {
  return {.DeviceID = "c", .Name = "Pad", .Axes = std::move(values), .AxisNames = Names(std::move(names))};
}

GamepadArt Lit(std::initializer_list<GamepadPart> parts) {
  GamepadArt a;
  for (GamepadPart p : parts) a.Press(p);
  return a;
}

class GamepadArtTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { PrepareGamepadArt(); }
};

TEST(GamepadName, TrimmedAndLowerCasedByUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"Left Bumper", "left bumper"},
      {"  LEFT bumper \t\n", "left bumper"},
      {"\u00A0LB\u3000", "lb"},            // no-break and ideographic spaces
      {"\u2003D-Pad X\u2009", "d-pad x"},  // em and thin spaces
      {"ÄÖÜ Ω", "äöü ω"},
      {"İ", "i\u0307"},  // the dotted capital I keeps its dot as a combining mark
      {"", ""},
      {" \t ", ""},
      {"Button 3", "button 3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeGamepadName(in), want) << in;
}

TEST(GamepadArtOf, EveryButtonAliasLightsItsPart) {
  const std::pair<const char*, GamepadPart> aliases[] = {
      {"a", P::kA},
      {"Cross", P::kA},
      {"B", P::kB},
      {"circle", P::kB},
      {"X", P::kX},
      {"Square", P::kX},
      {"Y", P::kY},
      {"TRIANGLE", P::kY},
      {"LB", P::kLB},
      {"l1", P::kLB},
      {"  Left Bumper  ", P::kLB},
      {"rb", P::kRB},
      {"R1", P::kRB},
      {"right bumper", P::kRB},
      {"LT", P::kLT},
      {"L2", P::kLT},
      {"Left Trigger", P::kLT},
      {"RT", P::kRT},
      {"r2", P::kRT},
      {"Right Trigger", P::kRT},
      {"Select", P::kView},
      {"Back", P::kView},
      {"View", P::kView},
      {"Share", P::kView},
      {"Start", P::kMenu},
      {"Menu", P::kMenu},
      {"Options", P::kMenu},
      {"L3", P::kLeftStick},
      {"LS", P::kLeftStick},
      {"Left Stick", P::kLeftStick},
      {"R3", P::kRightStick},
      {"rs", P::kRightStick},
      {"Right Stick", P::kRightStick},
      {"D-Up", P::kDPadUp},
      {"DPad Up", P::kDPadUp},
      {"D-Pad Up", P::kDPadUp},
      {"D-Down", P::kDPadDown},
      {"dpad down", P::kDPadDown},
      {"D-PAD DOWN", P::kDPadDown},
      {"D-Left", P::kDPadLeft},
      {"DPad Left", P::kDPadLeft},
      {"d-pad left", P::kDPadLeft},
      {"D-Right", P::kDPadRight},
      {"dpad right", P::kDPadRight},
      {"D-Pad Right", P::kDPadRight},
      {"Xbox", P::kGuide},
      {"Guide", P::kGuide},
      {"Home", P::kGuide},
      {"PS", P::kGuide},
  };
  ASSERT_EQ(std::size(aliases), 49u);
  for (const auto& [name, part] : aliases) EXPECT_EQ(GamepadArtOf(OneButton(name)), Lit({part})) << name;
  // Released, a known name lights nothing.
  GamepadControllerSnapshot released = OneButton("A");
  released.Buttons[0] = false;
  EXPECT_EQ(GamepadArtOf(released), GamepadArt{});
}

TEST(GamepadArtOf, NamesThatMatchNothingLeaveThePictureAtRest) {
  // Generic names, everything pressed and every axis at its end.
  GamepadControllerSnapshot generic{.DeviceID = "js0",
                                    .Name = "Pad",
                                    .Axes = {32767, -32768, 32767, 32767},
                                    .Buttons = {true, true, true},
                                    .AxisNames = Names(GenericAxisNames(4)),
                                    .ButtonNames = Names(GenericButtonNames(3))};
  EXPECT_EQ(GamepadArtOf(generic), GamepadArt{});
  // Near misses of real names, and indexes past the name lists.
  GamepadControllerSnapshot odd{.DeviceID = "js1",
                                .Name = "Pad",
                                .Axes = {32767, 32767, 32767},
                                .Buttons = {true, true, true},
                                .AxisNames = Names({"left-stick-x", "L T"}),
                                .ButtonNames = Names({"bumper", "a1"})};
  EXPECT_EQ(GamepadArtOf(odd), GamepadArt{});
  GamepadControllerSnapshot unnamed{.DeviceID = "js2", .Name = "Pad", .Axes = {32767}, .Buttons = {true}};
  EXPECT_EQ(GamepadArtOf(unnamed), GamepadArt{});
}

TEST(GamepadArtOf, AxisRolesMoveTheSticks) {
  struct Case {
    std::vector<std::string> names;
    std::vector<int16_t> values;
    float lx, ly, rx, ry;
  };
  const Case cases[] = {
      {{"Left Stick X", "Left Stick Y", "Right Stick X", "Right Stick Y"},
       {32767, -32768, 0, -32767},
       1,
       -1,
       0,
       -1},
      {{"left x", "left y", "right x", "right y"}, {16384, 0, 0, 32767}, 16384.0f / 32767, 0, 0, 1},
      {{"LX", "ly", "RX", "ry"}, {-1, 1, 2, -2}, -1.0f / 32767, 1.0f / 32767, 2.0f / 32767, -2.0f / 32767},
      // A later axis of the same role overwrites the earlier one, whatever its value.
      {{"lx", "Left Stick X"}, {32767, 0}, 0, 0, 0, 0},
      {{"right y", "ry", "Right Y"}, {100, 200, -300}, 0, 0, 0, -300.0f / 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front());
    const GamepadArt a = GamepadArtOf(Axes(c.names, c.values));
    EXPECT_FLOAT_EQ(a.LX, c.lx);
    EXPECT_FLOAT_EQ(a.LY, c.ly);
    EXPECT_FLOAT_EQ(a.RX, c.rx);
    EXPECT_FLOAT_EQ(a.RY, c.ry);
    EXPECT_EQ(a.Down, GamepadArt{}.Down);
  }
  EXPECT_FLOAT_EQ(GamepadAxisUnit(-32768), -1);
  EXPECT_FLOAT_EQ(GamepadAxisUnit(-32767), -1);
  EXPECT_FLOAT_EQ(GamepadAxisUnit(32767), 1);
  EXPECT_FLOAT_EQ(GamepadAxisUnit(0), 0);
}

TEST(GamepadArtOf, DPadAndTriggerThresholdsAreStrict) {
  struct Case {
    std::vector<std::string> names;
    std::vector<int16_t> values;
    GamepadArt want;
  };
  const Case cases[] = {
      {{"D-Pad X"}, {-8192}, Lit({P::kDPadLeft})},
      {{"D-Pad X"}, {-8191}, {}},
      {{"D-Pad X"}, {8191}, {}},
      {{"D-Pad X"}, {8192}, Lit({P::kDPadRight})},
      {{"dpad y"}, {-32768}, Lit({P::kDPadUp})},
      {{"hat y"}, {8192}, Lit({P::kDPadDown})},
      {{"Hat X"}, {0}, {}},
      // Two axes of one role light both arms: a D-pad axis never clears an arm.
      {{"d-pad x", "hat x"}, {-32768, 32767}, Lit({P::kDPadLeft, P::kDPadRight})},
      {{"d-pad x", "hat x"}, {-32768, 0}, Lit({P::kDPadLeft})},
      // A trigger axis rests at its minimum.
      {{"LT"}, {-32768}, {}},
      {{"LT"}, {8191}, {}},
      {{"LT"}, {8192}, Lit({P::kLT})},
      {{"r2", "Right Trigger"}, {32767, -32768}, Lit({P::kRT})},  // a later resting axis does not darken it
      {{"left trigger"}, {32767}, Lit({P::kLT})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(GamepadArtOf(Axes(cases[i].names, cases[i].values)), cases[i].want) << i;
  }
  // A pressed trigger button lights the trigger whatever its axis says; a pressed D-pad button keeps
  // its arm lit against an axis pointing the other way.
  GamepadControllerSnapshot both{.DeviceID = "c",
                                 .Name = "Pad",
                                 .Axes = {-32768, 32767},
                                 .Buttons = {true, true},
                                 .AxisNames = Names({"LT", "D-Pad Y"}),
                                 .ButtonNames = Names({"LT", "D-Up"})};
  EXPECT_EQ(GamepadArtOf(both), Lit({P::kLT, P::kDPadUp, P::kDPadDown}));
}

TEST(GamepadArtOf, TheDevicesOwnNamesReachEveryPart) {
  // What a paired device's controller lights by button index: index 2 is Y.
  GamepadControllerSnapshot dev{
      .DeviceID = "d", .Name = "iPad", .AxisNames = DeviceAxisNames(), .ButtonNames = DeviceButtonNames()};
  dev.Axes.assign(6, 0);
  const GamepadPart by_index[] = {P::kA,         P::kB,          P::kY,      P::kX,        P::kLB,
                                  P::kRB,        P::kLT,         P::kRT,     P::kView,     P::kMenu,
                                  P::kLeftStick, P::kRightStick, P::kDPadUp, P::kDPadDown, P::kDPadLeft,
                                  P::kDPadRight, P::kGuide};
  for (size_t i = 0; i < std::size(by_index); ++i) {
    dev.Buttons.assign(17, false);
    dev.Buttons[i] = true;
    EXPECT_EQ(GamepadArtOf(dev), Lit({by_index[i]})) << i;
  }
}

TEST(GamepadStickOffset, ScaledThenHeldToTheTravel) {
  struct Case {
    float x, y, ox, oy;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 6.56f, 0},
      {0, 1, 0, 6.56f},  // positive y is down
      {-1, 0, -6.56f, 0},
      {0.5f, -0.5f, 3.28f, -3.28f},
      {1, 1, 4.6386f, 4.6386f},  // held to the travel, not 6.56 on each axis
      {-1, -1, -4.6386f, -4.6386f},
      {1, -0.5f, 5.8674f, -2.9337f},
  };
  for (const Case& c : cases) {
    const teglo::f32::Point o = GamepadStickOffset(c.x, c.y);
    EXPECT_NEAR(o.X, c.ox, 1e-4) << c.x << "," << c.y;
    EXPECT_NEAR(o.Y, c.oy, 1e-4) << c.x << "," << c.y;
  }
}

TEST(GamepadArtPalette, BothThemes) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark, ThemeMode::kFollowDesktop}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const Theme th = NewThemeMode(mode);
    const Palette& p = th.Palette;
    const bool dark = mode == ThemeMode::kDark;
    const GamepadArtColors c = GamepadArtPalette(th);
    EXPECT_EQ(c.Well, dark ? (teglo::image::NRGBA{0x14, 0x14, 0x16, 0xFF})
                           : (teglo::image::NRGBA{0xE4, 0xE4, 0xEA, 0xFF}));
    EXPECT_EQ(c.OnLine, dark ? (teglo::image::NRGBA{0x3D, 0x9B, 0xFF, 0xFF})
                             : (teglo::image::NRGBA{0x00, 0x5E, 0xCC, 0xFF}));
    EXPECT_EQ(c.Body, p.BgLight);
    EXPECT_EQ(c.Part, p.Surface);
    EXPECT_EQ(c.Line, p.TextSecondary);
    EXPECT_EQ(c.Label, p.TextSecondary);
    EXPECT_EQ(c.Ring, (teglo::image::NRGBA{p.TextSecondary.R, p.TextSecondary.G, p.TextSecondary.B,
                                           static_cast<uint8_t>(p.TextSecondary.A / 2)}));
    EXPECT_EQ(c.On, p.Primary);
    EXPECT_EQ(c.OnRing, (teglo::image::NRGBA{p.White.R, p.White.G, p.White.B, 127}));
    EXPECT_EQ(c.OnLabel, p.White);
  }
  EXPECT_EQ(HalfAlpha({1, 2, 3, 255}), (teglo::image::NRGBA{1, 2, 3, 127}));
  EXPECT_EQ(HalfAlpha({1, 2, 3, 1}), (teglo::image::NRGBA{1, 2, 3, 0}));
}

// The size the picture takes, at one or two pixels per dp.
TEST_F(GamepadArtTest, WidthCapScaleAndNoRoom) {
  struct Case {
    float px;
    teglo::image::Point max;
    teglo::image::Point want;
  };
  const Case cases[] = {
      {1, {1000, 1000}, {460, 373}},  // capped at 460 dp: 302 × 460 / 372 = 373.4
      {2, {2000, 2000}, {920, 746}}, {1, {372, 1000}, {372, 302}},
      {1, {1000, 151}, {186, 151}},  // the height decides
      {1, {186, 1000}, {186, 151}},  {1, {0, 1000}, {0, 0}},
      {1, {1000, 0}, {0, 0}},
  };
  const Theme th = NewThemeMode(ThemeMode::kLight);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Pt({static_cast<float>(c.max.X), static_cast<float>(c.max.Y)}));
    teglo::op::Ops ops;
    teglo::layout::Context gtx = testing::Ctx(ops, c.px);
    gtx.Constraints.Max = c.max;
    EXPECT_EQ(LayoutGamepadArt(gtx, th, GamepadArt{}).Size, c.want);
    EXPECT_EQ(testing::PaintedPaths(ops).empty(), c.want.X == 0);
  }
}

// The body first after the triggers, its outline 2.2 units wide; each stick's well stays while the
// cap and ring move by the stick's offset; pressed parts take the pressed colours.
TEST_F(GamepadArtTest, WhatIsPaintedWhereAtAScale) {
  const Theme th = NewThemeMode(ThemeMode::kDark);
  const GamepadArtColors col = GamepadArtPalette(th);
  teglo::op::Ops ops;
  teglo::layout::Context gtx = testing::Ctx(ops, 2);
  gtx.Constraints.Max = {744, 604};  // a scale of 2
  GamepadArt art = Lit({P::kRightStick});
  art.LX = 1;
  art.LY = 1;
  art.RX = -1;
  ASSERT_EQ(LayoutGamepadArt(gtx, th, art).Size, (teglo::image::Point{744, 604}));
  const std::vector<testing::Painted> paints = testing::PaintedPaths(ops);

  // The body's fill, then its outline, over the two triggers' fills.
  const auto body = std::find_if(paints.begin(), paints.end(),
                                 [&](const testing::Painted& p) { return p.color == col.Body; });
  ASSERT_NE(body, paints.end());
  ASSERT_NE(body + 1, paints.end());
  EXPECT_EQ(body->stroke, 0);
  EXPECT_EQ(
      std::count_if(paints.begin(), body, [&](const testing::Painted& p) { return p.color == col.Part; }), 2);
  EXPECT_EQ((body + 1)->color, col.Line);
  EXPECT_FLOAT_EQ((body + 1)->stroke, 4.4f);
  ASSERT_FALSE(body->segs.empty());
  EXPECT_EQ(testing::Pt(body->segs.front().pts.front()),
            testing::Pt({(185.8f + 0.5294f) * 2, (46 - 1.5881f) * 2}));

  // A circle is four cubics from its rightmost point; find each by where it starts.
  const auto circle_at = [&](teglo::f32::Point centre, float r, teglo::image::NRGBA color, float stroke) {
    const std::string start = testing::Pt({(centre.X + r) * 2, centre.Y * 2});
    return std::count_if(paints.begin(), paints.end(), [&](const testing::Painted& p) {
      return p.color == color && p.stroke == stroke && !p.segs.empty() &&
             testing::Pt(p.segs.front().pts.front()) == start && p.segs.size() >= 4;
    });
  };
  const teglo::f32::Point left{81.2645f, 116.2195f};
  const teglo::f32::Point right{244.0962f, 177.5387f};
  const teglo::f32::Point left_moved{left.X + 4.6386f, left.Y + 4.6386f};
  const teglo::f32::Point right_moved{right.X - 6.56f, right.Y};
  EXPECT_EQ(circle_at(left, 25, col.Well, 0), 1);  // the well does not move
  EXPECT_EQ(circle_at(left_moved, 18.44f, col.Part, 0), 1);
  EXPECT_EQ(circle_at(left_moved, 18.44f, col.Line, 3.2f), 1);
  EXPECT_EQ(circle_at(left_moved, 12.44f, col.Ring, 2.4f), 1);
  EXPECT_EQ(circle_at(right, 25, col.Well, 0), 1);
  EXPECT_EQ(circle_at(right_moved, 18.44f, col.On, 0), 1);  // pressed
  EXPECT_EQ(circle_at(right_moved, 18.44f, col.OnLine, 3.2f), 1);
  EXPECT_EQ(circle_at(right_moved, 12.44f, col.OnRing, 2.4f), 1);
  EXPECT_EQ(circle_at(left, 18.44f, col.Part, 0), 0);  // no cap left at rest

  // The letters and shoulder labels, in drawing order, with the face letters in the rest colour.
  std::vector<std::string> texts;
  for (const testing::TextAt& t : testing::TextsOf(ops)) {
    texts.push_back(t.text);
    EXPECT_EQ(t.color, col.Label) << t.text;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"LT", "RT", "LB", "RB", "Y", "A", "X", "B"}));
}

TEST_F(GamepadArtTest, LabelsUnderAPixelAreSkipped) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  const auto texts_at = [&](int64_t width) {
    teglo::op::Ops ops;
    teglo::layout::Context gtx = testing::Ctx(ops, 1);
    gtx.Constraints.Max = {width, 1000};
    LayoutGamepadArt(gtx, th, Lit({P::kA}));
    std::vector<std::string> out;
    for (const testing::TextAt& t : testing::TextsOf(ops)) out.push_back(t.text);
    return out;
  };
  // 35 / 372: the shoulders' 10 units are 0.94 pixels, the letters' 12 units 1.13.
  EXPECT_EQ(texts_at(35), (std::vector<std::string>{"Y", "A", "X", "B"}));
  EXPECT_EQ(texts_at(38), (std::vector<std::string>{"LT", "RT", "LB", "RB", "Y", "A", "X", "B"}));
  EXPECT_TRUE(texts_at(30).empty());  // 12 × 30 / 372 = 0.97
}

// Drawing the picture before the start-up step parsed its paths is a programming error: it stops
// with a message that names the step. The child process runs this test alone, so nothing in it
// has prepared the picture.
TEST(GamepadArtDeathTest, DrawingBeforeTheStartUpStepStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Theme th = NewThemeMode(ThemeMode::kLight);
  EXPECT_DEATH(
      {
        teglo::op::Ops ops;
        (void)LayoutGamepadArt(testing::Ctx(ops, 1), th, GamepadArt{});
      },
      "drawn before PrepareGamepadArt");
}

TEST(GamepadAxisBar, FillFromTheCentreAndTheMark) {
  struct Case {
    int16_t value;
    int64_t width;
    float px;
    std::optional<std::pair<int64_t, int64_t>> fill;  // x range of the Primary fill
    std::pair<int64_t, int64_t> mark;
  };
  const Case cases[] = {
      {32767, 200, 1, {{100, 200}}, {100, 101}},  // the right half
      {-32768, 200, 1, {{0, 100}}, {100, 101}},   // the left half
      {0, 200, 1, std::nullopt, {100, 101}},      // the track and the mark only
      {1, 200, 1, std::nullopt, {100, 101}},      // 100.003 truncates to the centre
      {328, 200, 1, {{100, 101}}, {100, 101}},    // 101.0009: one pixel, its corners no wider
      {-16384, 201, 1, {{50, 100}}, {100, 101}},  // 50.25; the centre of an odd width truncates
      {32767, 400, 2, {{200, 400}}, {199, 202}},  // a 2-pixel mark from m − 1 to m + 2
  };
  const Theme th = NewThemeMode(ThemeMode::kLight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    teglo::op::Ops ops;
    teglo::layout::Context gtx = testing::Ctx(ops, c.px);
    gtx.Constraints = {{c.width, 0}, {c.width, 1000}};
    const teglo::layout::Dimensions d = LayoutGamepadAxisBar(gtx, th, c.value);
    EXPECT_EQ(d.Size, (teglo::image::Point{c.width, static_cast<int64_t>(12 * c.px)}));
    const auto track = teglo::widgettest::PaintsOf(ops, th.Palette.BgLight);
    ASSERT_EQ(track.size(), 1u);
    EXPECT_EQ(track[0].Area(), (teglo::image::Rectangle{{0, 0}, d.Size}));
    const auto fill = teglo::widgettest::PaintsOf(ops, th.Palette.Primary);
    if (c.fill) {
      ASSERT_EQ(fill.size(), 1u);
      EXPECT_EQ(fill[0].Area(), (teglo::image::Rectangle{{c.fill->first, 0}, {c.fill->second, d.Size.Y}}));
    } else {
      EXPECT_TRUE(fill.empty());
    }
    const auto mark = teglo::widgettest::PaintsOf(ops, {0, 0, 0, 48});
    ASSERT_EQ(mark.size(), 1u);
    EXPECT_EQ(mark[0].Area(), (teglo::image::Rectangle{{c.mark.first, 0}, {c.mark.second, d.Size.Y}}));
  }
}

}  // namespace
}  // namespace zorvik::ui::gamepadarttest
