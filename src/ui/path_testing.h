// For the tests of the drawn icons and the SVG paths: what an operation list strokes, read back
// with the toolkit's reader, and a compact text form of a path's segments that a test compares
// with the drawing it expects.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/layout/context.h"
#include "teglo/op/clip/path_data_testing.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/reader.h"
#include "teglo/op/transform_walk.h"
#include "teglo/scene/scene.h"

namespace zorvik::ui::testing {

// One segment where the transform in force put it: its points from the pen to the end.
struct Seg {
  teglo::scene::SegmentOp op;
  uint32_t contour;
  std::vector<teglo::f32::Point> pts;
};

// A paint into a path's clip.
struct Painted {
  teglo::image::NRGBA color{};
  float stroke = 0;  // the stroke width; 0 for a filled area
  std::vector<Seg> segs;
};

inline std::vector<Seg> DecodeSegs(std::span<const uint8_t> data, const teglo::f32::Affine2D& t = {}) {
  namespace scene = teglo::scene;
  std::vector<Seg> out;
  for (const scene::Segment& s : scene::Segments(data)) {
    Seg g{s.cmd.Op(), s.contour, {}};
    switch (s.cmd.Op()) {
      case scene::SegmentOp::kLine: {
        const scene::Line l = scene::DecodeLine(s.cmd);
        g.pts = {l.From, l.To};
        break;
      }
      case scene::SegmentOp::kGap: {
        const scene::Line l = scene::DecodeGap(s.cmd);
        g.pts = {l.From, l.To};
        break;
      }
      case scene::SegmentOp::kQuad: {
        const scene::Quad q = scene::DecodeQuad(s.cmd);
        g.pts = {q.From, q.Ctrl, q.To};
        break;
      }
      case scene::SegmentOp::kCubic: {
        const scene::Cubic c = scene::DecodeCubic(s.cmd);
        g.pts = {c.From, c.Ctrl0, c.Ctrl1, c.To};
        break;
      }
    }
    for (auto& p : g.pts) p = t.Transform(p);
    out.push_back(std::move(g));
  }
  return out;
}

// Every paint of ops in drawing order, with the path of the innermost clip.
inline std::vector<Painted> PaintedPaths(const teglo::op::Ops& ops) {
  using teglo::op::OpType;
  teglo::op::Reader r;
  r.Reset(ops);
  teglo::op::testing::TransformWalk walk;
  teglo::image::NRGBA color{};
  std::vector<Seg> segs;
  float stroke = 0;
  std::vector<std::pair<std::vector<Seg>, float>> clips;
  std::vector<Painted> out;
  while (std::optional<teglo::op::EncodedOp> e = r.Decode()) {
    if (walk.Apply(*e)) continue;
    switch (static_cast<OpType>(e->data[0])) {
      case OpType::kAux: {
        std::vector<Seg> more = DecodeSegs(e->data.subspan(1), walk.Transform());
        segs.insert(segs.end(), more.begin(), more.end());
        break;
      }
      case OpType::kStroke:
        stroke = teglo::le::F32(&e->data[1]);
        break;
      case OpType::kClip:
        clips.emplace_back(std::exchange(segs, {}), std::exchange(stroke, 0.0f));
        break;
      case OpType::kPopClip:
        if (!clips.empty()) clips.pop_back();
        break;
      case OpType::kColor:
        color = {e->data[1], e->data[2], e->data[3], e->data[4]};
        break;
      case OpType::kPaint:
        out.push_back({color, clips.empty() ? 0.0f : clips.back().second,
                       clips.empty() ? std::vector<Seg>{} : clips.back().first});
        break;
      default:
        break;
    }
  }
  return out;
}

// A coordinate to three decimals without trailing zeros: 10.363, 4, 0.01.
inline std::string Num(float v) {
  std::string s = fmt::format("{:.3f}", static_cast<double>(v));
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}
inline std::string Pt(teglo::f32::Point p) { return Num(p.X) + "," + Num(p.Y); }

// The segments as text: each contour "M<start>" and its segments, contours separated by " | ".
// A line is "L<to>", a quadratic "Q<ctrl> <to>", a cubic "C<c0> <c1> <to>". The closing edges
// that filling adds are left out (stroking skips them). A run of 3 or more quadratics is
// "Q×n→<to>" and a run of 8 or more lines "L×n→<to>": the arcs, which the tests check point by
// point elsewhere.
inline std::string Describe(const std::vector<Seg>& segs) {
  using teglo::scene::SegmentOp;
  std::string out;
  bool first = true;
  uint32_t contour = 0;
  for (size_t i = 0; i < segs.size();) {
    const Seg& s = segs[i];
    if (s.op == SegmentOp::kGap) {
      ++i;
      continue;
    }
    if (first || s.contour != contour) {
      if (!first) out += " |";
      out += " M" + Pt(s.pts.front());
      first = false;
      contour = s.contour;
    }
    size_t run = 1;
    while (i + run < segs.size() && segs[i + run].op == s.op && segs[i + run].contour == s.contour) ++run;
    if ((s.op == SegmentOp::kQuad && run >= 3) || (s.op == SegmentOp::kLine && run >= 8)) {
      out += fmt::format(" {}×{}→{}", s.op == SegmentOp::kQuad ? 'Q' : 'L', run,
                         Pt(segs[i + run - 1].pts.back()));
      i += run;
      continue;
    }
    switch (s.op) {
      case SegmentOp::kLine:
        out += " L" + Pt(s.pts[1]);
        break;
      case SegmentOp::kQuad:
        out += " Q" + Pt(s.pts[1]) + " " + Pt(s.pts[2]);
        break;
      case SegmentOp::kCubic:
        out += " C" + Pt(s.pts[1]) + " " + Pt(s.pts[2]) + " " + Pt(s.pts[3]);
        break;
      default:
        break;
    }
    ++i;
  }
  return out.empty() ? out : out.substr(1);
}

// A text a label recorded: where the transform in force put the label's origin, and the colour
// its glyphs are painted in (the first colour set after the text).
struct TextAt {
  std::string text;
  teglo::f32::Point at;
  teglo::image::NRGBA color{};
};

inline std::vector<TextAt> TextsOf(const teglo::op::Ops& ops) {
  using teglo::op::OpType;
  teglo::op::Reader r;
  r.Reset(ops);
  teglo::op::testing::TransformWalk walk;
  std::vector<TextAt> out;
  bool want_color = false;
  while (std::optional<teglo::op::EncodedOp> e = r.Decode()) {
    if (walk.Apply(*e)) continue;
    const auto type = static_cast<OpType>(e->data[0]);
    if (type == OpType::kSemanticLabel) {
      out.push_back({*std::get<const std::string*>(e->refs[0]), walk.Transform().Transform({0, 0}), {}});
      want_color = true;
    } else if (type == OpType::kColor && want_color) {
      out.back().color = {e->data[1], e->data[2], e->data[3], e->data[4]};
      want_color = false;
    }
  }
  return out;
}

// A context over ops at px pixels per dp.
inline teglo::layout::Context Ctx(teglo::op::Ops& ops, float px = 1) {
  teglo::layout::Context gtx;
  gtx.Constraints = {{0, 0}, {1000, 1000}};
  gtx.Metric = {px, px};
  gtx.Ops = &ops;
  return gtx;
}

}  // namespace zorvik::ui::testing
