/*
 * Implements the out-of-line float geometry: text forms, rounding to integer geometry, the
 * transform builders and inverse, and rectangle set operations. Scale, Rotate and Shear share one
 * pattern. Each moves the origin to zero with Offset, left-multiplies by the new matrix, then
 * moves back, so the new step acts after the existing transform. Each also rebuilds the real
 * diagonal from the stored sx - 1 and sy - 1 before multiplying.
 */
#include "teglo/f32/f32.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "teglo/base/saturate.h"

namespace teglo::f32 {
namespace {

// The shortest decimal form that reads back as the same float, without exponent.
void AppendShortest(std::string& out, float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // On a to_chars failure the range buf..buf is empty, so nothing is appended rather than a
  // partial number.
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

image::Point Point::Round() const {
  return {RoundToInt<int64_t>(static_cast<double>(X)), RoundToInt<int64_t>(static_cast<double>(Y))};
}

std::string Point::String() const {
  std::string s = "(";
  AppendShortest(s, X);
  s += ',';
  AppendShortest(s, Y);
  s += ')';
  return s;
}

Affine2D Affine2D::Scale(Point origin, Point factor) const {
  // Example: scaling the identity about (10,10) by (2,3) gives offset (-10,-10), then (-20,-30),
  // then (-10,-20), so (11,11) maps to (12,13).
  Affine2D t = Offset(origin.Mul(-1));
  // Multiplying a_ itself would scale sx - 1 instead of sx.
  float sx = (t.a_ + 1) * factor.X;
  float sy = (t.e_ + 1) * factor.Y;
  t.a_ = sx - 1;
  t.b_ *= factor.X;
  t.c_ *= factor.X;
  t.d_ *= factor.Y;
  t.e_ = sy - 1;
  t.f_ *= factor.Y;
  return t.Offset(origin);
}

Affine2D Affine2D::Rotate(Point origin, float radians) const {
  float s = static_cast<float>(std::sin(static_cast<double>(radians)));
  float c = static_cast<float>(std::cos(static_cast<double>(radians)));
  Affine2D t = Offset(origin.Mul(-1));
  float sx = t.a_ + 1, hx = t.b_, ox = t.c_, hy = t.d_, sy = t.e_ + 1, oy = t.f_;
  // Left-multiplies by [[c -s] [s c]]: each new row mixes both old rows, offsets included.
  Affine2D r = NewAffine2D(c * sx - s * hy, c * hx - s * sy, c * ox - s * oy,  //
                           s * sx + c * hy, s * hx + c * sy, s * ox + c * oy);
  return r.Offset(origin);
}

Affine2D Affine2D::Shear(Point origin, float radians_x, float radians_y) const {
  float tx = static_cast<float>(std::tan(static_cast<double>(radians_x)));
  float ty = static_cast<float>(std::tan(static_cast<double>(radians_y)));
  Affine2D t = Offset(origin.Mul(-1));
  float sx = t.a_ + 1, hx = t.b_, ox = t.c_, hy = t.d_, sy = t.e_ + 1, oy = t.f_;
  // Left-multiplies by [[1 tan x] [tan y 1]]; after Translate(2, 0) with radians_y π/4, the new oy
  // is 0 + 1·2.
  Affine2D r = NewAffine2D(sx + tx * hy, hx + tx * sy, ox + tx * oy,  //
                           hy + ty * sx, sy + ty * hx, oy + ty * ox);
  return r.Offset(origin);
}

Affine2D Affine2D::Invert() const {
  // A pure translation inverts by negating the offset, so a_, b_, d_ and e_ stay exactly zero.
  if (a_ == 0 && b_ == 0 && d_ == 0 && e_ == 0) {
    Affine2D t;
    t.c_ = -c_;
    t.f_ = -f_;
    return t;
  }
  float sx = a_ + 1, hx = b_, ox = c_, hy = d_, sy = e_ + 1, oy = f_;
  float det = sx * sy - hx * hy;
  // The 2×2 inverse, with offset -(M⁻¹·o); for [[2 1 3] [-1 4 5]], det = 2·4 - 1·(-1) = 9.
  float isx = sy / det, ihx = -hx / det, ihy = -hy / det, isy = sx / det;
  return NewAffine2D(isx, ihx, -(isx * ox + ihx * oy), ihy, isy, -(ihy * ox + isy * oy));
}

std::pair<Affine2D, Point> Affine2D::Split() const {
  Affine2D t = *this;
  t.c_ = 0;
  t.f_ = 0;
  return {t, Point{c_, f_}};
}

std::string Affine2D::String() const {
  auto e = Elems();
  return fmt::format("[[{:g} {:g} {:g}] [{:g} {:g} {:g}]]", e[0], e[1], e[2], e[3], e[4], e[5]);
}

Rectangle Rectangle::Intersect(const Rectangle& s) const {
  Rectangle r{{std::max(Min.X, s.Min.X), std::max(Min.Y, s.Min.Y)},
              {std::min(Max.X, s.Max.X), std::min(Max.Y, s.Max.Y)}};
  // Touching rectangles such as x 0..10 and 10..20 give Min.X == Max.X, which is empty.
  return r.Empty() ? Rectangle{} : r;
}

Rectangle Rectangle::Union(const Rectangle& s) const {
  // When both are empty, s is returned as it stands, not the zero rectangle.
  if (Empty()) return s;
  if (s.Empty()) return *this;
  return {{std::min(Min.X, s.Min.X), std::min(Min.Y, s.Min.Y)},
          {std::max(Max.X, s.Max.X), std::max(Max.Y, s.Max.Y)}};
}

Rectangle Rectangle::Canon() const {
  Rectangle r = *this;
  if (r.Max.X < r.Min.X) std::swap(r.Min.X, r.Max.X);
  if (r.Max.Y < r.Min.Y) std::swap(r.Min.Y, r.Max.Y);
  return r;
}

image::Rectangle Rectangle::Round() const {
  // (0.2,0.8)-(3.1,4.0) becomes (0,0)-(4,4); (-0.5,-1.5)-(-0.2,2) becomes (-1,-2)-(0,2).
  return {{FloorToInt<int64_t>(static_cast<double>(Min.X)), FloorToInt<int64_t>(static_cast<double>(Min.Y))},
          {CeilToInt<int64_t>(static_cast<double>(Max.X)), CeilToInt<int64_t>(static_cast<double>(Max.Y))}};
}

std::string Rectangle::String() const { return Min.String() + "-" + Max.String(); }

}  // namespace teglo::f32
