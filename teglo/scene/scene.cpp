#include "teglo/scene/scene.h"

#include <bit>

#include "teglo/base/fatal.h"
#include "teglo/base/le.h"

namespace teglo::scene {
namespace {

void Expect(const Command& c, SegmentOp op) {
  if (c.Op() != op) Fatal("invalid command");
}

}  // namespace

Line DecodeLine(const Command& cmd) {
  Expect(cmd, SegmentOp::kLine);
  return {cmd.PointAt(0), cmd.PointAt(1)};
}

Line DecodeGap(const Command& cmd) {
  Expect(cmd, SegmentOp::kGap);
  return {cmd.PointAt(0), cmd.PointAt(1)};
}

Quad DecodeQuad(const Command& cmd) {
  Expect(cmd, SegmentOp::kQuad);
  return {cmd.PointAt(0), cmd.PointAt(1), cmd.PointAt(2)};
}

Cubic DecodeCubic(const Command& cmd) {
  Expect(cmd, SegmentOp::kCubic);
  return {cmd.PointAt(0), cmd.PointAt(1), cmd.PointAt(2), cmd.PointAt(3)};
}

void Segments::Iterator::Load() {
  if (rest_.empty()) return;
  seg_.contour = le::U32(rest_.data());
  seg_.cmd = DecodeCommand(rest_.subspan<4, kCommandSize>());
  switch (seg_.cmd.Op()) {
    case SegmentOp::kLine:
    case SegmentOp::kQuad:
    case SegmentOp::kCubic:
    case SegmentOp::kGap:
      return;
  }
  Fatal("unsupported scene command");
}

}  // namespace teglo::scene
