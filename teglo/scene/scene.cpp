/*
 * Turns a Command of the expected kind into its points through PointAt, which reads words 1 to 8
 * as float bits; words beyond the kind's points are not read. It also defines the segment
 * iterator's cold stop.
 */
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

// Declared noreturn; the death test expects exactly this message followed by a newline.
void Segments::Iterator::Unsupported() { Fatal("unsupported scene command"); }

}  // namespace teglo::scene
