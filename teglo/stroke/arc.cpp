#include "teglo/stroke/arc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "teglo/base/saturate.h"

namespace teglo::stroke {
namespace {

// π/8 as a float: the largest angle one step spans.
constexpr float kMaxStep = 0.3926991f;

double Distance(f32::Point a, f32::Point b) {
  double dx = static_cast<double>(a.X) - static_cast<double>(b.X);
  double dy = static_cast<double>(a.Y) - static_cast<double>(b.Y);
  return std::hypot(dx, dy);
}

int StepCount(float angle) { return std::max(1, CeilToInt<int>(static_cast<double>(std::fabs(angle / kMaxStep)))); }

}  // namespace

ArcSteps CircleArcTransform(f32::Point centre, float angle) {
  const int segments = StepCount(angle);
  const double half = static_cast<double>(angle / static_cast<float>(segments) / 2);
  const auto s = static_cast<float>(std::sin(half));
  const auto c = static_cast<float>(std::cos(half));
  // q ↦ R·q + (centre − R·centre).
  return {f32::NewAffine2D(c, -s, centre.X - (c * centre.X - s * centre.Y),  //
                           s, c, centre.Y - (s * centre.X + c * centre.Y)),
          segments};
}

ArcSteps ArcTransform(f32::Point p, f32::Point f1, f32::Point f2, float angle) {
  int segments = StepCount(angle);

  double rx, ry, alpha;
  if (f1 == f2) {
    // A circle around the focus.
    rx = ry = Distance(f1, p);
    alpha = 0;
  } else {
    double d1 = Distance(f1, p);
    double d2 = Distance(f2, p);
    double c = Distance(f1, f2) / 2;
    double a = (d1 + d2) / 2;
    double b = std::sqrt(a * a - c * c);
    rx = std::max(a, b);
    ry = std::min(a, b);
    if (f1.X != f2.X) {
      double dx = static_cast<double>(f1.X) - static_cast<double>(f2.X);
      double dy = static_cast<double>(f1.Y) - static_cast<double>(f2.Y);
      alpha = std::numbers::pi / 2 - std::asin(std::fabs(dx) / 2 / c);
      // The asin gives the focal axis's angle to the x axis without its sign. For foci on a
      // falling line the axis turns the other way; without the sign the transform would map the
      // mirror-image ellipse and the arc would leave the ellipse it was given.
      if (dx * dy < 0) alpha = -alpha;
    } else {
      alpha = f1.Y < f2.Y ? -std::numbers::pi / 2 : std::numbers::pi / 2;
    }
  }

  // M maps the ellipse through p with foci f1 and f2 onto the unit circle; R turns the circle by
  // half a step. A circle's axis has no angle, and turning by zero is the identity to the bit:
  // leaving it out spares a sine and a cosine on every round join and cap.
  f32::Point centre = f1.Add(f2).Div(2);
  f32::Affine2D m = f32::Affine2D().Offset(centre.Mul(-1));
  if (alpha != 0) m = m.Rotate({}, static_cast<float>(-alpha));
  m = m.Scale({}, {static_cast<float>(1 / rx), static_cast<float>(1 / ry)});
  f32::Affine2D r = f32::Affine2D().Rotate({}, angle / static_cast<float>(segments) / 2);
  return {m.Invert().Mul(r).Mul(m), segments};
}

}  // namespace teglo::stroke
