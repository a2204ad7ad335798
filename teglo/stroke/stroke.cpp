#include "teglo/stroke/stroke.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <utility>

#include "teglo/base/fatal.h"
#include "teglo/scene/scene.h"
#include "teglo/stroke/arc.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace teglo::stroke {
namespace {

using f32::Point;

// How far a flattened piece of an offset curve may stray from it.
constexpr float kFlatness = 0.01f;
// A piece's parameter step is 2·√(kStepScale / bend).
constexpr double kStepScale = static_cast<double>(kFlatness) / 3;
// Pieces closer than this are joined with a line; farther ones are left apart.
constexpr double kGapTolerance = 0.01;
// A round cap turns through π.
constexpr float kCapAngle = 3.1415927f;
// The cubic approximation's subdivision budget for one cubic.
constexpr int kMaxCubicSplits = 32;
// How many pieces one segment's offset is flattened into at most. A real path stays far below
// (a bend of 10^6 units takes about 17,000); without a bound, coordinates near the float range
// split off pieces of no measurable length and the loop would not end.
constexpr int kMaxFlatPieces = 1 << 16;

StrokeQuad LineQuad(uint32_t contour, Point from, Point to) { return {contour, {from, Midpoint(from, to), to}}; }

// The length of (x, y) in double precision. Squares of float values neither overflow nor
// underflow a double, so the plain formula needs none of hypot's rescaling (and costs a
// fraction of it).
double Length(double x, double y) { return std::sqrt(x * x + y * y); }

double Dist(Point a, Point b) {
  return Length(static_cast<double>(a.X) - static_cast<double>(b.X), static_cast<double>(a.Y) - static_cast<double>(b.Y));
}

Point LastEnd(const StrokeQuads& l) { return l.back().Quad.To; }

[[gnu::always_inline]] inline void LineTo(StrokeQuads& l, Point pt) {
  l.push_back(LineQuad(0, LastEnd(l), pt));
}

// Closes the loop that starts at segment start of the list.
void Close(StrokeQuads& l, size_t start = 0) {
  Point first = l[start].Quad.From;
  if (LastEnd(l) != first) LineTo(l, first);
}

// Bridges a gap below the tolerance between the list's end and p with a line, so the loop stays
// closed where rounding alone parted two pieces; larger gaps are left as they are.
[[gnu::always_inline]] inline void BridgeTo(StrokeQuads& q, Point p) {
  if (q.empty()) return;
  Point a = LastEnd(q);
  if (a != p && Dist(a, p) < kGapTolerance) q.push_back(LineQuad(0, a, p));
}

// Appends p to q in reverse order, each segment running the other way, bridging a small gap
// between them; p itself is left as it is.
void AppendReversed(StrokeQuads& q, const StrokeQuads& p) {
  if (p.empty()) return;
  BridgeTo(q, p.back().Quad.To);
  // Copied in one go, then each segment turned round where it landed.
  const size_t n = q.size();
  q.insert(q.end(), p.rbegin(), p.rend());
  for (auto it = q.begin() + static_cast<std::ptrdiff_t>(n); it != q.end(); ++it) std::swap(it->Quad.From, it->Quad.To);
}

// An arc from the list's last end point around the foci (given relative to that point).
void Arc(StrokeQuads& l, Point f1, Point f2, float angle) {
  Point p = LastEnd(l);
  ArcSteps arc = ArcTransform(p, p.Add(f1), p.Add(f2), angle);
  // An arc of radius 0 (a join after a segment that ends without direction, a cap of a stroke
  // of width 0) is a point: its transform divides by the radius, and stepping it would turn the
  // point into NaNs. It adds nothing to the outline.
  for (float e : arc.transform.Elems()) {
    if (!std::isfinite(e)) return;
  }
  for (int i = 0; i < arc.segments; ++i) {
    Point p1 = arc.transform.Transform(p);
    Point p2 = arc.transform.Transform(p1);
    l.push_back({0, {p, ArcControl(p, p1, p2), p2}});
    p = p2;
  }
}

void RoundCap(StrokeQuads& l, Point pivot) {
  Point f = pivot.Sub(LastEnd(l));
  Arc(l, f, f, kCapAngle);
}

// NormPt's result for p of length len (shared by the two sides of a stroke).
Point ScaleTo(Point p, float l, double len) {
  bool axis = (p.X == 0 && (p.Y == l || p.Y == -l)) || (p.Y == 0 && (p.X == l || p.X == -l));
  if (axis || std::fabs(len - static_cast<double>(l)) < 1e-10) return l > 0 ? p : p.Mul(-1);
  return p.Mul(static_cast<float>(static_cast<double>(l) / len));
}

// The normals of direction dir at +hw and −hw: what StrokePathNorm gives for each, with one
// length and one division. A zero direction has a zero length. NormPt's own rule (±p unscaled)
// applies where the length is within its margin of |hw|, which takes in p on an axis at length
// |hw|; elsewhere the two sides scale by one factor of opposite signs.
[[gnu::always_inline]] inline std::pair<Point, Point> SideNormals(Point dir, float hw) {
  const Point p{dir.Y, -dir.X};
  const double len = Length(p.X, p.Y), l = hw;
  if (len == 0 || hw == 0) return {};
  if (std::fabs(len - std::fabs(l)) < 1e-10) return {ScaleTo(p, hw, len), ScaleTo(p, -hw, len)};
  // Negating commutes with rounding: −k is the other side's factor to the bit.
  const auto k = static_cast<float>(l / len);
  return {p.Mul(k), p.Mul(-k)};
}

// Equal to the bit, telling −0 from +0: equal inputs give equal normals.
bool SameBits(Point a, Point b) {
  return std::bit_cast<uint32_t>(a.X) == std::bit_cast<uint32_t>(b.X) &&
         std::bit_cast<uint32_t>(a.Y) == std::bit_cast<uint32_t>(b.Y);
}

// Where the offset of the quadratic p0, p1, p2 is cut: pieces short enough that the curve's bend
// parts a straight piece from the offset by no more than the tolerance. A piece from parameter u
// on is 2·√(kStepScale·|d1| / |s2|) of the rest of the curve long, d1 being the rest's first
// control leg and s2 its control triangle's doubled area. On the whole curve the rest from u has
// d1 = (1 − u)·V(u), V(u) = (1 − u)(p1 − p0) + u(p2 − p1) its direction there, and s2 = (1 − u)³·s2
// of the whole: the step is c·√|V(u)|/(1 − u) of the rest, so c·√|V(u)| of the whole curve with
// c = 2·√(kStepScale / |s2|). The cuts are therefore worked out on the curve itself, one square
// root of |V| after the other, without splitting it piece by piece.
//
// The first step, and whether the curve is cut at all, the same as on the rest: a curve that is
// straight, or bends so little that the step comes out at √2 or more (so surely past the end), is
// one piece without a root or division; so is one whose step is not a positive number.
struct FirstCut {
  float t = 0;  // the first cut, 0 when the curve is one piece
  double c = 0;
};

[[gnu::always_inline]] inline FirstCut FirstCutOf(Point p0, Point p1, Point p2) {
  const Point d1 = p1.Sub(p0);
  const float s2 = (p2.X - p0.X) * (p1.Y - p0.Y) - (p2.Y - p0.Y) * (p1.X - p0.X);
  const double dd = static_cast<double>(d1.X) * d1.X + static_cast<double>(d1.Y) * d1.Y;
  if (s2 == 0 || dd * (kStepScale * kStepScale) >= 0.25 * static_cast<double>(s2) * s2) return {};
  const double den = std::sqrt(dd);
  if (static_cast<double>(s2) * den == 0) return {};
  const double c = std::sqrt(kStepScale / std::fabs(static_cast<double>(s2)));
  const float t = 2 * static_cast<float>(c * std::sqrt(den));
  if (!(t > 0 && t < 1)) return {};
  return {t, 2 * c};
}

using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));
using D2 = double __attribute__((vector_size(16)));

// Lane by lane square roots, four lanes to an instruction where the target has one.
[[gnu::always_inline]] inline F4 Sqrt(F4 v) {
#if defined(__SSE__)
  return _mm_sqrt_ps(v);
#else
  return F4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

// The cuts of up to internal::kCutLanes curves side by side, one lane each, so that the curves'
// chains of roots overlap: row k holds each lane's k-th cut as its offset points at +hw (right)
// and −hw (left); counts gets each lane's number of cuts (a lane's later rows are left over from
// its last cut).
//
// The lanes work in float. Each curve's legs are first scaled by a power of four that brings
// them near 1 (exact, and undone in the step's constant by the power of two of its square root),
// so that |V|² neither overflows nor loses its digits for any float coordinates.
void CutLanes(std::span<const internal::Curve> group, float hw, std::vector<internal::CutRow>& rows,
              uint32_t counts[internal::kCutLanes]) {
  constexpr int kHalves = internal::kCutLanes / 4;
  F4 p0x[kHalves]{}, p0y[kHalves]{}, p1x[kHalves]{}, p1y[kHalves]{}, p2x[kHalves]{}, p2y[kHalves]{};
  F4 ax[kHalves]{}, ay[kHalves]{}, dx[kHalves]{}, dy[kHalves]{}, c[kHalves]{}, u[kHalves]{};
  I4 alive[kHalves]{}, count[kHalves]{};
  for (size_t j = 0; j < group.size(); ++j) {
    const internal::Curve& cv = group[j];
    const size_t h = j / 4, l = j % 4;
    p0x[h][l] = cv.p0.X, p0y[h][l] = cv.p0.Y, p1x[h][l] = cv.p1.X, p1y[h][l] = cv.p1.Y;
    p2x[h][l] = cv.p2.X, p2y[h][l] = cv.p2.Y;
    // V(u) = A + u·D with A = p1 − p0 and D = (p2 − p1) − (p1 − p0), worked out in double and
    // scaled by 4^−e.
    const double a_x = static_cast<double>(cv.p1.X) - cv.p0.X, a_y = static_cast<double>(cv.p1.Y) - cv.p0.Y;
    const double b_x = static_cast<double>(cv.p2.X) - cv.p1.X, b_y = static_cast<double>(cv.p2.Y) - cv.p1.Y;
    const double big = std::max(std::max(std::fabs(a_x), std::fabs(a_y)), std::max(std::fabs(b_x), std::fabs(b_y)));
    // A curve with a cut has legs of finite, nonzero length, so big's exponent is a plain one
    // (within ±150 for float coordinates) and so are 4^−e and 2^e.
    const int e = (static_cast<int>((std::bit_cast<uint64_t>(big) >> 52) & 0x7ff) - 1022) / 2;
    const double down = std::bit_cast<double>(static_cast<uint64_t>(1023 - 2 * e) << 52);
    const double up = std::bit_cast<double>(static_cast<uint64_t>(1023 + e) << 52);
    ax[h][l] = static_cast<float>(a_x * down), ay[h][l] = static_cast<float>(a_y * down);
    dx[h][l] = static_cast<float>((b_x - a_x) * down), dy[h][l] = static_cast<float>((b_y - a_y) * down);
    c[h][l] = static_cast<float>(cv.c * up);
    u[h][l] = cv.t;
    alive[h][l] = -1;
    count[h][l] = 1;
  }
  const F4 w_half = F4{1, 1, 1, 1} * hw;
  const I4 most = I4{1, 1, 1, 1} * (kMaxFlatPieces - 1);
  for (;;) {
    internal::CutRow& row = rows.emplace_back();
    I4 any{};
    for (int h = 0; h < kHalves; ++h) {
      // The offset points at u: the curve's point plus and minus its normal (V(u) turned to
      // (y, −x)) scaled to hw.
      const F4 vx = ax[h] + u[h] * dx[h], vy = ay[h] + u[h] * dy[h];
      const F4 len = Sqrt(vx * vx + vy * vy);
      const F4 k = w_half / len;
      const F4 nx = vy * k, ny = -vx * k;
      const F4 w = 1 - u[h], ww = w * w, uw2 = 2 * u[h] * w, uu = u[h] * u[h];
      const F4 px = ww * p0x[h] + uw2 * p1x[h] + uu * p2x[h], py = ww * p0y[h] + uw2 * p1y[h] + uu * p2y[h];
      const F4 rx = px + nx, ry = py + ny, lx = px - nx, ly = py - ny;
      std::memcpy(&row.right_x[4 * h], &rx, sizeof rx);
      std::memcpy(&row.right_y[4 * h], &ry, sizeof ry);
      std::memcpy(&row.left_x[4 * h], &lx, sizeof lx);
      std::memcpy(&row.left_y[4 * h], &ly, sizeof ly);
      // The next cut, while it comes before the end and the curve has cuts to spare.
      const F4 step = c[h] * Sqrt(len);
      const F4 next = u[h] + step;
      const I4 more = alive[h] & (step > 0) & (next < 1) & (count[h] < most);
      u[h] = more ? next : u[h];
      count[h] -= more;
      alive[h] = more;
      any |= more;
    }
    if (!(any[0] | any[1] | any[2] | any[3])) break;
  }
  for (size_t j = 0; j < group.size(); ++j) counts[j] = static_cast<uint32_t>(count[j / 4][j % 4]);
}

int ApproxCubeTo(std::vector<QuadSegment>& quads, int splits, float max_dist2, Point p0, Point c0, Point c1,
                 Point p3) {
  Point a = c0.Mul(3).Sub(p0);
  Point b = c1.Mul(3).Sub(p3);
  Point q = a.Add(b).Mul(0.25f);
  if (splits >= kMaxCubicSplits) {
    quads.push_back({p0, q, p3});
    return splits;
  }
  // The squared distance between the cubic and the quadratic with control q is at most this.
  Point d = a.Sub(b);
  if (max_dist2 >= (d.X * d.X + d.Y * d.Y) * 3 / 1296) {
    quads.push_back({p0, q, p3});
    return splits;
  }
  auto mid = [](Point x, Point y) { return x.Add(y.Sub(x).Mul(0.5f)); };
  Point f = mid(p0, c0), l = mid(c0, c1), r = mid(c1, p3);
  Point v = mid(f, l), bb = mid(l, r);
  Point e = mid(v, bb);
  splits = ApproxCubeTo(quads, splits + 1, max_dist2, p0, f, v, e);
  return ApproxCubeTo(quads, splits, max_dist2, e, bb, r, p3);
}

// atan(i/16) for i = 0 to 16, rounded to double.
constexpr double kAtanSixteenths[17] = {
    0x0.0p+0,              // atan(0/16)
    0x1.ff55bb72cfdeap-5,  // atan(1/16)
    0x1.fd5ba9aac2f6ep-4,  // atan(2/16)
    0x1.7b97b4bce5b02p-3,  // atan(3/16)
    0x1.f5b75f92c80ddp-3,  // atan(4/16)
    0x1.362773707ebccp-2,  // atan(5/16)
    0x1.6f61941e4def1p-2,  // atan(6/16)
    0x1.a64eec3cc23fdp-2,  // atan(7/16)
    0x1.dac670561bb4fp-2,  // atan(8/16)
    0x1.0657e94db30d0p-1,  // atan(9/16)
    0x1.1e00babdefeb4p-1,  // atan(10/16)
    0x1.345f01cce37bbp-1,  // atan(11/16)
    0x1.4978fa3269ee1p-1,  // atan(12/16)
    0x1.5d58987169b18p-1,  // atan(13/16)
    0x1.700a7c5784634p-1,  // atan(14/16)
    0x1.819d0b7158a4dp-1,  // atan(15/16)
    0x1.921fb54442d18p-1,  // atan(16/16)
};

}  // namespace

namespace internal {

double Atan2(double y, double x) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  const bool steep = ay > ax;
  const double num = steep ? ax : ay, den = steep ? ay : ax;
  // Zeros, infinities, NaNs (in either argument: a NaN must not reach the table's index) and
  // ratios beyond the range below: libm's own rules.
  if (!(den > 1e-300 && den < 1e300 && num <= den)) return std::atan2(y, x);
  // atan(z) = atan(c) + atan((z − c)/(1 + z·c)) with c the nearest sixteenth: the second
  // argument is at most 1/32, where the series to u⁹ is exact to within 1e-17 of the result.
  const double z = num / den;
  const int i = static_cast<int>(z * 16 + 0.5);
  const double c = i * (1.0 / 16);
  const double u = (z - c) / (1 + z * c);
  const double u2 = u * u, u4 = u2 * u2;
  const double series = u + u * u2 * ((-1.0 / 3 + u2 * (1.0 / 5)) + u4 * (-1.0 / 7 + u2 * (1.0 / 9)));
  double r = kAtanSixteenths[i] + series;
  if (steep) r = std::numbers::pi / 2 - r;
  if (std::signbit(x)) r = std::numbers::pi - r;
  return std::signbit(y) ? -r : r;
}

}  // namespace internal

namespace {

// Four floats or two doubles worked on at once, and lane masks and numbers for them.
using L2 = int64_t __attribute__((vector_size(16)));

D2 Abs(D2 v) {
  constexpr int64_t kMagnitude = std::numeric_limits<int64_t>::max();
  return std::bit_cast<D2>(std::bit_cast<L2>(v) & L2{kMagnitude, kMagnitude});
}
// All ones where the sign bit is set, −0 and NaNs with it included.
L2 SignBits(D2 v) { return std::bit_cast<L2>(v) < 0; }

// The direction of v as an angle in [−π, π], in double precision.
double Direction(Point v) { return std::atan2(static_cast<double>(v.Y), static_cast<double>(v.X)); }

// Direction(b) − Direction(a), not reduced, with one arctangent instead of two: the angle from a
// to b reduced to [−π, π], then moved by a whole turn when a and b lie in different half-planes
// and the plain difference of their directions passes ±π. atan2 takes its sign from y, −0
// included, so the half-planes are read off the signs of the y components.
double JoinTurn(Point a, Point b) {
  const double ax = a.X, ay = a.Y, bx = b.X, by = b.Y;
  // Products of floats are exact in double, and their sums round to zero only when they are
  // zero: the cross product has the true sign, and both vanish only when a or b is zero.
  const double cross = ax * by - ay * bx, dot = ax * bx + ay * by;
  // So a zero a or b needs looking for only when both vanish (or are not finite numbers).
  if (const double m = std::fabs(cross) + std::fabs(dot);
      !(m > 0 && m <= std::numeric_limits<double>::max())) {
    if ((a.X == 0 && a.Y == 0) || (b.X == 0 && b.Y == 0)) return Direction(b) - Direction(a);
  }
  double turn = internal::Atan2(cross, dot);
  // The signs of zeros count too: from (−1, +0) at π to (−1, −0) at −π is −2π.
  const bool a_upper = !std::signbit(a.Y), b_upper = !std::signbit(b.Y);
  if (b_upper && !a_upper && std::signbit(turn)) turn += 2 * std::numbers::pi;
  if (a_upper && !b_upper && !std::signbit(turn)) turn -= 2 * std::numbers::pi;
  return turn;
}

// JoinTurn(a0, b0) and JoinTurn(a1, b1) at once: lane by lane the same operations, so the same results
// to the bit. False, with nothing written, when either pair needs one of the special cases (a
// zero normal, numbers out of Atan2's range), which are JoinTurn's alone.
bool JoinTurnPair(Point a0, Point b0, Point a1, Point b1, double& t0, double& t1) {
  const D2 ax{a0.X, a1.X}, ay{a0.Y, a1.Y}, bx{b0.X, b1.X}, by{b0.Y, b1.Y};
  const D2 cross = ax * by - ay * bx, dot = ax * bx + ay * by;
  const D2 acr = Abs(cross), adt = Abs(dot), m = acr + adt;
  const L2 steep = acr > adt;
  const D2 num = steep ? adt : acr, den = steep ? acr : adt;
  const L2 ok =
      (m > 0) & (m <= std::numeric_limits<double>::max()) & (den > 1e-300) & (den < 1e300) & (num <= den);
  if (!(ok[0] && ok[1])) return false;
  const D2 z = num / den;
  const D2 at = z * 16 + 0.5;
  const int i0 = static_cast<int>(at[0]), i1 = static_cast<int>(at[1]);
  const D2 c = D2{static_cast<double>(i0), static_cast<double>(i1)} * (1.0 / 16);
  const D2 u = (z - c) / (1 + z * c);
  const D2 u2 = u * u, u4 = u2 * u2;
  const D2 series = u + u * u2 * ((-1.0 / 3 + u2 * (1.0 / 5)) + u4 * (-1.0 / 7 + u2 * (1.0 / 9)));
  D2 r = D2{kAtanSixteenths[i0], kAtanSixteenths[i1]} + series;
  r = steep ? std::numbers::pi / 2 - r : r;
  r = SignBits(dot) ? std::numbers::pi - r : r;
  r = SignBits(cross) ? -r : r;
  const L2 a_lower = SignBits(ay), b_lower = SignBits(by), turn_negative = SignBits(r);
  r = (~b_lower & a_lower & turn_negative) ? r + 2 * std::numbers::pi : r;
  r = (~a_lower & b_lower & ~turn_negative) ? r - 2 * std::numbers::pi : r;
  t0 = r[0];
  t1 = r[1];
  return true;
}

// Below this squared radius (in double) a join's radius may be one whose inverse overflows a
// float; above it the inverse is far inside the range and the test is skipped.
constexpr double kTinyRadius2 = 1e-70;
// Coordinates up to this size step about the pivot without overflowing; beyond, the composed
// transform copes.
constexpr float kStepRange = 1e30f;

// A join's arc from the list's end around pivot: what Arc gives, to within rounding. Each step
// turns the offset from the pivot by a rotation (one sine and cosine for the whole arc, no
// radius); the points are the pivot plus the turned offsets, so the rounding of each step stays
// at the radius's scale, not the coordinates'. A radius whose inverse overflows is a point, as in
// Arc.
[[gnu::always_inline]] inline void JoinArc(StrokeQuads& l, Point pivot, float angle, const CircleSteps& st) {
  Point p = LastEnd(l);
  Point f = pivot.Sub(p);
  const double r2 = static_cast<double>(f.X) * f.X + static_cast<double>(f.Y) * f.Y;
  if (!(r2 >= kTinyRadius2) && !std::isfinite(static_cast<float>(1 / std::sqrt(r2)))) return;
  if (!(std::fabs(pivot.X) < kStepRange && std::fabs(pivot.Y) < kStepRange && std::fabs(p.X) < kStepRange &&
        std::fabs(p.Y) < kStepRange)) {
    return Arc(l, f, f, angle);
  }
  const float c = st.cos_half, s = st.sin_half;
  // The offsets from the pivot to the steps' ends are turned two at a time: lanes (x, y) of
  // step k's start and of step k + 1's, each pair carried two whole steps further by one
  // rotation, so the chain from pair to pair (the loop's latency) is half as long as turning
  // one step after the other. The half step's rotation finds each step's middle, off that chain.
  // Every lane is c·x − s·y or c·y + s·x, as written out for one point.
  const float c2 = c * c - s * s, s2 = 2 * c * s;
  const float c4 = c2 * c2 - s2 * s2, s4 = 2 * c2 * s2;
  const F4 half_c{c, c, c, c}, half_s{-s, s, -s, s};
  const F4 two_c{c4, c4, c4, c4}, two_s{-s4, s4, -s4, s4};
  const F4 centre{pivot.X, pivot.Y, pivot.X, pivot.Y};
  const Point v0 = p.Sub(pivot);
  const Point v1{c2 * v0.X - s2 * v0.Y, c2 * v0.Y + s2 * v0.X};
  F4 v{v0.X, v0.Y, v1.X, v1.Y};
  // The arc starts exactly at the list's end; later steps start where the one before ended.
  F4 from{p.X, p.Y, 0, 0};
  for (int left = st.segments; left > 0; left -= 2) {
    const F4 mid = centre + (half_c * v + half_s * __builtin_shufflevector(v, v, 1, 0, 3, 2));
    const F4 next = two_c * v + two_s * __builtin_shufflevector(v, v, 1, 0, 3, 2);
    const F4 ends = centre + v, next_ends = centre + next;
    const F4 to = __builtin_shufflevector(ends, next_ends, 2, 3, 4, 5);
    from = __builtin_shufflevector(from, ends, 0, 1, 6, 7);
    // ArcControl's 2·p1 − (p0 + p2)/2, lane by lane.
    const F4 ctrl = mid * 2 - (from + to) * 0.5f;
    l.push_back({0, {{from[0], from[1]}, {ctrl[0], ctrl[1]}, {to[0], to[1]}}});
    if (left > 1) l.push_back({0, {{from[2], from[3]}, {ctrl[2], ctrl[3]}, {to[2], to[3]}}});
    from = __builtin_shufflevector(to, to, 2, 3, 2, 3);
    v = next;
  }
}

// A round join at pivot that turns through angle (stepped as st) to the outgoing normal n1: an
// arc on left when the angle is ≤ 0 (then a line to pivot − n1) and on right otherwise (then a
// line to pivot + n1); the other side gets a line to its offset point.
[[gnu::always_inline]] inline void TurnJoin(StrokeQuads& right, StrokeQuads& left, Point pivot, Point n1,
                                            float angle, const CircleSteps& st) {
  if (angle <= 0) {
    JoinArc(left, pivot, angle, st);
    LineTo(left, pivot.Sub(n1));
    LineTo(right, pivot.Add(n1));
  } else {
    JoinArc(right, pivot, angle, st);
    LineTo(right, pivot.Add(n1));
    LineTo(left, pivot.Sub(n1));
  }
}

}  // namespace

namespace internal {

void FlattenQuadBezier(StrokeQuads& l, Point p0, Point p1, Point p2, float d) {
  l.clear();
  Point from = p0.Add(StrokePathNorm(p0, p1, p2, 0, d));
  if (const FirstCut f = FirstCutOf(p0, p1, p2); f.t != 0) {
    const Curve curve{0, p0, p1, p2, f.t, f.c};
    std::vector<CutRow> rows;
    uint32_t count[kCutLanes];
    CutLanes({&curve, 1}, d, rows, count);
    for (uint32_t k = 0; k < count[0]; ++k) {
      const Point to{rows[k].right_x[0], rows[k].right_y[0]};
      l.push_back(LineQuad(0, from, to));
      from = to;
    }
  }
  l.push_back(LineQuad(0, from, p2.Add(StrokePathNorm(p0, p1, p2, 1, d))));
}

Point NormPt(Point p, float l) {
  if ((p.X == 0 && p.Y == 0) || l == 0) return {};
  return ScaleTo(p, l, Length(p.X, p.Y));
}

Point StrokePathNorm(Point p0, Point p1, Point p2, float t, float d) {
  Point dir;
  if (t == 0) {
    dir = p1.Sub(p0);
  } else if (t == 1) {
    dir = p2.Sub(p1);
  } else {
    Fatal("impossible");
  }
  if (dir.X == 0 && dir.Y == 0) return {};
  return NormPt({dir.Y, -dir.X}, d);
}

bool Ccw(std::span<const StrokeQuad> contour) {
  float s = 0;
  for (size_t i = 1; i < contour.size(); ++i) {
    Point a = contour[i - 1].Quad.To;
    Point b = contour[i].Quad.To;
    s += (b.X - a.X) * (a.Y + b.Y);
  }
  return s <= 0;
}

double Turn(Point a, Point b) { return JoinTurn(a, b); }

bool TurnPair(Point a0, Point b0, Point a1, Point b1, double& t0, double& t1) {
  return JoinTurnPair(a0, b0, a1, b1, t0, t1);
}

void RoundJoin(StrokeQuads& right, StrokeQuads& left, Point pivot, Point n0, Point n1) {
  const auto angle = static_cast<float>(JoinTurn(n0, n1));
  TurnJoin(right, left, pivot, n1, angle, CircleArcSteps(angle));
}

}  // namespace internal

void SplitCubic(Point from, Point ctrl0, Point ctrl1, Point to, std::vector<QuadSegment>& quads) {
  float min_x = std::min(std::min(from.X, ctrl0.X), std::min(ctrl1.X, to.X));
  float max_x = std::max(std::max(from.X, ctrl0.X), std::max(ctrl1.X, to.X));
  float min_y = std::min(std::min(from.Y, ctrl0.Y), std::min(ctrl1.Y, to.Y));
  float max_y = std::max(std::max(from.Y, ctrl0.Y), std::max(ctrl1.Y, to.Y));
  float tol = 0.001f * std::max(max_x - min_x, max_y - min_y);
  ApproxCubeTo(quads, 0, tol * tol, from, ctrl0, ctrl1, to);
}

void Stroker::Decode(std::span<const uint8_t> path) {
  input_.clear();
  input_.reserve(2 * (path.size() / scene::kRecordSize));
  for (const scene::Segment& s : scene::Segments(path)) {
    switch (s.cmd.Op()) {
      case scene::SegmentOp::kLine:
        input_.push_back(LineQuad(s.contour, s.cmd.PointAt(0), s.cmd.PointAt(1)));
        break;
      case scene::SegmentOp::kQuad:
        input_.push_back({s.contour, {s.cmd.PointAt(0), s.cmd.PointAt(1), s.cmd.PointAt(2)}});
        break;
      case scene::SegmentOp::kCubic:
        cubic_.clear();
        SplitCubic(s.cmd.PointAt(0), s.cmd.PointAt(1), s.cmd.PointAt(2), s.cmd.PointAt(3), cubic_);
        for (const QuadSegment& q : cubic_) input_.push_back({s.contour, q});
        break;
      case scene::SegmentOp::kGap:
        // The closing edge that filling adds; a stroke leaves the contour open.
        break;
    }
  }
}

void Stroker::Offset(std::span<const StrokeQuad> contour, float hw, StrokeQuads& out) {
  const bool closed = contour.front().Quad.From == contour.back().Quad.To;
  states_.clear();
  for (const StrokeQuad& s : contour) {
    const QuadSegment& q = s.Quad;
    // What StrokePathNorm gives at either end (the +hw side), with the −hw side beside it.
    const Point d0 = q.Ctrl.Sub(q.From), d1 = q.To.Sub(q.Ctrl);
    auto [n0, n0_left] = SideNormals(d0, hw);
    // A straight segment's two halves often have the same direction to the bit.
    auto [n1, n1_left] = SameBits(d0, d1) ? std::pair{n0, n0_left} : SideNormals(d1, hw);
    states_.push_back({q.From, q.To, n0, n1, q.Ctrl, n0_left, n1_left});
  }
  // The joins' turns and arc steps depend on the normals alone. Worked out in a pass of their
  // own, the joins do not wait for one another: each one's arctangent and sine and cosine
  // overlap with the next one's instead of queueing behind the offsetting of the segment before.
  const size_t n = states_.size();
  turns_.resize(n);
  angles_.resize(n);
  steps_.resize(n);
  // Two joins at a time where both are ordinary, one at a time otherwise.
  auto next_n0 = [&](size_t i) { return states_[i + 1 == n ? 0 : i + 1].n0; };
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    double t0, t1;
    if (!JoinTurnPair(states_[i].n1, next_n0(i), states_[i + 1].n1, next_n0(i + 1), t0, t1)) break;
    turns_[i] = states_[i].n1 != next_n0(i);
    turns_[i + 1] = states_[i + 1].n1 != next_n0(i + 1);
    angles_[i] = turns_[i] ? static_cast<float>(t0) : 0.0f;
    angles_[i + 1] = turns_[i + 1] ? static_cast<float>(t1) : 0.0f;
  }
  for (; i < n; ++i) {
    const Point n1 = states_[i].n1;
    turns_[i] = n1 != next_n0(i);
    angles_[i] = turns_[i] ? static_cast<float>(JoinTurn(n1, next_n0(i))) : 0.0f;
  }
  CircleArcSteps(angles_, steps_);
  // The side that comes first in the outline (the right one of an open contour, the outer one
  // of a closed contour) is written into out as it is offset; the other side is kept aside and
  // appended backwards. Bridging the first piece of the first side to what out holds already is
  // what appending it would have done.
  const bool right_first = !closed || internal::Ccw(contour);
  size_t start = 0;  // where the contour's first side begins in out, past any bridge
  back_.clear();
  StrokeQuads& right = right_first ? out : back_;
  StrokeQuads& left = right_first ? back_ : out;
  // Where each segment is cut, kCutLanes curves at a time.
  cuts_.assign(n, {});
  curved_.clear();
  cut_rows_.clear();
  for (size_t i = 0; i < n; ++i) {
    const State& s = states_[i];
    if (const FirstCut f = FirstCutOf(s.p0, s.ctl, s.p1); f.t != 0) {
      curved_.push_back({static_cast<uint32_t>(i), s.p0, s.ctl, s.p1, f.t, f.c});
    }
  }
  for (size_t g = 0; g < curved_.size(); g += internal::kCutLanes) {
    const std::span<const internal::Curve> group =
        std::span<const internal::Curve>(curved_).subspan(g, std::min(internal::kCutLanes, curved_.size() - g));
    const auto row = static_cast<uint32_t>(cut_rows_.size());
    uint32_t counts[internal::kCutLanes];
    CutLanes(group, hw, cut_rows_, counts);
    for (size_t j = 0; j < group.size(); ++j) cuts_[group[j].seg] = {row, static_cast<uint32_t>(j), counts[j]};
  }
  for (size_t i = 0; i < states_.size(); ++i) {
    const State& s = states_[i];
    // The offsets at +hw (right) and −hw (left): lines from the start's offset points through
    // the cuts' to the end's, the ends' on the segment's own normals. The start is bridged to
    // the side's end when only rounding parts them.
    Point rs = s.p0.Add(s.n0), ls = s.p0.Add(s.n0_left);
    BridgeTo(right, rs);
    BridgeTo(left, ls);
    if (i == 0) start = out.size();
    const SegmentCuts sc = cuts_[i];
    for (uint32_t k = 0; k < sc.count; ++k) {
      const internal::CutRow& row = cut_rows_[sc.row + k];
      const Point re{row.right_x[sc.lane], row.right_y[sc.lane]}, le{row.left_x[sc.lane], row.left_y[sc.lane]};
      right.push_back(LineQuad(0, rs, re));
      left.push_back(LineQuad(0, ls, le));
      rs = re;
      ls = le;
    }
    right.push_back(LineQuad(0, rs, s.p1.Add(s.n1)));
    left.push_back(LineQuad(0, ls, s.p1.Add(s.n1_left)));
    bool last = i + 1 == states_.size();
    if (last && !closed) break;
    const State& next = states_[last ? 0 : i + 1];
    if (turns_[i]) TurnJoin(right, left, s.p1, next.n0, angles_[i], steps_[i]);
  }
  if (closed) {
    // Two loops, the outer one first, the inner one run backwards.
    Close(out, start);
    Close(back_);
    AppendReversed(out, back_);
    return;
  }
  // One loop: the right side, the end cap, the left side backwards, the start cap.
  const Point first = out[start].Quad.From;
  RoundCap(out, states_.back().p1);
  AppendReversed(out, back_);
  RoundCap(out, states_.front().p0);
  if (LastEnd(out) != first) LineTo(out, first);
}

void Stroker::Stroke(StrokeStyle style, std::span<const uint8_t> path, StrokeQuads& out) {
  out.clear();
  Decode(path);
  float hw = 0.5f * style.Width;
  std::span<const StrokeQuad> all(input_);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = start + 1;
    while (end < all.size() && all[end].Contour == all[start].Contour) ++end;
    std::span<const StrokeQuad> contour = all.subspan(start, end - start);
    start = end;
    Offset(contour, hw, out);
  }
}

StrokeQuads StrokePathCommands(StrokeStyle style, std::span<const uint8_t> path) {
  StrokeQuads out;
  Stroker s;
  s.Stroke(style, path, out);
  return out;
}

}  // namespace teglo::stroke
