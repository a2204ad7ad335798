#version 450
// One corner of a box of a quadratic path segment that is monotonic in x. Each segment comes as
// four vertices that differ only in corner: 0 top-left, 0.25 top-right, 0.5 bottom-left, 0.75
// bottom-right. Every pixel below the segment, down to the lowest point of its contour (maxy), gets
// its signed coverage, in two boxes drawn by the two stages of this source, by PART:
//   0  the rows the curve passes through: from a pixel above the highest point of the segment's
//      control polygon to a pixel below its lowest, where the area is worked out on the curve;
//   1  the rows under those, down to a pixel below maxy, where the pixel lies wholly below the
//      segment and its area is the segment's width in its column.
// The two boxes meet on the same edge (computed alike in both), so that each pixel is drawn by one
// of them. Both are widened by a pixel to the left and right.

layout(push_constant) uniform VertUniforms {
  vec4 transform;   // scale x, scale y, offset x, offset y: path pixels to clip space, no flip
  vec2 pathOffset;  // the path's integer offset, added to every point
} _vert;

layout(location = 0) in float corner;
layout(location = 1) in float maxy;
layout(location = 2) in vec2 from;
layout(location = 3) in vec2 ctrl;
layout(location = 4) in vec2 to;

// The segment relative to this vertex; interpolated, relative to each pixel's centre.
layout(location = 0) out vec2 vFrom;
layout(location = 1) out vec2 vCtrl;
layout(location = 2) out vec2 vTo;

void main() {
  vec2 f = from + _vert.pathOffset;
  vec2 c = ctrl + _vert.pathOffset;
  vec2 t = to + _vert.pathOffset;
  // The edge the two boxes share, and the contour's bottom, which no segment of it passes: the
  // curve's rows end on the shared edge (the min() with the contour's bottom changes nothing there,
  // but reads maxy, so that both stages take the path layout's five inputs).
  float curveBottom = max(max(f.y, c.y), t.y) + 1.0;
  float contourBottom = max(maxy + _vert.pathOffset.y + 1.0, curveBottom);
  float k = corner;
  vec2 v;
  if (k >= 0.375) {
    k -= 0.5;
#if PART == 0
    v.y = min(curveBottom, contourBottom);
#else
    v.y = contourBottom;
#endif
  } else {
#if PART == 0
    v.y = min(min(f.y, c.y), t.y) - 1.0;
#else
    v.y = curveBottom;
#endif
  }
  if (k >= 0.125) {
    v.x = max(max(f.x, c.x), t.x) + 1.0;
  } else {
    v.x = min(min(f.x, c.x), t.x) - 1.0;
  }
  vFrom = f - v;
  vCtrl = c - v;
  vTo = t - v;
  gl_Position = vec4(v * _vert.transform.xy + _vert.transform.zw, 0.0, 1.0);
}
