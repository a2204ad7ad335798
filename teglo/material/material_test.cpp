// The material styles through the real router, gestures and shaper: frames laid out by the frame
// harness with pointer and key events queued the way a window queues them; geometry and colours
// by op-list inspection through the toolkit's reader, the glyph colours of check boxes by pixel
// probes on llvmpipe.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "teglo/f32/color.h"
#include "teglo/layout/layout_testing.h"
#include "teglo/material/button.h"
#include "teglo/material/checkbox.h"
#include "teglo/material/label.h"
#include "teglo/material/list.h"
#include "teglo/material/material_testing.h"
#include "teglo/material/theme.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::material {
namespace {

using namespace std::chrono_literals;
using layout::testing::Leaf;
using widgettest::Painted;
using Strings = std::vector<std::string>;

constexpr image::NRGBA kGrey{204, 204, 204, 0};  // the ripple's colour, alpha aside

using materialtest::BuiltinTheme;

// The paints whose colour is the ripple's grey, at any alpha.
std::vector<Painted> Ripples(const op::Ops& ops) {
  std::vector<Painted> out;
  for (Painted& p : widgettest::Paints(ops)) {
    if (!p.image && p.color.R == kGrey.R && p.color.G == kGrey.G && p.color.B == kGrey.B) out.push_back(p);
  }
  return out;
}

// The innermost clip of a paint.
image::Rectangle Inner(const Painted& p) { return p.clips.empty() ? image::Rectangle{} : p.clips.back(); }

TEST(ThemeTest, DefaultsAndDerivedStyles) {
  const Theme th = NewTheme();
  ASSERT_NE(th.Shaper, nullptr);
  EXPECT_EQ(th.Palette, kDefaultPalette);
  EXPECT_EQ(th.Palette.ContrastBg, (image::NRGBA{63, 81, 181, 255}));
  EXPECT_EQ(th.TextSize, unit::Sp(16));
  EXPECT_EQ(th.FingerSize, unit::Dp(38));
  EXPECT_EQ(th.Face, "");
  for (const auto& icon : {th.Icon.CheckBoxChecked, th.Icon.CheckBoxUnchecked, th.Icon.RadioChecked,
                           th.Icon.RadioUnchecked})
    EXPECT_NE(icon, nullptr);

  Theme faced = th;
  faced.Face = "Cantarell";
  widget::Clickable click;
  struct Row {
    std::string name;
    LabelStyle got;
    unit::Sp size;
    image::NRGBA color;
    image::NRGBA selection;
  };
  Theme translucent = faced.WithPalette({.Fg = {1, 2, 3, 255}, .ContrastBg = {10, 20, 30, 128}});
  const Row rows[] = {
      {"Label", Label(faced, unit::Sp(20), "a"), unit::Sp(20), {0, 0, 0, 255}, {63, 81, 181, 96}},
      {"Body1", Body1(faced, "a"), unit::Sp(16), {0, 0, 0, 255}, {63, 81, 181, 96}},
      {"Label, translucent accent", Label(translucent, unit::Sp(9), "a"), unit::Sp(9), {1, 2, 3, 255},
       {10, 20, 30, 48}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.got.Text, "a");
    EXPECT_EQ(r.got.TextSize, r.size);
    EXPECT_EQ(r.got.Color, r.color);
    EXPECT_EQ(r.got.SelectionColor, r.selection);
    EXPECT_EQ(r.got.Font, (font::Font{.Typeface = "Cantarell"}));
    EXPECT_EQ(r.got.Shaper, th.Shaper.get());
    EXPECT_EQ(r.got.MaxLines, 0);
    EXPECT_EQ(r.got.Alignment, text::Alignment::kStart);
    EXPECT_EQ(r.got.LineHeight, unit::Sp(0));
  }

  const ButtonStyle b = Button(faced, click, "OK");
  EXPECT_EQ(b.Text, "OK");
  EXPECT_EQ(b.Color, kDefaultPalette.ContrastFg);
  EXPECT_EQ(b.Background, kDefaultPalette.ContrastBg);
  EXPECT_EQ(b.TextSize, unit::Sp(14));
  EXPECT_EQ(b.CornerRadius, unit::Dp(4));
  EXPECT_EQ(b.Inset, (layout::Inset{unit::Dp(10), unit::Dp(10), unit::Dp(12), unit::Dp(12)}));
  EXPECT_EQ(b.Font, (font::Font{.Typeface = "Cantarell"}));
  EXPECT_EQ(b.Button, &click);
  EXPECT_EQ(b.Shaper, th.Shaper.get());
}

TEST(ThemeTest, WithPaletteSharesTheShaperAndIcons) {
  const Theme th = BuiltinTheme();
  const Theme other = th.WithPalette({.Bg = {1, 1, 1, 255}});
  EXPECT_EQ(other.Palette.Bg, (image::NRGBA{1, 1, 1, 255}));
  EXPECT_EQ(th.Palette, kDefaultPalette);
  EXPECT_EQ(other.Shaper, th.Shaper);
  EXPECT_EQ(other.Icon.CheckBoxChecked, th.Icon.CheckBoxChecked);
  EXPECT_EQ(other.Icon.RadioUnchecked, th.Icon.RadioUnchecked);
  // Every theme gets a shaper of its own.
  EXPECT_NE(BuiltinTheme().Shaper, th.Shaper);
}

TEST(LabelStyleTest, LaysOutItsTextInItsColour) {
  const Theme th = BuiltinTheme();
  op::Ops ops;
  LabelStyle l = Body1(th, "Paired devices");
  l.Color = {10, 200, 30, 255};
  const layout::Dimensions d = l.Layout(widgettest::Ctx(ops, {300, 100}));
  EXPECT_GT(d.Size.X, 50);
  EXPECT_GT(d.Size.Y, 10);
  EXPECT_FALSE(widgettest::PaintsOf(ops, l.Color).empty());
  // A line limit with a truncator reaches the shaper.
  op::Ops ops2;
  l.MaxLines = 1;
  const layout::Dimensions cut = l.Layout(widgettest::Ctx(ops2, {40, 100}));
  EXPECT_LE(cut.Size.X, 40);
  EXPECT_LT(cut.Size.Y, 2 * d.Size.Y);
}

// A button frame around a 50 × 20 content at (10, 10) of a 300 × 200 window.
struct ButtonRig {
  testing::FrameHarness h;
  widget::Clickable click;
  Leaf content{.id = 7, .size = {50, 20}, .exact = true};
  image::NRGBA bg{63, 81, 181, 255};
  image::Point min{};
  bool disabled = false;
  layout::Dimensions got{};

  void Frame() {
    got = h.Layout({300, 200}, {1, 1}, [&](layout::Context gtx) {
      if (disabled) gtx = gtx.Disabled();
      gtx.Constraints.Min = min;
      op::TransformStack t = op::Offset({10, 10}).Push(*gtx.Ops);
      const layout::Dimensions d =
          ButtonLayoutStyle{.Background = bg, .CornerRadius = unit::Dp(4), .Button = &click}.Layout(gtx, content);
      t.Pop();
      return d;
    });
  }
  // The colour the background was filled with: the paint clipped by the rounded rectangle of
  // the button's size.
  std::optional<image::NRGBA> Fill() {
    for (const Painted& p : widgettest::Paints(h.ops())) {
      if (Inner(p) == image::Rectangle{{10, 10}, image::Point{10, 10}.Add(got.Size)} && !p.image)
        return p.color;
    }
    return std::nullopt;
  }
  // Whether the frame asked for another.
  bool WantsFrame() {
    h.TakeLog();
    h.AskWakeup();
    return h.TakeLog() == Strings{"wakeup: at once"};
  }
};

TEST(ButtonTest, BackgroundLooks) {
  const image::NRGBA bg{63, 81, 181, 255};
  {
    SCOPED_TRACE("no router");
    op::Ops ops;
    widget::Clickable click;
    Leaf content{.id = 7, .size = {50, 20}, .exact = true};
    const layout::Dimensions d =
        ButtonLayoutStyle{.Background = bg, .CornerRadius = unit::Dp(4), .Button = &click}.Layout(
            widgettest::Ctx(ops, {300, 200}), content);
    std::vector<Painted> fills = widgettest::PaintsOf(ops, f32::Disabled(bg));
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(Inner(fills[0]), (image::Rectangle{{0, 0}, d.Size}));
  }
  ButtonRig r;
  r.Frame();
  EXPECT_EQ(r.got.Size, (image::Point{50, 20}));
  EXPECT_EQ(r.Fill(), bg);
  r.h.MouseMove({30, 15});
  r.Frame();
  EXPECT_EQ(r.Fill(), f32::Hovered(bg));
  // Hovered, but in a disabled context: the disabled look only.
  r.disabled = true;
  r.Frame();
  EXPECT_EQ(r.Fill(), f32::Disabled(bg));
  // A transparent background shows the hovered look of transparency.
  r.disabled = false;
  r.bg = {0, 0, 0, 0};
  r.Frame();
  EXPECT_EQ(r.Fill(), (image::NRGBA{136, 136, 136, 68}));
  r.h.MouseMove({250, 150});
  r.Frame();
  EXPECT_EQ(r.Fill(), (image::NRGBA{0, 0, 0, 0}));
}

TEST(ButtonTest, FocusedLooksHovered) {
  ButtonRig r;
  r.Frame();
  EXPECT_EQ(r.Fill(), r.bg);
  r.h.router().MoveFocus(io::key::FocusDirection::kForward);
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.Fill(), f32::Hovered(r.bg));
}

TEST(ButtonTest, AMinimumLargerThanTheContentCentresIt) {
  ButtonRig r;
  r.min = {200, 100};
  r.Frame();
  EXPECT_EQ(r.got.Size, (image::Point{200, 100}));
  std::vector<Painted> content = widgettest::PaintsOf(r.h.ops(), {7, 0, 0, 255});
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(Inner(content[0]), (image::Rectangle{{10 + 75, 10 + 40}, {10 + 125, 10 + 60}}));
  EXPECT_EQ(r.Fill(), r.bg);
}

TEST(ButtonTest, TextButtonIsInsetAroundItsCentredLabel) {
  const Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::Clickable click;
  ButtonStyle b = Button(th, click, "Save");
  b.Color = {1, 2, 3, 255};
  layout::Dimensions label{};
  {
    op::Ops ops;
    label = Label(th, b.TextSize, "Save").Layout(widgettest::Ctx(ops, {300, 200}));
  }
  const layout::Dimensions d = h.Layout({300, 200}, {1, 1}, [&](layout::Context gtx) {
    gtx.Constraints.Min = {};
    return b.Layout(gtx);
  });
  EXPECT_EQ(d.Size, label.Size.Add({24, 20}));
  EXPECT_FALSE(widgettest::PaintsOf(h.ops(), b.Color).empty());
  EXPECT_FALSE(widgettest::PaintsOf(h.ops(), b.Background).empty());
  // Its clicks are the clickable's.
  h.MousePress({10, 10});
  h.MouseRelease({10, 10});
  EXPECT_TRUE(click.Clicked(app::NewContext(h.ops(), {.Now = h.Now(), .Size = {300, 200},
                                                      .Source = h.router().Source()})));
}

// The ripple of a 100 × 40 button (fully grown: int(100 × 2 × 1.4142135) = 282 pixels across) at
// chosen frame times: its diameter, its alpha, and whether the frame asks for another.
TEST(RippleTest, HoldReleaseAndCancel) {
  struct Step {
    std::chrono::milliseconds at;  // since the press
    std::optional<int64_t> diameter;  // none: nothing drawn
    int alpha;
    bool wants_frame;
  };
  struct Row {
    std::string name;
    std::optional<std::chrono::milliseconds> release, cancel;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      // Grows over 0.5 s and fades in meanwhile; held, it stays at alpha 178 and asks for no
      // frames once grown.
      {"long hold",
       std::nullopt,
       std::nullopt,
       {{0ms, 0, 0, true},
        {250ms, 141, 104, true},
        {500ms, 282, 178, true},
        {501ms, 282, 178, false},
        {2000ms, 282, 178, false}}},
      // Released at once: fades in and out within 0.45 s of the release, asking for frames until
      // it is gone.
      {"immediate release",
       0ms,
       std::nullopt,
       {{100ms, 29, 74, true}, {440ms, 271, 0, true}, {460ms, std::nullopt, 0, false}}},
      // Cancelled after 0.1 s: the size stays at its 0.1 s value and it vanishes about 0.1 s
      // after the cancellation.
      {"early cancel",
       std::nullopt,
       100ms,
       {{100ms, 29, 22, true}, {150ms, 29, 6, true}, {210ms, std::nullopt, 0, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ButtonRig r;
    r.content.size = {100, 40};
    r.Frame();
    r.h.MousePress({30, 20});
    if (row.release == 0ms) r.h.MouseRelease({30, 20});
    const auto start = r.h.Now();
    r.Frame();  // takes the press (and the release)
    ASSERT_EQ(r.click.History().size(), 1u);
    EXPECT_EQ(r.click.History()[0].Position, (image::Point{20, 10}));
    for (const Step& s : row.steps) {
      SCOPED_TRACE(s.at.count());
      if (row.cancel && s.at >= *row.cancel && r.click.History()[0].End == std::chrono::steady_clock::time_point{}) {
        r.h.Advance(start + *row.cancel - r.h.Now());
        r.h.Cancel();
      }
      r.h.Advance(start + s.at - r.h.Now());
      r.Frame();
      std::vector<Painted> ink = Ripples(r.h.ops());
      if (!s.diameter) {
        EXPECT_TRUE(ink.empty());
      } else {
        ASSERT_EQ(ink.size(), 1u);
        const int64_t d = *s.diameter;
        EXPECT_NEAR(Inner(ink[0]).Dx(), d, 1);
        EXPECT_NEAR(Inner(ink[0]).Dy(), d, 1);
        // Centred on the press, clipped by the button's shape.
        EXPECT_NEAR(Inner(ink[0]).Min.X, 30 - d / 2, 1);
        EXPECT_NEAR(Inner(ink[0]).Min.Y, 20 - d / 2, 1);
        EXPECT_EQ(ink[0].clips[ink[0].clips.size() - 2], (image::Rectangle{{10, 10}, {110, 50}}));
        EXPECT_NEAR(ink[0].color.A, s.alpha, 1);
      }
      EXPECT_EQ(r.WantsFrame(), s.wants_frame);
    }
  }
}

// In a disabled context the ripple is drawn but asks for no frames.
TEST(RippleTest, DisabledContextDrawsWithoutAskingForFrames) {
  ButtonRig r;
  r.Frame();
  r.h.MousePress({30, 20});
  r.Frame();
  EXPECT_TRUE(r.WantsFrame());
  r.h.Advance(100ms);
  r.disabled = true;
  r.Frame();
  EXPECT_EQ(Ripples(r.h.ops()).size(), 1u);
  EXPECT_FALSE(r.WantsFrame());
}

// A check box with the label "Yes" at (0, 0) of a 300 × 100 window.
struct CheckRig {
  Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::Bool value;
  bool disabled = false;
  layout::Dimensions got{};

  void Frame() {
    got = h.Layout({300, 100}, {1, 1}, [&](layout::Context gtx) {
      gtx.Constraints.Min = {};
      if (disabled) gtx = gtx.Disabled();
      return CheckBox(th, value, "Yes").Layout(gtx);
    });
  }
};

TEST(CheckBoxTest, DefaultsHaloAndIconBox) {
  CheckRig r;
  const CheckBoxStyle c = CheckBox(r.th, r.value, "Yes");
  EXPECT_EQ(c.Color, kDefaultPalette.Fg);
  EXPECT_EQ(c.IconColor, kDefaultPalette.ContrastBg);
  EXPECT_EQ(c.TextSize, unit::Sp(14));
  EXPECT_EQ(c.Size, unit::Dp(26));
  EXPECT_EQ(c.CheckedStateIcon, r.th.Icon.CheckBoxChecked.get());
  EXPECT_EQ(c.UncheckedStateIcon, r.th.Icon.CheckBoxUnchecked.get());
  EXPECT_EQ(c.CheckBox, &r.value);

  const image::NRGBA halo = f32::MulAlpha(kDefaultPalette.ContrastBg, 70);
  EXPECT_EQ(halo.A, 70);
  r.Frame();
  EXPECT_TRUE(widgettest::PaintsOf(r.h.ops(), halo).empty());
  // The glyph's stack is 34 pixels (26 × 4 / 3) square, the icon box of 30 centred in it.
  EXPECT_EQ(r.got.Size.Y, 34);
  auto icon = [&] {
    std::vector<Painted> images;
    for (const Painted& p : widgettest::Paints(r.h.ops()))
      if (p.image) images.push_back(p);
    return images;
  };
  ASSERT_EQ(icon().size(), 1u);
  EXPECT_EQ(icon()[0].Area(), (image::Rectangle{{4, 4}, {30, 30}}));
  r.h.MouseMove({17, 17});
  r.Frame();
  std::vector<Painted> h = widgettest::PaintsOf(r.h.ops(), halo);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(Inner(h[0]), (image::Rectangle{{0, 0}, {34, 34}}));
  EXPECT_EQ(icon()[0].Area(), (image::Rectangle{{4, 4}, {30, 30}}));
  // The label sits beside the glyph in its own colour.
  std::vector<Painted> label = widgettest::PaintsOf(r.h.ops(), kDefaultPalette.Fg);
  ASSERT_FALSE(label.empty());
  EXPECT_GE(label[0].offset.X, 36);
}

TEST(CheckBoxTest, AClickThroughTheRouterTogglesTheBool) {
  CheckRig r;
  r.Frame();
  for (bool want : {true, false, true}) {
    r.h.MousePress({15, 15});
    r.h.MouseRelease({15, 15});
    r.h.Advance(300ms);
    r.Frame();
    EXPECT_EQ(r.value.Value, want);
  }
  // Space toggles it while it holds the focus.
  r.h.router().MoveFocus(io::key::FocusDirection::kForward);
  r.Frame();
  r.h.KeyPress("Space");
  r.h.KeyRelease("Space");
  r.Frame();
  EXPECT_FALSE(r.value.Value);
}

// The glyph of a disabled check box is drawn in the disabled look of its colour; its label keeps
// its colour.
TEST(CheckBoxTest, DisabledGlyphColourOnLlvmpipe) {
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(120, 40));
  CheckRig r;
  r.value.Value = true;
  auto probe = [&](bool disabled) {
    op::Ops ops;
    layout::Context gtx = widgettest::Ctx(ops, {120, 40});
    if (!disabled) {
      // An enabled context needs a router.
      gtx.Source = r.h.router().Source();
    }
    CheckBox(r.th, r.value, "Yes").Layout(gtx);
    EXPECT_FALSE(widgettest::PaintsOf(ops, kDefaultPalette.Fg).empty());
    const image::RGBAImage img = renderer.Draw(ops);
    // Inside the filled box, below the tick: icon unit (6, 19) of 24 at 26 pixels, from (4, 4).
    return img.At(4 + 6 * 26 / 24, 4 + 19 * 26 / 24);
  };
  const image::NRGBA accent = kDefaultPalette.ContrastBg;
  EXPECT_TRUE(widgettest::Near(probe(false), {accent.R, accent.G, accent.B, 255}, 3));
  // Disabled: (77, 83, 114) at alpha 160 over white, blended in linear light.
  const image::NRGBA d = f32::Disabled(accent);
  ASSERT_EQ(d, (image::NRGBA{77, 83, 114, 160}));
  const f32::RGBA lin = f32::LinearFromSRGB(d);
  auto over_white = [&](float c) {
    return static_cast<uint8_t>(std::lround(f32::LinearToSRGB(c + (1 - lin.A)) * 255));
  };
  const image::RGBA got = probe(true);
  EXPECT_TRUE(widgettest::Near(got, {over_white(lin.R), over_white(lin.G), over_white(lin.B), 255}, 3))
      << int(got.R) << " " << int(got.G) << " " << int(got.B) << " want " << int(over_white(lin.R)) << " "
      << int(over_white(lin.G)) << " " << int(over_white(lin.B));
}

// A vertical list of n rows 20 pixels high in a 100 × 200 window, with the default material
// scrollbar beside it.
struct ListRig {
  Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::List list;
  int64_t n = 100;
  AnchorStrategy anchor = AnchorStrategy::kOccupy;
  layout::Dimensions got{};
  std::vector<int64_t> widths;  // of the rows laid out in the last frame
  std::vector<int64_t> rows;    // their indices

  ListRig() { list.List.Axis = layout::Axis::kVertical; }
  void Frame() {
    widths.clear();
    rows.clear();
    got = h.Layout({100, 200}, {1, 1}, [&](layout::Context gtx) {
      gtx.Constraints.Min = {};
      ListStyle s = List(th, list);
      s.AnchorStrategy = anchor;
      return s.Layout(gtx, n, [&](layout::Context g, int64_t i) {
        widths.push_back(g.Constraints.Max.X);
        rows.push_back(i);
        return layout::Dimensions{g.Constraints.Constrain({1000, 20}), 0};
      });
    });
  }
  std::vector<Painted> Thumbs(image::NRGBA c = {0, 0, 0, 150}) { return widgettest::PaintsOf(h.ops(), c); }
};

TEST(ListStyleTest, DefaultsAndWidth) {
  ListRig r;
  const ListStyle s = List(r.th, r.list);
  EXPECT_EQ(s.State, &r.list);
  EXPECT_EQ(s.AnchorStrategy, AnchorStrategy::kOccupy);
  EXPECT_EQ(s.Scrollbar.Scrollbar, &r.list.Scrollbar);
  EXPECT_EQ(s.Scrollbar.Track.MajorPadding, unit::Dp(2));
  EXPECT_EQ(s.Scrollbar.Track.MinorPadding, unit::Dp(2));
  EXPECT_EQ(s.Scrollbar.Track.Color, (image::NRGBA{0, 0, 0, 0}));
  EXPECT_EQ(s.Scrollbar.Indicator.MajorMinLen, unit::Dp(38));
  EXPECT_EQ(s.Scrollbar.Indicator.MinorWidth, unit::Dp(6));
  EXPECT_EQ(s.Scrollbar.Indicator.Color, (image::NRGBA{0, 0, 0, 150}));
  EXPECT_EQ(s.Scrollbar.Indicator.HoverColor, (image::NRGBA{0, 0, 0, 200}));
  EXPECT_EQ(s.Scrollbar.Indicator.CornerRadius, unit::Dp(3));
  EXPECT_EQ(s.Scrollbar.Width(), unit::Dp(10));
}

TEST(ListStyleTest, NoBarWhenEverythingFitsOrTheListIsEmpty) {
  for (int64_t n : {3, 0}) {
    SCOPED_TRACE(n);
    for (AnchorStrategy a : {AnchorStrategy::kOccupy, AnchorStrategy::kOverlay}) {
      ListRig r;
      r.n = n;
      r.anchor = a;
      r.Frame();
      r.Frame();
      EXPECT_TRUE(r.Thumbs().empty());
      // Occupy keeps the bar's strip: the rows are 10 pixels narrower, the list as wide.
      const bool occupy = a == AnchorStrategy::kOccupy;
      for (int64_t w : r.widths) EXPECT_EQ(w, occupy ? 90 : 100);
      // An empty list is as wide as the strip Occupy keeps for the bar.
      EXPECT_EQ(r.got.Size.X, n == 0 ? (occupy ? 10 : 0) : 100);
      EXPECT_EQ(r.got.Size.Y, n * 20);
    }
  }
}

TEST(ListStyleTest, DefaultBarAndThumbGeometry) {
  ListRig r;
  r.Frame();
  r.Frame();
  EXPECT_EQ(r.got.Size, (image::Point{100, 200}));
  // Ten of 100 rows in view: the thumb would be 20 of the 196-pixel track, so it gets its
  // minimum of 38; 6 wide, 2 from the edges of the 10-pixel bar at the right, 2 from its top.
  std::vector<Painted> thumb = r.Thumbs();
  ASSERT_EQ(thumb.size(), 1u);
  EXPECT_EQ(Inner(thumb[0]), (image::Rectangle{{92, 2}, {98, 40}}));
  // Hovered, it darkens.
  r.h.MouseMove({95, 20});
  r.Frame();
  EXPECT_TRUE(r.Thumbs().empty());
  ASSERT_EQ(r.Thumbs({0, 0, 0, 200}).size(), 1u);
  // Overlay draws the bar over the rows' right edge.
  ListRig o;
  o.anchor = AnchorStrategy::kOverlay;
  o.Frame();
  ASSERT_EQ(o.Thumbs().size(), 1u);
  EXPECT_EQ(Inner(o.Thumbs()[0]), (image::Rectangle{{92, 2}, {98, 40}}));
  for (int64_t w : o.widths) EXPECT_EQ(w, 100);
}

TEST(ListStyleTest, ATrackShorterThanTheMinimumThumb) {
  const Theme th = BuiltinTheme();
  testing::FrameHarness h;
  widget::Scrollbar bar;
  const layout::Dimensions d = h.Layout({10, 30}, {1, 1}, [&](layout::Context gtx) {
    return Scrollbar(th, bar).Layout(gtx, layout::Axis::kVertical, 0.5f, 0.6f);
  });
  EXPECT_EQ(d.Size, (image::Point{10, 30}));
  std::vector<Painted> thumb = widgettest::PaintsOf(h.ops(), {0, 0, 0, 150});
  ASSERT_EQ(thumb.size(), 1u);
  // A 26-pixel track: the thumb keeps its 38 pixels and starts at 26 - 38 = -12 (below the
  // 2-pixel padding).
  EXPECT_EQ(Inner(thumb[0]), (image::Rectangle{{2, 2 - 12}, {8, 2 - 12 + 38}}));
  // Horizontal: the same along x.
  testing::FrameHarness hh;
  widget::Scrollbar hbar;
  hh.Layout({30, 10}, {1, 1}, [&](layout::Context gtx) {
    return Scrollbar(th, hbar).Layout(gtx, layout::Axis::kHorizontal, 0.5f, 0.6f);
  });
  thumb = widgettest::PaintsOf(hh.ops(), {0, 0, 0, 150});
  ASSERT_EQ(thumb.size(), 1u);
  EXPECT_EQ(Inner(thumb[0]), (image::Rectangle{{2 - 12, 2}, {2 - 12 + 38, 8}}));
}

TEST(ListStyleTest, ThumbDragScrollsTheListInTheNextFrame) {
  ListRig r;
  r.Frame();
  r.Frame();
  // Down by a tenth of the 200-pixel bar.
  r.h.MousePress({95, 10});
  r.h.MouseMove({95, 11});
  r.Frame();
  r.h.MouseMove({95, 31});
  r.Frame();
  const float d = r.list.Scrollbar.ScrollDistance();
  EXPECT_NEAR(d, 0.1f, 1e-6);
  // The frame of the drag still showed the rows from the first; the next shows them 10 rows
  // (of 20 pixels) further on.
  ASSERT_FALSE(r.rows.empty());
  EXPECT_EQ(r.rows.front(), 0);
  r.Frame();
  const layout::Position& p = r.list.List.Position;
  EXPECT_NEAR(p.First * 20 + p.Offset, 200, 1);
  EXPECT_GE(r.rows.front(), 9);
  EXPECT_LE(r.rows.front(), 10);
  EXPECT_EQ(r.list.Scrollbar.ScrollDistance(), 0);
}

TEST(ListStyleTest, ViewportFractions) {
  struct Row {
    std::string name;
    layout::Position pos;
    int64_t n, length;
    float start, end;
  };
  const Row rows[] = {
      {"at the start", {.First = 0, .Offset = 0, .OffsetLast = 0, .Count = 10, .Length = 2000}, 100, 200, 0, 0.1f},
      {"the view longer than its elements", {.First = 0, .Count = 10, .Length = 2000}, 100, 300, 0, 0.15f},
      {"in the middle, cut at both ends",
       {.First = 45, .Offset = 5, .OffsetLast = -15, .Count = 11, .Length = 2000},
       100,
       200,
       0.4525f,
       0.5525f},
      {"everything", {.First = 0, .Count = 3, .Length = 60}, 3, 60, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto [s, e] = FromListPosition(r.pos, r.n, r.length);
    EXPECT_NEAR(s, r.start, 1e-5);
    EXPECT_NEAR(e, r.end, 1e-5);
  }
  auto [s, e] = FromListPosition({}, 0, 0);
  EXPECT_TRUE(std::isnan(s));
  EXPECT_TRUE(std::isnan(e));
}

}  // namespace
}  // namespace teglo::material
