/*
 * Writes transform operations. Push takes a transform-stack identifier before writing a Transform
 * with push flag 1, and returns the stack whose Pop writes PopTransform. Add writes the same
 * operation with flag 0.
 */
#include "teglo/op/op.h"

#include "teglo/base/le.h"

namespace teglo::op {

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
  // Element i lands at offset 2 + 4i, so the six elements fill offsets 2 to 22.
  for (size_t i = 0; i < e.size(); ++i) le::PutF32(&b[2 + 4 * i], e[i]);
}

TransformOp Offset(image::Point p) {
  return TransformOp(f32::Affine2D().Offset({static_cast<float>(p.X), static_cast<float>(p.Y)}));
}

}  // namespace teglo::op
