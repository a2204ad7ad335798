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

int StepCount(float angle) {
  const float q = std::fabs(angle / kMaxStep);
  // The ceiling by a truncation, for the counts an arc ever takes; NaNs and huge angles saturate.
  if (q < 0x1p30f) {
    const int n = static_cast<int>(q);
    return std::max(1, n + (static_cast<float>(n) < q));
  }
  return std::max(1, CeilToInt<int>(static_cast<double>(q)));
}

// Half a step is at most π/16 (a little more after the float division's rounding); within this
// bound the series below are as close as libm's sine and cosine.
constexpr double kSeriesBound = 0.2;

// sin and cos of x for |x| ≤ kSeriesBound by their Taylor series in double precision: the first
// term left out is below 1e-17 of the result, so after rounding to float the values are libm's
// but for a last-place tie, at a fraction of a library call's cost (every join of a stroke needs
// a pair).
template <class T>
void SinCosSmall(T x, T& s, T& c) {
  const T x2 = x * x;
  s = x +
      x * x2 *
          (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040 + x2 * (1.0 / 362880 - x2 * (1.0 / 39916800)))));
  c = 1 + x2 * (-0.5 + x2 * (1.0 / 24 + x2 * (-1.0 / 720 + x2 * (1.0 / 40320 - x2 * (1.0 / 3628800)))));
}

}  // namespace

CircleSteps CircleArcSteps(float angle) {
  const int segments = StepCount(angle);
  const double half = static_cast<double>(angle / static_cast<float>(segments) / 2);
  double s, c;
  if (std::fabs(half) <= kSeriesBound) {
    SinCosSmall(half, s, c);
  } else {
    // Only an angle whose step count saturated (or a NaN) gets here.
    s = std::sin(half);
    c = std::cos(half);
  }
  return {static_cast<float>(c), static_cast<float>(s), segments};
}

void CircleArcSteps(std::span<const float> angles, std::span<CircleSteps> steps) {
  using D2 = double __attribute__((vector_size(16)));
  size_t i = 0;
  // The series of two angles at once, lane by lane the operations written out for one.
  for (; i + 1 < angles.size(); i += 2) {
    const float a0 = angles[i], a1 = angles[i + 1];
    const int n0 = StepCount(a0), n1 = StepCount(a1);
    const D2 half{static_cast<double>(a0 / static_cast<float>(n0) / 2),
                  static_cast<double>(a1 / static_cast<float>(n1) / 2)};
    if (!(std::fabs(half[0]) <= kSeriesBound && std::fabs(half[1]) <= kSeriesBound)) break;
    D2 s, c;
    SinCosSmall(half, s, c);
    steps[i] = {static_cast<float>(c[0]), static_cast<float>(s[0]), n0};
    steps[i + 1] = {static_cast<float>(c[1]), static_cast<float>(s[1]), n1};
  }
  for (; i < angles.size(); ++i) steps[i] = CircleArcSteps(angles[i]);
}

ArcSteps CircleArcTransform(f32::Point centre, float angle) {
  const CircleSteps st = CircleArcSteps(angle);
  const float c = st.cos_half, s = st.sin_half;
  // q ↦ R·q + (centre − R·centre).
  return {f32::NewAffine2D(c, -s, centre.X - (c * centre.X - s * centre.Y),  //
                           s, c, centre.Y - (s * centre.X + c * centre.Y)),
          st.segments};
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
