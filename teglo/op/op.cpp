#include "teglo/op/op.h"

#include "teglo/base/le.h"

namespace teglo::op {

void CallOp::Add(Ops& o) const {
  if (ops_ == nullptr) return;
  if (ops_->Version() != version_) Fatal("call of a recording whose list was reset");
  o.AddCall(*ops_, start_, end_);
}

MacroOp Record(Ops& o) {
  StackID id = o.PushMacro();
  PC pc = o.PCFor();
  o.Write(kTypeMacroLen)[0] = static_cast<uint8_t>(OpType::kMacro);
  return MacroOp(&o, id, pc);
}

CallOp MacroOp::Stop() const {
  if (ops_ == nullptr) Fatal("stop of a recording that was never started");
  ops_->PopMacro(id_);
  ops_->FillMacro(pc_);
  return CallOp(ops_, pc_.Add(OpType::kMacro), ops_->PCFor());
}

TransformStack TransformOp::Push(Ops& o) const {
  Pushed p = o.PushOp(StackKind::kTransform);
  Write(o, true);
  return TransformStack(o, p);
}

void TransformOp::Add(Ops& o) const { Write(o, false); }

void TransformOp::Write(Ops& o, bool push) const {
  std::span<uint8_t> b = o.Write(kTypeTransformLen);
  b[0] = static_cast<uint8_t>(OpType::kTransform);
  b[1] = push ? 1 : 0;
  auto e = t_.Elems();
  for (size_t i = 0; i < e.size(); ++i) le::PutF32(&b[2 + 4 * i], e[i]);
}

TransformOp Offset(image::Point p) {
  return TransformOp(f32::Affine2D().Offset({static_cast<float>(p.X), static_cast<float>(p.Y)}));
}

}  // namespace teglo::op
