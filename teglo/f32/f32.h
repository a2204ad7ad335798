// Float geometry of the toolkit: 32-bit points, affine transforms and rectangles. Plain values
// without state; nothing here allocates except the String forms.
//
// Affine2D keeps its diagonal minus 1, so the all-zero value is the identity: a zero-initialised
// transform needs no set-up and the identity test is cheap. The operations that build on a
// transform (Offset, Scale, Rotate, Shear) apply after it; Mul(B) applies B first.
#pragma once

#include <array>
#include <string>
#include <utility>

#include "teglo/image/image.h"

namespace teglo::f32 {

struct Point {
  float X = 0;
  float Y = 0;

  constexpr Point Add(Point q) const { return {X + q.X, Y + q.Y}; }
  constexpr Point Sub(Point q) const { return {X - q.X, Y - q.Y}; }
  constexpr Point Mul(float s) const { return {X * s, Y * s}; }
  constexpr Point Div(float s) const { return {X / s, Y / s}; }
  // Each coordinate to the nearest integer in double precision, halves away from zero.
  image::Point Round() const;
  // "(x,y)", each coordinate in the shortest decimal form that reads back as the same float,
  // without exponent: (1.5,2).
  std::string String() const;

  friend constexpr Point operator+(Point a, Point b) { return a.Add(b); }
  friend constexpr Point operator-(Point a, Point b) { return a.Sub(b); }
  friend constexpr Point operator*(Point a, float s) { return a.Mul(s); }
  friend constexpr Point operator/(Point a, float s) { return a.Div(s); }
  // Exact float comparison (-0 equals 0, NaN equals nothing).
  friend constexpr bool operator==(Point, Point) = default;
};

constexpr Point Pt(float x, float y) { return {x, y}; }

// The matrix [[sx hx ox] [hy sy oy]]: a point (x, y) maps to (sx·x + hx·y + ox, hy·x + sy·y + oy).
class Affine2D {
 public:
  // The identity.
  constexpr Affine2D() = default;

  // Moves by offset after the transform.
  constexpr Affine2D Offset(Point offset) const {
    Affine2D t = *this;
    t.c_ += offset.X;
    t.f_ += offset.Y;
    return t;
  }
  // Scales about origin by factor.X and factor.Y after the transform.
  Affine2D Scale(Point origin, Point factor) const;
  // Rotates about origin by radians after the transform.
  Affine2D Rotate(Point origin, float radians) const;
  // Shears about origin after the transform.
  Affine2D Shear(Point origin, float radians_x, float radians_y) const;
  // The product this·b: applying it applies b first, then this.
  constexpr Affine2D Mul(const Affine2D& b) const;
  // The inverse; a transform with determinant 0 gives infinities or NaNs.
  Affine2D Invert() const;
  constexpr Point Transform(Point p) const {
    return {(a_ + 1) * p.X + b_ * p.Y + c_, d_ * p.X + (e_ + 1) * p.Y + f_};
  }
  // (sx, hx, ox, hy, sy, oy).
  std::array<float, 6> Elems() const { return {a_ + 1, b_, c_, d_, e_ + 1, f_}; }
  // The transform without its offset, and the offset.
  std::pair<Affine2D, Point> Split() const;
  // "[[sx hx ox] [hy sy oy]]", each number in %g form (6 significant digits).
  std::string String() const;

  // Field-wise exact comparison.
  friend constexpr bool operator==(const Affine2D&, const Affine2D&) = default;

 private:
  friend constexpr Affine2D NewAffine2D(float, float, float, float, float, float);

  // sx - 1, hx, ox, hy, sy - 1, oy.
  float a_ = 0, b_ = 0, c_ = 0, d_ = 0, e_ = 0, f_ = 0;
};

// The transform of the matrix [[sx hx ox] [hy sy oy]].
constexpr Affine2D NewAffine2D(float sx, float hx, float ox, float hy, float sy, float oy) {
  Affine2D t;
  t.a_ = sx - 1;
  t.b_ = hx;
  t.c_ = ox;
  t.d_ = hy;
  t.e_ = sy - 1;
  t.f_ = oy;
  return t;
}

constexpr Affine2D Affine2D::Mul(const Affine2D& b) const {
  float asx = a_ + 1, ahx = b_, aox = c_, ahy = d_, asy = e_ + 1, aoy = f_;
  float bsx = b.a_ + 1, bhx = b.b_, box = b.c_, bhy = b.d_, bsy = b.e_ + 1, boy = b.f_;
  return NewAffine2D(asx * bsx + ahx * bhy, asx * bhx + ahx * bsy, asx * box + ahx * boy + aox,
                     ahy * bsx + asy * bhy, ahy * bhx + asy * bsy, ahy * box + asy * boy + aoy);
}

// The identity transform (all fields zero).
constexpr Affine2D AffineId() { return {}; }

// A float rectangle; empty when Min.X >= Max.X or Min.Y >= Max.Y.
struct Rectangle {
  Point Min;
  Point Max;

  constexpr Point Size() const { return {Dx(), Dy()}; }
  constexpr float Dx() const { return Max.X - Min.X; }
  constexpr float Dy() const { return Max.Y - Min.Y; }
  constexpr bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // The common part; an empty result is the zero rectangle.
  Rectangle Intersect(const Rectangle& s) const;
  // The smallest rectangle holding both; an empty operand is ignored.
  Rectangle Union(const Rectangle& s) const;
  // Coordinates swapped per axis so that Min <= Max.
  Rectangle Canon() const;
  constexpr Rectangle Add(Point p) const { return {Min.Add(p), Max.Add(p)}; }
  constexpr Rectangle Sub(Point p) const { return {Min.Sub(p), Max.Sub(p)}; }
  // The integer rectangle that covers it: floor of Min, ceiling of Max.
  image::Rectangle Round() const;
  // "(x0,y0)-(x1,y1)".
  std::string String() const;
  friend constexpr bool operator==(const Rectangle&, const Rectangle&) = default;
};

constexpr Point FPt(image::Point p) { return {static_cast<float>(p.X), static_cast<float>(p.Y)}; }
constexpr Rectangle FRect(image::Rectangle r) { return {FPt(r.Min), FPt(r.Max)}; }

}  // namespace teglo::f32
