/*
 * Clamps sizes into constraint ranges, derives tightened or loosened ranges from them, and reads
 * the shared locale with an empty fallback.
 */
#include "teglo/layout/context.h"

#include <algorithm>

namespace teglo::layout {

image::Point Constraints::Constrain(image::Point size) const {
  // Min is applied before Max, so Min.X 10, Max.X 5 and size.X 3 give 10 and then 5.
  if (size.X < Min.X) size.X = Min.X;
  if (size.Y < Min.Y) size.Y = Min.Y;
  if (size.X > Max.X) size.X = Max.X;
  if (size.Y > Max.Y) size.Y = Max.Y;
  return size;
}

Constraints Constraints::AddMin(image::Point delta) const {
  Constraints c = *this;
  c.Min.X = std::min(std::max<int64_t>(c.Min.X + delta.X, 0), c.Max.X);
  c.Min.Y = std::min(std::max<int64_t>(c.Min.Y + delta.Y, 0), c.Max.Y);
  return c;
}

Constraints Constraints::SubMax(image::Point delta) const {
  Constraints c = *this;
  c.Max.X = std::max<int64_t>(c.Max.X - delta.X, 0);
  c.Max.Y = std::max<int64_t>(c.Max.Y - delta.Y, 0);
  c.Min.X = std::min(c.Min.X, c.Max.X);
  c.Min.Y = std::min(c.Min.Y, c.Max.Y);
  return c;
}

const io::system::Locale& SharedLocale::Get() const {
  // A function-local static, so an empty reference still yields a locale that outlives every
  // caller.
  static const io::system::Locale kEmpty;
  return p_ ? *p_ : kEmpty;
}

}  // namespace teglo::layout
