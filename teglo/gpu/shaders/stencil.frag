#version 450
// The signed area a path segment covers in this pixel: the part of the pixel's column, within
// the segment's x-extent, that lies below the segment (towards increasing y), positive where the
// segment runs towards +x and negative where it runs back. Summed over a closed outline (additive
// blending) the areas below the upper and lower edges cancel outside the shape and leave the
// winding coverage inside it. Within the pixel the curve is replaced by its tangent at the middle
// of the extent, which is exact for lines.

layout(location = 0) in vec2 vFrom;
layout(location = 1) in vec2 vCtrl;
layout(location = 2) in vec2 vTo;

layout(location = 0) out vec4 fragCover;

// The integral of clamp(s, 0, 1) over s from 0 to z.
float rampIntegral(float z) {
  if (z <= 0.0) {
    return 0.0;
  }
  if (z >= 1.0) {
    return z - 0.5;
  }
  return 0.5 * z * z;
}

void main() {
  // Points are relative to the pixel's centre, so the pixel spans -0.5..0.5 on both axes. The
  // extent keeps the direction of the segment: its width is negative for a segment running to -x.
  vec2 extent = clamp(vec2(vFrom.x, vTo.x), -0.5, 0.5);
  float width = extent.y - extent.x;
  if (width == 0.0) {
    fragCover = vec4(0.0);
    return;
  }
  float midx = 0.5 * (extent.x + extent.y);
  // Solve x(t) = midx for x(t) = (1-t)²·from + 2(1-t)t·ctrl + t²·to, that is
  // a·t² - 2b·t + x0 = 0. Of its two roots, the one inside 0..1 is x0 / (b - s) for a curve
  // running to +x and x0 / (b + s) for one running to -x; this form stays exact for a line (a = 0).
  float x0 = vFrom.x - midx;
  float b = vFrom.x - vCtrl.x;
  float a = vFrom.x - 2.0 * vCtrl.x + vTo.x;
  float s = sqrt(max(b * b - a * x0, 0.0));
  float q = width > 0.0 ? b - s : b + s;
  float t = q != 0.0 ? clamp(x0 / q, 0.0, 1.0) : 0.0;
  float u = 1.0 - t;
  float y = u * u * vFrom.y + 2.0 * u * t * vCtrl.y + t * t * vTo.y;
  // Half the derivative there: the tangent's direction.
  vec2 d = mix(vCtrl - vFrom, vTo - vCtrl, t);
  // Across the extent the tangent rises or falls by 2g; a vertical tangent gives a huge but
  // finite g, whose average below is one half.
  float g = abs(d.y * width) / max(2.0 * abs(d.x), 1e-20);
  // The share of the pixel's height below the tangent at each x is clamp(0.5 - y(x), 0, 1),
  // a ramp from c - g to c + g: its average over the extent, times the signed width.
  float c = 0.5 - y;
  float below = g > 1e-6 ? (rampIntegral(c + g) - rampIntegral(c - g)) / (2.0 * g) : clamp(c, 0.0, 1.0);
  fragCover = vec4(below * width, 0.0, 0.0, 0.0);
}
