/*
 * Names window actions for diagnostics, records the action operation and names a text direction.
 */
#include "teglo/io/system.h"

#include "teglo/io/op_write.h"

namespace teglo::io::system {

std::string String(Action a) {
  static constexpr std::string_view kNames[] = {"ActionMinimize", "ActionMaximize", "ActionUnmaximize",
                                                "ActionFullscreen", "ActionRaise", "ActionCenter",
                                                "ActionClose", "ActionMove"};
  return internal::JoinBitNames(static_cast<uint64_t>(a), kNames, "|");
}

void ActionInputOp::Add(op::Ops& o) const {
  // Only the low byte is written: kClose | kRaise is 64 + 16 = 80.
  internal::WriteByteOp(o, op::OpType::kActionInput, static_cast<uint8_t>(Action));
}

// Compares the whole value, so 3 (vertical, toward origin) is "LTR".
std::string_view TextDirection::String() const { return *this == kRTL ? "RTL" : "LTR"; }

}  // namespace teglo::io::system
