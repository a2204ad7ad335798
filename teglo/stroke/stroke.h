// Stroke outlines: a stroked path becomes a closed outline of quadratic segments that the
// renderer fills like any other path. Every contour is offset by half the width to both sides;
// the sides meet in round joins and, for open contours, round caps. The work is done in the
// path's own coordinates, before its transform.
//
//   stroke::StrokeQuads outline = stroke::StrokePathCommands({1.5f}, path_data);
//   for (const stroke::StrokeQuad& q : outline) Fill(q.Quad.Transform(t));
//
// The offset sides are chains of straight pieces (flattened to 0.01 of the path's units); joins
// and caps are circular arcs in steps of at most π/8. SplitCubic, the approximation of a cubic by
// quadratics, is also what the renderer uses for the cubics of filled paths.
//
// Plain float32 computation with the stated steps in double precision, so results are the same
// bit for bit on every build; no state is kept between calls except the reusable lists of a
// Stroker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/stroke/arc.h"

namespace teglo::stroke {

// The midpoint of a and b: (a + b) × 0.5 to the bit (outside the subnormal range), halved
// before the sum so that coordinates near the float range do not overflow.
constexpr f32::Point Midpoint(f32::Point a, f32::Point b) { return a.Mul(0.5f).Add(b.Mul(0.5f)); }

// A quadratic Bézier segment; a straight line has its control point at the midpoint.
struct QuadSegment {
  f32::Point From, Ctrl, To;

  // t applied to all three points.
  QuadSegment Transform(const f32::Affine2D& t) const {
    return {t.Transform(From), t.Transform(Ctrl), t.Transform(To)};
  }
  friend constexpr bool operator==(const QuadSegment&, const QuadSegment&) = default;
};

struct StrokeQuad {
  uint32_t Contour = 0;  // the contour the segment belongs to; 0 in a stroke's outline
  QuadSegment Quad;
  friend constexpr bool operator==(const StrokeQuad&, const StrokeQuad&) = default;
};

using StrokeQuads = std::vector<StrokeQuad>;

struct StrokeStyle {
  float Width = 0;  // in the path's units
};

// Appends to quads the quadratics that approximate the cubic from `from` to `to`, in order:
// within 0.001 of the larger side of the control points' box, with at most 32 subdivisions (33
// segments) in all.
void SplitCubic(f32::Point from, f32::Point ctrl0, f32::Point ctrl1, f32::Point to,
                std::vector<QuadSegment>& quads);

namespace internal {
// How many curves are cut side by side.
inline constexpr size_t kCutLanes = 8;
// kCutLanes curves' cuts at once: each one's offset points at both sides, lane by lane.
struct CutRow {
  float right_x[kCutLanes], right_y[kCutLanes], left_x[kCutLanes], left_y[kCutLanes];
};
// A curved segment waiting for its cuts: its index and points, its first cut and the constant
// of its later steps.
struct Curve {
  uint32_t seg;
  f32::Point p0, p1, p2;
  float t;
  double c;
};
}  // namespace internal

// The stroker with its working lists, kept for reuse: one per renderer, so that stroking a path
// allocates nothing once the lists have grown.
class Stroker {
 public:
  // The outline of the stroke of the path data (40-byte path-segment records; bytes after the
  // last whole record are ignored) into out, which is cleared first. Every segment has contour 0.
  // A record of another kind than line, quadratic, cubic and gap stops with
  // "unsupported scene command".
  void Stroke(StrokeStyle style, std::span<const uint8_t> path, StrokeQuads& out);

 private:
  // One segment of the contour being offset.
  struct State {
    f32::Point p0, p1;  // start and end
    f32::Point n0, n1;  // offset normals at the ends, of length half the width
    f32::Point ctl;
    f32::Point n0_left, n1_left;  // the normals of the other side (−half the width)
  };

  void Decode(std::span<const uint8_t> path);
  // Offsets one contour by hw to both sides (+hw right, −hw left) and appends its outline to
  // out: two loops when it is closed, one capped loop when open.
  void Offset(std::span<const StrokeQuad> contour, float hw, StrokeQuads& out);

  StrokeQuads input_;                // the decoded path
  std::vector<QuadSegment> cubic_;   // pieces of one cubic
  std::vector<State> states_;        // one per segment of the current contour
  // The round join after each segment of the current contour, towards the next one (the
  // first, after the last): whether the normals differ, so that the sides need a join at all;
  // the turn from the segment's end normal to the next one's start normal; how its arc is stepped.
  std::vector<uint8_t> turns_;
  std::vector<float> angles_;
  std::vector<CircleSteps> steps_;
  // Where each segment of the current contour is cut (see Offset): the cuts' offset points on
  // both sides, lane by lane in rows of kCutLanes segments; per segment its first row, its lane
  // and how many cuts it has (0: the segment is one piece).
  struct SegmentCuts {
    uint32_t row = 0, lane = 0, count = 0;
  };
  std::vector<internal::CutRow> cut_rows_;
  std::vector<SegmentCuts> cuts_;
  std::vector<internal::Curve> curved_;  // the segments with at least one cut
  StrokeQuads back_;  // the side of the contour that goes into the outline last
};

// The outline of the stroke of the path data, with a fresh Stroker.
StrokeQuads StrokePathCommands(StrokeStyle style, std::span<const uint8_t> path);

// Steps of the stroker that tests reach directly.
namespace internal {
// The normal of the segment p0, p1, p2 at t = 0 (along p1 − p0) or t = 1 (along p2 − p1), turned
// to (y, −x) and of length d (pointing the other way for a negative d); (0, 0) for a zero
// direction. Any other t stops with "impossible".
f32::Point StrokePathNorm(f32::Point p0, f32::Point p1, f32::Point p2, float t, float d);
// p scaled to length |l|, reversed for a negative l; (0, 0) for a zero p or l.
f32::Point NormPt(f32::Point p, float l);
// s ≤ 0 for s = Σ (To_i.X − To_{i−1}.X)·(To_{i−1}.Y + To_i.Y) over consecutive end points.
bool Ccw(std::span<const StrokeQuad> contour);
// The offset of the quadratic p0, p1, p2 at distance d into l (cleared first) as a chain of
// straight segments, cut where the curve bends more than the flattening tolerance allows: a
// straight segment gives exactly one.
void FlattenQuadBezier(StrokeQuads& l, f32::Point p0, f32::Point p1, f32::Point p2, float d);
// atan2(y, x) to within a few units in the last place of libm's, without a library call: the
// join's turn, worked out once per join. Rounded to float it is libm's but for a last-place tie.
double Atan2(double y, double x);
// The turn of a join from normal a to normal b: atan2 of b's direction minus atan2 of a's, not
// reduced, in double precision.
double Turn(f32::Point a, f32::Point b);
// Turn(a0, b0) and Turn(a1, b1) at once, the same to the bit; false, with nothing written, when
// either pair needs a case Turn alone handles (a zero normal, numbers beyond the common range).
bool TurnPair(f32::Point a0, f32::Point b0, f32::Point a1, f32::Point b1, double& t0, double& t1);
// A round join at pivot from the incoming end normal n0 to the outgoing start normal n1: the
// turn atan2(n1) − atan2(n0), not reduced, is an arc on left when ≤ 0 (then a line to
// pivot − n1) and on right otherwise (then a line to pivot + n1); the other side gets a line to
// its offset point. Both lists must hold a segment.
void RoundJoin(StrokeQuads& right, StrokeQuads& left, f32::Point pivot, f32::Point n0, f32::Point n1);
}  // namespace internal

}  // namespace teglo::stroke
