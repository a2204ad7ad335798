#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "src/ui/icon.h"
#include "src/ui/line_icons.h"
#include "src/ui/menu_icons.h"
#include "src/ui/path_testing.h"
#include "src/ui/paths.h"

namespace zorvik::ui {
namespace {

using teglo::f32::Point;
using teglo::op::Ops;
using teglo::op::clip::Path;
using teglo::scene::SegmentOp;
using teglo::unit::Dp;
using testing::Ctx;
using testing::Describe;
using testing::Painted;
using testing::Seg;

constexpr teglo::image::NRGBA kInk{10, 20, 30, 255};

struct NamedIcon {
  const char* name;
  IconFunc icon;
  bool line_icon;  // stroked at least one pixel wide
  // The drawing at 24 dp and one pixel per dp, where a pixel is a grid unit (the USB icon as it
  // lies on screen, turned a quarter).
  const char* drawing;
};

const NamedIcon kIcons[] = {
    {"pencil", &MenuIconPencil, false,
     "M4,20 L8,20 L18.5,9.5 Q20.5,7.5 18.5,5.5 Q16.5,3.5 14.5,5.5 L4,16 L4,20 | M13.5,6.5 L17.5,10.5"},
    // The strokes of the lower right quarter that meet share one contour: (17,17)–(20,17)–(20,20).
    {"qrcode", &MenuIconQRCode, false,
     "M5,4 L9,4 Q×4→10,5 L10,9 Q×4→9,10 L5,10 Q×4→4,9 L4,5 Q×4→5,4 L5,4 | M7,7 L7.01,7 | "
     "M15,4 L19,4 Q×4→20,5 L20,9 Q×4→19,10 L15,10 Q×4→14,9 L14,5 Q×4→15,4 L15,4 | M17,7 L17.01,7 | "
     "M5,14 L9,14 Q×4→10,15 L10,19 Q×4→9,20 L5,20 Q×4→4,19 L4,15 Q×4→5,14 L5,14 | M7,17 L7.01,17 | "
     "M14,14 L17,14 | M20,14 L20.01,14 | M14,14 L14,17 | M14,20 L17,20 | M17,17 L20,17 L20,20"},
    {"disconnect", &MenuIconDisconnect, false,
     "M20,16 L16,20 | M16,16 L20,20 | M7,12 L12,17 L10.5,18.5 Q8,21 5,18.5 Q2.5,16 5.5,13.5 L7,12 | "
     "M17,12 L12,7 L13.5,5.5 Q16,3 19,5.5 Q21.5,8 18.5,10.5 L17,12 | M3,21 L5.5,18.5 | M18.5,5.5 L21,3 | "
     "M10,11 L8,13 | M13,14 L11,16"},
    {"trash", &MenuIconTrash, false,
     "M4,7 L20,7 | M10,11 L10,17 | M14,11 L14,17 | M5,7 L6,19 Q6,21 8,21 L16,21 Q18,21 18,19 L19,7 | "
     "M9,7 L9,4 Q9,3 10,3 L14,3 Q15,3 15,4 L15,7"},
    {"ok", &DialogOKIcon, false, "M21,12 Q×16→21,12 L21,12 | M9,12 L11,14 L15,10"},
    {"error", &DialogErrorIcon, false, "M21,12 Q×16→21,12 L21,12 | M10,10 L14,14 | M14,10 L10,14"},
    // The close after the last corner adds nothing: the curve ends on the start point.
    {"warning", &DialogWarningIcon, false,
     "M10.363,3.591 L2.257,17.125 Q0.54,20 3.893,19.996 L20.107,19.996 Q23.46,20 21.743,17.126 "
     "L13.637,3.59 Q12,0.86 10.363,3.591 | M12,9 L12,13 | M12,16 L12.01,16"},
    {"plus", &LayoutPlusIcon, true, "M12,5 L12,19 | M5,12 L19,12"},
    {"minus", &LayoutMinusIcon, true, "M5,12 L19,12"},
    {"menu", &LayoutMenuIcon, true, "M4,6 L20,6 | M4,12 L20,12 | M4,18 L20,18"},
    {"power", &LayoutPowerIcon, true, "M7,6 L×48→17,6 | M12,4 L12,12"},
    {"info", &LayoutInfoIcon, true, "M21,12 L×48→21,12 | M12,9 L12.01,9 | M11,12 L12,12 L12,16 L13,16"},
    {"settings", &LayoutSettingsIcon, true,
     "M16,6 L×48→16,6 | M4,6 L12,6 | M16,6 L20,6 | M10,12 L×48→10,12 | M4,12 L6,12 | M10,12 L20,12 | "
     "M19,18 L×48→19,18 | M4,18 L15,18 | M19,18 L20,18"},
    {"activity", &LayoutActivityIcon, true, "M3,12 L7,12 L10,20 L14,4 L17,12 L21,12"},
    {"logout", &LayoutLogoutIcon, true,
     "M14,8 L14,6 Q14,4 12,4 L5,4 Q3,4 3,6 L3,18 Q3,20 5,20 L12,20 Q14,20 14,18 L14,16 | "
     "M9,12 L21,12 L18,9 | M18,15 L21,12"},
    {"screen", &LayoutScreenIcon, true,
     "M4,4 L20,4 Q×4→21,5 L21,15 Q×4→20,16 L4,16 Q×4→3,15 L3,5 Q×4→4,4 L4,4 | M7,20 L17,20 | M9,16 L9,20 | "
     "M15,16 L15,20"},
    // Grid point (x, y) lands on (24 − y, x): the plug's circle on the left, the arrowhead
    // pointing right at (21, 12).
    {"usb", &LayoutUSBIcon, true,
     "M5,14 L×48→5,14 | M7,12 L18.5,12 | M14,7 L11,7 L8,12 | M9.5,12 L11.5,17 L14,17 | "
     "M16,16 L16,18 L14,18 L14,16 L16,16 | M15,8 L×48→15,8 | M18.5,10 L18.5,14 L21,12 L18.5,10"},
    {"alert", &LayoutAlertTriangleIcon, true,
     "M12,19.996 L20.107,19.996 Q23.463,19.996 21.743,17.126 L13.637,3.59 Q12,0.859 10.363,3.591 "
     "L2.257,17.125 Q0.537,19.996 3.893,19.996 L12,19.996 | M12,9 L12,13 | M12,16 L12.01,16"},
};

// The one stroke an icon paints, drawn at size at px pixels per dp; its returned size in sz.
Painted DrawIcon(const IconFunc& icon, Dp size, float px, int64_t* sz = nullptr) {
  Ops ops;
  const teglo::layout::Dimensions d = icon(Ctx(ops, px), size, kInk);
  if (sz != nullptr) {
    EXPECT_EQ(d.Size.X, d.Size.Y);
    *sz = d.Size.X;
  }
  std::vector<Painted> p = testing::PaintedPaths(ops);
  EXPECT_EQ(p.size(), 1u);
  if (p.empty()) return {};
  EXPECT_EQ(p[0].color, kInk);
  return p[0];
}

TEST(IconTest, DrawingsOnTheGrid) {
  for (const NamedIcon& n : kIcons) {
    SCOPED_TRACE(n.name);
    int64_t sz = 0;
    const Painted p = DrawIcon(n.icon, Dp{24}, 1, &sz);
    EXPECT_EQ(sz, 24);
    EXPECT_FLOAT_EQ(p.stroke, 2);
    EXPECT_EQ(Describe(p.segs), n.drawing);
  }
}

// Every point scales with the icon's pixel size, so an icon is the same drawing at any size and
// density; only the stroke width's floor differs between the families.
TEST(IconTest, ScalesWithPixelSize) {
  struct Case {
    float dp, px;
    int64_t size;
    float menu_width, line_width;
  };
  const Case cases[] = {
      {48, 1, 48, 4, 4},                     // a dialog glyph at one pixel per dp: 4 pixels wide
      {16, 1.25, 20, 20.f / 12, 20.f / 12},  // a menu icon at 1.25: 20 pixels square
      {8, 1, 8, 8.f / 12, 1},                // a line icon never thinner than a pixel, a menu icon may be
      {14, 1, 14, 14.f / 12, 14.f / 12},
      {10, 1.5, 15, 15.f / 12, 15.f / 12},
      {11, 1, 11, 11.f / 12, 1},
  };
  for (const NamedIcon& n : kIcons) {
    const Painted ref = DrawIcon(n.icon, Dp{24}, 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << n.name << " at " << c.dp << " dp, " << c.px << " px/dp");
      int64_t sz = 0;
      const Painted p = DrawIcon(n.icon, Dp{c.dp}, c.px, &sz);
      EXPECT_EQ(sz, c.size);
      EXPECT_NEAR(p.stroke, n.line_icon ? c.line_width : c.menu_width, 1e-5);
      ASSERT_EQ(p.segs.size(), ref.segs.size());
      const float k = static_cast<float>(c.size) / 24;
      for (size_t i = 0; i < p.segs.size(); ++i) {
        ASSERT_EQ(p.segs[i].op, ref.segs[i].op);
        ASSERT_EQ(p.segs[i].contour, ref.segs[i].contour);
        for (size_t j = 0; j < p.segs[i].pts.size(); ++j) {
          EXPECT_NEAR(p.segs[i].pts[j].X, ref.segs[i].pts[j].X * k, 1e-4) << "segment " << i;
          EXPECT_NEAR(p.segs[i].pts[j].Y, ref.segs[i].pts[j].Y * k, 1e-4) << "segment " << i;
        }
      }
    }
  }
}

// The points of a path's first contour, from its first segment's start through every end.
std::vector<Point> ContourPoints(const std::vector<Seg>& segs, uint32_t contour) {
  std::vector<Point> out;
  for (const Seg& s : segs) {
    if (s.contour != contour || s.op == SegmentOp::kGap) continue;
    if (out.empty()) out.push_back(s.pts.front());
    out.push_back(s.pts.back());
  }
  return out;
}

TEST(IconTest, PowerRingOpenAtTheTop) {
  const Painted p = DrawIcon(&LayoutPowerIcon, Dp{24}, 1);
  ASSERT_FALSE(p.segs.empty());
  const std::vector<Point> ring = ContourPoints(p.segs, p.segs.front().contour);
  ASSERT_EQ(ring.size(), 49u);
  EXPECT_NEAR(ring.front().X, 7, 1e-5);
  EXPECT_NEAR(ring.front().Y, 6, 1e-5);
  EXPECT_NEAR(ring.back().X, 17, 1e-5);
  EXPECT_NEAR(ring.back().Y, 6, 1e-5);
  float lowest = 0;
  for (const Point& q : ring) {
    EXPECT_NEAR(std::hypot(q.X - 12, q.Y - 11.921359641163505), 7.75, 1e-4);
    // Nothing of the ring above its ends: the bar stands in the opening.
    EXPECT_GE(q.Y, 6 - 1e-4);
    lowest = std::max(lowest, q.Y);
  }
  EXPECT_NEAR(lowest, 11.921359641163505 + 7.75, 0.05);  // it runs round the bottom
}

TEST(IconTest, ChevronsPointTheirWay) {
  const Palette& pal = kDarkPalette;
  struct Case {
    const char* name;
    std::function<teglo::layout::Dimensions(teglo::layout::Context)> draw;
    teglo::image::NRGBA color;
    int64_t size;
    const char* drawing;  // at 24 pixels
  };
  const Case cases[] = {
      {"up", [](auto g) { return LayoutChevronIcon(g, Dp{24}, kInk, true); }, kInk, 24, "M6,15 L12,9 L18,15"},
      {"down", [](auto g) { return LayoutChevronIcon(g, Dp{24}, kInk, false); }, kInk, 24,
       "M6,9 L12,15 L18,9"},
      {"expanded row", [&](auto g) { return LayoutChevron(g, pal, true); }, pal.TextTertiary, 14,
       "M6,9 L12,15 L18,9"},
      {"collapsed row", [&](auto g) { return LayoutChevron(g, pal, false); }, pal.TextTertiary, 14,
       "M9,6 L15,12 L9,18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ops ops;
    const teglo::layout::Dimensions d = c.draw(Ctx(ops));
    EXPECT_EQ(d.Size, (teglo::image::Point{c.size, c.size}));
    std::vector<Painted> p = testing::PaintedPaths(ops);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].color, c.color);
    const float k = static_cast<float>(c.size) / 24;
    EXPECT_FLOAT_EQ(p[0].stroke, std::max(2 * k, 1.0f));
    for (Seg& s : p[0].segs)
      for (Point& q : s.pts) q = q.Div(k);
    EXPECT_EQ(Describe(p[0].segs), c.drawing);
  }
}

std::vector<Seg> Record(const std::function<void(Path&)>& build) {
  return testing::DecodeSegs(teglo::op::clip::RecordPathData(build));
}

TEST(RoundRectTest, Corners) {
  struct Case {
    float x0, y0, x1, y1, r;
    const char* drawing;
  };
  const Case cases[] = {
      {0, 0, 10, 10, 0, "M0,0 L10,0 L10,10 L0,10 L0,0"},
      {0, 0, 10, 10, -1, "M0,0 L10,0 L10,10 L0,10 L0,0"},
      {0, 0, 10, 10, 2, "M2,0 L8,0 Q×4→10,2 L10,8 Q×4→8,10 L2,10 Q×4→0,8 L0,2 Q×4→2,0 L2,0"},
      // A radius beyond half the box is taken as it is: the edges run backwards between the
      // corners.
      {0, 0, 10, 10, 8, "M8,0 L2,0 Q×4→10,8 L10,2 Q×4→2,10 L8,10 Q×4→0,2 L0,8 Q×4→8,0 L8,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "r " << c.r);
    const std::vector<Seg> segs = Record([&](Path& p) { RoundRect(p, c.x0, c.y0, c.x1, c.y1, c.r); });
    EXPECT_EQ(Describe(segs), c.drawing);
  }
}

TEST(RoundRectTest, QuarterCirclesAboutTheCornersClockwise) {
  const std::vector<Seg> segs = Record([](Path& p) { RoundRect(p, 1, 2, 11, 8, 2); });
  const Point centres[] = {{9, 4}, {9, 6}, {3, 6}, {3, 4}};
  int corner = -1;
  double area = 0;
  SegmentOp last = SegmentOp::kLine;
  for (const Seg& s : segs) {
    ASSERT_NE(s.op, SegmentOp::kGap);  // one closed contour
    EXPECT_EQ(s.contour, segs.front().contour);
    if (s.op == SegmentOp::kQuad && last != SegmentOp::kQuad) ++corner;
    last = s.op;
    if (s.op == SegmentOp::kQuad) {
      ASSERT_LT(corner, 4);
      for (const Point& q : {s.pts.front(), s.pts.back()})
        EXPECT_NEAR(std::hypot(q.X - centres[corner].X, q.Y - centres[corner].Y), 2, 1e-5);
    }
    area += static_cast<double>(s.pts.front().X) * s.pts.back().Y -
            static_cast<double>(s.pts.back().X) * s.pts.front().Y;
  }
  EXPECT_EQ(corner, 3);
  // Positive with y downwards: clockwise on screen. The polygon through the curves' ends is the
  // 10 × 6 box less, at each corner, the square of the radius beyond four chords of π/8.
  EXPECT_NEAR(area / 2, 60 - 4 * (4 - 8 * std::sin(std::numbers::pi / 8)), 1e-4);
}

TEST(PathStepsTest, LinesDotsAndPolylines) {
  struct Case {
    const char* name;
    std::function<void(Path&)> build;
    const char* drawing;
  };
  const Case cases[] = {
      {"line", [](Path& p) { Line(p, 2, 1, 2, 3, 4); }, "M2,4 L6,8"},
      {"dot", [](Path& p) { Dot(p, 2, 12, 16); }, "M24,32 L24.02,32"},
      {"polyline",
       [](Path& p) {
         Polyline(p, 2, std::array<float, 6>{1, 1, 2, 1, 2, 3});
       },
       "M2,2 L4,2 L4,6"},
      {"odd value ignored",
       [](Path& p) {
         Polyline(p, 1, std::array<float, 5>{1, 1, 2, 1, 9});
       },
       "M1,1 L2,1"},
      {"single value", [](Path& p) { Polyline(p, 1, std::array<float, 1>{1}); }, ""},
      {"one point",
       [](Path& p) {
         Polyline(p, 1, std::array<float, 2>{1, 1});
       },
       ""},
      // Elements that meet share a contour; one that starts elsewhere begins its own.
      {"meeting lines",
       [](Path& p) {
         Line(p, 1, 0, 0, 4, 0);
         Line(p, 1, 4, 0, 4, 4);
         Line(p, 1, 0, 4, 4, 4);
       },
       "M0,0 L4,0 L4,4 | M0,4 L4,4"},
      {"circle then track",
       [](Path& p) {
         Arc(p, 1, 14, 6, 2, 0, 2 * std::numbers::pi);
         Line(p, 1, 16, 6, 20, 6);
       },
       "M16,6 L×49→20,6"},  // 48 pieces of the circle and the track
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Describe(Record(c.build)), c.drawing);
  }
}

TEST(PathStepsTest, ArcPointsRoundedToFloatThenScaled) {
  const double cx = 7.3, cy = 2.1, r = 5.5, start = 0.25, end = -3.5;
  const float s = 1.7f;
  std::vector<Seg> segs = Record([&](Path& p) { Arc(p, s, cx, cy, r, start, end); });
  // The path's end adds the closing edge that filling would use; the stroke skips it.
  ASSERT_EQ(segs.size(), 49u);
  EXPECT_EQ(segs.back().op, SegmentOp::kGap);
  segs.pop_back();
  for (int i = 0; i <= 48; ++i) {
    const double theta = start + (end - start) * i / 48;
    const Point want{static_cast<float>(cx + r * std::cos(theta)) * s,
                     static_cast<float>(cy + r * std::sin(theta)) * s};
    const Point got = i == 0 ? segs[0].pts.front() : segs[i - 1].pts.back();
    EXPECT_EQ(got, want) << "point " << i;
    if (i > 0) {
      EXPECT_EQ(segs[i - 1].op, SegmentOp::kLine);
    }
  }
}

}  // namespace
}  // namespace zorvik::ui
