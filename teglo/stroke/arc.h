// Elliptic arcs as chains of quadratic segments. An arc is given by the current point p, the two
// foci of the ellipse through p and the angle to sweep (radians, either sign). ArcTransform cuts
// it into steps of at most π/8 and gives the affine transform that moves a point of the ellipse
// along it by half a step; callers then emit, per step,
//
//   p1 = T(p0); p2 = T(p1); quadratic from p0 with control ArcControl(p0, p1, p2) to p2
//
// so that every quadratic passes through the arc's midpoint p1 of its step.
#pragma once

#include <span>

#include "teglo/f32/f32.h"

namespace teglo::stroke {

struct ArcSteps {
  f32::Affine2D transform;  // moves a point of the ellipse by half a step
  int segments;             // number of steps, at least 1
};

ArcSteps ArcTransform(f32::Point p, f32::Point f1, f32::Point f2, float angle);

// How a circular arc through angle is stepped: the step count and the cosine and sine of half a
// step, as ArcTransform and CircleArcTransform step it.
struct CircleSteps {
  float cos_half, sin_half;
  int segments;  // at least 1
};
CircleSteps CircleArcSteps(float angle);
// CircleArcSteps of every angle into steps (as long as angles): the same results, two at a time.
void CircleArcSteps(std::span<const float> angles, std::span<CircleSteps> steps);

// The steps of a circular arc around centre through angle: for any start point p,
// ArcTransform(p, centre, centre, angle) to within rounding, with the half-step rotation about
// the centre written out instead of composed through the unit circle (one sine and cosine, no
// square root or division). A zero radius is the caller's to rule out.
ArcSteps CircleArcTransform(f32::Point centre, float angle);

// The control point of the quadratic from p0 to p2 that passes through p1 at its middle:
// 2·p1 − (p0 + p2)/2.
constexpr f32::Point ArcControl(f32::Point p0, f32::Point p1, f32::Point p2) {
  return p1.Mul(2).Sub(p0.Add(p2).Div(2));
}

}  // namespace teglo::stroke
