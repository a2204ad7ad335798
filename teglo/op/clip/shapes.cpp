// Ready shapes: rectangles, rounded rectangles and ellipses.
#include "teglo/op/clip/clip.h"

namespace teglo::op::clip {
namespace {

// Widens a pixel coordinate; magnitudes beyond 2^24 lose their low bits as floats.
float F(int64_t v) { return static_cast<float>(v); }

}  // namespace

// Records nothing: the bounds and the kRect shape describe the rectangle, so no list is needed.
PathSpec Rect::Path() const {
  PathSpec p;
  p.shape = Shape::kRect;
  p.bounds = {Min, Max};
  return p;
}

PathSpec RRect::Path(Ops& o) const {
  // The control points sit at 0.5522847 of the radius from the arc's ends toward the corner.
  constexpr float c = 0.44771525f;
  // The outline starts on the top edge past the NW radius and turns through the NE, SE, SW and NW
  // corners in turn. Its last curve ends on the starting point, so no Close is needed.
  float x0 = F(Rect.Min.X), y0 = F(Rect.Min.Y), x1 = F(Rect.Max.X), y1 = F(Rect.Max.Y);
  float se = F(SE), sw = F(SW), nw = F(NW), ne = F(NE);
  clip::Path p;
  p.Begin(o);
  p.MoveTo({x0 + nw, y0});
  p.LineTo({x1 - ne, y0});
  p.CubeTo({x1 - ne * c, y0}, {x1, y0 + ne * c}, {x1, y0 + ne});
  p.LineTo({x1, y1 - se});
  p.CubeTo({x1, y1 - se * c}, {x1 - se * c, y1}, {x1 - se, y1});
  p.LineTo({x0 + sw, y1});
  p.CubeTo({x0 + sw * c, y1}, {x0, y1 - sw * c}, {x0, y1 - sw});
  p.LineTo({x0, y0 + nw});
  p.CubeTo({x0, y0 + nw * c}, {x0 + nw * c, y0}, {x0 + nw, y0});
  return p.End();
}

clip::Op RRect::Op(Ops& o) const {
  // Any nonzero radius records a path outline into o; with all four zero, the rectangle clip
  // writes nothing into o.
  if (SE != 0 || SW != 0 || NW != 0 || NE != 0) return Outline{Path(o)}.Op();
  return clip::Rect{Rect}.Op();
}

PathSpec Ellipse::Path(Ops& o) const {
  // A zero width or height returns here with no path recorded, before the division by x1 - x0
  // below.
  if (Min.X == Max.X || Min.Y == Max.Y) {
    PathSpec p;
    p.shape = Shape::kRect;
    return p;
  }
  constexpr float k = 0.5522848f;
  float x0 = F(Min.X), y0 = F(Min.Y), x1 = F(Max.X), y1 = F(Max.Y);
  float cx = (x0 + x1) * 0.5f, cy = (y0 + y1) * 0.5f;
  float rx = 0.5f * (x1 - x0);
  // For (0,0)-(4,2): rx = 2, ry = 2 * (2/4) = 1, and the centre is (2, 1).
  float ry = rx * ((y1 - y0) / (x1 - x0));
  float dx = k * rx, dy = k * ry;
  float top = cy - ry;
  clip::Path p;
  p.Begin(o);
  p.MoveTo({cx, top});
  p.CubeTo({cx + dx, top}, {cx + rx, cy - dy}, {cx + rx, cy});
  p.CubeTo({cx + rx, cy + dy}, {cx + dx, cy + ry}, {cx, cy + ry});
  p.CubeTo({cx - dx, cy + ry}, {cx - rx, cy + dy}, {cx - rx, cy});
  p.CubeTo({cx - rx, cy - dy}, {cx - dx, top}, {cx, top});
  PathSpec spec = p.End();
  spec.shape = Shape::kEllipse;
  return spec;
}

}  // namespace teglo::op::clip
