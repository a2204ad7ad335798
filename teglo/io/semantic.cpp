/*
 * Records an area's accessibility facts into an op::Ops list and names the control classes. Class,
 * selected and enabled are two-byte plain operations. Label and description go through
 * Write1String, which keeps the text as a reference and leaves only the type byte in the data.
 */
#include "teglo/io/semantic.h"

#include <iterator>

#include "teglo/base/fatal.h"
#include "teglo/io/op_write.h"
#include "teglo/op/ops.h"

namespace teglo::io::semantic {

using internal::WriteByteOp;

std::string_view String(ClassOp c) {
  static constexpr std::string_view kNames[] = {"Unknown", "Button", "CheckBox", "Editor", "RadioButton",
                                                "Switch"};
  int64_t i = static_cast<int64_t>(c);
  // ClassOp is signed, so both ends are checked: -1 and 6 stop.
  if (i < 0 || i >= static_cast<int64_t>(std::size(kNames))) Fatal("invalid ClassOp");
  return kNames[i];
}

// Only the low byte of the 64-bit class is stored, so 0x102 is written as 2.
void Add(op::Ops& o, ClassOp c) {
  WriteByteOp(o, op::OpType::kSemanticClass, static_cast<uint8_t>(c));
}

void LabelOp::Add(op::Ops& o) const {
  o.Write1String(op::kTypeSemanticLabelLen, Label)[0] = static_cast<uint8_t>(op::OpType::kSemanticLabel);
}

void DescriptionOp::Add(op::Ops& o) const {
  o.Write1String(op::kTypeSemanticDescLen, Description)[0] = static_cast<uint8_t>(op::OpType::kSemanticDesc);
}

void SelectedOp::Add(op::Ops& o) const {
  WriteByteOp(o, op::OpType::kSemanticSelected, Selected ? 1 : 0);
}

void EnabledOp::Add(op::Ops& o) const {
  WriteByteOp(o, op::OpType::kSemanticEnabled, Enabled ? 1 : 0);
}

}  // namespace teglo::io::semantic
