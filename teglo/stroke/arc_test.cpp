// Elliptic arcs: the arc transform's steps, and the quadratics that the path builder's ArcTo
// writes, checked against the ellipse itself.
#include "teglo/stroke/arc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "teglo/op/clip/clip.h"
#include "teglo/op/reader.h"
#include "teglo/scene/scene.h"

namespace teglo::stroke {
namespace {

using f32::Point;
constexpr float kPi = std::numbers::pi_v<float>;

double Dist(Point a, Point b) { return std::hypot(double(a.X) - b.X, double(a.Y) - b.Y); }

TEST(ArcTransformTest, SegmentCounts) {
  struct Case {
    float angle;
    int segments;
  };
  const Case cases[] = {{0.4f, 2},     {0.3f, 1}, {0, 1},        {-0.4f, 2},      {kPi / 2, 4},
                        {-kPi / 2, 4}, {kPi, 8},  {2 * kPi, 16}, {0.3926991f, 1}, {0.3927f, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {0, 0}, c.angle).segments, c.segments) << c.angle;
    EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {3, 1}, c.angle).segments, c.segments) << c.angle;
  }
  EXPECT_EQ(ArcTransform({1, 0}, {0, 0}, {0, 0}, std::nanf("")).segments, 1);
}

TEST(ArcTransformTest, CircleTurnsByHalfAStepEitherWay) {
  // f1 = f2: a circle around f1; π/2 in 4 steps turns by π/16 per half step.
  Point c{2, 3};
  Point p{5, 3};
  for (float sign : {1.0f, -1.0f}) {
    ArcSteps s = ArcTransform(p, c, c, sign * kPi / 2);
    ASSERT_EQ(s.segments, 4);
    Point q = s.transform.Transform(p);
    double a = sign * std::numbers::pi / 16;
    EXPECT_NEAR(q.X, 2 + 3 * std::cos(a), 1e-5);
    EXPECT_NEAR(q.Y, 3 + 3 * std::sin(a), 1e-5);  // positive angles turn from +x toward +y
  }
}

TEST(CircleArcTransformTest, StepsLikeTheComposedTransform) {
  // The rotation about the centre and the transform through the unit circle are the same map:
  // same step counts, and every half step lands on the same point and on the circle. Each half
  // step rounds at the coordinates' scale (up to 50 here), and a whole turn takes 32 of them:
  // the two part by up to about 2e-4, and the direct form drifts off the circle by up to about
  // 1e-4. A sign slip or a swapped sine shows as a distance of the order of the radius (0.2 and
  // more).
  struct Case {
    Point centre, start;
    float angle;
  };
  const Case cases[] = {
      {{0, 0}, {1, 0}, kPi / 2},      {{5, 5}, {5.75f, 5}, -kPi / 2},   {{-20, 13}, {-20, 16}, 5.93f},
      {{40, -30}, {38, -29}, -5.9f},  {{3, 4}, {3.5f, 4.5f}, 0.01f},    {{0.5f, 0.25f}, {0, 0}, kPi},
      {{-7, 2}, {-7.2f, 2.1f}, -0.3f}, {{12, 48}, {12, 44}, 2 * kPi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "angle " << c.angle);
    ArcSteps composed = ArcTransform(c.start, c.centre, c.centre, c.angle);
    ArcSteps direct = CircleArcTransform(c.centre, c.angle);
    ASSERT_EQ(direct.segments, composed.segments);
    double radius = Dist(c.start, c.centre);
    Point a = c.start, b = c.start;
    for (int i = 0; i < 2 * direct.segments; ++i) {
      a = composed.transform.Transform(a);
      b = direct.transform.Transform(b);
      EXPECT_NEAR(Dist(a, b), 0, 2e-4) << "half step " << i + 1;
      EXPECT_NEAR(Dist(b, c.centre), radius, 1e-4) << "half step " << i + 1;
    }
  }
}

TEST(CircleArcStepsTest, HalfStepSineAndCosineAreLibmsAfterRounding) {
  // The step count is ArcTransform's, and the half step's sine and cosine are libm's double
  // results rounded to float, over a dense sweep of the turns a join can take (up to a whole
  // turn either way); a series off by more than about 1e-11 shows as a mismatch in the last place.
  int checked = 0;
  for (int i = -200000; i <= 200000; ++i) {
    const float angle = static_cast<float>(i) * (2 * kPi / 200000);
    const CircleSteps st = CircleArcSteps(angle);
    ASSERT_EQ(st.segments, ArcTransform({1, 0}, {0, 0}, {0, 0}, angle).segments) << angle;
    // At most π/8 (as a float) per step, as few steps as that allows, and at least one.
    ASSERT_EQ(st.segments, std::max(1, static_cast<int>(std::ceil(std::fabs(angle / 0.3926991f))))) << angle;
    const double half = static_cast<double>(angle / static_cast<float>(st.segments) / 2);
    ASSERT_EQ(st.cos_half, static_cast<float>(std::cos(half))) << angle;
    ASSERT_EQ(st.sin_half, static_cast<float>(std::sin(half))) << angle;
    ++checked;
  }
  EXPECT_EQ(checked, 400001);
  // Beyond the sweep: a step count that saturates still turns by libm's half step, and no
  // angle at all gives one step of no turn.
  const CircleSteps huge = CircleArcSteps(3e38f);
  EXPECT_EQ(huge.segments, std::numeric_limits<int>::max());
  EXPECT_EQ(huge.cos_half,
            static_cast<float>(std::cos(static_cast<double>(3e38f / static_cast<float>(huge.segments) / 2))));
  const CircleSteps nan = CircleArcSteps(std::nanf(""));
  EXPECT_EQ(nan.segments, 1);
  EXPECT_TRUE(std::isnan(nan.cos_half) && std::isnan(nan.sin_half));
}

TEST(CircleArcStepsTest, ManyAtOnceAreEachOnItsOwn) {
  // The form for a list of angles gives each angle's steps to the bit, over an odd count (the
  // last one alone) and past angles only the one-angle form handles (a NaN, a saturating count).
  std::vector<float> angles;
  for (int i = -5000; i <= 5000; ++i)
    angles.push_back(static_cast<float>(i) * (2 * kPi / 5000) + 1e-3f * (i % 7));
  angles.insert(angles.begin() + 4001, {std::nanf(""), 3e38f, -0.0f});
  ASSERT_EQ(angles.size() % 2, 0u);
  angles.push_back(0.25f);
  std::vector<CircleSteps> steps(angles.size());
  CircleArcSteps(angles, steps);
  for (size_t i = 0; i < angles.size(); ++i) {
    const CircleSteps one = CircleArcSteps(angles[i]);
    ASSERT_EQ(steps[i].segments, one.segments) << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(steps[i].cos_half), std::bit_cast<uint32_t>(one.cos_half)) << i;
    ASSERT_EQ(std::bit_cast<uint32_t>(steps[i].sin_half), std::bit_cast<uint32_t>(one.sin_half)) << i;
  }
}

struct Ellipse {
  const char* name;
  Point f1, f2, start;
  float angle;
};

// Every quadratic ArcTo writes must start, pass its midpoint and end on the ellipse through the
// start point with the given foci (distance sum constant).
void CheckOnEllipse(const Ellipse& e) {
  SCOPED_TRACE(e.name);
  op::Ops ops;
  op::clip::Path p;
  p.Begin(ops);
  p.MoveTo(e.start);
  p.ArcTo(e.f1, e.f2, e.angle);
  op::clip::PathSpec spec = p.End();

  // A reader skips the recording itself; call it from another list to read its Aux operation.
  op::Ops frame;
  spec.spec.Add(frame);
  op::Reader r;
  r.Reset(frame);
  std::optional<op::EncodedOp> aux = r.Decode();
  ASSERT_TRUE(aux.has_value());
  ASSERT_EQ(aux->data[0], static_cast<uint8_t>(op::OpType::kAux));

  double sum = Dist(e.start, e.f1) + Dist(e.start, e.f2);
  auto on = [&](Point q) { return (Dist(q, e.f1) + Dist(q, e.f2) - sum) / sum; };
  int quads = 0;
  Point pen = e.start;
  for (const scene::Segment& s : scene::Segments(aux->data.subspan(1))) {
    if (s.cmd.Op() == scene::SegmentOp::kGap) continue;
    scene::Quad q = scene::DecodeQuad(s.cmd);
    EXPECT_EQ(q.From, pen);
    Point mid = q.From.Add(q.Ctrl.Mul(2)).Add(q.To).Div(4);  // the quadratic at t = 1/2
    EXPECT_NEAR(on(q.From), 0, 2e-6) << "start of quad " << quads;
    EXPECT_NEAR(on(mid), 0, 2e-6) << "middle of quad " << quads;
    EXPECT_NEAR(on(q.To), 0, 2e-6) << "end of quad " << quads;
    pen = q.To;
    ++quads;
  }
  EXPECT_EQ(quads, ArcTransform(e.start, e.f1, e.f2, e.angle).segments);
  // The arc turns the way its angle says: seen from the centre, the end lies that way round.
  Point c = e.f1.Add(e.f2).Div(2);
  double turned = std::remainder(std::atan2(double(pen.Y) - c.Y, double(pen.X) - c.X) -
                                     std::atan2(double(e.start.Y) - c.Y, double(e.start.X) - c.X),
                                 2 * std::numbers::pi);
  if (std::fabs(e.angle) < kPi * 0.99f) {
    EXPECT_GT(turned * e.angle, 0);
  }
}

TEST(ArcToTest, QuadraticsLieOnTheEllipse) {
  const Ellipse cases[] = {
      {"circle", {0, 0}, {0, 0}, {10, 0}, kPi / 2},
      {"circle, negative angle", {3, -4}, {3, -4}, {3, 6}, -1.3f},
      {"level foci", {-4, 0}, {4, 0}, {0, 3}, kPi},
      {"level foci, negative", {-4, 1}, {4, 1}, {5, 1}, -2.5f},
      {"vertical foci, first above", {0, -4}, {0, 4}, {3, 0}, kPi / 2},
      {"vertical foci, first below", {0, 4}, {0, -4}, {3, 0}, -kPi / 2},
      {"rising foci", {0, 0}, {4, 3}, {-3, 1}, kPi},
      {"rising foci, negative", {1, 1}, {5, 5}, {0, 4}, -2.0f},
      // Foci on a falling line: the half turn from (−3, 1) around (0, 0) and (4, −3).
      {"falling foci", {0, 0}, {4, -3}, {-3, 1}, kPi},
      {"falling foci, negative", {4, -3}, {0, 0}, {-3, 1}, -kPi},
      {"falling foci, small arc", {-2, 5}, {6, -1}, {2, 6}, 0.7f},
  };
  for (const Ellipse& e : cases) CheckOnEllipse(e);
}

}  // namespace
}  // namespace teglo::stroke
