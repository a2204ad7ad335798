#include "teglo/image/image.h"

#include <fmt/format.h>

#include <algorithm>

#include "teglo/base/fatal.h"

namespace teglo::image {
namespace {

// The byte size of a w x h image of 4-byte pixels, stopping on sizes no allocation can hold.
size_t PixelBytes(const Rectangle& r) {
  if (r.Empty()) return 0;
  uint64_t w = static_cast<uint64_t>(r.Dx());
  uint64_t h = static_cast<uint64_t>(r.Dy());
  if (w > (uint64_t{1} << 40) || h > (uint64_t{1} << 62) / (w * 4)) Fatal("image too large");
  return static_cast<size_t>(w * 4 * h);
}

}  // namespace

std::string Point::String() const { return fmt::format("({},{})", X, Y); }

std::string Rectangle::String() const { return Min.String() + "-" + Max.String(); }

Rectangle Rectangle::Union(Rectangle s) const {
  if (Empty()) return s;
  if (s.Empty()) return *this;
  return {{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
          {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
}

RGBA Premultiply(NRGBA c) {
  // 16-bit premultiplication, then the high byte: the exact result of drawing the straight
  // colour onto a premultiplied 8-bit image.
  auto mul = [a = uint32_t{c.A}](uint8_t v) {
    uint32_t x = uint32_t{v} * 0x101 * a / 0xff;
    return static_cast<uint8_t>(x >> 8);
  };
  return {mul(c.R), mul(c.G), mul(c.B), c.A};
}

namespace internal {

Pixels::Pixels(Rectangle r)
    : rect_(r), stride_(r.Empty() ? 0 : static_cast<size_t>(r.Dx()) * 4), pix_(PixelBytes(r)) {}

uint8_t* Pixels::Pixel(int64_t x, int64_t y) {
  return const_cast<uint8_t*>(static_cast<const Pixels*>(this)->Pixel(x, y));
}

const uint8_t* Pixels::Pixel(int64_t x, int64_t y) const {
  if (!rect_.In({x, y})) Fatal(fmt::format("pixel ({},{}) outside the image {}", x, y, rect_.String()));
  return pix_.data() + static_cast<size_t>(y - rect_.Min.Y) * stride_ +
         static_cast<size_t>(x - rect_.Min.X) * 4;
}

}  // namespace internal

namespace {

template <class C>
C Get(const uint8_t* p) {
  return {p[0], p[1], p[2], p[3]};
}

template <class C>
void Put(uint8_t* p, C c) {
  p[0] = c.R;
  p[1] = c.G;
  p[2] = c.B;
  p[3] = c.A;
}

}  // namespace

RGBA RGBAImage::At(int64_t x, int64_t y) const { return Get<RGBA>(Pixel(x, y)); }
void RGBAImage::Set(int64_t x, int64_t y, RGBA c) { Put(Pixel(x, y), c); }

NRGBA NRGBAImage::NRGBAAt(int64_t x, int64_t y) const { return Get<NRGBA>(Pixel(x, y)); }
void NRGBAImage::Set(int64_t x, int64_t y, NRGBA c) { Put(Pixel(x, y), c); }

}  // namespace teglo::image
