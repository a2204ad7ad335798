// Clips: every drawn shape and every input area is a region pushed on the clip stack of an
// operation list; it limits the paint and input operations written until its pop.
//
//   clip::Path p;
//   p.Begin(ops);
//   p.MoveTo({0, 0}); p.LineTo({10, 0}); p.QuadTo({10, 10}, {0, 10}); p.Close();
//   clip::Stack s = clip::Outline{p.End()}.Op().Push(ops);
//   paint::Fill(ops, {255, 0, 0, 255});
//   s.Pop();
//
// The path builder records its segments once into a macro as 40-byte path-segment records (see
// teglo/scene/scene.h); a PathSpec refers to that recording and can be pushed any number of times
// until its list is reset, each push writing only Path, Call, Stroke and Clip operations.
// Rectangles, and rounded rectangles and ellipses that reduce to rectangles, record no segments.
// Between Begin and End the list is in a multi-part write: a plain operation (or a second path)
// written to it stops with "cannot mix multi ops with single ones".
#pragma once

#include <cstdint>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/scene/scene.h"

namespace teglo::op::clip {

using op::Shape;

// What a finished path yields. Without segments it describes a plain rectangle (shape kRect with
// the rectangle as bounds) or nothing.
struct PathSpec {
  CallOp spec;  // the recorded segments
  bool has_segments = false;
  image::Rectangle bounds;  // the segments' box, control points included, widened to integers
  Shape shape = Shape::kPath;
  uint64_t hash = 0;  // of the commands; equal commands hash equal within a run
};

// The path builder: a value the caller owns for the duration of one path.
class Path {
 public:
  // Starts a path in o (a recording holding one Aux operation).
  void Begin(Ops& o);
  // Closes the last contour for filling, stops the recording and returns its spec.
  PathSpec End();

  // Starts a new contour at to (or at the pen plus delta); to equal to the pen does nothing.
  void MoveTo(f32::Point to);
  void Move(f32::Point delta) { MoveTo(pen_.Add(delta)); }
  // Segments; one whose points all equal the pen is dropped. The relative forms take every
  // point relative to the pen.
  void LineTo(f32::Point to);
  void Line(f32::Point delta) { LineTo(pen_.Add(delta)); }
  void QuadTo(f32::Point ctrl, f32::Point to);
  void Quad(f32::Point ctrl, f32::Point to) { QuadTo(pen_.Add(ctrl), pen_.Add(to)); }
  void CubeTo(f32::Point ctrl0, f32::Point ctrl1, f32::Point to);
  void Cube(f32::Point ctrl0, f32::Point ctrl1, f32::Point to) {
    CubeTo(pen_.Add(ctrl0), pen_.Add(ctrl1), pen_.Add(to));
  }
  // An elliptic arc through the pen around the foci f1 and f2, over angle radians (either sign),
  // as quadratics of at most π/8 each.
  void ArcTo(f32::Point f1, f32::Point f2, float angle);
  void Arc(f32::Point f1, f32::Point f2, float angle) { ArcTo(pen_.Add(f1), pen_.Add(f2), angle); }
  // Closes the current contour with a line back to its start.
  void Close();

  // The current point.
  f32::Point Pos() const { return pen_; }

 private:
  void WriteSegment(const scene::Command& cmd);
  void FlushHash();
  void Expand(f32::Point p);
  void Gap();

  Ops* ops_ = nullptr;
  uint32_t contour_ = 0;
  f32::Point pen_;
  MacroOp macro_;
  f32::Point start_;  // of the current contour
  bool has_segments_ = false;
  f32::Rectangle bounds_;
  // The XXH64 streaming state over the commands written, kept here so a path allocates nothing,
  // and the commands not yet fed to it (the hash takes them a batch at a time).
  alignas(8) unsigned char hash_state_[88];
  static constexpr size_t kHashBatch = 8;
  uint32_t num_pending_ = 0;
  alignas(8) unsigned char pending_[kHashBatch * scene::kCommandSize];
};

// A pushed clip; its Pop writes PopClip.
using Stack = PushedStack<StackKind::kClip>;

// A clip to push: fill the path's inside (outline) and/or its stroke of width (0 for none).
struct Op {
  PathSpec path;
  bool outline = false;
  float width = 0;

  // Writes Path and the path's Call (when it has segments), Stroke (when width > 0) and Clip.
  // A stroked rectangle without segments becomes a path of four lines first; a stroked empty
  // ellipse stops with "invalid empty path for shape".
  [[nodiscard]] Stack Push(Ops& o) const;
};

// The area inside a path.
struct Outline {
  PathSpec Path;
  clip::Op Op() const { return {Path, true, 0}; }
};

// The stroke of a path.
struct Stroke {
  PathSpec Path;
  float Width = 0;
  clip::Op Op() const { return {Path, false, Width}; }
};

// A rectangle: no segments, the Clip operation's bounds describe it.
struct Rect : image::Rectangle {
  PathSpec Path() const;
  clip::Op Op() const { return {Path(), true, 0}; }
  [[nodiscard]] Stack Push(Ops& o) const { return Op().Push(o); }
};

// The ellipse inscribed in a box; a box of zero width or height is an empty rectangle.
struct Ellipse : image::Rectangle {
  PathSpec Path(Ops& o) const;
  clip::Op Op(Ops& o) const { return {Path(o), true, 0}; }
  [[nodiscard]] Stack Push(Ops& o) const { return Op(o).Push(o); }
};

// A rectangle with rounded corners; radii in pixels, taken as they are (not limited to half the
// box). With all radii 0 it is a plain rectangle and records nothing.
struct RRect {
  image::Rectangle Rect;
  int64_t SE = 0;  // bottom right
  int64_t SW = 0;  // bottom left
  int64_t NW = 0;  // top left
  int64_t NE = 0;  // top right

  PathSpec Path(Ops& o) const;
  clip::Op Op(Ops& o) const;
  [[nodiscard]] Stack Push(Ops& o) const { return Op(o).Push(o); }
};

inline RRect UniformRRect(image::Rectangle rect, int64_t radius) {
  return {rect, radius, radius, radius, radius};
}

}  // namespace teglo::op::clip
