// The program's buttons and small widgets, and the backgrounds, through the real material layer,
// router and shaper: frames laid out by the frame harness with pointer and key input queued the
// way a window queues it, geometry and colours by op-list inspection, a few colours by pixel
// probes on llvmpipe; the text field's focus border also in a real X11 window on Xvfb.
#include "src/ui/widgets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/ui/background.h"
#include "src/ui/theme.h"
#include "teglo/app/window.h"
#include "teglo/f32/color.h"
#include "teglo/layout/layout.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/material/label.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/widget_testing.h"
#include "testing/child_process.h"
#include "testing/teglo_frame_harness.h"
#include "testing/teglo_x11_window.h"

namespace zorvik::ui::widgets {
namespace {

using teglo::image::NRGBA;
using teglo::image::Point;
using teglo::image::Rectangle;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::unit::Dp;
using teglo::widgettest::Painted;
namespace widgettest = teglo::widgettest;

// The innermost clip of a paint.
Rectangle Inner(const Painted& p) { return p.clips.empty() ? Rectangle{} : p.clips.back(); }

// The bounds every paint of colour c fills, in drawing order.
std::vector<Rectangle> AreasOf(const teglo::op::Ops& ops, NRGBA c) {
  std::vector<Rectangle> out;
  for (const Painted& p : widgettest::PaintsOf(ops, c)) out.push_back(Inner(p));
  return out;
}

// The paints of colour c that cover any pixel (an empty text still paints, into an empty clip).
std::vector<Painted> Visible(const teglo::op::Ops& ops, NRGBA c) {
  std::vector<Painted> out;
  for (const Painted& p : widgettest::PaintsOf(ops, c))
    if (!p.Area().Empty()) out.push_back(p);
  return out;
}

// Layout of a widget in a fresh list with no input router, at px pixels per dp.
Dimensions Measure(const std::function<Dimensions(Context)>& w, Point max = {800, 600}, float px = 1) {
  teglo::op::Ops ops;
  return w(widgettest::Ctx(ops, max, {}, px));
}

TEST(TextButtonTest, FactoriesSetTheProgramsLook) {
  using Factory = teglo::material::ButtonStyle (*)(const Theme&, teglo::widget::Clickable&, std::string);
  struct Row {
    const char* name;
    Factory make;
    NRGBA Palette::*background;  // null: transparent
    NRGBA Palette::*label;
    float side;
  };
  const Row rows[] = {
      {"primary", &PrimaryButton, &Palette::Primary, &Palette::White, 8},
      {"secondary", &SecondaryButton, &Palette::BgLight, &Palette::PrimaryText, 8},
      {"danger", &DangerButton, &Palette::Danger, &Palette::White, 8},
      {"ghost", &GhostButton, nullptr, &Palette::PrimaryText, 14},
  };
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    Theme th = NewThemeMode(mode);
    th.Material.Face = "Cantarell";
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " " + std::string(String(mode)));
      teglo::widget::Clickable click;
      const teglo::material::ButtonStyle b = r.make(th, click, "Pair");
      EXPECT_EQ(b.Text, "Pair");
      EXPECT_EQ(b.Background, (r.background ? th.Palette.*r.background : NRGBA{0, 0, 0, 0}));
      EXPECT_EQ(b.Color, th.Palette.*r.label);
      EXPECT_EQ(b.Inset, (teglo::layout::Inset{Dp(11), Dp(11), Dp(r.side), Dp(r.side)}));
      EXPECT_EQ(b.CornerRadius, Dp(8));
      EXPECT_EQ(b.TextSize, teglo::unit::Sp(16));
      EXPECT_EQ(b.Font, (teglo::font::Font{.Typeface = "Cantarell",
                                           .Style = teglo::font::Style::kRegular,
                                           .Weight = teglo::font::Weight::kSemiBold}));
      EXPECT_EQ(b.Button, &click);
      EXPECT_EQ(b.Shaper, th.Material.Shaper.get());
    }
  }
}

// A ghost button differs from a secondary one by its transparent rest and its wider side inset:
// 2 × 6 dp more width for the same label, at any density.
TEST(TextButtonTest, GhostIsWiderAndTransparentAtRest) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  teglo::widget::Clickable a, b;
  for (float px : {1.0f, 2.0f}) {
    SCOPED_TRACE(px);
    const Dimensions ghost = Measure([&](Context g) { return GhostButton(th, a, "Forget").Layout(g); }, {800, 600}, px);
    const Dimensions second =
        Measure([&](Context g) { return SecondaryButton(th, b, "Forget").Layout(g); }, {800, 600}, px);
    EXPECT_EQ(ghost.Size.X - second.Size.X, static_cast<int64_t>(12 * px));
    EXPECT_EQ(ghost.Size.Y, second.Size.Y);
  }

  // On screen: the secondary button's rest shows BgLight beside its label, the ghost's shows the
  // white underneath.
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(300, 60));
  teglo::testing::FrameHarness h;
  auto frame = [&](bool ghost) {
    return h.Layout({300, 60}, {1, 1}, [&](Context gtx) {
      gtx.Constraints.Min = {};
      return (ghost ? GhostButton(th, a, "Forget") : SecondaryButton(th, a, "Forget")).Layout(gtx);
    });
  };
  const Dimensions d = frame(false);
  const Point probe{4, d.Size.Y / 2};  // inside the rounded background, left of the label
  EXPECT_TRUE(widgettest::Near(renderer.Draw(h.ops()).At(probe.X, probe.Y), {240, 240, 245, 255}));
  frame(true);
  EXPECT_TRUE(widgettest::Near(renderer.Draw(h.ops()).At(probe.X, probe.Y), {255, 255, 255, 255}));
}

// An icon button at (0, 0) of a 200 × 200 window; its icon fills the square it is given in the
// colour it is given and notes both.
struct IconRig {
  Theme th = NewThemeMode(ThemeMode::kLight);
  teglo::testing::FrameHarness h;
  teglo::widget::Clickable click;
  NRGBA color{10, 20, 30, 255};
  NRGBA fill{};
  bool active = false;
  float px = 1;
  int clicks = 0;
  std::optional<NRGBA> drawn_in;
  Dp drawn_at{};
  Dimensions got{};

  void Frame() {
    drawn_in.reset();
    got = h.Layout({200, 200}, {px, px}, [&](Context gtx) {
      gtx.Constraints.Min = {};
      while (click.Clicked(gtx)) ++clicks;
      IconButtonStyle b = IconButton(th, click, color, [this](Context g, Dp size, NRGBA c) {
        drawn_in = c;
        drawn_at = size;
        const int64_t s = g.Dp(size);
        teglo::op::paint::FillShape(*g.Ops, c, teglo::op::clip::Rect{Rectangle{{0, 0}, {s, s}}}.Op());
        return Dimensions{{s, s}, 0};
      });
      b.Fill = fill;
      b.Active = active;
      return b.Layout(gtx);
    });
  }
};

TEST(IconButtonTest, Looks) {
  const Palette& light = kLightPalette;
  const NRGBA blue{0, 104, 218, 255};
  struct Row {
    const char* name;
    NRGBA fill;
    bool active, hovered;
    std::optional<NRGBA> background;
    NRGBA icon;
  };
  const NRGBA rest{10, 20, 30, 255};
  const Row rows[] = {
      {"at rest", {}, false, false, std::nullopt, rest},
      {"active, pointer away", {}, true, false, light.BgLight, light.TextPrimary},
      {"hovered", {}, false, true, light.BgLight, light.TextPrimary},
      {"hovered and active", {}, true, true, light.BgLight, light.TextPrimary},
      {"filled", blue, false, false, blue, rest},
      // 104 × 0.88 = 91.52 and 218 × 0.88 = 191.84, both truncated.
      {"filled, hovered", blue, false, true, NRGBA{0, 91, 191, 255}, rest},
      {"filled, active", blue, true, false, blue, rest},
      {"translucent fill, hovered", {255, 255, 255, 128}, false, true, NRGBA{224, 224, 224, 128}, rest},
  };
  for (const Row& r : rows) {
    for (float px : {1.0f, 2.0f}) {
      SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(px));
      IconRig rig;
      rig.px = px;
      rig.fill = r.fill;
      rig.active = r.active;
      rig.Frame();
      if (r.hovered) {
        rig.h.MouseMove({16 * px, 16 * px});
        rig.Frame();
        ASSERT_TRUE(rig.click.Hovered());
      }
      const auto side = static_cast<int64_t>(32 * px), pad = static_cast<int64_t>(6 * px);
      EXPECT_EQ(rig.got.Size, (Point{side, side})) << "20 dp icon inside 6 dp of padding";
      EXPECT_EQ(rig.drawn_at, Dp(20));
      EXPECT_EQ(rig.drawn_in, r.icon);
      const std::vector<Painted> paints = widgettest::Paints(rig.h.ops());
      ASSERT_EQ(paints.size(), r.background ? 2u : 1u);
      if (r.background) {
        EXPECT_EQ(paints[0].color, *r.background);
        EXPECT_EQ(Inner(paints[0]), (Rectangle{{0, 0}, {side, side}}));
      }
      // The icon comes last, over the background, inside the padding.
      EXPECT_EQ(paints.back().color, r.icon);
      EXPECT_EQ(Inner(paints.back()), (Rectangle{{pad, pad}, {side - pad, side - pad}}));
    }
  }
}

TEST(IconButtonTest, ClicksAndAnEmptyIcon) {
  IconRig rig;
  rig.Frame();
  rig.h.MousePress({16, 16});
  rig.h.MouseRelease({16, 16});
  rig.Frame();
  EXPECT_EQ(rig.clicks, 1);
  // A press outside its 32 dp square is not its click.
  rig.h.MousePress({40, 16});
  rig.h.MouseRelease({40, 16});
  rig.Frame();
  EXPECT_EQ(rig.clicks, 1);

  const Theme th = NewThemeMode(ThemeMode::kDark);
  teglo::widget::Clickable click;
  const IconButtonStyle b = IconButton(th, click, th.Palette.TextSecondary, {});
  EXPECT_EQ(b.Theme, &th);
  EXPECT_EQ(b.Click, &click);
  EXPECT_EQ(b.Color, th.Palette.TextSecondary);
  EXPECT_FALSE(b.Active);
  EXPECT_EQ(b.Fill, ColorTransparent);
  EXPECT_EQ(Measure([&](Context g) { return b.Layout(g); }).Size, (Point{12, 12})) << "the padding alone";
}

TEST(SeparatorTest, OnePhysicalPixelAcrossTheWidth) {
  const NRGBA c{63, 63, 66, 255};
  for (float px : {1.0f, 1.25f, 1.5f, 2.0f, 3.0f}) {
    SCOPED_TRACE(px);
    teglo::op::Ops ops;
    const Dimensions d = Separator(widgettest::Ctx(ops, {300, 200}, {0, 0}, px), c);
    EXPECT_EQ(d.Size, (Point{300, 1}));
    EXPECT_EQ(AreasOf(ops, c), (std::vector<Rectangle>{{{0, 0}, {300, 1}}}));
  }
}

TEST(SectionLabelTest, SmallBoldTextAsGiven) {
  const Theme th = NewThemeMode(ThemeMode::kDark);
  const SectionLabelStyle l = SectionLabel(th, "General");
  EXPECT_EQ(l.Theme, &th);
  EXPECT_EQ(l.Text, "General");
  EXPECT_EQ(l.Color, th.Palette.TextSecondary);

  auto material = [&](const std::string& text, teglo::font::Weight w) {
    return Measure([&](Context g) {
      teglo::material::LabelStyle m = teglo::material::Label(th.Material, TextTiny, text);
      m.Font.Weight = w;
      return m.Layout(g);
    });
  };
  const Dimensions got = Measure([&](Context g) { return l.Layout(g); });
  EXPECT_EQ(got, material("General", teglo::font::Weight::kBold)) << "13 sp bold, no case change";
  EXPECT_NE(got.Size.X, material("General", teglo::font::Weight::kNormal).Size.X);

  teglo::op::Ops ops;
  l.Layout(widgettest::Ctx(ops, {800, 600}));
  EXPECT_FALSE(widgettest::PaintsOf(ops, th.Palette.TextSecondary).empty());
}

TEST(SectionHeaderTest, CapitalsOnABandInsetAroundThem) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  const SectionHeaderStyle s = SectionHeader(th, "General");
  EXPECT_EQ(s.Color, th.Palette.TextSecondary);
  struct Row {
    std::string text, capitals;
  };
  const Row rows[] = {{"General", "GENERAL"}, {"Straße", "STRASSE"}, {"", ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const Dimensions label = Measure([&](Context g) { return SectionLabel(th, r.capitals).Layout(g); });
    teglo::op::Ops ops;
    const Dimensions d = SectionHeader(th, r.text).Layout(widgettest::Ctx(ops, {800, 600}));
    EXPECT_EQ(d.Size, label.Size.Add({40, 18})) << "20 dp at the sides, 10 above, 8 below";
    EXPECT_EQ(AreasOf(ops, th.Palette.BgLight), (std::vector<Rectangle>{{{0, 0}, d.Size}}));
    EXPECT_EQ(Visible(ops, th.Palette.TextSecondary).empty(), r.text.empty());
    for (const Painted& p : Visible(ops, th.Palette.TextSecondary)) {
      EXPECT_GE(p.Area().Min.X, 20);
      EXPECT_GE(p.Area().Min.Y, 10);
    }
  }
  // Lower-case text is not what it draws.
  const Dimensions lower = Measure([&](Context g) { return SectionLabel(th, "General").Layout(g); });
  EXPECT_NE(Measure([&](Context g) { return s.Layout(g); }).Size.X, lower.Size.X + 40);
  // A minimum width makes a full-width band.
  teglo::op::Ops ops;
  const Dimensions wide = s.Layout(widgettest::Ctx(ops, {500, 600}, {500, 0}));
  EXPECT_EQ(wide.Size.X, 500);
  EXPECT_EQ(AreasOf(ops, th.Palette.BgLight), (std::vector<Rectangle>{{{0, 0}, wide.Size}}));
}

// A text field at the top of a 400 × 200 window with a button below it to take the focus away.
struct FieldRig {
  Theme th = NewThemeMode(ThemeMode::kLight);
  teglo::testing::FrameHarness h;
  TextInput input;
  teglo::widget::Clickable other;
  std::string hint = "Device name";
  bool disabled = false;
  Dimensions got{};

  FieldRig() { input.Editor.SingleLine = true; }
  void Frame() {
    got = h.Layout({400, 200}, {1, 1}, [&](Context gtx) {
      gtx.Constraints.Min = {};
      if (disabled) gtx = gtx.Disabled();
      const Dimensions d = TextInputStyle{.Theme = &th, .Input = &input, .Hint = hint}.Layout(gtx);
      teglo::op::TransformStack t = teglo::op::Offset({0, 100}).Push(*gtx.Ops);
      SecondaryButton(th, other, "Other").Layout(gtx);
      t.Pop();
      return d;
    });
  }
  // The colour of the field's border: the one stroked paint inside the field.
  std::optional<NRGBA> Border() {
    std::optional<NRGBA> out;
    for (const Painted& p : widgettest::Paints(h.ops())) {
      if (p.stroke > 0 && Inner(p).Max.Y <= got.Size.Y) {
        EXPECT_FALSE(out) << "two borders";
        out = p.color;
      }
    }
    return out;
  }
};

TEST(TextInputTest, BorderFollowsFocusInTheSameFrame) {
  FieldRig r;
  const Palette& p = r.th.Palette;
  r.Frame();
  EXPECT_EQ(r.Border(), p.SeparatorDark);
  // A click focuses the editor in the frame that handles it, and that frame's border shows it.
  r.h.MousePress({40, 20});
  r.h.MouseRelease({40, 20});
  r.Frame();
  ASSERT_TRUE(r.h.router().Source().Focused(teglo::io::event::TagOf(&r.input.Editor)));
  EXPECT_EQ(r.Border(), p.Primary);
  r.Frame();
  EXPECT_EQ(r.Border(), p.Primary);
  // Tab moves the focus to the button: back to the resting border.
  r.h.Tab();
  r.Frame();
  ASSERT_FALSE(r.h.router().Source().Focused(teglo::io::event::TagOf(&r.input.Editor)));
  EXPECT_EQ(r.Border(), p.SeparatorDark);
  // Focused again, but a disabled context reports no focus.
  r.h.Tab(true);
  r.Frame();
  EXPECT_EQ(r.Border(), p.Primary);
  r.disabled = true;
  r.Frame();
  EXPECT_EQ(r.Border(), p.SeparatorDark);
}

TEST(TextInputTest, InsetTextColoursAndHint) {
  FieldRig r;
  const Palette& p = r.th.Palette;
  r.Frame();
  // 14 dp at the sides and 10 dp above and below the hint, inside the border's rectangle.
  const Dimensions hint = Measure([&](Context g) {
    teglo::material::LabelStyle l = teglo::material::Label(r.th.Material, TextBody, r.hint);
    l.MaxLines = 1;
    return l.Layout(g);
  });
  EXPECT_EQ(r.got.Size, hint.Size.Add({28, 20}));
  ASSERT_FALSE(Visible(r.h.ops(), p.TextSecondary).empty()) << "the hint";
  for (const Painted& g : Visible(r.h.ops(), p.TextSecondary)) EXPECT_GE(g.Area().Min.X, 14);
  // Typed text is TextPrimary, and the hint goes.
  r.input.Editor.SetText("Pad");
  r.Frame();
  EXPECT_TRUE(Visible(r.h.ops(), p.TextSecondary).empty());
  EXPECT_FALSE(Visible(r.h.ops(), p.TextPrimary).empty());
  // An empty hint draws nothing over an empty field: the border is all there is.
  r.input.Editor.SetText("");
  r.hint = "";
  r.Frame();
  EXPECT_TRUE(Visible(r.h.ops(), p.TextSecondary).empty());
  int in_field = 0;
  for (const Painted& g : widgettest::Paints(r.h.ops()))
    if (!g.Area().Empty() && Inner(g).Max.Y <= r.got.Size.Y) ++in_field;
  EXPECT_EQ(in_field, 1);
}

// The border of a field in a real X11 window (EGL on llvmpipe, under Xvfb): a click with xdotool
// focuses the editor, and the frame whose input source first reports that focus already
// strokes its border in Primary.
class TextInputX11Test : public teglo::testing::X11EglWindowTest {
 protected:
  TextInputX11Test() { input_.Editor.SingleLine = true; }
  void DrawFrame(teglo::app::FrameEvent& f) override {
    Context gtx = teglo::app::NewContext(ops_, f);
    gtx.Constraints.Min = {};
    TextInputStyle{.Theme = &th_, .Input = &input_, .Hint = "Name"}.Layout(gtx);
    focused_ = gtx.Focused(teglo::io::event::TagOf(&input_.Editor));
    for (const Painted& p : widgettest::Paints(ops_))
      if (p.stroke > 0) border_ = p.color;
    f.Frame(ops_);
  }

  Theme th_ = NewThemeMode(ThemeMode::kDark);
  TextInput input_;
  NRGBA border_{};
  bool focused_ = false;
};

TEST_F(TextInputX11Test, AClickTurnsTheBorderPrimary) {
  w_.Option({teglo::app::Size(Dp(300), Dp(100))});
  ASSERT_TRUE(Pump([&] { return frames_ > 1; }));
  ASSERT_FALSE(destroyed_) << destroy_err_;
  EXPECT_EQ(border_, th_.Palette.SeparatorDark);
  EXPECT_FALSE(focused_);
  zorvik::testing::ChildOptions o;
  o.argv = {"xdotool", "mousemove", "30", "20", "click", "1"};
  o.timeout = std::chrono::seconds(20);
  std::optional<zorvik::testing::ChildResult> res;
  std::jthread tool([&] { res = zorvik::testing::RunChild(o); });
  // The frame that handles the click is the first to show the focus, and it shows it in the
  // border of that very frame.
  ASSERT_TRUE(Pump([&] { return focused_; }));
  EXPECT_EQ(border_, th_.Palette.Primary);
  tool.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 0) << res->err;
  EXPECT_FALSE(destroyed_) << destroy_err_;
}

TEST(HelpCircleTest, APrimaryDiscWithAWhiteMark) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    const Theme th = NewThemeMode(mode);
    for (float px : {1.0f, 1.5f, 2.0f}) {
      SCOPED_TRACE(std::string(String(mode)) + " at " + std::to_string(px));
      teglo::widget::Clickable click;
      const HelpCircleStyle s = HelpCircle(th, click);
      EXPECT_EQ(s.Theme, &th);
      EXPECT_EQ(s.Click, &click);
      teglo::op::Ops ops;
      const Dimensions d = s.Layout(widgettest::Ctx(ops, {300, 300}, {}, px));
      const int64_t side = std::lround(24 * px);
      EXPECT_EQ(d.Size, (Point{side, side}));
      EXPECT_EQ(AreasOf(ops, th.Palette.Primary), (std::vector<Rectangle>{{{0, 0}, {side, side}}}));
      const std::vector<Painted> mark = widgettest::PaintsOf(ops, th.Palette.White);
      ASSERT_FALSE(mark.empty());
      // Centred: the mark's box is as far from the left edge as from the right.
      Rectangle box = mark[0].Area();
      for (const Painted& m : mark) box = box.Union(m.Area());
      EXPECT_NEAR(box.Min.X, side - box.Max.X, 2);
      EXPECT_GT(box.Min.Y, 0);
      EXPECT_LT(box.Max.Y, side);
    }
  }
  // Clicks and pixels: a disc on white.
  const Theme th = NewThemeMode(ThemeMode::kLight);
  teglo::testing::FrameHarness h;
  teglo::widget::Clickable click;
  int clicks = 0;
  auto frame = [&] {
    h.Layout({48, 48}, {2, 2}, [&](Context gtx) {
      gtx.Constraints.Min = {};
      while (click.Clicked(gtx)) ++clicks;
      return HelpCircle(th, click).Layout(gtx);
    });
  };
  frame();
  h.MousePress({24, 24});
  h.MouseRelease({24, 24});
  frame();
  EXPECT_EQ(clicks, 1);
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(48, 48));
  const teglo::image::RGBAImage img = renderer.Draw(h.ops());
  EXPECT_TRUE(widgettest::Near(img.At(1, 1), {255, 255, 255, 255})) << "outside the disc";
  EXPECT_TRUE(widgettest::Near(img.At(6, 24), {0, 104, 218, 255})) << "inside the disc, beside the mark";
}

TEST(BackgroundTest, LayoutBgPaintsExactlyTheWidget) {
  for (NRGBA bg : {NRGBA{240, 240, 245, 255}, NRGBA{0, 0, 0, 0}}) {
    SCOPED_TRACE(static_cast<int>(bg.A));
    teglo::layout::testing::Leaf leaf{.id = 7, .size = {120, 40}, .exact = true};
    teglo::op::Ops ops;
    const Context gtx = widgettest::Ctx(ops, {400, 300}, {10, 10});
    const Dimensions d = LayoutBg(gtx, bg, [&](Context g) { return leaf(g); });
    EXPECT_EQ(d.Size, (Point{120, 40}));
    EXPECT_EQ(leaf.got, gtx.Constraints) << "the widget is laid out with the context unchanged";
    const std::vector<Painted> paints = widgettest::Paints(ops);
    ASSERT_EQ(paints.size(), 2u);
    // Painted even when transparent, and below the widget.
    EXPECT_EQ(paints[0].color, bg);
    EXPECT_EQ(Inner(paints[0]), (Rectangle{{0, 0}, {120, 40}}));
    EXPECT_EQ(paints[1].color, (NRGBA{7, 0, 0, 255}));
  }
  // A transparent background changes no pixel.
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(200, 60));
  auto draw = [&](bool with_bg) {
    teglo::op::Ops ops;
    teglo::layout::testing::Leaf leaf{.id = 7, .size = {120, 40}, .exact = true};
    const Context gtx = widgettest::Ctx(ops, {200, 60});
    if (with_bg) {
      LayoutBg(gtx, ColorTransparent, [&](Context g) { return leaf(g); });
    } else {
      leaf(gtx);
    }
    return renderer.Draw(ops);
  };
  const teglo::image::RGBAImage plain = draw(false), over = draw(true);
  for (int64_t y = 0; y < 60; y += 7)
    for (int64_t x = 0; x < 200; x += 7) EXPECT_EQ(over.At(x, y), plain.At(x, y)) << x << "," << y;
}

TEST(BackgroundTest, FullAndFitPaintTheAreaAndReturnTheWidget) {
  const NRGBA bg{28, 28, 30, 255};
  struct Row {
    const char* name;
    std::function<Dimensions(const Context&, NRGBA, teglo::layout::Widget)> layout;
    Point leaf;
    Point want;
    int64_t max_y;  // what the widget was allowed
  };
  const Row rows[] = {
      {"full", &LayoutBgFull, {100, 100}, {100, 100}, 300},
      {"fit", &LayoutBgFit, {100, 5000}, {100, 5000}, int64_t{1} << 24},
      {"full, tall", &LayoutBgFull, {100, 5000}, {100, 300}, 300},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    teglo::layout::testing::Leaf leaf{.id = 9, .size = r.leaf};
    teglo::op::Ops ops;
    const Dimensions d = r.layout(widgettest::Ctx(ops, {400, 300}, {50, 300}), bg, [&](Context g) { return leaf(g); });
    EXPECT_EQ(d.Size, r.want) << "the widget's own size, not the painted area";
    EXPECT_EQ(leaf.got, (teglo::layout::Constraints{{50, 0}, {400, r.max_y}}));
    EXPECT_EQ(AreasOf(ops, bg), (std::vector<Rectangle>{{{0, 0}, {400, 300}}}));
    // The area comes first, the widget over it.
    const std::vector<Painted> paints = widgettest::Paints(ops);
    ASSERT_EQ(paints.size(), 2u);
    EXPECT_EQ(paints[1].color, (NRGBA{9, 0, 0, 255}));
  }
}

}  // namespace
}  // namespace zorvik::ui::widgets
