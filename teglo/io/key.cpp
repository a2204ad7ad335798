/*
 * Gives text forms of key modifier sets and key states, and records an editor's input hint as an
 * operation.
 */
#include "teglo/io/key.h"

#include "teglo/base/fatal.h"
#include "teglo/op/ops.h"

namespace teglo::io::key {

std::string String(Modifiers m) {
  // In bit order: kCtrl, kCommand, kShift, kAlt, kSuper.
  static constexpr std::string_view kNames[] = {"Ctrl", "⌘", "Shift", "Alt", "Super"};
  return internal::JoinBitNames(static_cast<uint32_t>(m), kNames, "-");
}

std::string_view String(State s) {
  switch (s) {
    case State::kPress:
      return "Press";
    case State::kRelease:
      return "Release";
  }
  // Reached only for a value that is neither enumerator.
  Fatal("invalid State");
}

void InputHintOp::Add(op::Ops& o) const {
  // Byte 0 holds the operation type and byte 1 the hint; Tag goes with the operation as its
  // reference.
  std::span<uint8_t> b = o.Write1(op::kTypeKeyInputHintLen, Tag);
  b[0] = static_cast<uint8_t>(op::OpType::kKeyInputHint);
  b[1] = static_cast<uint8_t>(Hint);
}

}  // namespace teglo::io::key
