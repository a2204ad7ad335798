// The path steps the settings UI's own drawings are made of: a rounded rectangle, and the grid
// helpers of the line icons, which take coordinates on the icons' 24-unit grid and a scale s in
// pixels per unit.
//
//   clip::Path p;
//   p.Begin(ops);
//   ui::Polyline(p, s, std::array<float, 6>{6, 9, 12, 15, 18, 9});
//   ui::Dot(p, s, 12, 16);
//   clip::PathSpec spec = p.End();
//
// Every move goes through the toolkit path's move, which adds nothing when the pen already
// stands on the target: an element that starts where the previous one ended continues its
// contour, so the stroke joins them instead of capping both ends.
#pragma once

#include <span>

#include "teglo/f32/f32.h"
#include "teglo/op/clip/clip.h"

namespace zorvik::ui {

// A quarter turn in radians, as a 32-bit float.
inline constexpr float kQuarterTurn = 1.5707964f;

// Adds one closed contour for the rectangle with corners (x0, y0) and (x1, y1). With r > 0 the
// corners are quarter circles of radius r, taken as given (not limited to half the box); the
// contour starts at (x0 + r, y0) and runs clockwise on screen. With r <= 0 the corners are sharp.
void RoundRect(teglo::op::clip::Path& p, float x0, float y0, float x1, float y1, float r);

// The grid point (x, y) in pixels.
constexpr teglo::f32::Point Pt(float x, float y, float s) { return {x * s, y * s}; }

// A move to (x0, y0) and a line to (x1, y1).
void Line(teglo::op::clip::Path& p, float s, float x0, float y0, float x1, float y1);

// A move to the first pair of xy and lines through every further pair; a trailing odd value is
// ignored and fewer than two values draw nothing.
void Polyline(teglo::op::clip::Path& p, float s, std::span<const float> xy);

// The arc of the circle about (cx, cy) with radius r from angle start to angle end (radians from
// the x axis towards y, so positive angles turn clockwise on screen) as 48 straight segments.
// The points are computed in double precision and rounded to float before they are scaled, so an
// arc that ends where it started lands on the very same point.
void Arc(teglo::op::clip::Path& p, float s, double cx, double cy, double r, double start, double end);

// A line of a hundredth of a unit from (x, y) to the right: the stroke's round caps turn it into
// a disc as wide as the stroke.
void Dot(teglo::op::clip::Path& p, float s, float x, float y);

}  // namespace zorvik::ui
