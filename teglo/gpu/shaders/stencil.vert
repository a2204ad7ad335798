#version 450
// One corner of the box of a quadratic path segment that is monotonic in x. Each segment comes as
// four vertices that differ only in corner: 0 top-left, 0.25 top-right, 0.5 bottom-left, 0.75
// bottom-right. The box is widened by a pixel on every side and reaches down to the lowest point
// of the segment's contour (maxy), since every pixel below the segment gets its signed coverage.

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
  float bottom = maxy + _vert.pathOffset.y;
  float k = corner;
  vec2 v;
  if (k >= 0.375) {
    k -= 0.5;
    v.y = bottom + 1.0;
  } else {
    v.y = min(min(f.y, c.y), t.y) - 1.0;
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
