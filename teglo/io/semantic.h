// Accessibility descriptions of input areas: a label, a description, a class, and whether the
// area is selected and enabled. Each is recorded for the current clip area.
//
//   clip::Stack s = clip::Rect{bounds}.Push(ops);
//   event::Op(ops, tag);
//   semantic::LabelOp{"Save"}.Add(ops);
//   semantic::Add(ops, semantic::ClassOp::kButton);
//   s.Pop();
#pragma once

#include <cstdint>
#include <string_view>

namespace teglo::op {
class Ops;
}

namespace teglo::io::semantic {

// What kind of control an area is.
enum class ClassOp : int64_t {
  kUnknown = 0,
  kButton = 1,
  kCheckBox = 2,
  kEditor = 3,
  kRadioButton = 4,
  kSwitch = 5,
};
// "Unknown" … "Switch"; any other value stops with "invalid ClassOp".
std::string_view String(ClassOp c);

// Recording: the class of the current area (operation SemanticClass: type, the class's low byte).
void Add(op::Ops& o, ClassOp c);

// The accessibility label of the current area; the list keeps its own copy of the text.
struct LabelOp {
  std::string_view Label{};
  void Add(op::Ops& o) const;
};

// A longer description of the current area, kept like a label.
struct DescriptionOp {
  std::string_view Description{};
  void Add(op::Ops& o) const;
};

// Whether the current area is selected (a checked box, a chosen radio button).
struct SelectedOp {
  bool Selected = false;
  void Add(op::Ops& o) const;
};

// Whether the current area can be used.
struct EnabledOp {
  bool Enabled = false;
  void Add(op::Ops& o) const;
};

}  // namespace teglo::io::semantic
