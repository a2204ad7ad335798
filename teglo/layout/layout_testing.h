// For the layout tests: a leaf widget that records a clip of its size and a colour naming it, and
// a walk of a finished operation list (with the toolkit's reader) that tells where each leaf was
// drawn, in drawing order.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/io/event.h"
#include "teglo/io/input/router.h"
#include "teglo/io/pointer.h"
#include "teglo/layout/context.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"
#include "teglo/op/reader.h"
#include "teglo/op/transform_walk.h"

namespace teglo::layout::testing {

// Takes size within its constraints (or exactly size when exact), with the given baseline; keeps
// the constraints of its last call and counts its calls.
struct Leaf {
  int id = 0;
  image::Point size{};
  int64_t baseline = 0;
  bool exact = false;
  Constraints got{};
  int calls = 0;

  Dimensions operator()(Context gtx) {
    got = gtx.Constraints;
    ++calls;
    const image::Point s = exact ? size : gtx.Constraints.Constrain(size);
    op::clip::Stack c = op::clip::Rect{{{0, 0}, s}}.Push(*gtx.Ops);
    op::paint::ColorOp{{static_cast<uint8_t>(id), 0, 0, 255}}.Add(*gtx.Ops);
    op::paint::PaintOp{}.Add(*gtx.Ops);
    c.Pop();
    return {s, baseline};
  }
};

// A handler over a whole area that takes presses too, as a window's background would: with it
// under a gesture, a pressed pointer is shared until the gesture grabs it (a handler alone under a
// pressed pointer has it to itself from the start).
class Spectator {
 public:
  // Drains its events, pushes a clip of area with its input operation; the caller records what
  // lies on top and pops the clip.
  [[nodiscard]] op::clip::Stack Begin(op::Ops& o, const io::input::Source& src, image::Rectangle area) {
    const io::pointer::Filter f{.Target = io::event::TagOf(this),
                                .Kinds = io::pointer::Kind::kPress | io::pointer::Kind::kRelease |
                                         io::pointer::Kind::kDrag | io::pointer::Kind::kCancel};
    while (src.Event(f)) ++events_;
    op::clip::Stack s = op::clip::Rect{area}.Push(o);
    io::event::Op(o, io::event::TagOf(this));
    return s;
  }
  int events() const { return events_; }

 private:
  int events_ = 0;
};

// A leaf as drawn: where its origin went and its clip's size.
struct Drawn {
  int id = 0;
  image::Point at{};
  image::Point size{};
  friend bool operator==(const Drawn&, const Drawn&) = default;
};

inline void PrintTo(const Drawn& d, std::ostream* os) {
  *os << fmt::format("leaf {} at ({},{}) size ({},{})", d.id, d.at.X, d.at.Y, d.size.X, d.size.Y);
}

// The leaves drawn by ops, in order, with the offsets of every transform, call and clip around
// them applied.
inline std::vector<Drawn> Read(const op::Ops& ops) {
  op::Reader r;
  r.Reset(ops);
  op::testing::TransformWalk walk;
  image::Point clip{};
  std::vector<Drawn> out;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    if (walk.Apply(*e)) continue;
    const f32::Affine2D& t = walk.Transform();
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kClip:
        clip = op::ClipOp::Decode(e->data).Bounds.Size();
        break;
      case op::OpType::kColor:
        out.push_back({e->data[1], t.Transform({0, 0}).Round(), clip});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace teglo::layout::testing
