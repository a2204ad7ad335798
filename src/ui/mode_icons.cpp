/*
 * Draws the four input-mode icons from constant tables of path steps on a 24-unit grid. GridOf
 * turns the requested Dp size into whole pixels and a per-unit scale. Trace then replays the steps
 * into a clip path, scaling every point by that unit. The path is painted as a stroke whose width
 * is also in grid units or, for the gamepad's pad and buttons, as a filled outline. Each drawing
 * function returns a square of the pixel size, or empty dimensions without painting when the size
 * comes to no pixel; ModeIcon maps a mode number to one of them.
 */
#include "src/ui/mode_icons.h"

#include <initializer_list>
#include <numbers>

#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"

namespace zorvik::ui {

// The helpers live in a namespace of their own: the library is built as one unit, beside other
// drawings with steps of their own.
namespace mode_paths {
namespace {

namespace clip = teglo::op::clip;
using teglo::f32::Point;

// One step of a drawing in grid units: a move, a line, a cubic curve (two control points and the
// end) or the close of the current contour.
struct Step {
  // Decides how many entries of v Trace reads: two for kM and kL, six for kC, none for kZ.
  enum Op : uint8_t { kM, kL, kC, kZ } op;
  float v[6];
};

// Only the coordinates an operation uses are given; the rest of v is zero from aggregate
// initialisation.
constexpr Step M(float x, float y) { return {Step::kM, {x, y}}; }
constexpr Step L(float x, float y) { return {Step::kL, {x, y}}; }
constexpr Step C(float x1, float y1, float x2, float y2, float x, float y) {
  return {Step::kC, {x1, y1, x2, y2, x, y}};
}
constexpr Step Z() { return {Step::kZ, {}}; }

// A hand with the index finger raised, as if tapping, and two short arcs beside the fingertip.
constexpr Step kTouchpad[] = {
    M(8, 13), L(8, 4.5f), C(8, 3.67f, 8.67f, 3, 9.5f, 3), C(10.33f, 3, 11, 3.67f, 11, 4.5f), L(11, 12),
    M(11, 11.5f), L(11, 9.5f), C(11, 8.67f, 11.67f, 8, 12.5f, 8), C(13.33f, 8, 14, 8.67f, 14, 9.5f), L(14, 12),
    M(14, 10.5f), C(14, 9.67f, 14.67f, 9, 15.5f, 9), C(16.33f, 9, 17, 9.67f, 17, 10.5f), L(17, 12),
    M(17, 11.5f), C(17, 10.67f, 17.67f, 10, 18.5f, 10), C(19.33f, 10, 20, 10.67f, 20, 11.5f), L(20, 16),
    C(20, 19.31f, 17.31f, 22, 14, 22), L(12.21f, 22), C(10.19f, 22, 8.31f, 20.99f, 7.2f, 19.3f), L(7, 19),
    C(6.69f, 18.52f, 5.59f, 16.61f, 3.71f, 13.27f), C(3.32f, 12.56f, 3.55f, 11.67f, 4.25f, 11.25f),
    C(4.98f, 10.81f, 5.92f, 10.92f, 6.53f, 11.53f), L(8, 13),
    M(2.54f, 5.59f), C(3.31f, 5.03f, 4.13f, 4.55f, 5, 4.17f),
    M(14, 3.46f), C(15.32f, 3.81f, 16.56f, 4.36f, 17.68f, 5.07f),
};

// An arrow cursor pointing to the upper left, with a zigzag spark at its lower right.
constexpr Step kPointer[] = {
    M(16.04f, 13.49f), L(14.78f, 12.22f), L(17.89f, 10.13f), C(18.33f, 9.89f, 18.58f, 9.41f, 18.51f, 8.91f),
    C(18.44f, 8.41f, 18.07f, 8.01f, 17.58f, 7.9f), L(4, 4), L(7.9f, 17.56f),
    C(8.01f, 18.05f, 8.41f, 18.42f, 8.91f, 18.49f), C(9.41f, 18.56f, 9.89f, 18.31f, 10.13f, 17.87f),
    L(12.22f, 14.78f), L(13.9f, 16.46f),
    M(19, 16), L(17, 19), L(21, 19), L(19, 22),
};

// The controller's outline.
constexpr Step kGamepadBody[] = {
    M(4.51f, 7.13f), C(2.9f, 9.75f, -0.55f, 19.89f, 4.18f, 18.89f), C(5.36f, 18.64f, 6.67f, 15.74f, 7.76f, 15.45f),
    C(8.86f, 15.17f, 15.42f, 15.24f, 16.24f, 15.45f), C(17.33f, 15.74f, 18.64f, 18.64f, 19.82f, 18.89f),
    C(24.55f, 19.89f, 21.1f, 9.75f, 19.49f, 7.13f), C(18.77f, 6.24f, 15.43f, 5.03f, 11.99f, 5.04f),
    C(8.62f, 5.06f, 5.14f, 6.29f, 4.51f, 7.13f), Z(),
};

// The direction pad, filled.
constexpr Step kGamepadPad[] = {
    M(7.78f, 8.06f), C(7.59f, 8.07f, 7.46f, 8.11f, 7.33f, 8.18f), C(7.33f, 8.41f, 7.37f, 9.02f, 7.31f, 9.26f),
    C(7.24f, 9.49f, 7.13f, 9.63f, 6.9f, 9.65f), C(6.67f, 9.66f, 5.84f, 9.67f, 5.84f, 9.67f),
    C(5.84f, 9.67f, 5.67f, 10, 5.68f, 10.33f), C(5.7f, 10.7f, 5.8f, 11.09f, 5.86f, 11.13f),
    C(5.86f, 11.13f, 6.7f, 11.12f, 6.92f, 11.16f), C(7.16f, 11.19f, 7.24f, 11.33f, 7.26f, 11.59f),
    C(7.29f, 11.84f, 7.34f, 12.34f, 7.33f, 12.59f), C(7.52f, 12.69f, 7.74f, 12.72f, 7.96f, 12.72f),
    L(8.03f, 12.72f), C(8.25f, 12.72f, 8.47f, 12.69f, 8.66f, 12.59f), C(8.65f, 12.34f, 8.7f, 11.84f, 8.73f, 11.59f),
    C(8.75f, 11.33f, 8.83f, 11.19f, 9.07f, 11.16f), C(9.29f, 11.12f, 10.13f, 11.13f, 10.13f, 11.13f),
    C(10.19f, 11.09f, 10.29f, 10.7f, 10.31f, 10.33f), C(10.32f, 10, 10.15f, 9.67f, 10.15f, 9.67f),
    C(10.15f, 9.67f, 9.32f, 9.66f, 9.09f, 9.65f), C(8.86f, 9.63f, 8.75f, 9.49f, 8.68f, 9.26f),
    C(8.62f, 9.02f, 8.67f, 8.41f, 8.66f, 8.18f), C(8.49f, 8.09f, 8.32f, 8.04f, 8, 8.06f), L(7.78f, 8.06f), Z(),
};

// The centres of the four face-button dots.
constexpr Point kGamepadButtons[] = {{14.56f, 10.53f}, {16.03f, 8.95f}, {17.55f, 10.53f}, {16.03f, 12.05f}};
// In grid units, like the button centres, and scaled by the grid unit when drawn.
constexpr float kButtonRadius = 0.77f;

// A pencil slanting from the lower left to the upper right.
constexpr Step kPencil[] = {
    M(4, 20), L(8, 20), L(18.5f, 9.5f), C(19.6f, 8.4f, 19.6f, 6.6f, 18.5f, 5.5f), C(17.4f, 4.4f, 15.6f, 4.4f, 14.5f, 5.5f),
    L(4, 16), Z(),
};

// Appends every drawing's steps to the one path in order, multiplying each coordinate by u; with u
// = 2 the point (8, 13) lands at (16, 26). The caller must have begun p and ends it afterwards.
// Drawings passed together form one shape that is painted once.
void Trace(clip::Path& p, float u, std::initializer_list<std::span<const Step>> drawings) {
  const auto at = [u](float x, float y) { return Point{x * u, y * u}; };
  for (std::span<const Step> steps : drawings) {
    for (const Step& s : steps) {
      switch (s.op) {
        case Step::kM:
          p.MoveTo(at(s.v[0], s.v[1]));
          break;
        case Step::kL:
          p.LineTo(at(s.v[0], s.v[1]));
          break;
        case Step::kC:
          p.CubeTo(at(s.v[0], s.v[1]), at(s.v[2], s.v[3]), at(s.v[4], s.v[5]));
          break;
        case Step::kZ:
          p.Close();
          break;
      }
    }
  }
}

// The grid unit in pixels for size, and the size in whole pixels.
struct Grid {
  int64_t px;
  float u;
};
// Converts size to whole pixels with the context's density, then derives the unit from that count
// so the drawing spans exactly the returned square. For example, 16 dp at 3 px per dp gives 48 px
// and u = 2.
Grid GridOf(const teglo::layout::Context& gtx, teglo::unit::Dp size) {
  const int64_t px = gtx.Dp(size);
  return {px, static_cast<float>(px) / 24.0f};
}

teglo::layout::Dimensions Square(int64_t px) { return {.Size = {px, px}}; }

// Strokes steps width grid units wide in color.
void StrokeSteps(const teglo::layout::Context& gtx, float u, std::span<const Step> steps, float width,
                 teglo::image::NRGBA color) {
  clip::Path p;
  p.Begin(*gtx.Ops);
  Trace(p, u, {steps});
  // The stroke width is scaled with the grid too, so 2 units become 4 px at u = 2.
  teglo::op::paint::FillShape(*gtx.Ops, color, clip::Stroke{.Path = p.End(), .Width = width * u}.Op());
}

}  // namespace
}  // namespace mode_paths

using mode_paths::GridOf;
using mode_paths::Square;
using mode_paths::StrokeSteps;

teglo::layout::Dimensions ModeIconTouchpad(teglo::layout::Context gtx, teglo::unit::Dp size,
                                           teglo::image::NRGBA color) {
  const mode_paths::Grid g = GridOf(gtx, size);
  // A size that comes to no pixel, such as 0.4 dp at 1 px per dp, returns empty dimensions before
  // any operation is recorded.
  if (g.px <= 0) return {};
  StrokeSteps(gtx, g.u, mode_paths::kTouchpad, 2, color);
  return Square(g.px);
}

teglo::layout::Dimensions ModeIconPointer(teglo::layout::Context gtx, teglo::unit::Dp size,
                                          teglo::image::NRGBA color) {
  const mode_paths::Grid g = GridOf(gtx, size);
  if (g.px <= 0) return {};
  StrokeSteps(gtx, g.u, mode_paths::kPointer, 2, color);
  return Square(g.px);
}

teglo::layout::Dimensions ModeIconGamepad(teglo::layout::Context gtx, teglo::unit::Dp size,
                                          teglo::image::NRGBA color) {
  const mode_paths::Grid g = GridOf(gtx, size);
  if (g.px <= 0) return {};
  // The body is stroked, while the pad and buttons below are one filled outline, so this icon
  // paints twice.
  StrokeSteps(gtx, g.u, mode_paths::kGamepadBody, 1.5f, color);
  teglo::op::clip::Path p;
  p.Begin(*gtx.Ops);
  mode_paths::Trace(p, g.u, {mode_paths::kGamepadPad});
  // Each button is its own subpath in the pad's path: a move to the rightmost point of its circle,
  // then a full turn about the centre, which is given as both arc points.
  for (const teglo::f32::Point c : mode_paths::kGamepadButtons) {
    const teglo::f32::Point centre{c.X * g.u, c.Y * g.u};
    p.MoveTo({(c.X + mode_paths::kButtonRadius) * g.u, c.Y * g.u});
    p.ArcTo(centre, centre, 2 * std::numbers::pi_v<float>);
  }
  teglo::op::paint::FillShape(*gtx.Ops, color, teglo::op::clip::Outline{p.End()}.Op());
  return Square(g.px);
}

teglo::layout::Dimensions ModeIconPencil(teglo::layout::Context gtx, teglo::unit::Dp size,
                                         teglo::image::NRGBA color) {
  const mode_paths::Grid g = GridOf(gtx, size);
  if (g.px <= 0) return {};
  StrokeSteps(gtx, g.u, mode_paths::kPencil, 2, color);
  return Square(g.px);
}

// Mode numbers outside 0 to 3 return an empty IconFunc, which tests false, so the caller can skip
// drawing.
IconFunc ModeIcon(uint8_t mode) {
  switch (mode) {
    case 0:
      return &ModeIconTouchpad;
    case 1:
      return &ModeIconPointer;
    case 2:
      return &ModeIconGamepad;
    case 3:
      return &ModeIconPencil;
    default:
      return {};
  }
}

}  // namespace zorvik::ui
