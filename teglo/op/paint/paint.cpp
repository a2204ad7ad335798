/*
 * Encodes the paint operations into an Ops list. Each Add reserves its fixed length with Write or
 * Write2, sets the type byte and fills the payload. NewImageOp prepares an image once: it refers
 * to an RGBAImage as it is, reduces a Uniform to its colour, and copies any other kind. Each
 * non-uniform result gets a fresh handle. ImageOp::Add then writes either a Color, or an Image
 * operation whose pixels and handle travel as references. Fill and FillShape build on these: a
 * colour, then a paint, optionally between a clip push and its pop.
 */
#include "teglo/op/paint/paint.h"

#include "teglo/base/le.h"

namespace teglo::op::paint {
namespace {

// Copies the four channels into four consecutive bytes in R, G, B, A order with no conversion, so
// a straight-alpha colour is stored as straight alpha.
void PutColor(uint8_t* b, image::NRGBA c) {
  b[0] = c.R;
  b[1] = c.G;
  b[2] = c.B;
  b[3] = c.A;
}

}  // namespace

void ColorOp::Add(Ops& o) const {
  std::span<uint8_t> b = o.Write(kTypeColorLen);
  b[0] = static_cast<uint8_t>(OpType::kColor);
  PutColor(&b[1], Color);
}

// The record is 25 bytes. Byte 0 is the type. Four little-endian floats hold both stops at offsets
// 1, 5, 9 and 13, so both stops come before both colours. Color1 sits at 17 and Color2 at 21.
void LinearGradientOp::Add(Ops& o) const {
  std::span<uint8_t> b = o.Write(kTypeLinearGradientLen);
  b[0] = static_cast<uint8_t>(OpType::kLinearGradient);
  le::PutF32(&b[1], Stop1.X);
  le::PutF32(&b[5], Stop1.Y);
  le::PutF32(&b[9], Stop2.X);
  le::PutF32(&b[13], Stop2.Y);
  PutColor(&b[17], Color1);
  PutColor(&b[21], Color2);
}

ImageOp NewImageOp(std::shared_ptr<const image::Image> src) {
  ImageOp op;
  if (src == nullptr) return op;
  // dynamic_pointer_cast shares ownership with the caller's pointer, so the op refers to the same
  // pixels rather than a copy.
  if (auto rgba = std::dynamic_pointer_cast<const image::RGBAImage>(src)) {
    op.src_ = std::move(rgba);
  } else if (auto* uniform = dynamic_cast<const image::Uniform*>(src.get())) {
    op.uniform_ = true;
    op.color_ = uniform->Color();
    return op;
  } else {
    // Drawn with the source operator: each destination pixel is the source pixel.
    image::Rectangle r = src->Bounds();
    // The copy is placed at the origin. For example, source bounds (10,20)-(12,23) give a 2 by 3
    // copy in which source pixel (11,22) lands at (1,2).
    auto copy = std::make_shared<image::RGBAImage>(image::Rectangle{{}, r.Size()});
    for (int64_t y = r.Min.Y; y < r.Max.Y; ++y) {
      for (int64_t x = r.Min.X; x < r.Max.X; ++x) copy->Set(x - r.Min.X, y - r.Min.Y, src->At(x, y));
    }
    op.src_ = std::move(copy);
  }
  // Reached only for an RGBA source or a copy. Two calls on the same image give two different
  // handles, so each call keys its own texture.
  op.handle_ = NewImageHandle();
  return op;
}

image::Point ImageOp::Size() const { return src_ == nullptr ? image::Point{} : src_->Bounds().Size(); }

void ImageOp::Add(Ops& o) const {
  // A uniform image is written as a plain Color operation, carrying no references.
  if (uniform_) {
    ColorOp{color_}.Add(o);
    return;
  }
  // With a null source or an empty rectangle, nothing is written and no references are taken.
  if (src_ == nullptr || src_->Bounds().Empty()) return;
  // Write2 stores src_ and handle_ as the operation's two references, which keeps the pixels alive
  // until the list is reset. The payload is only the type byte and the filter byte.
  std::span<uint8_t> b = o.Write2(kTypeImageLen, src_, handle_);
  b[0] = static_cast<uint8_t>(OpType::kImage);
  b[1] = static_cast<uint8_t>(Filter);
}

void PaintOp::Add(Ops& o) const { o.Write(kTypePaintLen)[0] = static_cast<uint8_t>(OpType::kPaint); }

void Fill(Ops& o, image::NRGBA c) {
  ColorOp{c}.Add(o);
  PaintOp{}.Add(o);
}

// The stack's Pop writes the PopClip after the Color and Paint, so the clip limits only this fill.
// The order is Clip, Color, Paint, PopClip.
void FillShape(Ops& o, image::NRGBA c, const clip::Op& shape) {
  clip::Stack s = shape.Push(o);
  Fill(o, c);
  s.Pop();
}

}  // namespace teglo::op::paint
