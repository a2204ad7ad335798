#include "src/ui/line_icons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <span>

#include "src/ui/paths.h"
#include "src/ui/theme.h"
#include "teglo/f32/f32.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

using teglo::image::NRGBA;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::op::clip::Path;
using teglo::unit::Dp;

namespace {

// One element of a line icon, on the 24-unit grid.
enum class Elem : uint8_t {
  kLine,       // v[0..3]: from (v0, v1) to (v2, v3)
  kPolyline,   // v[0..n): the points' coordinates in pairs
  kArc,        // v[0..4]: centre, radius, start and end angle
  kDot,        // v[0], v[1]
  kMoveTo,     // v[0], v[1]
  kLineTo,     // v[0], v[1]
  kQuadTo,     // v[0], v[1]: the control point; v[2], v[3]: the end
  kRoundRect,  // v[0..3]: the corners; v[4]: the radius
};

constexpr size_t kMaxValues = 12;

struct Element {
  Elem kind;
  size_t n;  // the values used
  std::array<double, kMaxValues> v;
};

constexpr Element Make(Elem kind, std::initializer_list<double> values) {
  Element e{kind, values.size(), {}};
  std::copy(values.begin(), values.end(), e.v.begin());
  return e;
}
constexpr Element LineOf(double x0, double y0, double x1, double y1) {
  return Make(Elem::kLine, {x0, y0, x1, y1});
}
constexpr Element Poly(std::initializer_list<double> xy) { return Make(Elem::kPolyline, xy); }
constexpr Element ArcOf(double cx, double cy, double r, double start, double end) {
  return Make(Elem::kArc, {cx, cy, r, start, end});
}
constexpr Element Circle(double cx, double cy, double r) { return ArcOf(cx, cy, r, 0, 2 * std::numbers::pi); }
constexpr Element DotAt(double x, double y) { return Make(Elem::kDot, {x, y}); }
constexpr Element MoveTo(double x, double y) { return Make(Elem::kMoveTo, {x, y}); }
constexpr Element LineTo(double x, double y) { return Make(Elem::kLineTo, {x, y}); }
constexpr Element QuadTo(double cx, double cy, double x, double y) {
  return Make(Elem::kQuadTo, {cx, cy, x, y});
}
constexpr Element Rect(double x0, double y0, double x1, double y1, double r) {
  return Make(Elem::kRoundRect, {x0, y0, x1, y1, r});
}

// The tables keep one contour per line.
// clang-format off

constexpr Element kPlus[] = {LineOf(12, 5, 12, 19), LineOf(5, 12, 19, 12)};
constexpr Element kMinus[] = {LineOf(5, 12, 19, 12)};
constexpr Element kMenu[] = {LineOf(4, 6, 20, 6), LineOf(4, 12, 20, 12), LineOf(4, 18, 20, 18)};

// The ring runs from (7, 6) round the bottom to (17, 6) about a centre chosen so that both ends
// lie on it, leaving the top open for the bar. The angles are not constant expressions.
const Element kPower[] = {
    ArcOf(12, 11.921359641163505, 7.75, std::atan2(-5.921359641163505, -5) + 2 * std::numbers::pi,
          std::atan2(-5.921359641163505, 5)),
    LineOf(12, 4, 12, 12),
};

constexpr Element kInfo[] = {
    Circle(12, 12, 9),
    DotAt(12, 9),
    Poly({11, 12, 12, 12, 12, 16, 13, 16}),
};

// Three sliders, each a knob with its track on both sides.
constexpr Element kSettings[] = {
    Circle(14, 6, 2), LineOf(4, 6, 12, 6), LineOf(16, 6, 20, 6),
    Circle(8, 12, 2), LineOf(4, 12, 6, 12), LineOf(10, 12, 20, 12),
    Circle(17, 18, 2), LineOf(4, 18, 15, 18), LineOf(19, 18, 20, 18),
};

constexpr Element kActivity[] = {Poly({3, 12, 7, 12, 10, 20, 14, 4, 17, 12, 21, 12})};

// A door open on the right, and an arrow leaving through it.
constexpr Element kLogout[] = {
    MoveTo(14, 8), LineTo(14, 6), QuadTo(14, 4, 12, 4), LineTo(5, 4), QuadTo(3, 4, 3, 6), LineTo(3, 18),
        QuadTo(3, 20, 5, 20), LineTo(12, 20), QuadTo(14, 20, 14, 18), LineTo(14, 16),
    Poly({9, 12, 21, 12, 18, 9}),
    LineOf(18, 15, 21, 12),
};

// A monitor on a stand.
constexpr Element kScreen[] = {
    Rect(3, 4, 21, 16, 1),
    LineOf(7, 20, 17, 20),
    LineOf(9, 16, 9, 20),
    LineOf(15, 16, 15, 20),
};

// The USB trident upright: the plug's circle at the bottom, the shaft, the two branches ending in
// a square and a circle, and the arrowhead on top.
constexpr Element kUSB[] = {
    Circle(12, 19, 2),
    LineOf(12, 17, 12, 5.5),
    Poly({7, 10, 7, 13, 12, 16}),
    Poly({12, 14.5, 17, 12.5, 17, 10}),
    Rect(16, 8, 18, 10, 0),
    Circle(7, 9, 1),
    Poly({10, 5.5, 14, 5.5, 12, 3, 10, 5.5}),
};

// A triangle with softly rounded corners, starting mid-base, an upright bar and a dot.
constexpr Element kAlertTriangle[] = {
    MoveTo(12, 19.996), LineTo(20.107, 19.996), QuadTo(23.463, 19.996, 21.743, 17.126), LineTo(13.637, 3.59),
        QuadTo(12, 0.859, 10.363, 3.591), LineTo(2.257, 17.125), QuadTo(0.537, 19.996, 3.893, 19.996),
        LineTo(12, 19.996),
    LineOf(12, 9, 12, 13),
    DotAt(12, 16),
};

constexpr Element kChevronUp[] = {Poly({6, 15, 12, 9, 18, 15})};
constexpr Element kChevronDown[] = {Poly({6, 9, 12, 15, 18, 9})};
constexpr Element kChevronRight[] = {Poly({9, 6, 15, 12, 9, 18})};

// clang-format on

float F(double v) { return static_cast<float>(v); }

// Draws every line icon: each element of the table in turn, through the grid helpers.
void Build(Path& p, float s, std::span<const Element> elements) {
  for (const Element& e : elements) {
    const auto& v = e.v;
    switch (e.kind) {
      case Elem::kLine:
        Line(p, s, F(v[0]), F(v[1]), F(v[2]), F(v[3]));
        break;
      case Elem::kPolyline: {
        std::array<float, kMaxValues> xy{};
        std::transform(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(e.n), xy.begin(), F);
        Polyline(p, s, std::span<const float>(xy.data(), e.n));
        break;
      }
      case Elem::kArc:
        Arc(p, s, v[0], v[1], v[2], v[3], v[4]);
        break;
      case Elem::kDot:
        Dot(p, s, F(v[0]), F(v[1]));
        break;
      case Elem::kMoveTo:
        p.MoveTo(Pt(F(v[0]), F(v[1]), s));
        break;
      case Elem::kLineTo:
        p.LineTo(Pt(F(v[0]), F(v[1]), s));
        break;
      case Elem::kQuadTo:
        p.QuadTo(Pt(F(v[0]), F(v[1]), s), Pt(F(v[2]), F(v[3]), s));
        break;
      case Elem::kRoundRect:
        RoundRect(p, F(v[0]) * s, F(v[1]) * s, F(v[2]) * s, F(v[3]) * s, F(v[4]) * s);
        break;
    }
  }
}

Dimensions Draw(const Context& gtx, Dp size_dp, NRGBA color, std::span<const Element> elements) {
  return StrokeIcon(gtx, size_dp, color, [&](Path& p, float s) { Build(p, s, elements); });
}

}  // namespace

Dimensions StrokeIcon(const Context& gtx, Dp size_dp, NRGBA color, IconBuild build) {
  const int64_t sz = gtx.Dp(size_dp);
  const float s = static_cast<float>(sz) / 24;
  Path p;
  p.Begin(*gtx.Ops);
  build(p, s);
  const float width = std::max(2 * s, 1.0f);
  teglo::op::paint::FillShape(*gtx.Ops, color, teglo::op::clip::Stroke{p.End(), width}.Op());
  return {.Size = {sz, sz}};
}

Dimensions LayoutPlusIcon(Context gtx, Dp size_dp, NRGBA color) { return Draw(gtx, size_dp, color, kPlus); }
Dimensions LayoutMinusIcon(Context gtx, Dp size_dp, NRGBA color) { return Draw(gtx, size_dp, color, kMinus); }
Dimensions LayoutMenuIcon(Context gtx, Dp size_dp, NRGBA color) { return Draw(gtx, size_dp, color, kMenu); }
Dimensions LayoutPowerIcon(Context gtx, Dp size_dp, NRGBA color) { return Draw(gtx, size_dp, color, kPower); }
Dimensions LayoutInfoIcon(Context gtx, Dp size_dp, NRGBA color) { return Draw(gtx, size_dp, color, kInfo); }
Dimensions LayoutSettingsIcon(Context gtx, Dp size_dp, NRGBA color) {
  return Draw(gtx, size_dp, color, kSettings);
}
Dimensions LayoutActivityIcon(Context gtx, Dp size_dp, NRGBA color) {
  return Draw(gtx, size_dp, color, kActivity);
}
Dimensions LayoutLogoutIcon(Context gtx, Dp size_dp, NRGBA color) {
  return Draw(gtx, size_dp, color, kLogout);
}
Dimensions LayoutScreenIcon(Context gtx, Dp size_dp, NRGBA color) {
  return Draw(gtx, size_dp, color, kScreen);
}

Dimensions LayoutUSBIcon(Context gtx, Dp size_dp, NRGBA color) {
  const float half = static_cast<float>(gtx.Dp(size_dp)) / 2;
  teglo::op::TransformStack t =
      teglo::op::Affine(teglo::f32::Affine2D{}.Rotate({half, half}, kQuarterTurn)).Push(*gtx.Ops);
  const Dimensions d = Draw(gtx, size_dp, color, kUSB);
  t.Pop();
  return d;
}

Dimensions LayoutAlertTriangleIcon(Context gtx, Dp size_dp, NRGBA color) {
  return Draw(gtx, size_dp, color, kAlertTriangle);
}

Dimensions LayoutChevronIcon(Context gtx, Dp size_dp, NRGBA color, bool up) {
  return Draw(gtx, size_dp, color, up ? std::span<const Element>(kChevronUp) : kChevronDown);
}

Dimensions LayoutChevron(const Context& gtx, const Palette& palette, bool expanded) {
  return Draw(gtx, ChevronSize, palette.TextTertiary,
              expanded ? std::span<const Element>(kChevronDown) : kChevronRight);
}

}  // namespace zorvik::ui
