// The status dot, badges, tick and check box: sizes, colours, the points of their paths and the
// widths of their strokes at integer and fractional densities, by op-list inspection; the check
// box's rounded corners by pixel probes on llvmpipe.
#include "src/ui/markers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ui/theme.h"
#include "teglo/material/label.h"
#include "teglo/op/ops.h"
#include "teglo/widget/widget_testing.h"

namespace zorvik::ui::markers {
namespace {

using teglo::f32::Point;
using teglo::image::NRGBA;
using teglo::image::Rectangle;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::unit::Dp;
using teglo::widgettest::Lines;
using teglo::widgettest::Painted;
namespace widgettest = teglo::widgettest;

// The last clip rectangle recorded for a paint, or an empty rectangle when it has none, so a paint
// without a clip fails the equality checks instead of indexing an empty vector.
Rectangle Inner(const Painted& p) { return p.clips.empty() ? Rectangle{} : p.clips.back(); }

// The segments of a polyline through pts.
Lines Polyline(std::vector<Point> pts) {
  Lines out;
  // n points give n − 1 segments in order, and fewer than two give none; no segment joins the last
  // point back to the first, which lets the tests tell an open mark from a closed one.
  for (size_t i = 1; i < pts.size(); ++i) out.emplace_back(pts[i - 1], pts[i]);
  return out;
}

void ExpectLines(const Lines& got, const Lines& want) {
  // The sizes are asserted first so the loop never indexes past either list; a mismatch leaves
  // only this helper, and the calling test goes on to its next row.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(got[i].first.X, want[i].first.X);
    EXPECT_FLOAT_EQ(got[i].first.Y, want[i].first.Y);
    EXPECT_FLOAT_EQ(got[i].second.X, want[i].second.X);
    EXPECT_FLOAT_EQ(got[i].second.Y, want[i].second.Y);
  }
}

TEST(StatusDotTest, ColoursPerPaletteAndSize) {
  struct Row {
    ThemeMode mode;
    bool online;
    NRGBA want;
  };
  // Online is the same colour in both modes while offline differs between light and dark, so all
  // four mode and state pairs are listed.
  const Row rows[] = {
      {ThemeMode::kLight, true, {52, 199, 89, 255}},
      {ThemeMode::kDark, true, {52, 199, 89, 255}},
      {ThemeMode::kLight, false, {99, 99, 102, 255}},
      {ThemeMode::kDark, false, {176, 176, 181, 255}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(String(r.mode)) + (r.online ? " online" : " offline"));
    const StatusDotStyle s = StatusDot(NewThemeMode(r.mode), r.online);
    EXPECT_EQ(s.Color, r.want);
    EXPECT_EQ(s.Size, Dp(10));
  }
  // At 1, 1.5 and 2 pixels per dp the 10 dp dot is exactly 10, 15 and 20 pixels, so the truncating
  // cast below agrees with however gtx.Dp rounds.
  for (float px : {1.0f, 1.5f, 2.0f}) {
    SCOPED_TRACE(px);
    teglo::op::Ops ops;
    const NRGBA c{1, 2, 3, 255};
    const Dimensions d = StatusDotStyle{c, Dp(10)}.Layout(widgettest::Ctx(ops, {100, 100}, {}, px));
    const auto side = static_cast<int64_t>(10 * px);
    EXPECT_EQ(d.Size, (teglo::image::Point{side, side}));
    const std::vector<Painted> p = widgettest::PaintsOf(ops, c);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(Inner(p[0]), (Rectangle{{0, 0}, {side, side}}));
  }
}

TEST(BadgeTest, APillOfInsetsAroundTinyText) {
  const Theme th = NewThemeMode(ThemeMode::kDark);
  const LatencyBadgeStyle b = LatencyBadge(th, "12 ms");
  EXPECT_EQ(b.Theme, &th);
  EXPECT_EQ(b.Text, "12 ms");
  for (float px : {1.0f, 2.0f}) {
    SCOPED_TRACE(px);
    const auto dp = [px](float v) { return static_cast<int64_t>(v * px); };
    teglo::op::Ops label_ops;
    // The bare label, laid out on its own op list, is the reference the badge's size is measured
    // against.
    const Dimensions label =
        teglo::material::Label(th.Material, TextTiny, "12 ms").Layout(widgettest::Ctx(label_ops, {400, 100}, {}, px));
    teglo::op::Ops ops;
    const Dimensions d = b.Layout(widgettest::Ctx(ops, {400, 100}, {}, px));
    // The test takes the insets as 8 dp at each side and 2 dp above and below: at 2 pixels per dp
    // the badge is the label plus 32 by 8 pixels.
    EXPECT_EQ(d.Size, label.Size.Add({dp(16), dp(4)}));
    const std::vector<Painted> pill = widgettest::PaintsOf(ops, th.Palette.BgLight);
    ASSERT_EQ(pill.size(), 1u);
    EXPECT_EQ(Inner(pill[0]), (Rectangle{{0, 0}, d.Size}));
    const std::vector<Painted> text = widgettest::PaintsOf(ops, th.Palette.TextSecondary);
    ASSERT_FALSE(text.empty());
    EXPECT_GE(text[0].Area().Min.X, dp(8));
    // LayoutBadge records the label into a macro, paints the pill, then replays the label, so the
    // pill is the first paint in the list even though the label was laid out first.
    EXPECT_EQ(widgettest::Paints(ops)[0].color, th.Palette.BgLight) << "the pill under the text";

    // Empty text: the side insets alone, 16 dp wide.
    teglo::op::Ops empty;
    const Dimensions e = LatencyBadge(th, "").Layout(widgettest::Ctx(empty, {400, 100}, {}, px));
    EXPECT_EQ(e.Size.X, dp(16));
    EXPECT_EQ(widgettest::PaintsOf(empty, th.Palette.BgLight).size(), 1u);
  }
  // Any colour pair through the general form.
  teglo::op::Ops ops;
  // Arbitrary colours, to show that LayoutBadge paints background and text in whatever it is given
  // rather than in palette colours.
  const NRGBA bg{254, 188, 46, 255}, fg{1, 2, 3, 255};
  LayoutBadge(widgettest::Ctx(ops, {400, 100}), th, "Re-pair", bg, fg);
  EXPECT_EQ(widgettest::PaintsOf(ops, bg).size(), 1u);
  EXPECT_FALSE(widgettest::PaintsOf(ops, fg).empty());
}

TEST(TickTest, SizeStrokeAndPoints) {
  struct Row {
    float dp, px;
    int64_t side;
    float stroke;
  };
  // side is gtx.Dp of the size, and the stroke is 2.5 grid units at side / 20 pixels per unit, so
  // it follows the rounded side: 18 dp at 1.25 is 22.5, rounded to 23, giving 2.875 rather than
  // 2.8125.
  const Row rows[] = {
      {18, 1.5f, 27, 3.375f},  // 2.5 × 27 / 20
      {18, 1, 18, 2.25f},
      {18, 2, 36, 4.5f},
      {20, 1, 20, 2.5f},
      {18, 1.25f, 23, 2.875f},  // 22.5 rounds half away from zero
  };
  const NRGBA c{0, 104, 218, 255};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.dp) + " dp at " + std::to_string(r.px));
    teglo::op::Ops ops;
    const Dimensions d = Tick(widgettest::Ctx(ops, {100, 100}, {}, r.px), Dp(r.dp), c);
    EXPECT_EQ(d.Size, (teglo::image::Point{r.side, r.side}));
    const std::vector<Painted> p = widgettest::PaintsOf(ops, c);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FLOAT_EQ(p[0].stroke, r.stroke);
    const float f = static_cast<float>(r.side) / 20;
    // An open mark: two segments, no line back to the start.
    ExpectLines(p[0].lines, Polyline({{3 * f, 10.5f * f}, {8 * f, 15 * f}, {17 * f, 5.5f * f}}));
  }
}

TEST(CheckboxTest, CheckedGeometry) {
  for (ThemeMode mode : {ThemeMode::kLight, ThemeMode::kDark}) {
    const Theme th = NewThemeMode(mode);
    for (float px : {1.0f, 1.5f, 2.0f}) {
      SCOPED_TRACE(std::string(String(mode)) + " at " + std::to_string(px));
      teglo::op::Ops ops;
      const Dimensions d = CheckboxStyle{&th, true}.Layout(widgettest::Ctx(ops, {100, 100}, {}, px));
      const auto s = static_cast<int64_t>(20 * px);
      EXPECT_EQ(d.Size, (teglo::image::Point{s, s}));
      const std::vector<Painted> paints = widgettest::Paints(ops);
      // Exactly two paints: the Primary square first, then the white mark over it; this mark's
      // points differ from Tick's.
      ASSERT_EQ(paints.size(), 2u);
      EXPECT_EQ(paints[0].color, th.Palette.Primary);
      EXPECT_EQ(Inner(paints[0]), (Rectangle{{0, 0}, {s, s}}));
      EXPECT_EQ(paints[1].color, th.Palette.White);
      const float f = static_cast<float>(s) / 20;
      EXPECT_FLOAT_EQ(paints[1].stroke, 2.5f * f);
      ExpectLines(paints[1].lines, Polyline({{4 * f, 10 * f}, {8.5f * f, 14.5f * f}, {16 * f, 7 * f}}));
    }
  }
}

TEST(CheckboxTest, UncheckedOutline) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  struct Row {
    float px;
    int64_t side, radius, border;
  };
  // radius is 4 dp and border 1.5 dp, each converted to pixels with rounding: at 1.5 pixels per dp
  // the border is 2.25, which rounds to 2, and at 2 it is exactly 3.
  const Row rows[] = {
      {1, 20, 4, 2},  // 1.5 dp rounds to 2 pixels
      {1.5f, 30, 6, 2},
      {2, 40, 8, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.px);
    teglo::op::Ops ops;
    const Dimensions d = CheckboxStyle{&th, false}.Layout(widgettest::Ctx(ops, {100, 100}, {}, r.px));
    EXPECT_EQ(d.Size, (teglo::image::Point{r.side, r.side}));
    const std::vector<Painted> paints = widgettest::Paints(ops);
    ASSERT_EQ(paints.size(), 1u);
    EXPECT_EQ(paints[0].color, th.Palette.TextTertiary);
    EXPECT_FLOAT_EQ(paints[0].stroke, static_cast<float>(r.border));
    // The straight sides run along the middle of the border, between the corner curves.
    const float h = static_cast<float>(r.border) / 2, e = static_cast<float>(r.side) - h;
    const auto rad = static_cast<float>(r.radius);
    // Only the four straight sides are expected in lines, in the path's order: top left to right,
    // right side down, bottom right to left, left side up.
    ExpectLines(paints[0].lines, {{{h + rad, h}, {e - rad, h}},
                                  {{e, h + rad}, {e, e - rad}},
                                  {{e - rad, e}, {h + rad, e}},
                                  {{h, e - rad}, {h, h + rad}}});
  }
}

// At 2 pixels per dp the checked square's corners are rounded by 8 pixels: the corner pixel is
// the white underneath, a pixel in from the corner along the edge is Primary.
TEST(CheckboxTest, RoundedCornersOnLlvmpipe) {
  const Theme th = NewThemeMode(ThemeMode::kLight);
  widgettest::Renderer renderer;
  ASSERT_TRUE(renderer.Open(40, 40));
  teglo::op::Ops ops;
  CheckboxStyle{&th, true}.Layout(widgettest::Ctx(ops, {40, 40}, {}, 2));
  const teglo::image::RGBAImage img = renderer.Draw(ops);
  const teglo::image::RGBA white{255, 255, 255, 255}, blue{0, 104, 218, 255};
  EXPECT_TRUE(widgettest::Near(img.At(0, 0), white));
  EXPECT_TRUE(widgettest::Near(img.At(39, 39), white));
  // (1, 1) lies outside the quarter-circle of radius 8 centred at (8, 8), so the rounded square
  // leaves it uncovered.
  EXPECT_TRUE(widgettest::Near(img.At(1, 1), white)) << "inside the 8-pixel corner curve";
  EXPECT_TRUE(widgettest::Near(img.At(9, 0), blue)) << "past the curve on the top edge";
  // (0, 30) is on the left edge above the lower corner curve, which begins at y = 32.
  EXPECT_TRUE(widgettest::Near(img.At(0, 30), blue));
  // Scaled by 2, the mark runs through (8, 20), (17, 29) and (32, 14) with a 5-pixel stroke; (17,
  // 28) is one pixel above the bend, well inside the stroke.
  EXPECT_TRUE(widgettest::Near(img.At(17, 28), white)) << "on the check mark";
}

}  // namespace
}  // namespace zorvik::ui::markers
