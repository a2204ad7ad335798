// Clip pushes and pops.
#include "teglo/op/clip/clip.h"

#include "teglo/base/le.h"
#include "teglo/base/saturate.h"

namespace teglo::op::clip {

// The stack state is taken before anything is written. The returned Stack's Pop later writes
// PopClip.
Stack Op::Push(Ops& o) const {
  Pushed pushed = o.PushOp(StackKind::kClip);
  PathSpec p = path;
  // A stroked rectangle becomes a path: the stroker needs segments to outline.
  if (!p.has_segments && width > 0 && p.shape != Shape::kPath) {
    // An unfilled ellipse or any other non-path shape has no rectangle to outline here.
    if (p.shape != Shape::kRect) Fatal("invalid empty path for shape");
    f32::Rectangle r = f32::FRect(p.bounds);
    Path b;
    b.Begin(o);
    b.MoveTo(r.Min);
    b.LineTo({r.Max.X, r.Min.Y});
    b.LineTo(r.Max);
    b.LineTo({r.Min.X, r.Max.Y});
    b.Close();
    p = b.End();
  }
  // A spec without segments, such as a plain rectangle or an empty path, writes only the Clip
  // below. Its bounds alone describe it.
  if (p.has_segments) {
    std::span<uint8_t> b = o.Write(kTypePathLen);
    b[0] = static_cast<uint8_t>(OpType::kPath);
    le::PutU64(&b[1], p.hash);
    p.spec.Add(o);
  }
  image::Rectangle bounds = p.bounds;
  // A width of 0 or less writes no Stroke and grows nothing. Worked example for width 3: 3 × 0.5 +
  // 0.5 = 2.0 truncates to 2. For width 2 it gives 1.5, which truncates to 1.
  if (width > 0) {
    std::span<uint8_t> b = o.Write(kTypeStrokeLen);
    b[0] = static_cast<uint8_t>(OpType::kStroke);
    le::PutF32(&b[1], width);
    // Half the width, rounded: the stroke reaches that far outside the path.
    int64_t grow = SaturateCast<int32_t>(width * 0.5f + 0.5f);
    bounds = {{bounds.Min.X - grow, bounds.Min.Y - grow}, {bounds.Max.X + grow, bounds.Max.Y + grow}};
  }
  // The Clip record is the type byte, four little-endian int32 bound values, the outline flag and
  // the shape: 19 bytes. Each bound is clamped to the int32 range, so a saturated path plus its
  // growth cannot wrap.
  std::span<uint8_t> b = o.Write(kTypeClipLen);
  b[0] = static_cast<uint8_t>(OpType::kClip);
  le::PutI32(&b[1], SaturateInt<int32_t>(bounds.Min.X));
  le::PutI32(&b[5], SaturateInt<int32_t>(bounds.Min.Y));
  le::PutI32(&b[9], SaturateInt<int32_t>(bounds.Max.X));
  le::PutI32(&b[13], SaturateInt<int32_t>(bounds.Max.Y));
  b[17] = outline ? 1 : 0;
  b[18] = static_cast<uint8_t>(p.shape);
  return Stack(o, pushed);
}

}  // namespace teglo::op::clip
