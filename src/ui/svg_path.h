// SVG path data for the program's built-in vector drawings (the game-controller picture of the
// input testing window): a parser for the commands M, L, H, V, Q, C and Z, absolute and relative,
// with implicit repetition, into absolute segments; and the segments as a toolkit path through a
// scale and offsets.
//
//   static const std::vector<ui::SVGSeg> kBody = ui::MustParseSVGPath("M10 10h20v5z");
//   clip::PathSpec spec = ui::SVGPathSpec(*gtx.Ops, kBody, {.Scale = s});
//
// Arcs and the smooth-curve commands are not supported; the drawings are written without them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "teglo/f32/f32.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/ops.h"

namespace zorvik::ui {

// The ASCII letter of a parsed segment.
enum class SVGSegOp : uint8_t { kMove = 'M', kLine = 'L', kQuad = 'Q', kCubic = 'C', kClose = 'Z' };

// One parsed segment in absolute coordinates. A move or line uses Pts[0] (the target); a
// quadratic Pts[0] (control) and Pts[1] (end); a cubic Pts[0] and Pts[1] (controls) and Pts[2]
// (end); a close none.
struct SVGSeg {
  SVGSegOp Op = SVGSegOp::kMove;
  std::array<teglo::f32::Point, 3> Pts{};
  friend bool operator==(const SVGSeg&, const SVGSeg&) = default;
};

// The reading state over one text of path data. Errors name the byte position, from 0, of the
// character that caused them.
class SVGPathReader {
 public:
  explicit SVGPathReader(std::string_view d) : d_(d) {}
  // The segments of the whole text, or the first error met (and no segments).
  Result<std::vector<SVGSeg>> Parse();

 private:
  // One set of arguments of the current command.
  Status Run();
  Result<teglo::f32::Point> Point(bool relative);
  Result<float> Number();
  void SkipSep();
  void Emit(SVGSegOp op, teglo::f32::Point a = {}, teglo::f32::Point b = {}, teglo::f32::Point c = {});

  std::string_view d_;
  size_t i_ = 0;
  char cmd_ = 0;  // 0 before the first command
  teglo::f32::Point pen_;
  teglo::f32::Point start_;  // of the current subpath
  std::vector<SVGSeg> segs_;
};

// Parses path data: the segments, or the first error (all begin with "svg path: ").
Result<std::vector<SVGSeg>> ParseSVGPath(std::string_view d);

// Parses built-in path data, which is known to be well formed: a parse error stops the program
// with "ui: bad SVG path data: <error>".
std::vector<SVGSeg> MustParseSVGPath(std::string_view d);

// Where parsed points are drawn: p maps to ((p + Offset) × Scale + Origin).
struct SVGTransform {
  float Scale = 1;
  teglo::f32::Point Origin;
  teglo::f32::Point Offset;
  teglo::f32::Point Pt(teglo::f32::Point p) const {
    return {(p.X + Offset.X) * Scale + Origin.X, (p.Y + Offset.Y) * Scale + Origin.Y};
  }
};

// The segments as a toolkit path recorded into ops, every point mapped through t. A move onto the
// pen adds nothing, and a close adds a line only when the pen is away from the contour's start.
teglo::op::clip::PathSpec SVGPathSpec(teglo::op::Ops& ops, std::span<const SVGSeg> segs,
                                      const SVGTransform& t);

}  // namespace zorvik::ui
