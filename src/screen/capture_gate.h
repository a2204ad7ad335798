// The bookkeeping every capture back-end runs on each capture: is the asked region on the
// screen, has anything changed since the last capture of that region, and may only the changed
// rows be written into the caller's buffer instead of the whole region. Each back-end owns one
// CaptureGate and one ConvTarget; the damage helpers are plain functions.
//
//   ZORVIK_TRY_ASSIGN(Rect c, ClampRegion(asked, screen_w, screen_h));
//   DamageReport d = DamageForCapture(src_rects, true, gate.RegionMatches(asked), capture_rect);
//   MergeOverlaps(d.rects);
//   if (CanConvertDamageOnly(conv, buf, c.w, c.h, d.known, d.rects)) { /* damaged rows only */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "src/base/error.h"
#include "src/screen/screen.h"

namespace zorvik::screen {

// The part of the region that lies on a screen of w x h pixels. Errors: "region has
// non-positive dimensions", "region is outside screen bounds".
Result<Rect> ClampRegion(const Rect& r, int screen_w, int screen_h);

// What the last successful capture was taken from: the back-end's frame serial (0 = none) and
// the region exactly as the caller asked for it, before clamping.
class CaptureGate {
 public:
  // The recorded serial when the recorded region is r, else 0.
  uint64_t SerialFor(const Rect& r) const;
  // A serial is recorded and the recorded region is r.
  bool RegionMatches(const Rect& r) const;
  void Record(uint64_t serial, const Rect& r);
  // Forgets the last capture: the next one is taken whole and reported as changed.
  void Reset() { Record(0, {}); }

 private:
  mutable std::mutex mu_;
  uint64_t serial_ = 0;
  Rect region_;
};

// Which caller buffer holds the last converted image, by the buffer's id (memory freed and taken
// again at the same address is another buffer) and its length, with the image's size.
class ConvTarget {
 public:
  // The buffer is not empty, w and h are positive, and buffer id, length, w and h are the
  // recorded ones.
  bool Holds(const PixelBuffer& buf, int w, int h) const;
  // Records the buffer of the image just handed out; an empty buffer or a non-positive size
  // clears the record.
  void Record(const PixelBuffer& buf, int w, int h);

 private:
  mutable std::mutex mu_;
  uint64_t id_ = 0;
  size_t n_ = 0;
  int w_ = 0;
  int h_ = 0;
};

// The source damage (in screen pixels) as it concerns one capture: each rectangle clipped to the
// capture rectangle and made relative to its corner, empty ones dropped. Unknown when the
// source damage is unknown or the capture is of another region than the one before.
DamageReport DamageForCapture(std::vector<Rect> rects, bool known, bool same_region, const Rect& capture);

// Joins overlapping rectangles into their bounding boxes until no two overlap (rectangles that
// only touch stay apart). The order of the result carries no meaning.
void MergeOverlaps(std::vector<Rect>& rects);

// Whether writing only the damaged rows into buf gives the right image: the damage is known,
// buf holds the previous image of exactly this size, the rectangles lie inside it and do not
// overlap, and together they cover less than three quarters of it.
bool CanConvertDamageOnly(const ConvTarget& target, const PixelBuffer& buf, int w, int h, bool known,
                          std::span<const Rect> rects);

}  // namespace zorvik::screen
