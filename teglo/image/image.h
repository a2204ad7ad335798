// The platform's image types, shared by the whole toolkit: integer points and rectangles in
// pixels (signed 64-bit; a rectangle's Max is exclusive), 8-bit colours without (NRGBA) and with
// (RGBA) premultiplied alpha, and images.
//
// Images come in three kinds, which the paint operations treat differently: RGBAImage (8-bit
// premultiplied pixels with a stride, drawn as they are), Uniform (one colour over the whole
// plane, drawn as a colour) and any other Image (copied into an RGBAImage first). Images are held
// through std::shared_ptr<const Image>; an image operation keeps its pixels alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace teglo::image {

struct Point {
  int64_t X = 0;
  int64_t Y = 0;

  constexpr Point Add(Point q) const { return {X + q.X, Y + q.Y}; }
  constexpr Point Sub(Point q) const { return {X - q.X, Y - q.Y}; }
  // "(x,y)".
  std::string String() const;
  friend constexpr bool operator==(Point, Point) = default;
};

constexpr Point Pt(int64_t x, int64_t y) { return {x, y}; }

struct Rectangle {
  Point Min;
  Point Max;

  constexpr int64_t Dx() const { return Max.X - Min.X; }
  constexpr int64_t Dy() const { return Max.Y - Min.Y; }
  constexpr Point Size() const { return {Dx(), Dy()}; }
  // True when it holds no pixel.
  constexpr bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  constexpr Rectangle Add(Point p) const { return {Min.Add(p), Max.Add(p)}; }
  constexpr Rectangle Sub(Point p) const { return {Min.Sub(p), Max.Sub(p)}; }
  // The common part; an empty result is the zero rectangle.
  constexpr Rectangle Intersect(Rectangle s) const {
    Rectangle r{{Min.X > s.Min.X ? Min.X : s.Min.X, Min.Y > s.Min.Y ? Min.Y : s.Min.Y},
                {Max.X < s.Max.X ? Max.X : s.Max.X, Max.Y < s.Max.Y ? Max.Y : s.Max.Y}};
    return r.Empty() ? Rectangle{} : r;
  }
  // The smallest rectangle holding both; an empty operand is ignored.
  Rectangle Union(Rectangle s) const;
  // True when p is inside (Min inclusive, Max exclusive).
  constexpr bool In(Point p) const { return Min.X <= p.X && p.X < Max.X && Min.Y <= p.Y && p.Y < Max.Y; }
  // "(x0,y0)-(x1,y1)".
  std::string String() const;
  friend constexpr bool operator==(Rectangle, Rectangle) = default;
};

// The rectangle with corners (x0, y0) and (x1, y1), swapped per axis so that Min <= Max.
constexpr Rectangle Rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  return {{x0, y0}, {x1, y1}};
}

// 8-bit sRGB colour with straight alpha.
struct NRGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend constexpr bool operator==(NRGBA, NRGBA) = default;
};

// 8-bit colour with premultiplied alpha (each of R, G, B at most A).
struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend constexpr bool operator==(RGBA, RGBA) = default;
};

// c with its colour channels multiplied by its alpha.
RGBA Premultiply(NRGBA c);

class Image {
 public:
  virtual ~Image() = default;
  // The pixels the image has; At is asked only inside them.
  virtual Rectangle Bounds() const = 0;
  // The premultiplied colour of the pixel at (x, y).
  virtual RGBA At(int64_t x, int64_t y) const = 0;
};

namespace internal {
// Four bytes a pixel over a rectangle, rows of Stride() bytes.
class Pixels {
 public:
  size_t Stride() const { return stride_; }
  std::span<uint8_t> Pix() { return pix_; }
  std::span<const uint8_t> Pix() const { return pix_; }

 protected:
  // Transparent pixels covering r, with a stride of 4 bytes per pixel of its width.
  explicit Pixels(Rectangle r);
  // The four bytes of (x, y); a pixel outside the rectangle stops.
  uint8_t* Pixel(int64_t x, int64_t y);
  const uint8_t* Pixel(int64_t x, int64_t y) const;

  Rectangle rect_;
  size_t stride_;
  std::vector<uint8_t> pix_;
};
}  // namespace internal

// 8-bit premultiplied RGBA pixels: the pixel (x, y) is the four bytes at
// (y - Bounds().Min.Y) * Stride() + (x - Bounds().Min.X) * 4.
class RGBAImage final : public Image, public internal::Pixels {
 public:
  // A transparent image covering r.
  explicit RGBAImage(Rectangle r) : Pixels(r) {}

  Rectangle Bounds() const override { return rect_; }
  RGBA At(int64_t x, int64_t y) const override;
  void Set(int64_t x, int64_t y, RGBA c);
};

// 8-bit straight-alpha RGBA pixels, laid out like RGBAImage. It is an image of the "other" kind:
// an image operation draws it through a premultiplied copy.
class NRGBAImage final : public Image, public internal::Pixels {
 public:
  explicit NRGBAImage(Rectangle r) : Pixels(r) {}

  Rectangle Bounds() const override { return rect_; }
  RGBA At(int64_t x, int64_t y) const override { return Premultiply(NRGBAAt(x, y)); }
  NRGBA NRGBAAt(int64_t x, int64_t y) const;
  void Set(int64_t x, int64_t y, NRGBA c);
};

// One colour over the whole plane.
class Uniform final : public Image {
 public:
  explicit Uniform(NRGBA c) : color_(c) {}

  Rectangle Bounds() const override { return {{-1000000000, -1000000000}, {1000000000, 1000000000}}; }
  RGBA At(int64_t, int64_t) const override { return Premultiply(color_); }
  NRGBA Color() const { return color_; }

 private:
  NRGBA color_;
};

}  // namespace teglo::image
