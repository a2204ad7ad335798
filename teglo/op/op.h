// Recording into an operation list: macros (recorded stretches of operations replayed by Call
// operations), transforms and the invalidate command.
//
//   op::MacroOp m = op::Record(ops);
//   ... write operations ...
//   op::CallOp call = m.Stop();
//   op::TransformStack t = op::Offset({10, 20}).Push(ops);
//   call.Add(ops);  // replays the recording, moved by (10, 20)
//   t.Pop();
//
// Operations written between Record and Stop land inside the macro: a reader walking the list
// skips them, and they take effect only where a Call names their range. Recordings nest; pushes
// and their pops nest per stack kind and must be made while the same recording is innermost.
#pragma once

#include <chrono>
#include <cstdint>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/op/ops.h"

namespace teglo::op {

// A replayable range of a list. The zero CallOp has no list: adding it writes nothing. A CallOp
// stays valid until its list is reset (or destroyed); adding it after a reset stops.
class CallOp {
 public:
  CallOp() = default;

  // Writes a Call of the range into o.
  void Add(Ops& o) const {
    if (ops_ == nullptr) return;
    if (ops_->Version() != version_) Fatal("call of a recording whose list was reset");
    o.AddCall(*ops_, start_, end_);
  }

  const Ops* List() const { return ops_; }
  PC Start() const { return start_; }
  PC End() const { return end_; }

 private:
  friend class MacroOp;
  CallOp(const Ops* ops, PC start, PC end) : ops_(ops), start_(start), end_(end), version_(ops->Version()) {}

  const Ops* ops_ = nullptr;
  PC start_;
  PC end_;
  uint32_t version_ = 0;
};

// An open recording.
class MacroOp {
 public:
  MacroOp() = default;

  // Ends the recording (stops with "unbalanced operation" when another recording is innermost)
  // and returns the CallOp that replays it.
  CallOp Stop() const {
    if (ops_ == nullptr) Fatal("stop of a recording that was never started");
    ops_->PopMacro(id_);
    ops_->FillMacro(pc_);
    return CallOp(ops_, pc_.Add(OpType::kMacro), ops_->PCFor());
  }

 private:
  friend MacroOp Record(Ops& o);
  MacroOp(Ops* ops, StackID id, PC pc) : ops_(ops), id_(id), pc_(pc) {}

  Ops* ops_ = nullptr;
  StackID id_;
  PC pc_;  // of its own Macro operation
};

// Starts a recording: writes the Macro operation whose end fields Stop fills in.
[[nodiscard]] inline MacroOp Record(Ops& o) {
  const StackID id = o.PushMacro();
  const PC pc = o.PCFor();
  o.Write(kTypeMacroLen)[0] = static_cast<uint8_t>(OpType::kMacro);
  return MacroOp(&o, id, pc);
}

// A transform pushed by TransformOp::Push; its Pop writes PopTransform.
using TransformStack = PushedStack<StackKind::kTransform>;

class TransformOp {
 public:
  TransformOp() = default;
  explicit TransformOp(const f32::Affine2D& t) : t_(t) {}

  // Applies the transform until the returned stack is popped.
  [[nodiscard]] TransformStack Push(Ops& o) const;
  // Applies the transform to everything that follows, until a PopTransform restores the
  // transform saved by an enclosing push (or to the end of the list). Calls restore nothing.
  void Add(Ops& o) const;
  const f32::Affine2D& Transform() const { return t_; }

 private:
  void Write(Ops& o, bool push) const;

  f32::Affine2D t_;
};

// The translation by the pixel point p.
TransformOp Offset(image::Point p);
// The transform of the matrix a.
inline TransformOp Affine(const f32::Affine2D& a) { return TransformOp(a); }

// A command of the input router: a new frame no later than At; the zero time means at once.
struct InvalidateCmd {
  std::chrono::steady_clock::time_point At;
};

}  // namespace teglo::op
