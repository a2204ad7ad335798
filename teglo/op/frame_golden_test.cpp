// One small frame that uses every operation writer once, compared byte for byte (and reference
// for reference) with a frame assembled here by hand from the operation layouts.
#include <gtest/gtest.h>

#include <bit>
#include <initializer_list>
#include <memory>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/op/paint/paint.h"

namespace teglo::op {
namespace {

// Little-endian bytes appended field by field.
struct Golden {
  // The expected list bytes, in write order.
  std::vector<uint8_t> b;

  // The next byte offset, used as a PC data position.
  uint32_t At() const { return static_cast<uint32_t>(b.size()); }
  Golden& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Golden& U32(uint32_t v) {
    // Low byte first: 0x01020304 goes in as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Golden& I32(int32_t v) { return U32(static_cast<uint32_t>(v)); }
  // Low half first, then the high half.
  Golden& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  // The float's bit pattern, so 1.0f becomes 00 00 80 3F.
  Golden& F32(float v) { return U32(std::bit_cast<uint32_t>(v)); }
  void Patch32(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // A Macro operation whose end fields are patched in when its recording stops.
  uint32_t Macro() {
    // Type 200 plus two zero words: nine bytes, as kTypeMacroLen.
    uint32_t at = At();
    U8(200).U32(0).U32(0);
    return at;
  }
  // The end data position is the current size. The reference count is passed in because Golden
  // tracks only bytes, and it must equal all references written so far.
  void EndMacro(uint32_t at, uint32_t refs) {
    Patch32(at + 1, At());
    Patch32(at + 5, refs);
  }
  // Seventeen bytes: the type, then start data, start refs, end data and end refs.
  Golden& Call(uint32_t sd, uint32_t sr, uint32_t ed, uint32_t er) {
    return U8(201).U32(sd).U32(sr).U32(ed).U32(er);
  }
  // Two header bytes and six floats: 26 bytes.
  Golden& Transform(bool push, std::initializer_list<float> elems) {
    U8(203).U8(push ? 1 : 0);
    for (float f : elems) F32(f);
    return *this;
  }
  Golden& Color(uint8_t r, uint8_t g, uint8_t bl, uint8_t a) { return U8(209).U8(r).U8(g).U8(bl).U8(a); }
  // The type, four corners, the outline flag and the shape: 19 bytes.
  Golden& Clip(int32_t x0, int32_t y0, int32_t x1, int32_t y1, bool outline, uint8_t shape) {
    return U8(218).I32(x0).I32(y0).I32(x1).I32(y1).U8(outline ? 1 : 0).U8(shape);
  }
  // A path-segment record: contour, kind, then the points' floats padded to eight.
  Golden& Rec(uint32_t contour, uint32_t kind, std::initializer_list<float> coords) {
    U32(contour).U32(kind);
    for (float f : coords) F32(f);
    for (size_t i = coords.size(); i < 8; ++i) U32(0);
    return *this;
  }
};

enum : uint32_t { kLine = 1, kQuad = 2, kCubic = 3 };

TEST(FrameGoldenTest, EveryWriterOnce) {
  Ops o;
  Golden g;
  std::vector<Ref> want_refs;
  // A Call into o itself adds a ListRef to o with no owner.
  auto self = [&] { want_refs.push_back(ListRef{&o, nullptr}); };

  // A recording of a coloured paint, replayed under a pushed offset, then a plain transform.
  MacroOp m = Record(o);
  paint::ColorOp{{1, 2, 3, 4}}.Add(o);
  paint::PaintOp{}.Add(o);
  CallOp call = m.Stop();
  TransformStack t = Offset({2, 3}).Push(o);
  call.Add(o);
  Affine(f32::NewAffine2D(2, 0, 0, 0, 2, 0)).Add(o);
  t.Pop();

  // The list is empty here, so m1 is 0: Macro fills bytes 0..9, Color 9..14 and Paint 14..15.
  uint32_t m1 = g.Macro();
  g.Color(1, 2, 3, 4).U8(208);
  g.EndMacro(m1, 0);
  // Offset (2, 3) as the elements (sx, hx, ox, hy, sy, oy), with the push flag set.
  g.Transform(true, {1, 0, 2, 0, 1, 3});
  // The Call starts after the Macro operation and ends where Stop was called; no references lie in
  // that range.
  g.Call(m1 + 9, 0, m1 + 15, 0);
  self();
  g.Transform(false, {2, 0, 0, 0, 2, 0});
  // PopTransform, from t.Pop().
  g.U8(204);

  // A path with a line, a quadratic, a cubic and Close, stroked, painted with a gradient.
  clip::Path p;
  p.Begin(o);
  p.MoveTo({1, 1});
  p.LineTo({5, 1});
  p.QuadTo({6, 3}, {5, 5});
  p.CubeTo({4, 6}, {2, 6}, {1, 5});
  p.Close();
  clip::PathSpec spec = p.End();
  EXPECT_EQ(spec.bounds, image::Rect(1, 1, 6, 6));
  clip::Stack s = clip::Stroke{spec, 2}.Op().Push(o);
  paint::LinearGradientOp{{0, 0}, {255, 0, 0, 255}, {10, 0}, {0, 0, 255, 255}}.Add(o);
  paint::PaintOp{}.Add(o);
  s.Pop();

  uint32_t m2 = g.Macro();
  // The path data opens with an Aux operation right after the path's own Macro.
  uint32_t aux = g.At();
  g.U8(217);
  g.Rec(2, kLine, {1, 1, 5, 1});
  g.Rec(2, kQuad, {5, 1, 6, 3, 5, 5});
  g.Rec(2, kCubic, {5, 5, 4, 6, 2, 6, 1, 5});
  g.Rec(2, kLine, {1, 5, 1, 1});  // Close; back at the start, so no gap
  // There is one reference so far, the first Call's; segment records carry none.
  g.EndMacro(m2, 1);
  uint32_t end2 = g.At();
  g.U8(221).U64(spec.hash);
  // This Call starts at the Aux, not after the Macro, and spans no references.
  g.Call(aux, 1, end2, 1);
  self();
  // Stroke with width 2.
  g.U8(222).F32(2);
  g.Clip(0, 0, 7, 7, false, 0);  // bounds grown by 1 on every side for width 2
  g.U8(210).F32(0).F32(0).F32(10).F32(0).U8(255).U8(0).U8(0).U8(255).U8(0).U8(0).U8(255).U8(255);
  g.U8(208);
  // PopClip, from s.Pop().
  g.U8(219);

  // An image in a rectangle clip.
  auto img = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 2, 2));
  paint::ImageOp image_op = paint::NewImageOp(img);
  clip::Stack r = clip::Rect{image::Rect(0, 0, 8, 4)}.Push(o);
  image_op.Add(o);
  paint::PaintOp{}.Add(o);
  r.Pop();

  // A rectangle clip has no path, so no Macro, Path or Call comes before it; outline 1 and shape 2
  // mean kRect.
  g.Clip(0, 0, 8, 4, true, 2);
  // The Image operation carries two references: the image, then its handle.
  g.U8(207).U8(0);
  want_refs.push_back(std::shared_ptr<const image::RGBAImage>(img));
  want_refs.push_back(image_op.Handle());
  g.U8(208).U8(219);

  // A rounded rectangle and an ellipse, each filled through FillShape.
  clip::Op rrect = clip::UniformRRect(image::Rect(0, 0, 10, 10), 2).Op(o);
  paint::FillShape(o, {9, 8, 7, 6}, rrect);
  clip::Op ellipse = clip::Ellipse{image::Rect(0, 0, 4, 2)}.Op(o);
  paint::FillShape(o, {5, 4, 3, 2}, ellipse);

  const float c = 0.44771525f;
  uint32_t m3 = g.Macro();
  uint32_t aux3 = g.At();
  g.U8(217);
  // Each record starts at the pen's previous point, so the MoveTo to (2, 0) shows up only as the
  // first line's start.
  g.Rec(2, kLine, {2, 0, 8, 0});
  g.Rec(2, kCubic, {8, 0, 10 - 2 * c, 0, 10, 0 + 2 * c, 10, 2});
  g.Rec(2, kLine, {10, 2, 10, 8});
  g.Rec(2, kCubic, {10, 8, 10, 10 - 2 * c, 10 - 2 * c, 10, 8, 10});
  g.Rec(2, kLine, {8, 10, 2, 10});
  g.Rec(2, kCubic, {2, 10, 0 + 2 * c, 10, 0, 10 - 2 * c, 0, 8});
  g.Rec(2, kLine, {0, 8, 0, 2});
  g.Rec(2, kCubic, {0, 2, 0, 0 + 2 * c, 0 + 2 * c, 0, 2, 0});
  // Four references: two Calls and the image's two.
  g.EndMacro(m3, 4);
  uint32_t end3 = g.At();
  g.U8(221).U64(rrect.path.hash);
  g.Call(aux3, 4, end3, 4);
  self();
  // Shape 0 is kPath.
  g.Clip(0, 0, 10, 10, true, 0);
  g.Color(9, 8, 7, 6).U8(208).U8(219);

  const float k = 0.5522848f;
  const float dx = k * 2, dy = k * 1;
  uint32_t m4 = g.Macro();
  uint32_t aux4 = g.At();
  g.U8(217);
  g.Rec(2, kCubic, {2, 0, 2 + dx, 0, 4, 1 - dy, 4, 1});
  g.Rec(2, kCubic, {4, 1, 4, 1 + dy, 2 + dx, 2, 2, 2});
  g.Rec(2, kCubic, {2, 2, 2 - dx, 2, 0, 1 + dy, 0, 1});
  g.Rec(2, kCubic, {0, 1, 0, 1 - dy, 2 - dx, 0, 2, 0});
  // Five: the rounded rectangle's Call adds one more.
  g.EndMacro(m4, 5);
  uint32_t end4 = g.At();
  g.U8(221).U64(ellipse.path.hash);
  g.Call(aux4, 5, end4, 5);
  self();
  // Shape 1: the ellipse keeps its recorded path yet reports kEllipse.
  g.Clip(0, 0, 4, 2, true, 1);
  g.Color(5, 4, 3, 2).U8(208).U8(219);

  std::vector<uint8_t> got(o.Data().begin(), o.Data().end());
  ASSERT_EQ(got.size(), g.b.size());
  // Compared byte by byte, so a failure names the first differing offset.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], g.b[i]) << "byte " << i;

  ASSERT_EQ(o.Refs().size(), want_refs.size());
  for (size_t i = 0; i < want_refs.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(o.Refs()[i].index(), want_refs[i].index());
    if (const auto* l = std::get_if<ListRef>(&o.Refs()[i])) {
      EXPECT_EQ(l->ops, std::get<ListRef>(want_refs[i]).ops);
      // Self Calls must carry no owner, because AddCall never makes a list own itself.
      EXPECT_EQ(l->owner, nullptr);
    } else if (const auto* im = std::get_if<std::shared_ptr<const image::RGBAImage>>(&o.Refs()[i])) {
      EXPECT_EQ(*im, std::get<std::shared_ptr<const image::RGBAImage>>(want_refs[i]));
    } else {
      EXPECT_EQ(std::get<std::shared_ptr<const ImageHandle>>(o.Refs()[i]),
                std::get<std::shared_ptr<const ImageHandle>>(want_refs[i]));
    }
  }
  // These two different paths must not share a hash.
  EXPECT_NE(spec.hash, rrect.path.hash);
}

}  // namespace
}  // namespace teglo::op
