#include "teglo/scene/scene.h"

#include <bit>

#include "teglo/base/fatal.h"
#include "teglo/base/le.h"

namespace teglo::scene {
namespace {

f32::Point PointAt(const Command& c, size_t i) {
  return {std::bit_cast<float>(c.words[1 + 2 * i]), std::bit_cast<float>(c.words[2 + 2 * i])};
}

void Expect(const Command& c, SegmentOp op) {
  if (c.Op() != op) Fatal("invalid command");
}

}  // namespace

Line DecodeLine(const Command& cmd) {
  Expect(cmd, SegmentOp::kLine);
  return {PointAt(cmd, 0), PointAt(cmd, 1)};
}

Line DecodeGap(const Command& cmd) {
  Expect(cmd, SegmentOp::kGap);
  return {PointAt(cmd, 0), PointAt(cmd, 1)};
}

Quad DecodeQuad(const Command& cmd) {
  Expect(cmd, SegmentOp::kQuad);
  return {PointAt(cmd, 0), PointAt(cmd, 1), PointAt(cmd, 2)};
}

Cubic DecodeCubic(const Command& cmd) {
  Expect(cmd, SegmentOp::kCubic);
  return {PointAt(cmd, 0), PointAt(cmd, 1), PointAt(cmd, 2), PointAt(cmd, 3)};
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
