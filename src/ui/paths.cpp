#include "src/ui/paths.h"

#include <cmath>

namespace zorvik::ui {

using teglo::f32::Point;
using teglo::op::clip::Path;

namespace {

// Enough straight pieces that a full circle of the largest icons reads as round.
constexpr int kArcSegments = 48;

}  // namespace

void RoundRect(Path& p, float x0, float y0, float x1, float y1, float r) {
  if (r <= 0) {
    p.MoveTo({x0, y0});
    p.LineTo({x1, y0});
    p.LineTo({x1, y1});
    p.LineTo({x0, y1});
    p.Close();
    return;
  }
  // Each corner turns a quarter about its own centre; both foci of the circle are that centre.
  const auto corner = [&](Point centre) { p.ArcTo(centre, centre, kQuarterTurn); };
  p.MoveTo({x0 + r, y0});
  p.LineTo({x1 - r, y0});
  corner({x1 - r, y0 + r});
  p.LineTo({x1, y1 - r});
  corner({x1 - r, y1 - r});
  p.LineTo({x0 + r, y1});
  corner({x0 + r, y1 - r});
  p.LineTo({x0, y0 + r});
  corner({x0 + r, y0 + r});
  p.Close();
}

void Line(Path& p, float s, float x0, float y0, float x1, float y1) {
  p.MoveTo(Pt(x0, y0, s));
  p.LineTo(Pt(x1, y1, s));
}

void Polyline(Path& p, float s, std::span<const float> xy) {
  if (xy.size() < 2) return;
  p.MoveTo(Pt(xy[0], xy[1], s));
  for (size_t i = 2; i + 1 < xy.size(); i += 2) p.LineTo(Pt(xy[i], xy[i + 1], s));
}

void Arc(Path& p, float s, double cx, double cy, double r, double start, double end) {
  for (int i = 0; i <= kArcSegments; ++i) {
    const double theta = start + (end - start) * i / kArcSegments;
    const Point q =
        Pt(static_cast<float>(cx + r * std::cos(theta)), static_cast<float>(cy + r * std::sin(theta)), s);
    if (i == 0) {
      p.MoveTo(q);
    } else {
      p.LineTo(q);
    }
  }
}

void Dot(Path& p, float s, float x, float y) {
  p.MoveTo(Pt(x, y, s));
  p.LineTo(Pt(x + 0.01f, y, s));
}

}  // namespace zorvik::ui
