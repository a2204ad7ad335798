#include "src/screen/frame_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zorvik::screen {

bool DamageRectSane(const Rect& r) {
  return r.w >= 1 && r.w <= kMaxDamageCoord && r.h >= 1 && r.h <= kMaxDamageCoord && r.x >= -kMaxDamageCoord &&
         r.x <= kMaxDamageCoord && r.y >= -kMaxDamageCoord && r.y <= kMaxDamageCoord;
}

namespace {

// a becomes the bounding box of a and b. Sane rectangles keep every edge within 2^30, so int
// holds the sums.
void MergeInto(Rect& a, const Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  a = {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

void DamageAcc::Add(std::span<const Rect> rects) {
  for (const Rect& r : rects) {
    if (full_) return;
    if (!DamageRectSane(r)) {
      MarkAll();
      return;
    }
    if (n_ < kMaxAccRects) {
      r_[n_++] = r;
      continue;
    }
    for (size_t i = 1; i < n_; ++i) MergeInto(r_[0], r_[i]);
    n_ = 1;
    MergeInto(r_[0], r);
  }
}

void DamageAcc::Merge(const DamageAcc& other) {
  if (other.full_) {
    MarkAll();
    return;
  }
  Add(other.Rects());
}

const char* TakeResultName(TakeResult r) {
  switch (r) {
    case TakeResult::kPublished: return "published";
    case TakeResult::kNoData: return "no data";
    case TakeResult::kNoFormat: return "no format";
    case TakeResult::kCorrupted: return "corrupted";
    case TakeResult::kEmpty: return "empty";
    case TakeResult::kShort: return "short";
    case TakeResult::kOutOfBounds: return "out of bounds";
    case TakeResult::kNoBuffer: return "no buffer";
  }
  return "unknown";
}

FramePool::Held& FramePool::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::exchange(o.pool_, nullptr);
    index_ = o.index_;
    data_ = o.data_;
    format_ = o.format_;
    serial_ = o.serial_;
  }
  return *this;
}

void FramePool::Held::Release() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->Release(index_);
}

FramePool::FramePool() = default;
FramePool::~FramePool() = default;

void FramePool::AddDamage(std::span<const Rect> rects) {
  std::lock_guard lock(mu_);
  pending_.Add(rects);
  for (Slot& s : slots_) s.since.Add(rects);
}

void FramePool::DamageUnknown() {
  std::lock_guard lock(mu_);
  pending_.MarkAll();
  for (Slot& s : slots_) s.since.MarkAll();
}

void FramePool::ForceWholeCopies() {
  std::lock_guard lock(mu_);
  force_whole_ = true;
}

int FramePool::Claim(size_t bytes) {
  // Never the newest frame: readers take only that one. Before the first publication slot 0,
  // unless a reader could still hold it (it cannot yet, but the rule costs nothing).
  int idx = front_ == 0 ? 1 : front_ == 1 ? 0 : (slots_[0].in_use > 0 ? 1 : 0);
  Slot& s = slots_[idx];
  if (s.in_use > 0) return -1;
  if (s.capacity < bytes) {
    s.data.reset();
    s.capacity = 0;
    s.since.MarkAll();
    s.data.reset(new (std::nothrow) uint8_t[bytes]);
    if (!s.data) return -1;
    s.capacity = bytes;
  }
  return idx;
}

std::optional<DamageAcc> FramePool::TakeSlotDamage(Slot& s, const FrameFormat& fmt) {
  std::optional<DamageAcc> out;
  if (!force_whole_ && s.serial != 0 && s.format == fmt && !s.since.Full()) out = s.since;
  s.since.Clear();
  return out;
}

TakeResult FramePool::TakeChunk(const Chunk& c, const FrameFormat& fmt) {
  if (c.data == nullptr || c.data_size == 0) return TakeResult::kNoData;
  // All arithmetic on the producer's numbers is 64-bit and signed, so no value wraps into a
  // span that passes the checks below.
  const int64_t row_bytes = int64_t{fmt.width} * 4;
  const int64_t frame_bytes = int64_t{fmt.height} * fmt.stride;
  if (fmt.width == 0 || fmt.height == 0 || fmt.stride == 0 || frame_bytes >= (int64_t{1} << 32) ||
      fmt.stride < row_bytes) {
    return TakeResult::kNoFormat;
  }
  const int64_t stride = c.stride == 0 ? int64_t{fmt.stride} : int64_t{c.stride};
  if ((c.flags & kChunkFlagCorrupted) != 0) return TakeResult::kCorrupted;
  if (c.size == 0) return TakeResult::kEmpty;
  // A stride narrower than a row (negative ones included) would make rows overlap or run
  // backwards out of the buffer.
  if (stride < row_bytes) return TakeResult::kShort;
  const int64_t span = (int64_t{fmt.height} - 1) * stride + row_bytes;
  if (int64_t{c.size} < span) return TakeResult::kShort;
  const int64_t start = c.offset % c.data_size;
  if (int64_t{c.data_size} - start < span) return TakeResult::kOutOfBounds;

  int idx;
  std::optional<DamageAcc> damage;
  {
    std::lock_guard lock(mu_);
    idx = Claim(static_cast<size_t>(frame_bytes));
    if (idx < 0) return TakeResult::kNoBuffer;
    damage = TakeSlotDamage(slots_[idx], fmt);
  }

  // The slot is neither the newest frame nor held, so no reader touches it while it is written.
  uint8_t* dst = slots_[idx].data.get();
  const uint8_t* src = c.data + start;
  bool whole = !damage.has_value();
  if (damage && !damage->Rects().empty()) {
    std::array<Rect, kMaxAccRects> clipped;
    size_t n = 0;
    int64_t area = 0;
    for (const Rect& r : damage->Rects()) {
      const int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
      const int64_t x1 = std::min<int64_t>(int64_t{r.x} + r.w, fmt.width);
      const int64_t y1 = std::min<int64_t>(int64_t{r.y} + r.h, fmt.height);
      if (x1 <= x0 || y1 <= y0) continue;
      clipped[n++] = {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
      area += (x1 - x0) * (y1 - y0);
    }
    if (area < int64_t{fmt.width} * fmt.height) {
      for (size_t i = 0; i < n; ++i) {
        const Rect& r = clipped[i];
        for (int row = r.y; row < r.y + r.h; ++row) {
          std::memcpy(dst + int64_t{row} * fmt.stride + int64_t{r.x} * 4, src + row * stride + int64_t{r.x} * 4,
                      static_cast<size_t>(r.w) * 4);
        }
      }
    } else {
      whole = true;
    }
  }
  if (whole) {
    if (stride == fmt.stride) {
      // Up to the end of the last row's pixels: the span is all the chunk is known to hold.
      std::memcpy(dst, src, static_cast<size_t>(span));
    } else {
      for (uint32_t row = 0; row < fmt.height; ++row) {
        std::memcpy(dst + int64_t{row} * fmt.stride, src + row * stride, static_cast<size_t>(row_bytes));
      }
    }
  }

  if (before_publish_) before_publish_();
  std::lock_guard lock(mu_);
  Slot& s = slots_[idx];
  s.format = fmt;
  s.serial = ++serial_;
  front_ = idx;
  // The buffers' damage reaches the readers together with the frame that shows it.
  acc_.Merge(pending_);
  pending_.Clear();
  return TakeResult::kPublished;
}

std::optional<FramePool::Acquired> FramePool::Acquire() {
  std::lock_guard lock(mu_);
  if (front_ < 0) return std::nullopt;
  Slot& s = slots_[front_];
  ++s.in_use;
  Acquired got{Held(this, front_, s.data.get(), s.format, s.serial), acc_};
  acc_.Clear();
  return got;
}

void FramePool::Release(int index) {
  if (index != 0 && index != 1) return;
  std::lock_guard lock(mu_);
  if (slots_[index].in_use > 0) --slots_[index].in_use;
}

void FramePool::PutDamage(const DamageAcc& damage) {
  std::lock_guard lock(mu_);
  acc_.Merge(damage);
}

std::optional<FrameFormat> FramePool::Format() const {
  std::lock_guard lock(mu_);
  if (front_ < 0) return std::nullopt;
  return slots_[front_].format;
}

bool FramePool::HasFrame() const {
  std::lock_guard lock(mu_);
  return front_ >= 0;
}

}  // namespace zorvik::screen
