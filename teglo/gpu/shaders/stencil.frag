#version 450
// The signed area a path segment covers in this pixel: the part of the pixel, within the
// segment's x-extent, that lies below the segment (towards increasing y), positive where the
// segment runs towards +x and negative where it runs back. Summed over a closed outline (additive
// blending) the areas below the upper and lower edges cancel outside the shape and leave the
// winding coverage inside it. They cancel only if each is exact: what one segment gets wrong in a
// pixel stays in the sum, and below the curve, where the area is the whole width of the segment's
// extent in every pixel down to the contour's bottom, it would run down the whole column.
//
// By PART (the boxes of stencil.vert): 0, the rows the curve passes through, where the area is
// worked out on the curve itself, never on a stand-in such as its tangent; 1, the rows below them,
// where it is the width alone. Most of a path's pixels lie below its segments, and there this
// stage is all they cost.

layout(location = 0) in vec2 vFrom;
layout(location = 1) in vec2 vCtrl;
layout(location = 2) in vec2 vTo;

layout(location = 0) out vec4 fragCover;

#if PART == 0
// The parameter at which one coordinate of a quadratic (p0, p1, p2, monotonic from p0 to p2)
// takes the value v, which lies between p0 and p2. Of the two roots of a·t² − 2b·t + c = 0 this is
// the one inside 0..1, in the form c / (b ∓ s): it never subtracts nearly equal values and stays
// exact for a line (a = 0).
float param(float p0, float p1, float p2, float v) {
  float c = p0 - v;
  float b = p0 - p1;
  float a = b - (p1 - p2);
  float s = sqrt(max(b * b - a * c, 0.0));
  float q = p2 >= p0 ? b - s : b + s;
  return q != 0.0 ? clamp(c / q, 0.0, 1.0) : 0.0;
}

vec2 bezier(vec2 p0, vec2 p1, vec2 p2, float t) {
  float u = 1.0 - t;
  return (u * u) * p0 + (2.0 * u * t) * p1 + (t * t) * p2;
}

// A quadratic piece in powers of its parameter u (0..1): x = ax·u² + bx·u + x0 and
// y = ay·u² + by·u + cy, with h the coefficients of h(u), the integral of y dx from 0 to u.
struct Piece {
  float ax, bx, ay, by, cy;
  vec4 h;  // of u⁴, u³, u², u
};

// The integral of (level − y) dx along the piece from 0 to u.
float belowLevel(Piece p, float level, float u) {
  float x = (p.ax * u + p.bx) * u;
  float h = (((p.h.x * u + p.h.y) * u + p.h.z) * u + p.h.w) * u;
  return level * x - h;
}

// The signed area between the horizontal line y = level and the piece where the piece lies above
// the line (y < level): the integral of (level − y) dx over the parameters where y < level. They
// lie between the two roots of y(u) = level when y(u) is convex (ay ≥ 0), outside them when it is
// concave; a root that a straight or constant y(u) lacks is put far beyond 0..1, on the side that
// leaves the parameters where y < level.
float aboveLevel(Piece p, float level) {
  float c = p.cy - level;
  float disc = p.by * p.by - 4.0 * p.ay * c;
  float s = sqrt(max(disc, 0.0));
  float q = -0.5 * (p.by + (p.by >= 0.0 ? s : -s));
  const float kFar = 1e30;
  float r0 = p.ay != 0.0 ? q / p.ay : (q > 0.0 ? kFar : -kFar);
  float r1 = q != 0.0 ? c / q : (c < 0.0 ? kFar : -kFar);
  float lo = disc < 0.0 ? 0.0 : clamp(min(r0, r1), 0.0, 1.0);
  float hi = disc < 0.0 ? 0.0 : clamp(max(r0, r1), 0.0, 1.0);
  float between = belowLevel(p, level, hi) - belowLevel(p, level, lo);
  return p.ay < 0.0 ? belowLevel(p, level, 1.0) - between : between;
}
#endif

void main() {
  // Points are relative to the pixel's centre, so the pixel spans -0.5..0.5 on both axes. The
  // extent keeps the direction of the segment: its width is negative for a segment running to -x.
  vec2 extent = clamp(vec2(vFrom.x, vTo.x), -0.5, 0.5);
  float width = extent.y - extent.x;
#if PART == 0
  // The control polygon holds the curve: most pixels lie wholly above or below it.
  float ymin = min(min(vFrom.y, vCtrl.y), vTo.y);
  float ymax = max(max(vFrom.y, vCtrl.y), vTo.y);
  float area;
  if (width == 0.0 || ymin >= 0.5) {
    area = 0.0;
  } else if (ymax <= -0.5) {
    area = width;
  } else {
    // The part of the segment inside the pixel's column, from t0 to t1, as a quadratic of its own
    // whose ends lie exactly on the extent's ends.
    float t0 = extent.x == vFrom.x ? 0.0 : param(vFrom.x, vCtrl.x, vTo.x, extent.x);
    float t1 = extent.y == vTo.x ? 1.0 : param(vFrom.x, vCtrl.x, vTo.x, extent.y);
    vec2 start = bezier(vFrom, vCtrl, vTo, t0);
    vec2 q0 = vec2(extent.x, start.y);
    vec2 q1 = start + (t1 - t0) * mix(vCtrl - vFrom, vTo - vCtrl, t0);
    vec2 q2 = vec2(extent.y, bezier(vFrom, vCtrl, vTo, t1).y);
    // The pixel spans y from -0.5 to 0.5: below the piece lies the area above its bottom edge
    // less the area above its top edge.
    Piece p;
    p.ax = q0.x - 2.0 * q1.x + q2.x;
    p.bx = 2.0 * (q1.x - q0.x);
    p.ay = q0.y - 2.0 * q1.y + q2.y;
    p.by = 2.0 * (q1.y - q0.y);
    p.cy = q0.y;
    p.h = vec4(0.5 * p.ax * p.ay, (p.ay * p.bx + 2.0 * p.ax * p.by) / 3.0, 0.5 * (p.by * p.bx + 2.0 * p.ax * p.cy),
               p.cy * p.bx);
    area = aboveLevel(p, 0.5) - aboveLevel(p, -0.5);
  }
  fragCover = vec4(area, 0.0, 0.0, 0.0);
#else
  fragCover = vec4(width, 0.0, 0.0, 0.0);
#endif
}
