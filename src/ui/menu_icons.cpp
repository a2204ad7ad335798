#include "src/ui/menu_icons.h"

#include <cstdint>
#include <span>

#include "src/ui/paths.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

using teglo::image::NRGBA;
using teglo::layout::Context;
using teglo::layout::Dimensions;
using teglo::op::clip::Path;

namespace {

// One step of an icon's path on the 24-unit grid.
enum class StepOp : uint8_t {
  kMove,       // v[0], v[1]: the target
  kLine,       // v[0], v[1]: the target
  kQuad,       // v[0], v[1]: the control point; v[2], v[3]: the end
  kArc,        // v[0], v[1]: both foci; v[2]: the angle swept, in radians (not scaled)
  kClose,      //
  kRoundRect,  // v[0] … v[3]: the corners; v[4]: the radius
};

struct Step {
  StepOp op;
  float v[5];
};

constexpr Step M(float x, float y) { return {StepOp::kMove, {x, y}}; }
constexpr Step L(float x, float y) { return {StepOp::kLine, {x, y}}; }
constexpr Step Q(float cx, float cy, float x, float y) { return {StepOp::kQuad, {cx, cy, x, y}}; }
constexpr Step A(float fx, float fy, float angle) { return {StepOp::kArc, {fx, fy, angle}}; }
constexpr Step Z() { return {StepOp::kClose, {}}; }
constexpr Step R(float x0, float y0, float x1, float y1, float r) {
  return {StepOp::kRoundRect, {x0, y0, x1, y1, r}};
}

// A full turn as a 32-bit float.
constexpr float kFullTurn = 6.2831855f;

// The tables keep one contour per line.
// clang-format off

// A slanted pencil with a rounded top end, and the ferrule's line.
constexpr Step kPencil[] = {
    M(4, 20), L(8, 20), L(18.5, 9.5), Q(20.5, 7.5, 18.5, 5.5), Q(16.5, 3.5, 14.5, 5.5), L(4, 16), Z(),
    M(13.5, 6.5), L(17.5, 10.5),
};

// Three rounded finder squares with a dot in each; short strokes and a dot in the lower right.
constexpr Step kQRCode[] = {
    R(4, 4, 10, 10, 1),
    M(7, 7), L(7.01, 7),
    R(14, 4, 20, 10, 1),
    M(17, 7), L(17.01, 7),
    R(4, 14, 10, 20, 1),
    M(7, 17), L(7.01, 17),
    M(14, 14), L(17, 14),
    M(20, 14), L(20.01, 14),
    M(14, 14), L(14, 17),
    M(14, 20), L(17, 20),
    M(17, 17), L(20, 17),
    M(20, 17), L(20, 20),
};

// A chain link broken in two halves, tails at the outer ends, cut marks between the halves and a
// small cross in the lower right.
constexpr Step kDisconnect[] = {
    M(20, 16), L(16, 20),
    M(16, 16), L(20, 20),
    M(7, 12), L(12, 17), L(10.5, 18.5), Q(8, 21, 5, 18.5), Q(2.5, 16, 5.5, 13.5), L(7, 12),
    M(17, 12), L(12, 7), L(13.5, 5.5), Q(16, 3, 19, 5.5), Q(21.5, 8, 18.5, 10.5), L(17, 12),
    M(3, 21), L(5.5, 18.5),
    M(18.5, 5.5), L(21, 3),
    M(10, 11), L(8, 13),
    M(13, 14), L(11, 16),
};

// A lid line, two inner lines, the body with rounded lower corners and the handle.
constexpr Step kTrash[] = {
    M(4, 7), L(20, 7),
    M(10, 11), L(10, 17),
    M(14, 11), L(14, 17),
    M(5, 7), L(6, 19), Q(6, 21, 8, 21), L(16, 21), Q(18, 21, 18, 19), L(19, 7),
    M(9, 7), L(9, 4), Q(9, 3, 10, 3), L(14, 3), Q(15, 3, 15, 4), L(15, 7),
};

// A circle of radius 9 about the centre, and a check mark.
constexpr Step kOK[] = {
    M(21, 12), A(12, 12, kFullTurn), Z(),
    M(9, 12), L(11, 14), L(15, 10),
};

// The same circle, and a cross.
constexpr Step kError[] = {
    M(21, 12), A(12, 12, kFullTurn), Z(),
    M(10, 10), L(14, 14),
    M(14, 10), L(10, 14),
};

// A triangle with softly rounded corners, an upright bar and a dot.
constexpr Step kWarning[] = {
    M(10.363, 3.591), L(2.257, 17.125), Q(0.54, 20, 3.893, 19.996), L(20.107, 19.996),
        Q(23.46, 20, 21.743, 17.126), L(13.637, 3.59), Q(12, 0.86, 10.363, 3.591), Z(),
    M(12, 9), L(12, 13),
    M(12, 16), L(12.01, 16),
};

// clang-format on

// Draws every icon of this family: the steps scaled by one grid unit, stroked two units wide.
Dimensions DrawSteps(const Context& gtx, teglo::unit::Dp size, NRGBA color, std::span<const Step> steps) {
  const int64_t px = gtx.Dp(size);
  const float s = static_cast<float>(px);
  const float u = s / 24;
  Path p;
  p.Begin(*gtx.Ops);
  for (const Step& st : steps) {
    const float* v = st.v;
    switch (st.op) {
      case StepOp::kMove:
        p.MoveTo(Pt(v[0], v[1], u));
        break;
      case StepOp::kLine:
        p.LineTo(Pt(v[0], v[1], u));
        break;
      case StepOp::kQuad:
        p.QuadTo(Pt(v[0], v[1], u), Pt(v[2], v[3], u));
        break;
      case StepOp::kArc:
        p.ArcTo(Pt(v[0], v[1], u), Pt(v[0], v[1], u), v[2]);
        break;
      case StepOp::kClose:
        p.Close();
        break;
      case StepOp::kRoundRect:
        RoundRect(p, v[0] * u, v[1] * u, v[2] * u, v[3] * u, v[4] * u);
        break;
    }
  }
  teglo::op::paint::FillShape(*gtx.Ops, color, teglo::op::clip::Stroke{p.End(), 2 * u}.Op());
  return {.Size = {px, px}};
}

}  // namespace

Dimensions MenuIconPencil(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kPencil);
}
Dimensions MenuIconQRCode(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kQRCode);
}
Dimensions MenuIconDisconnect(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kDisconnect);
}
Dimensions MenuIconTrash(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kTrash);
}
Dimensions DialogOKIcon(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kOK);
}
Dimensions DialogErrorIcon(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kError);
}
Dimensions DialogWarningIcon(Context gtx, teglo::unit::Dp size, NRGBA color) {
  return DrawSteps(gtx, size, color, kWarning);
}

}  // namespace zorvik::ui
