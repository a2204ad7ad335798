/*
 * Works out, for each capture, which region is taken and whether only its damaged pixels need
 * converting. CaptureGate and ConvTarget each keep, under their own mutex, what the previous
 * capture and conversion used, so the next call can compare against it. The damage functions clip
 * the source rectangles to the capture, merge them, and check them against that record.
 */
#include "src/screen/capture_gate.h"

#include <algorithm>

namespace zorvik::screen {
namespace {

// The comparisons are strict, so rectangles that share only an edge or a corner do not overlap:
// {0,0,10,10} and {10,0,10,10} stay apart.
bool Overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

Rect Union(const Rect& a, const Rect& b) {
  int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// Example: {-10,-10,100,100} on 1920x1080 gives x0 0 and w min(90,1920)-0 = 90, so the result is
// {0,0,90,90}.
Result<Rect> ClampRegion(const Rect& r, int screen_w, int screen_h) {
  if (r.w <= 0 || r.h <= 0) return Fail("region has non-positive dimensions");
  // In 64 bits: a caller's huge x + w must not wrap into the screen.
  int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
  int64_t w = std::min<int64_t>(int64_t{r.x} + r.w, screen_w) - x0;
  int64_t h = std::min<int64_t>(int64_t{r.y} + r.h, screen_h) - y0;
  // A region that starts at or past the right or bottom edge, such as x 1920, leaves w or h at
  // zero or below and fails here.
  if (w <= 0 || h <= 0) return Fail("region is outside screen bounds");
  return Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(w), static_cast<int>(h)};
}

uint64_t CaptureGate::SerialFor(const Rect& r) const {
  std::lock_guard lock(mu_);
  return region_ == r ? serial_ : 0;
}

bool CaptureGate::RegionMatches(const Rect& r) const {
  std::lock_guard lock(mu_);
  // Serial 0 means nothing is recorded, so a fresh gate does not match even the default empty
  // region.
  return serial_ != 0 && region_ == r;
}

void CaptureGate::Record(uint64_t serial, const Rect& r) {
  std::lock_guard lock(mu_);
  serial_ = serial;
  region_ = r;
}

bool ConvTarget::Holds(const PixelBuffer& buf, int w, int h) const {
  std::lock_guard lock(mu_);
  return !buf.empty() && w > 0 && h > 0 && buf.id() == id_ && buf.size() == n_ && w == w_ && h == h_;
}

void ConvTarget::Record(const PixelBuffer& buf, int w, int h) {
  std::lock_guard lock(mu_);
  if (buf.empty() || w <= 0 || h <= 0) {
    id_ = 0;
    n_ = 0;
    w_ = h_ = 0;
    return;
  }
  id_ = buf.id();
  n_ = buf.size();
  w_ = w;
  h_ = h;
}

DamageReport DamageForCapture(std::vector<Rect> rects, bool known, bool same_region, const Rect& capture) {
  if (!known || !same_region) return {};
  size_t out = 0;
  for (const Rect& r : rects) {
    int x0 = std::max(r.x, capture.x), x1 = std::min(r.x + r.w, capture.x + capture.w);
    if (x0 >= x1) continue;
    int y0 = std::max(r.y, capture.y), y1 = std::min(r.y + r.h, capture.y + capture.h);
    if (y0 >= y1) continue;
    // The write index out never passes the element being read, so the by-value vector is compacted
    // in place in its original order. With capture {100,50,200,100}, {110,60,5,5} becomes
    // {10,10,5,5}.
    rects[out++] = Rect{x0 - capture.x, y0 - capture.y, x1 - x0, y1 - y0};
  }
  rects.resize(out);
  return {std::move(rects), true};
}

void MergeOverlaps(std::vector<Rect>& rects) {
  bool merged = true;
  // Whole passes repeat because a rectangle that grew may now overlap one it was already compared
  // with.
  while (merged) {
    merged = false;
    for (size_t i = 0; i < rects.size(); ++i) {
      size_t k = i + 1;
      while (k < rects.size()) {
        // After a merge, k is not advanced, so the rectangle moved in from the back is tested
        // against the grown rectangle i.
        if (Overlap(rects[i], rects[k])) {
          rects[i] = Union(rects[i], rects[k]);
          rects[k] = rects.back();
          rects.pop_back();
          merged = true;
        } else {
          ++k;
        }
      }
    }
  }
}

bool CanConvertDamageOnly(const ConvTarget& target, const PixelBuffer& buf, int w, int h, bool known,
                          std::span<const Rect> rects) {
  if (!known || !target.Holds(buf, w, h)) return false;
  double area = 0;
  for (size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    if (r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0 || r.x + r.w > w || r.y + r.h > h) return false;
    for (size_t k = i + 1; k < rects.size(); ++k) {
      if (Overlap(r, rects[k])) return false;
    }
    area += static_cast<double>(r.w) * r.h;
  }
  // The area is summed in double so the products cannot overflow int. The test is strict: for
  // 100x40 the limit is 3000, and exactly 3000 is refused.
  return area < 0.75 * static_cast<double>(w) * h;
}

}  // namespace zorvik::screen
