// Stroke outlines and the cubic splitter, on paths recorded with the real path builder.
#include "teglo/stroke/stroke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "teglo/op/clip/path_data_testing.h"
#include "teglo/scene/scene.h"
#include "teglo/stroke/arc.h"

namespace teglo::stroke {
namespace {

using f32::Point;
using op::clip::Path;
using op::clip::RecordPathData;

constexpr double kPi = std::numbers::pi;

double Dist(Point a, Point b) { return std::hypot(double(a.X) - b.X, double(a.Y) - b.Y); }
double Cross(Point a, Point b) { return double(a.X) * b.Y - double(a.Y) * b.X; }

// The signed area enclosed by the segments (each contour closed by the segments themselves),
// exact for quadratics: ½∮(x dy − y dx) of a quadratic Bézier is (2·p0×p1 + 2·p1×p2 + p0×p2)/6.
double SignedArea(std::span<const StrokeQuad> qs) {
  double a = 0;
  for (const StrokeQuad& q : qs) {
    a += (2 * Cross(q.Quad.From, q.Quad.Ctrl) + 2 * Cross(q.Quad.Ctrl, q.Quad.To) + Cross(q.Quad.From, q.Quad.To)) / 6;
  }
  return a;
}

Point Eval(const QuadSegment& q, double t) {
  double mt = 1 - t;
  return {float(mt * mt * q.From.X + 2 * mt * t * q.Ctrl.X + t * t * q.To.X),
          float(mt * mt * q.From.Y + 2 * mt * t * q.Ctrl.Y + t * t * q.To.Y)};
}

bool IsLine(const QuadSegment& q) { return q.Ctrl == Midpoint(q.From, q.To); }

// The arcs that a stroke appends from p around pivot through angle, stepped as the stroker does.
std::vector<StrokeQuad> ExpectedArc(Point p, Point pivot, float angle) {
  Point f = pivot.Sub(p);
  ArcSteps arc = ArcTransform(p, p.Add(f), p.Add(f), angle);
  std::vector<StrokeQuad> out;
  for (int i = 0; i < arc.segments; ++i) {
    Point p1 = arc.transform.Transform(p);
    Point p2 = arc.transform.Transform(p1);
    out.push_back({0, {p, ArcControl(p, p1, p2), p2}});
    p = p2;
  }
  return out;
}

// Consecutive segments join end to start, except across gaps the bridging leaves (≥ 0.01).
void ExpectChained(const StrokeQuads& out) {
  for (size_t i = 1; i < out.size(); ++i) {
    Point a = out[i - 1].Quad.To, b = out[i].Quad.From;
    if (a != b) {
      EXPECT_GE(Dist(a, b), 0.01) << "segment " << i;
    }
  }
}

TEST(StrokeTest, HorizontalLineIsARoundCappedCapsule) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({10, 0});
  });
  StrokeQuads out = StrokePathCommands({2}, data);
  for (const StrokeQuad& q : out) EXPECT_EQ(q.Contour, 0u);

  // The expected outline, built piece by piece: a bridge of less than 0.01 appears only where an
  // arc does not end exactly on the next piece.
  StrokeQuads want;
  auto bridge_to = [&](Point p) {
    if (want.back().Quad.To != p) want.push_back({0, {want.back().Quad.To, Midpoint(want.back().Quad.To, p), p}});
  };
  want.push_back({0, {{0, -1}, {5, -1}, {10, -1}}});
  for (const StrokeQuad& q : ExpectedArc({10, -1}, {10, 0}, 3.1415927f)) want.push_back(q);
  bridge_to({10, 1});
  want.push_back({0, {{10, 1}, {5, 1}, {0, 1}}});
  for (const StrokeQuad& q : ExpectedArc({0, 1}, {0, 0}, 3.1415927f)) want.push_back(q);
  bridge_to({0, -1});
  EXPECT_EQ(out, want);

  // Each cap is 8 arcs of radius 1 bulging away from the line.
  for (int i = 1; i <= 8; ++i) {
    EXPECT_NEAR(Dist(out[i].Quad.To, {10, 0}), 1, 1e-5);
    EXPECT_FALSE(IsLine(out[i].Quad));
    EXPECT_GE(Eval(out[i].Quad, 0.5).X, 10);
  }
  EXPECT_NEAR(Dist(out[8].Quad.To, {10, 1}), 0, 1e-5);
  // Width × length plus the two half discs.
  EXPECT_NEAR(std::fabs(SignedArea(out)), 2 * 10 + kPi, 1e-3 * (20 + kPi));
}

TEST(StrokeTest, ClosedSquareGivesTwoLoopsWithRoundJoins) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({10, 0});
    p.LineTo({10, 10});
    p.LineTo({0, 10});
    p.Close();
  });
  StrokeQuads out = StrokePathCommands({2}, data);
  ExpectChained(out);
  // The square's end points sum to ≤ 0, so the +hw side comes first: the outer loop from
  // (0,−1), closed, then the inner one run backwards.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().Quad.From, Point(0, -1));
  size_t outer_end = 0;
  while (outer_end < out.size() && out[outer_end].Quad.To != Point(0, -1)) ++outer_end;
  ASSERT_LT(outer_end, out.size());
  StrokeQuads outer(out.begin(), out.begin() + outer_end + 1);
  StrokeQuads inner(out.begin() + outer_end + 1, out.end());
  ASSERT_FALSE(inner.empty());
  EXPECT_EQ(inner.front().Quad.From, inner.back().Quad.To);

  // Three corners turn by +π/2: four arc steps of radius 1 on the outer loop each. At the corner
  // where the path returns to its start the normals' angles wrap (−π/2 − π), so the inner loop
  // gets the arc of −3π/2 (12 steps) and the outer loop a straight line.
  int outer_arcs = 0, inner_arcs = 0;
  for (const StrokeQuad& q : outer) outer_arcs += !IsLine(q.Quad);
  for (const StrokeQuad& q : inner) inner_arcs += !IsLine(q.Quad);
  EXPECT_EQ(outer_arcs, 12);
  EXPECT_EQ(inner_arcs, 12);
  // Corner (10,0): the outer arc runs from (10,−1) to (11,0) around the corner.
  EXPECT_EQ(outer[0].Quad, (QuadSegment{{0, -1}, {5, -1}, {10, -1}}));
  for (int i = 1; i <= 4; ++i) EXPECT_NEAR(Dist(outer[i].Quad.To, {10, 0}), 1, 1e-5);
  EXPECT_NEAR(Dist(outer[4].Quad.To, {11, 0}), 0, 1e-5);

  // The stroke's signed area: the outer loop less the inner one.
  double outer_area = SignedArea(outer), inner_area = SignedArea(inner);
  EXPECT_LT(outer_area * inner_area, 0);
}

TEST(StrokeTest, TwoContoursAndTheirGapsAreStrokedIndependently) {
  auto first = [](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({10, 0});
    p.QuadTo({15, 5}, {10, 10});
  };
  auto second = [](Path& p) {
    p.MoveTo({0, 20});
    p.CubeTo({5, 30}, {10, 10}, {20, 20});
  };
  std::vector<uint8_t> both = RecordPathData([&](Path& p) {
    first(p);
    second(p);
  });
  // Each open contour ends in a gap record back to its start, which filling needs.
  int gaps = 0;
  for (const scene::Segment& s : scene::Segments(both)) gaps += s.cmd.Op() == scene::SegmentOp::kGap;
  EXPECT_EQ(gaps, 2);

  StrokeQuads a = StrokePathCommands({1.5f}, RecordPathData(first));
  StrokeQuads b = StrokePathCommands({1.5f}, RecordPathData(second));
  StrokeQuads want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(StrokePathCommands({1.5f}, both), want);
}

TEST(StrokeTest, TrailingPartialRecordIsIgnored) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({1, 1});
    p.QuadTo({8, 2}, {4, 9});
    p.LineTo({0, 5});
  });
  std::vector<uint8_t> longer = data;
  longer.insert(longer.end(), 39, 0xab);
  EXPECT_EQ(StrokePathCommands({3}, longer), StrokePathCommands({3}, data));
}

TEST(StrokeTest, StraightPiecesFlattenToOneOffsetLine) {
  struct Case {
    Point p0, p1, p2;
    Point start;  // the offset start: p0 moved along the normal of p1 − p0
  };
  // Control points on the chord: mid, off-centre, and one at the start (no start direction, so
  // the piece starts on the curve).
  const Case cases[] = {{{0, 0}, {5, 0}, {10, 0}, {0, -1.5f}},
                        {{0, 0}, {2, 2}, {10, 10}, Point{1.5f, -1.5f}.Mul(float(1 / std::sqrt(2.0)))},
                        {{3, 4}, {3, 4}, {3, 9}, {3, 4}}};
  for (const Case& c : cases) {
    StrokeQuads l;
    internal::FlattenQuadBezier(l, c.p0, c.p1, c.p2, 1.5f);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NEAR(Dist(l[0].Quad.From, c.start), 0, 1e-6);
    EXPECT_TRUE(IsLine(l[0].Quad));
  }
  // A bent quadratic: many pieces, each end on the offset curve within the tolerance.
  StrokeQuads l;
  QuadSegment q{{0, 0}, {50, 100}, {100, 0}};
  internal::FlattenQuadBezier(l, q.From, q.Ctrl, q.To, 2);
  EXPECT_GT(l.size(), 5u);
  for (const StrokeQuad& s : l) {
    double best = 1e9;
    for (int i = 0; i <= 20000; ++i) best = std::min(best, Dist(s.Quad.To, Eval(q, i / 20000.0)));
    EXPECT_NEAR(best, 2, 0.011);
  }
}

TEST(StrokeTest, BendJustPastTheToleranceIsCut) {
  // The quadratic (0, 0), (0.5, h), (1, 0) flattens into one piece while its single step
  // 2·√(0.01/3 · |p1 − p0| / h) reaches 1, that is for h below about 0.00667, and into more
  // beyond. Cases on both sides of that edge and of the shortcut that takes a step of √2 or more
  // (h below about 0.00333) as one piece without working it out.
  struct Case {
    float h;
    bool one_piece;
  };
  const Case cases[] = {{0.001f, true},  {0.0033f, true},  {0.0034f, true}, {0.005f, true},
                        {0.0066f, true}, {0.0068f, false}, {0.008f, false}, {0.05f, false}};
  for (const Case& c : cases) {
    StrokeQuads l;
    internal::FlattenQuadBezier(l, {0, 0}, {0.5f, c.h}, {1, 0}, 1);
    if (c.one_piece) {
      EXPECT_EQ(l.size(), 1u) << "h " << c.h;
    } else {
      EXPECT_GE(l.size(), 2u) << "h " << c.h;
    }
  }
}

// The cut rule worked out directly in double precision: from a cut at u the next is at
// u + c·√|V(u)|, V(u) = (1 − u)(p1 − p0) + u(p2 − p1), c = 2·√(0.01/3 / |(p2 − p0) × (p1 − p0)|),
// while it comes before the end; the offset points at the cuts are the curve's point plus its
// normal (V turned to (y, −x)) of length d.
std::vector<Point> RuleOffsetPoints(Point p0, Point p1, Point p2, double d) {
  const double ax = double(p1.X) - p0.X, ay = double(p1.Y) - p0.Y;
  const double bx = double(p2.X) - p1.X, by = double(p2.Y) - p1.Y;
  const double s2 = (double(p2.X) - p0.X) * ay - (double(p2.Y) - p0.Y) * ax;
  const double c = 2 * std::sqrt(0.01 / 3 / std::fabs(s2));
  std::vector<Point> pts;
  for (double u = c * std::sqrt(std::hypot(ax, ay)); u < 1; u += c * std::sqrt(std::hypot(ax + u * (bx - ax), ay + u * (by - ay)))) {
    const double vx = ax + u * (bx - ax), vy = ay + u * (by - ay), k = d / std::hypot(vx, vy), w = 1 - u;
    pts.push_back({float(w * w * p0.X + 2 * u * w * p1.X + u * u * p2.X + vy * k),
                   float(w * w * p0.Y + 2 * u * w * p1.Y + u * u * p2.Y - vx * k)});
  }
  return pts;
}

TEST(StrokeTest, CurvesAreCutByTheirRuleAtEveryScale) {
  // The cut lanes work in float on the curve's legs scaled near 1. Ordinary curves, one cut
  // a thousand times, and long flat ones whose legs' squares overflow a float (|V| up to 1e20
  // and 1e36) though they take only a few cuts.
  struct Case {
    Point p0, p1, p2;
    float d;
  };
  const Case cases[] = {
      {{0, 0}, {50, 100}, {100, 0}, 2},
      {{3, 1}, {-40, 7}, {12, 30}, 0.75f},
      {{1e4f, 2e4f}, {3e4f, -1e4f}, {-2e4f, 5e4f}, 30},
      {{-1e20f, 0}, {0, 0.5f}, {1e20f, 0}, 4e13f},
      {{3e36f, 7}, {0, 2.5f}, {-3e36f, 3}, 1e30f},
  };
  for (const Case& c : cases) {
    const std::vector<Point> want = RuleOffsetPoints(c.p0, c.p1, c.p2, c.d);
    ASSERT_FALSE(want.empty());
    StrokeQuads l;
    internal::FlattenQuadBezier(l, c.p0, c.p1, c.p2, c.d);
    ASSERT_EQ(l.size(), want.size() + 1) << "curve from " << c.p0.X;
    const double scale = std::max({std::fabs(c.p0.X), std::fabs(c.p1.X), std::fabs(c.p2.X), std::fabs(c.p0.Y),
                                   std::fabs(c.p1.Y), std::fabs(c.p2.Y)});
    // The lanes sum the cuts' parameters in float: after a thousand cuts they have drifted along
    // the curve by about 1e-6 of its size (each point still on the offset curve).
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_LE(Dist(l[i].Quad.To, want[i]), 1e-5 * scale) << "cut " << i << " of the curve from " << c.p0.X;
      EXPECT_EQ(l[i + 1].Quad.From, l[i].Quad.To);
    }
  }
}

TEST(StrokeTest, ACutNextToTheEndKeepsTheEndOnItsNormal) {
  // This quadratic's last cut falls within float rounding of its end: the last piece of a curve
  // split piece by piece then had its control point on the end point, no direction there, and the
  // offset's end on the curve itself (a notch as deep as the half width). The ends of a cut curve
  // are offset along the curve's own end normals.
  const Point p0{15.9431f, 2.70287f}, p1{-7.81716f, -2.26871f}, p2{-20.0979f, 22.9546f};
  for (float d : {-2.83968f, 2.83968f}) {
    StrokeQuads l;
    internal::FlattenQuadBezier(l, p0, p1, p2, d);
    ASSERT_GT(l.size(), 2u);
    EXPECT_EQ(l.front().Quad.From, p0.Add(internal::StrokePathNorm(p0, p1, p2, 0, d))) << "d " << d;
    EXPECT_EQ(l.back().Quad.To, p2.Add(internal::StrokePathNorm(p0, p1, p2, 1, d))) << "d " << d;
    EXPECT_NEAR(Dist(l.back().Quad.To, p2), std::fabs(d), 1e-5) << "d " << d;
  }
}

TEST(StrokeTest, JoinArcsStayOnTheCircleFarFromTheOrigin) {
  // Every point of a join's arc is the pivot plus an offset turned at the radius's scale: it is
  // off the circle by the rounding of its own coordinates only, however far from the origin the
  // pivot lies and however many steps the arc takes. Stepping the points themselves would round
  // at the coordinates' scale on every step and drift off by several times that.
  struct Case {
    Point pivot;
    float radius, from_deg, to_deg;
  };
  const Case cases[] = {{{3, 2}, 0.75f, 10, 100},      {{800, 3}, 0.75f, 60, -60},
                        {{800, -2}, 0.75f, 170, -170}, {{-4000, 2500}, 3, -100, 135},
                        {{1e5f, -3e4f}, 40, 0, 179},   {{250.5f, 48.25f}, 1.5f, -30, -150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pivot " << c.pivot.X << ", " << c.pivot.Y);
    auto at = [&](double deg) {
      double r = deg * kPi / 180;
      return Point{float(c.radius * std::cos(r)), float(c.radius * std::sin(r))};
    };
    const Point n0 = at(c.from_deg), n1 = at(c.to_deg);
    StrokeQuads right{{0, {{0, 0}, {0, 0}, c.pivot.Add(n0)}}};
    StrokeQuads left{{0, {{0, 0}, {0, 0}, c.pivot.Sub(n0)}}};
    internal::RoundJoin(right, left, c.pivot, n0, n1);
    StrokeQuads& arc_side = right.size() > 2 ? right : left;
    ASSERT_GT(arc_side.size(), 2u);
    const float scale = std::max(std::fabs(c.pivot.X), std::fabs(c.pivot.Y)) + c.radius;
    const double tol = std::nextafter(scale, INFINITY) - scale + 1e-6 * c.radius;
    for (size_t i = 1; i + 1 < arc_side.size(); ++i) {
      const QuadSegment& q = arc_side[i].Quad;
      EXPECT_NEAR(Dist(q.To, c.pivot), c.radius, tol) << "step " << i;
      // The quadratic passes through the arc's midpoint of its step.
      const Point mid = q.From.Add(q.Ctrl.Mul(2)).Add(q.To).Div(4);
      EXPECT_NEAR(Dist(mid, c.pivot), c.radius, 2 * tol) << "step " << i;
    }
  }
}

TEST(StrokeTest, JoinTurnsThroughTheUnreducedDifference) {
  // Normals at 170° and −170°: the difference as computed is −340°, an arc on the left side in
  // 16 steps that ends at pivot − n1, then a line there; the right side gets a line to pivot + n1.
  const float d = 170 * float(kPi) / 180;
  Point pivot{5, 5};
  Point n0{std::cos(d), std::sin(d)}, n1{std::cos(-d), std::sin(-d)};
  StrokeQuads right{{0, {{0, 0}, {0, 0}, pivot.Add(n0)}}};
  StrokeQuads left{{0, {{0, 0}, {0, 0}, pivot.Sub(n0)}}};
  internal::RoundJoin(right, left, pivot, n0, n1);
  ASSERT_EQ(right.size(), 2u);
  EXPECT_EQ(right[1].Quad.To, pivot.Add(n1));
  EXPECT_TRUE(IsLine(right[1].Quad));
  ASSERT_EQ(left.size(), 1u + 16 + 1);
  for (size_t i = 1; i <= 16; ++i) EXPECT_NEAR(Dist(left[i].Quad.To, pivot), 1, 1e-5);
  // Halfway (−170° turned from the start at −10°): the far side of the pivot.
  EXPECT_NEAR(Dist(left[8].Quad.To, pivot.Add({-1, 0})), 0, 1e-5);
  EXPECT_NEAR(Dist(left[16].Quad.To, pivot.Sub(n1)), 0, 1e-5);
  EXPECT_EQ(left[17].Quad.To, pivot.Sub(n1));
}

TEST(StrokeTest, JoinTurnsAcrossTheHalfPlanes) {
  // The turn is the plain difference of the normals' directions, including where it passes ±π
  // and a whole turn separates it from the shortest rotation: which side gets the arc and its
  // step count follow the difference itself. Unit normals given by their directions in degrees,
  // plus the signed zeros atan2 tells apart.
  auto at = [](double deg) {
    double r = deg * kPi / 180;
    return Point{float(std::cos(r)), float(std::sin(r))};
  };
  struct Case {
    const char* name;
    Point n0, n1;
  };
  const Case cases[] = {
      {"small left turn", at(10), at(40)},
      {"small right turn", at(40), at(10)},
      {"upper to lower, short way", at(20), at(-30)},
      {"upper to lower, long way", at(160), at(-150)},
      {"lower to upper, short way", at(-20), at(30)},
      {"lower to upper, long way", at(-160), at(150)},
      {"exact reversal from above", at(60), at(60).Mul(-1)},
      {"exact reversal from below", at(-60), at(-60).Mul(-1)},
      {"from +0 to −π", Point(-1, 0), Point(1, -0.0f)},
      {"from −0 to +π", Point(1, -0.0f), Point(-1, 0)},
      {"+π to −π", Point(-1, 0), Point(-1, -0.0f)},
      {"quarter turns on the axes", Point(0, -1), Point(1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Point pivot{3, 2};
    StrokeQuads right{{0, {{0, 0}, {0, 0}, pivot.Add(c.n0)}}};
    StrokeQuads left{{0, {{0, 0}, {0, 0}, pivot.Sub(c.n0)}}};
    internal::RoundJoin(right, left, pivot, c.n0, c.n1);
    const float turn = float(std::atan2(double(c.n1.Y), double(c.n1.X)) - std::atan2(double(c.n0.Y), double(c.n0.X)));
    const int steps = ArcTransform({1, 0}, {0, 0}, {0, 0}, turn).segments;
    StrokeQuads& arc_side = turn <= 0 ? left : right;
    StrokeQuads& line_side = turn <= 0 ? right : left;
    ASSERT_EQ(arc_side.size(), 1u + steps + 1) << "turn " << turn;
    ASSERT_EQ(line_side.size(), 2u);
    EXPECT_TRUE(IsLine(line_side[1].Quad));
    // The arc runs around the pivot at the normals' length and ends where the side continues.
    for (int i = 1; i <= steps; ++i) EXPECT_NEAR(Dist(arc_side[i].Quad.To, pivot), 1, 1e-5) << "step " << i;
    Point end = turn <= 0 ? pivot.Sub(c.n1) : pivot.Add(c.n1);
    EXPECT_NEAR(Dist(arc_side[steps].Quad.To, end), 0, 1e-5);
    EXPECT_EQ(arc_side.back().Quad.To, end);
  }
}

TEST(StrokeTest, Atan2IsLibmsToTheLastPlaces) {
  // The turn of a join from the cross and dot products of two float normals (exact products,
  // as the join forms them): within 3 units in the last place of libm's result, and the same
  // float once rounded. Random pairs at scales from 1e-9 to 1e3, nearly parallel ones (turns
  // down to 1e-6), then the exact cases: axes, diagonals, signed zeros, and what libm decides
  // alone (zero, infinite and NaN arguments).
  std::mt19937 rng(88);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-30, 10);
  auto check = [](double y, double x) {
    const double got = internal::Atan2(y, x), want = std::atan2(y, x);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << y << ", " << x;
      return;
    }
    EXPECT_NEAR(got, want, 3 * std::numeric_limits<double>::epsilon() * std::fabs(want)) << y << ", " << x;
    EXPECT_EQ(static_cast<float>(got), static_cast<float>(want)) << y << ", " << x;
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << y << ", " << x;
  };
  for (int k = 0; k < 200000; ++k) {
    const float ax = std::ldexp(unit(rng), exponent(rng)), ay = std::ldexp(unit(rng), exponent(rng));
    float bx = std::ldexp(unit(rng), exponent(rng)), by = std::ldexp(unit(rng), exponent(rng));
    if (k % 2 == 0) {
      bx = ax * (1 + 1e-6f * unit(rng));
      by = ay * (1 + 1e-6f * unit(rng));
    }
    check(double(ax) * by - double(ay) * bx, double(ax) * bx + double(ay) * by);
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const double specials[][2] = {
      {1, 0},      {-1, 0},    {1, -0.0},       {-1, -0.0}, {0, 1},   {-0.0, 1},    {0, -1},  {-0.0, -1},
      {1, 1},      {-1, 1},    {1, -1},         {-1, -1},   {0, 0},   {-0.0, -0.0}, {3, 4},   {4, -3},
      {1e-310, 1}, {1, 1e300}, {1e300, 1e-300}, {inf, 1},   {1, inf}, {inf, -inf},  {nan, 1}, {1, nan}};
  for (const auto& yx : specials) check(yx[0], yx[1]);
}

TEST(StrokeTest, TurnPairIsTurnTwiceOver) {
  // Two joins' turns at once are each join's own turn to the bit, for ordinary normals at every
  // scale and direction (the pair form must take them, or it would only cost time), and the pair
  // form declines whenever one of the two needs a case of its own.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-20, 20);
  auto normal = [&] {
    return Point{std::ldexp(unit(rng), exponent(rng)), std::ldexp(unit(rng), exponent(rng))};
  };
  auto bits = [](double v) { return std::bit_cast<uint64_t>(v); };
  for (int k = 0; k < 100000; ++k) {
    const Point a0 = normal(), a1 = normal();
    // Every third pair nearly parallel, every fifth an exact reversal or a repeat.
    const Point b0 = k % 3 == 0 ? a0.Mul(1 + 1e-6f * unit(rng)) : normal();
    const Point b1 = k % 5 == 0 ? (k % 2 ? a1.Mul(-1) : a1) : normal();
    double t0 = 0, t1 = 0;
    ASSERT_TRUE(internal::TurnPair(a0, b0, a1, b1, t0, t1)) << k;
    ASSERT_EQ(bits(t0), bits(internal::Turn(a0, b0))) << k;
    ASSERT_EQ(bits(t1), bits(internal::Turn(a1, b1))) << k;
  }
  const float inf = std::numeric_limits<float>::infinity();
  const Point ordinary{0.6f, -0.8f};
  const Point specials[] = {{0, 0}, {-0.0f, 0}, {inf, 1}, {std::nanf(""), 1}};
  for (const Point& p : specials) {
    double t0 = 0, t1 = 0;
    EXPECT_FALSE(internal::TurnPair(p, ordinary, ordinary, ordinary.Mul(-1), t0, t1)) << p.X << ", " << p.Y;
    EXPECT_FALSE(internal::TurnPair(ordinary, ordinary.Mul(-1), ordinary, p, t0, t1)) << p.X << ", " << p.Y;
  }
}

TEST(StrokeTest, CircleStrokeIsAnAnnulus) {
  // A circle of four cubics (as the ellipse shape records it), closed exactly. The offset sides
  // are the annulus; in addition, at the one join where the normals' angles cross ±π the
  // unreduced difference is a full turn, a disc of radius w/2 inside the band (coverage 2 there,
  // which the mask clamps).
  struct Case {
    float r, width;
  };
  for (const Case& c : {Case{50, 2}, Case{20, 6}, Case{100, 1.5f}}) {
    std::vector<uint8_t> data = RecordPathData([&](Path& p) {
      float k = 0.5522848f * c.r, r = c.r;
      p.MoveTo({0, -r});
      p.CubeTo({k, -r}, {r, -k}, {r, 0});
      p.CubeTo({r, k}, {k, r}, {0, r});
      p.CubeTo({-k, r}, {-r, k}, {-r, 0});
      p.CubeTo({-r, -k}, {-k, -r}, {0, -r});
    });
    StrokeQuads out = StrokePathCommands({c.width}, data);
    ExpectChained(out);
    double hw = c.width / 2.0;
    double want = 2 * kPi * c.r * c.width + kPi * hw * hw;
    EXPECT_NEAR(std::fabs(SignedArea(out)), want, 1e-3 * want) << "r " << c.r << " width " << c.width;
  }
}

TEST(StrokeTest, OpenPolylineArea) {
  // A straight open polyline of collinear pieces has no joins: width × length plus one disc.
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    for (int i = 1; i <= 5; ++i) p.LineTo({3.0f * i, 4.0f * i});
  });
  StrokeQuads out = StrokePathCommands({2}, data);
  ExpectChained(out);
  double want = 2 * 25 + kPi;
  EXPECT_NEAR(std::fabs(SignedArea(out)), want, 1e-3 * want);
}

TEST(StrokeTest, CcwUsesOnlyConsecutiveEndPoints) {
  auto contour = [](std::initializer_list<Point> ends) {
    StrokeQuads q;
    Point prev{};
    for (Point p : ends) {
      q.push_back({1, {prev, prev, p}});
      prev = p;
    }
    return q;
  };
  EXPECT_TRUE(internal::Ccw(contour({{10, 0}, {10, 10}, {0, 10}, {0, 0}})));    // s = −200
  EXPECT_FALSE(internal::Ccw(contour({{0, 10}, {10, 10}, {10, 0}, {0, 0}})));   // s = +200
  EXPECT_TRUE(internal::Ccw(contour({{4, 4}})));                                // no pairs: 0
}

TEST(StrokeTest, Normals) {
  using internal::NormPt;
  using internal::StrokePathNorm;
  EXPECT_EQ(StrokePathNorm({0, 0}, {10, 0}, {20, 0}, 0, 1), Point(0, -1));
  EXPECT_EQ(StrokePathNorm({0, 0}, {10, 0}, {10, 10}, 1, 1), Point(10, 0).Mul(0.1f));
  EXPECT_EQ(StrokePathNorm({0, 0}, {10, 0}, {20, 0}, 0, -1), Point(0, 1));
  EXPECT_EQ(StrokePathNorm({3, 3}, {3, 3}, {5, 5}, 0, 1), Point(0, 0));  // no direction
  EXPECT_EQ(NormPt({0, 2}, 2), Point(0, 2));
  EXPECT_EQ(NormPt({0, 2}, -2), Point(0, -2));
  EXPECT_EQ(NormPt({3, 4}, 0), Point(0, 0));
  EXPECT_EQ(NormPt({3, 4}, 10), Point(6, 8));
  EXPECT_EQ(NormPt({3, 4}, -5), Point(-3, -4));
}

TEST(StrokeDeathTest, ProgrammingErrors) {
  EXPECT_DEATH(internal::StrokePathNorm({0, 0}, {1, 0}, {2, 0}, 0.5f, 1), "^impossible\n");
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({1, 0});
  });
  // A record of kind 7 after the builder's records.
  std::vector<uint8_t> bad = data;
  bad.resize(bad.size() + scene::kRecordSize);
  scene::Command cmd;
  cmd.words[0] = 7;
  scene::EncodeCommand(std::span<uint8_t, scene::kCommandSize>(bad.data() + data.size() + 4, scene::kCommandSize),
                       cmd);
  EXPECT_DEATH(StrokePathCommands({1}, bad), "^unsupported scene command\n");
}

TEST(StrokeTest, DegenerateInputStaysFinite) {
  struct Case {
    const char* name;
    float width;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"zero-length quad", 2, RecordPathData([](Path& p) { p.QuadTo({5, 5}, {0, 0}); })},
      {"segment ending without direction", 2, RecordPathData([](Path& p) {
         p.MoveTo({1, 1});
         p.QuadTo({5, 5}, {5, 5});
         p.LineTo({9, 1});
       })},
      {"cubic with ends as controls", 2, RecordPathData([](Path& p) {
         p.MoveTo({1, 1});
         p.CubeTo({1, 1}, {9, 9}, {9, 9});
       })},
      {"repeated points", 2, RecordPathData([](Path& p) {
         p.MoveTo({1, 1});
         p.QuadTo({1, 1}, {4, 4});
         p.QuadTo({4, 4}, {4, 4.0f + 1e-6f});
         p.LineTo({1, 1});
       })},
      {"width 0", 0, RecordPathData([](Path& p) {
         p.MoveTo({1, 1});
         p.QuadTo({7, 1}, {4, 4});
       })},
      {"very large", 2, RecordPathData([](Path& p) {
         p.MoveTo({-1e37f, 0});
         p.QuadTo({1e37f, 1e37f}, {1e37f, -1e37f});
         p.CubeTo({-1e30f, 5}, {3, 1e30f}, {0, 0});
       })},
      {"tiny bend", 2, RecordPathData([](Path& p) {
         p.MoveTo({0, 0});
         p.QuadTo({1e-30f, 1e-30f}, {2e-30f, 0});
       })},
  };
  for (const Case& c : cases) {
    StrokeQuads out = StrokePathCommands({c.width}, c.data);
    EXPECT_FALSE(out.empty()) << c.name;
    for (const StrokeQuad& q : out) {
      for (Point p : {q.Quad.From, q.Quad.Ctrl, q.Quad.To}) {
        ASSERT_TRUE(std::isfinite(p.X) && std::isfinite(p.Y)) << c.name;
      }
    }
  }
  // Width 0 strokes to a loop of no area.
  EXPECT_NEAR(SignedArea(StrokePathCommands({0}, cases[4].data)), 0, 1e-9);
}

// SplitCubic ----------------------------------------------------------------------------------

Point EvalCubic(Point p0, Point c0, Point c1, Point p3, double t) {
  double mt = 1 - t;
  double a = mt * mt * mt, b = 3 * mt * mt * t, c = 3 * mt * t * t, d = t * t * t;
  return {float(a * p0.X + b * c0.X + c * c1.X + d * p3.X), float(a * p0.Y + b * c0.Y + c * c1.Y + d * p3.Y)};
}

// The distance from p to the line segment a–b.
double SegmentDist(Point p, Point a, Point b) {
  double dx = double(b.X) - a.X, dy = double(b.Y) - a.Y;
  double len2 = dx * dx + dy * dy;
  double t = len2 == 0 ? 0 : std::clamp(((double(p.X) - a.X) * dx + (double(p.Y) - a.Y) * dy) / len2, 0.0, 1.0);
  return std::hypot(double(p.X) - (a.X + t * dx), double(p.Y) - (a.Y + t * dy));
}

TEST(SplitCubicTest, DegreeElevatedQuadraticNeedsNoSubdivision) {
  std::vector<QuadSegment> qs{{{9, 9}, {9, 9}, {9, 9}}};  // kept: the list is appended to
  SplitCubic({0, 0}, {2, 4}, {4, 4}, {6, 0}, qs);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[1], (QuadSegment{{0, 0}, {3, 6}, {6, 0}}));
}

TEST(SplitCubicTest, StaysWithinToleranceAndTheSegmentLimit) {
  std::mt19937 rng(49);
  std::uniform_real_distribution<float> coord(-200, 200);
  for (int iter = 0; iter < 200; ++iter) {
    Point p0{coord(rng), coord(rng)}, c0{coord(rng), coord(rng)}, c1{coord(rng), coord(rng)}, p3{coord(rng), coord(rng)};
    std::vector<QuadSegment> qs;
    SplitCubic(p0, c0, c1, p3, qs);
    ASSERT_GE(qs.size(), 1u);
    ASSERT_LE(qs.size(), 33u);
    EXPECT_EQ(qs.front().From, p0);
    EXPECT_EQ(qs.back().To, p3);
    for (size_t i = 1; i < qs.size(); ++i) EXPECT_EQ(qs[i - 1].To, qs[i].From);
    if (qs.size() == 33) continue;  // the limit was reached: no tolerance promised
    double tol = 0.001 * std::max(std::max({p0.X, c0.X, c1.X, p3.X}) - std::min({p0.X, c0.X, c1.X, p3.X}),
                                  std::max({p0.Y, c0.Y, c1.Y, p3.Y}) - std::min({p0.Y, c0.Y, c1.Y, p3.Y}));
    // Every sampled point of the quadratics lies within the tolerance of the cubic.
    std::vector<Point> curve;
    for (int i = 0; i <= 4000; ++i) curve.push_back(EvalCubic(p0, c0, c1, p3, i / 4000.0));
    for (const QuadSegment& q : qs) {
      for (int k = 0; k <= 8; ++k) {
        Point s = Eval(q, k / 8.0);
        double best = 1e30;
        for (size_t j = 1; j < curve.size(); ++j) best = std::min(best, SegmentDist(s, curve[j - 1], curve[j]));
        ASSERT_LE(best, tol * 1.01 + 1e-3) << "cubic " << iter;
      }
    }
  }
}

TEST(SplitCubicTest, LimitHoldsAcrossTheWholeRecursion) {
  // NaN never meets the bound: the budget of 32 subdivisions is spent and 33 segments come out.
  float nan = std::nanf("");
  std::vector<QuadSegment> qs;
  SplitCubic({0, 0}, {nan, 1}, {2, 2}, {3, 0}, qs);
  EXPECT_EQ(qs.size(), 33u);
}

}  // namespace
}  // namespace teglo::stroke
