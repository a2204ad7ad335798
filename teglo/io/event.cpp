/*
 * Records an input operation that gives the current clip area to a tag.
 */
#include "teglo/io/event.h"

#include "teglo/op/ops.h"

namespace teglo::io::event {

void Op(op::Ops& o, Tag tag) {
  o.Write1(op::kTypeInputLen, tag)[0] = static_cast<uint8_t>(op::OpType::kInput);
}

}  // namespace teglo::io::event
