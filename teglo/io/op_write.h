// For this folder's recording operations: the two-byte operations (a type byte and a value).
#pragma once

#include <cstdint>

#include "teglo/op/ops.h"

namespace teglo::io::internal {

// Writes the operation t with the one byte v after its type, as a plain write.
inline void WriteByteOp(op::Ops& o, op::OpType t, uint8_t v) {
  std::span<uint8_t> b = o.Write(op::Size(t));
  b[0] = static_cast<uint8_t>(t);
  b[1] = v;
}

}  // namespace teglo::io::internal
