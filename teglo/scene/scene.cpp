#include "teglo/scene/scene.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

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
  if constexpr (std::endian::native == std::endian::little) {
    // The record is the segment's own bytes: copied whole, from the segment's start, the stores
    // fall on the same 8-byte boundaries as the points the caller reads back at once, so each
    // read is served from one store. (Copied from the command's start, 4 bytes in, two of the
    // four points straddle two stores and wait for both to reach the cache.)
    static_assert(std::is_trivially_copyable_v<Segment> && sizeof(Segment) == kRecordSize &&
                  offsetof(Segment, cmd) == 4 && sizeof(Command) == kCommandSize);
    std::memcpy(&seg_, rest_.data(), kRecordSize);
  } else {
    seg_.contour = le::U32(rest_.data());
    seg_.cmd = DecodeCommand(rest_.subspan<4, kCommandSize>());
  }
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
