// The Gamepad tab drawn frame after frame through the frame harness with real pointer input and
// the real shaper: what it lists and writes by op-list inspection, its clicks acted on in the same
// frame; the picture rendered on llvmpipe with a pixel probe inside every part at rest and
// pressed, and the stick caps moved; the whole tab against goldens in both palettes.
// TEGLO_UPDATE_GOLDEN=1 writes the goldens instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "src/ui/gamepad_art.h"
#include "src/ui/gamepad_tab.h"
#include "src/ui/path_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/gpu/images.h"
#include "testing/teglo_frame_harness.h"

namespace zorvik::ui::gamepadtabtest {
namespace {

using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::layout::Context;
using P = GamepadPart;
namespace widgettest = teglo::widgettest;

GamepadNames Names(std::vector<std::string> names) {
  return std::make_shared<const std::vector<std::string>>(std::move(names));
}

teglo::image::RGBA Opaque(NRGBA c) { return {c.R, c.G, c.B, 255}; }

class Env : public ::testing::Environment {
 public:
  void SetUp() override { PrepareGamepadArt(); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// The tab in a window of its own, one frame per step. The state outlives the rig's harness, as the
// application's state outlives the window.
struct TabRig {
  explicit TabRig(GamepadTestState& state, ThemeMode mode = ThemeMode::kLight, Point size = {520, 640})
      : state(state), th(NewThemeMode(mode)), size(size) {}

  void Frame() {
    h.Layout(size, {1, 1}, [&](Context gtx) { return GamepadTabStyle{}.Layout(gtx, th, state); });
    texts = testing::TextsOf(h.ops());
  }
  void Click(teglo::f32::Point p) {
    h.MouseMove(p);
    h.MousePress(p);
    h.MouseRelease(p);
    Frame();
  }
  // The texts of this frame, in drawing order.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const testing::TextAt& t : texts) out.push_back(t.text);
    return out;
  }
  // Where the first label showing text starts, nudged inside its first line.
  teglo::f32::Point At(const std::string& text, int nth = 0) const {
    for (const testing::TextAt& t : texts) {
      if (t.text == text && nth-- == 0) return {t.at.X + 4, t.at.Y + 6};
    }
    ADD_FAILURE() << "no text " << text;
    return {};
  }
  const testing::TextAt* Find(const std::string& text) const {
    for (const testing::TextAt& t : texts) {
      if (t.text == text) return &t;
    }
    return nullptr;
  }

  GamepadTestState& state;
  Theme th;
  Point size;
  teglo::testing::FrameHarness h;
  std::vector<testing::TextAt> texts;
};

// The picture's own labels, in drawing order.
const std::vector<std::string> kArtLabels = {"LT", "RT", "LB", "RB", "Y", "A", "X", "B"};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(GamepadTab, NoControllersShowsOnlyTheMessageCentred) {
  GamepadTestState state;
  TabRig rig(state);
  rig.Frame();
  EXPECT_EQ(rig.Texts(), (std::vector<std::string>{kGamepadEmptyText}));
  // Rendered: the text's ink is centred both ways in the whole area.
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(520, 640));
  const teglo::image::RGBAImage img = gpu.Draw(rig.h.ops());
  int64_t x0 = 520, x1 = -1, y0 = 640, y1 = -1;
  for (int64_t y = 0; y < 640; ++y) {
    for (int64_t x = 0; x < 520; ++x) {
      if (widgettest::Near(img.At(x, y), Opaque(rig.th.Palette.Surface), 8)) continue;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
  }
  ASSERT_GE(x1, x0);
  EXPECT_NEAR(x0 + x1, 520, 4);
  EXPECT_NEAR(y0 + y1, 640, 8);
}

TEST(GamepadTab, TheDropdownListsSelectsAndClosesInOneFrame) {
  GamepadTestState state;
  state.RegisterController("a", "Pad One", Names({"Left X"}), Names({"A"}));
  state.RegisterController("b", "Pad Two", Names({"Left X"}), Names({"A"}));
  state.RegisterController("c", "Pad Three", Names({"Left X"}), Names({"A"}));
  TabRig rig(state);
  rig.Frame();
  const std::vector<std::string> details =
      Concat({kArtLabels, {kGamepadAxesHeader, "Left X", "0", kGamepadHintText}});
  EXPECT_EQ(rig.Texts(), Concat({{kGamepadControllerHeader, "Pad One"}, details}));

  // The button opens the list under it: every controller in registration order, the selected one
  // in its own colour, pushing the details down.
  const auto separator_y = [&] {
    for (const auto& p : widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.SeparatorDark)) {
      if (p.Area().Dy() == 1) return p.Area().Min.Y;
    }
    ADD_FAILURE() << "no separator";
    return int64_t{0};
  };
  const int64_t closed_separator_y = separator_y();
  rig.Click(rig.At("Pad One"));
  EXPECT_TRUE(state.DropdownOpen);
  EXPECT_EQ(rig.Texts(),
            Concat({{kGamepadControllerHeader, "Pad One", "Pad One", "Pad Two", "Pad Three"}, details}));
  EXPECT_EQ(rig.texts[1].color, rig.th.Palette.TextPrimary);  // the button
  EXPECT_EQ(rig.texts[2].color, rig.th.Palette.PrimaryText);  // the selected row
  EXPECT_EQ(rig.texts[3].color, rig.th.Palette.TextPrimary);
  EXPECT_EQ(rig.texts[4].color, rig.th.Palette.TextPrimary);
  EXPECT_GT(rig.texts[2].at.Y, rig.texts[1].at.Y);
  EXPECT_GT(rig.texts[3].at.Y, rig.texts[2].at.Y);
  EXPECT_GT(separator_y(), closed_separator_y + 3 * 20);

  // The hovered row gets its background.
  const auto bg_light_before = widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.BgLight).size();
  rig.h.MouseMove(rig.At("Pad Two", 0));
  rig.Frame();
  EXPECT_EQ(widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.BgLight).size(), bg_light_before + 1);

  // A row click selects and closes in the frame that takes it.
  rig.Click(rig.At("Pad Three"));
  EXPECT_FALSE(state.DropdownOpen);
  EXPECT_EQ(state.Snapshot().SelectedID, "c");
  EXPECT_EQ(rig.Texts(), Concat({{kGamepadControllerHeader, "Pad Three"}, details}));

  // Opened again, the new selection has the selected style.
  rig.Click(rig.At("Pad Three"));
  ASSERT_EQ(rig.Texts()[4], "Pad Three");
  EXPECT_EQ(rig.texts[4].color, rig.th.Palette.PrimaryText);
  EXPECT_EQ(rig.texts[2].color, rig.th.Palette.TextPrimary);
  // A second click on the button closes it without a change.
  rig.Click(rig.At("Pad Three"));
  EXPECT_FALSE(state.DropdownOpen);
  EXPECT_EQ(state.Snapshot().SelectedID, "c");
}

TEST(GamepadTab, TheOpenListAndSelectionOutliveTheWindow) {
  GamepadTestState state;
  state.RegisterController("a", "Pad One", Names({}), Names({}));
  state.RegisterController("b", "Pad Two", Names({}), Names({}));
  {
    TabRig rig(state);
    rig.Frame();
    rig.Click(rig.At("Pad One"));
    rig.Click(rig.At("Pad Two"));
    rig.Click(rig.At("Pad Two"));
    ASSERT_TRUE(state.DropdownOpen);
  }
  // A new window on the same state: still open, still the second pad. A controller that arrived
  // meanwhile gets its row, and its row's clicks work at once.
  state.RegisterController("c", "Pad Three", Names({}), Names({}));
  TabRig again(state, ThemeMode::kDark);
  again.Frame();
  EXPECT_EQ(again.Texts(), Concat({{kGamepadControllerHeader, "Pad Two", "Pad One", "Pad Two", "Pad Three"},
                                   kArtLabels,
                                   {kGamepadAxesHeader, kGamepadHintText}}));
  again.Click(again.At("Pad Three", 0));
  EXPECT_EQ(state.Snapshot().SelectedID, "c");
  EXPECT_FALSE(state.DropdownOpen);

  // Removing the selected controller moves the selection; removing them all leaves the message.
  state.RemoveController("c");
  again.Frame();
  EXPECT_EQ(again.Texts()[1], "Pad One");
  state.RemoveController("a");
  state.RemoveController("b");
  again.Frame();
  EXPECT_EQ(again.Texts(), (std::vector<std::string>{kGamepadEmptyText}));
}

TEST(GamepadTab, AxisRowsNamesBarsAndValues) {
  GamepadTestState state;
  state.RegisterController("dev", "iPad", DeviceAxisNames(), DeviceButtonNames());
  const int16_t values[] = {32767, -32768, 0, 1234, -1, 8192};
  for (uint8_t i = 0; i < 6; ++i) state.HandleAxisEvent("dev", i, values[i]);
  TabRig rig(state);
  rig.Frame();
  EXPECT_EQ(rig.Texts(),
            Concat({{kGamepadControllerHeader, "iPad"},
                    kArtLabels,
                    {kGamepadAxesHeader, "Left Stick X", "32767", "Left Stick Y", "-32768", "Right Stick X",
                     "0", "Right Stick Y", "1234", "D-Pad X", "-1", "D-Pad Y", "8192", kGamepadHintText}}));
  // Each row: the name at the inset, the value ending at the right inset, the rows 4 dp apart.
  const float first_row = rig.Find("Left Stick X")->at.Y;
  const float second_row = rig.Find("Left Stick Y")->at.Y;
  EXPECT_EQ(rig.Find("Left Stick X")->at.X, 14);
  EXPECT_GT(second_row, first_row + 12);
  // Bars: a Primary fill for every value but 0; -1 truncates to one pixel left of the centre.
  const auto primary = widgettest::PaintsOf(rig.h.ops(), rig.th.Palette.Primary);
  std::vector<teglo::image::Rectangle> fills;
  for (const auto& p : primary) {
    if (p.Area().Dy() == 12) fills.push_back(p.Area());
  }
  ASSERT_EQ(fills.size(), 5u);
  // The bars share one x range: the name column (at least 100 dp) and the value column (52 dp).
  const int64_t bar_x0 = fills[1].Min.X;  // -32768 fills from the bar's left end
  const int64_t bar_x1 = fills[0].Max.X;  // 32767 to its right end
  EXPECT_EQ(bar_x0, 14 + 100);
  EXPECT_EQ(bar_x1, 520 - 14 - 52);
  const int64_t m = bar_x0 + (bar_x1 - bar_x0) / 2;
  EXPECT_EQ(fills[0].Min.X, m);
  EXPECT_EQ(fills[1].Max.X, m);
  EXPECT_EQ(fills[2].Min.X, m);  // 1234 grows right
  EXPECT_EQ(fills[3], (teglo::image::Rectangle{{m - 1, fills[3].Min.Y}, {m, fills[3].Max.Y}}));
  EXPECT_EQ(fills[4].Min.X, m);
}

TEST(GamepadTab, AControllerWithoutAxesShowsThePictureAndTheHeaderOnly) {
  GamepadTestState state;
  state.RegisterController("js0", "Stick", Names({}), Names(GenericButtonNames(2)));
  TabRig rig(state);
  rig.Frame();
  EXPECT_EQ(
      rig.Texts(),
      Concat({{kGamepadControllerHeader, "Stick"}, kArtLabels, {kGamepadAxesHeader, kGamepadHintText}}));
  // The picture is as wide as it may be: 460 dp in the 492 dp left inside the insets.
  const GamepadArtColors col = GamepadArtPalette(rig.th);
  const auto wells = widgettest::PaintsOf(rig.h.ops(), col.Well);
  ASSERT_EQ(wells.size(), 2u);
  EXPECT_NEAR(wells[0].Area().Dx(), 50 * 460.0 / 372, 1.5);
}

// Probe points inside each part, in canvas units, clear of its letter, glyph and outline.
struct Probe {
  GamepadPart part;
  teglo::f32::Point at;
};
const Probe kProbes[] = {
    {P::kA, {286.6f, 144.78f}},        {P::kB, {311.2f, 120.19f}},        {P::kX, {262.0f, 120.19f}},
    {P::kY, {286.6f, 95.6f}},          {P::kLB, {120.4f, 53.9f}},         {P::kRB, {253.2f, 53.9f}},
    {P::kLT, {116.5f, 43.4f}},         {P::kRT, {260.5f, 43.7f}},         {P::kView, {156.7f, 113.35f}},
    {P::kMenu, {223.06f, 123.47f}},    {P::kLeftStick, {96.5f, 116.22f}}, {P::kRightStick, {259.3f, 177.54f}},
    {P::kDPadUp, {133.2f, 157.0f}},    {P::kDPadDown, {133.2f, 198.0f}},  {P::kDPadLeft, {113.0f, 177.8f}},
    {P::kDPadRight, {153.0f, 177.8f}}, {P::kGuide, {198.4f, 95.38f}},
};

// The picture alone, at a scale of 3, rendered.
class ArtPicture {
 public:
  explicit ArtPicture(ThemeMode mode) : th_(NewThemeMode(mode)) { EXPECT_TRUE(gpu_.Open(kW, kH)); }
  teglo::image::RGBAImage Draw(const GamepadArt& art) {
    teglo::op::Ops ops;
    Context gtx = testing::Ctx(ops, 3);
    gtx.Constraints.Max = {kW, kH};
    EXPECT_EQ(LayoutGamepadArt(gtx, th_, art).Size, (Point{kW, kH}));
    return gpu_.Draw(ops);
  }
  static teglo::image::RGBA At(const teglo::image::RGBAImage& img, teglo::f32::Point p) {
    return img.At(static_cast<int64_t>(p.X * 3), static_cast<int64_t>(p.Y * 3));
  }
  const Theme& th() const { return th_; }

  static constexpr int64_t kW = 372 * 3;
  static constexpr int64_t kH = 302 * 3;

 private:
  Theme th_;
  widgettest::Renderer gpu_;
};

TEST(GamepadArtPixels, EveryPartLightsAtItsProbe) {
  ArtPicture pic(ThemeMode::kLight);
  const GamepadArtColors col = GamepadArtPalette(pic.th());
  const teglo::image::RGBAImage rest = pic.Draw({});
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(static_cast<int>(p.part));
    EXPECT_TRUE(widgettest::Near(ArtPicture::At(rest, p.at), Opaque(col.Part)));
    GamepadArt art;
    art.Press(p.part);
    const teglo::image::RGBAImage lit = pic.Draw(art);
    EXPECT_TRUE(widgettest::Near(ArtPicture::At(lit, p.at), Opaque(col.On)));
    // Only that part: every other probe stays at rest.
    for (const Probe& other : kProbes) {
      if (other.part != p.part) {
        EXPECT_TRUE(widgettest::Near(ArtPicture::At(lit, other.at), Opaque(col.Part)))
            << static_cast<int>(other.part);
      }
    }
  }
}

TEST(GamepadArtPixels, StickCapsMoveByTheirOffset) {
  ArtPicture pic(ThemeMode::kDark);
  const GamepadArtColors col = GamepadArtPalette(pic.th());
  const teglo::f32::Point l{81.2645f, 116.2195f};
  const teglo::f32::Point r{244.0962f, 177.5387f};
  // Just outside a resting cap, and just inside its far side: a cap moved 6.56 units covers the
  // first and uncovers the second; the well is drawn where the cap left.
  struct Case {
    float lx, ly, rx, ry;
    teglo::f32::Point covered, uncovered;
  };
  const Case cases[] = {
      {1, 0, 0, 0, {l.X + 21.5f, l.Y}, {l.X - 15.5f, l.Y}},
      {0, 1, 0, 0, {l.X, l.Y + 21.5f}, {l.X, l.Y - 15.5f}},  // down
      {0, 0, -1, 0, {r.X - 21.5f, r.Y}, {r.X + 15.5f, r.Y}},
      {0, 0, 0, -1, {r.X, r.Y - 21.5f}, {r.X, r.Y + 15.5f}},
  };
  const teglo::image::RGBAImage rest = pic.Draw({});
  for (const Case& c : cases) {
    EXPECT_TRUE(widgettest::Near(ArtPicture::At(rest, c.covered), Opaque(col.Well)));
    EXPECT_TRUE(widgettest::Near(ArtPicture::At(rest, c.uncovered), Opaque(col.Part)));
    GamepadArt art;
    art.LX = c.lx, art.LY = c.ly, art.RX = c.rx, art.RY = c.ry;
    const teglo::image::RGBAImage moved = pic.Draw(art);
    EXPECT_TRUE(widgettest::Near(ArtPicture::At(moved, c.covered), Opaque(col.Part)));
    EXPECT_TRUE(widgettest::Near(ArtPicture::At(moved, c.uncovered), Opaque(col.Well)));
  }
}

// Nothing of the picture shows below the arch between the grips, not even by a step of the output,
// at the scales of common window sizes and densities from 1 to 3 pixels per unit: the silhouette's
// top curves bulge above their common start, and a coverage sum that does not cancel exactly
// shows down the pixel columns under them (at 2× a solid line of the body's colour).
TEST(GamepadArtPixels, NothingLeaksBelowTheArch) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  widgettest::Renderer gpu;
  ASSERT_TRUE(gpu.Open(1200, 1000));
  for (const float scale : {1.0f, 1.2366f, 1.5f, 1.75f, 2.0f, 2.25f, 2.5f, 2.75f, 3.0f}) {
    SCOPED_TRACE(scale);
    teglo::op::Ops ops;
    // As many pixels per dp as the picture's scale: the width cap of 460 dp stays out of the way.
    Context gtx = testing::Ctx(ops, scale);
    gtx.Constraints.Max = {static_cast<int64_t>(std::ceil(372 * scale)),
                           static_cast<int64_t>(std::ceil(302 * scale))};
    LayoutGamepadArt(gtx, th, GamepadArt{});
    const teglo::image::RGBAImage img = gpu.Draw(ops);
    int leaks = 0;
    for (int64_t y = static_cast<int64_t>(233 * scale); y < static_cast<int64_t>(250 * scale); ++y) {
      for (int64_t x = static_cast<int64_t>(150 * scale); x < static_cast<int64_t>(230 * scale); ++x) {
        leaks += img.At(x, y) == teglo::image::RGBA{255, 255, 255, 255} ? 0 : 1;
      }
    }
    EXPECT_EQ(leaks, 0);
  }
}

std::string GoldenPath(const std::string& name) {
  return std::string(ZORVIK_UI_GOLDEN_DIR) + "/" + name + ".png";
}

TEST(GamepadTabGolden, AtRestAndPressedInBothPalettes) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    const std::string palette(String(mode));
    SCOPED_TRACE(palette);
    GamepadTestState state;
    state.RegisterController("dev", "iPad Pro", DeviceAxisNames(), DeviceButtonNames());
    state.RegisterController("js0", "Local Stick", Names(GenericAxisNames(2)), Names(GenericButtonNames(4)));
    TabRig rig(state, mode);
    widgettest::Renderer gpu;
    ASSERT_TRUE(gpu.Open(static_cast<int>(rig.size.X), static_cast<int>(rig.size.Y)));
    rig.Frame();
    EXPECT_TRUE(
        teglo::gputest::CompareGolden(gpu.Draw(rig.h.ops()), GoldenPath("gamepad_tab_rest_" + palette)));

    // A and Y, the right trigger by its axis, both sticks moved; the list open.
    state.HandleButtonEvent("dev", 0, true);
    state.HandleButtonEvent("dev", 2, true);
    const int16_t axes[] = {20000, -12000, -32768, 32767, 0, 0};
    for (uint8_t i = 0; i < 6; ++i) state.HandleAxisEvent("dev", i, axes[i]);
    state.HandleButtonEvent("dev", 7, true);
    rig.Click(rig.At("iPad Pro"));
    EXPECT_TRUE(
        teglo::gputest::CompareGolden(gpu.Draw(rig.h.ops()), GoldenPath("gamepad_tab_pressed_" + palette)));
  }
}

}  // namespace
}  // namespace zorvik::ui::gamepadtabtest
