#include "teglo/gpu/path_cache.h"

#include <bit>
#include <string>
#include <utility>

#include "teglo/base/fatal.h"

namespace teglo::gpu {
namespace {

// The float's bits with −0 taken as +0: equal for equal values and for the same NaN.
uint32_t Canon(float f) { return f == 0 ? 0 : std::bit_cast<uint32_t>(f); }

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

bool operator==(const OpKey& a, const OpKey& b) {
  return a.outline == b.outline && Canon(a.strokeWidth) == Canon(b.strokeWidth) && Canon(a.sx) == Canon(b.sx) &&
         Canon(a.hx) == Canon(b.hx) && Canon(a.sy) == Canon(b.sy) && Canon(a.hy) == Canon(b.hy) && a.key == b.key;
}

size_t OpCache::Hash::operator()(const OpKey& k) const {
  uint64_t h = std::hash<op::Key>()(k.key);
  h = Mix(h, uint64_t{Canon(k.sx)} << 32 | Canon(k.hx));
  h = Mix(h, uint64_t{Canon(k.sy)} << 32 | Canon(k.hy));
  h = Mix(h, uint64_t{Canon(k.strokeWidth)} << 1 | (k.outline ? 1 : 0));
  return static_cast<size_t>(h);
}

PathData BuildPath(driver::Device& device, std::span<const std::byte> verts) {
  PathData p;
  p.ncurves = static_cast<int>(verts.size() / 32);
  // A path without vertices draws nothing; a buffer of no bytes is not a valid object on every
  // back-end.
  if (verts.empty()) return p;
  auto made = device.NewImmutableBuffer(driver::BufferBinding::kVertices,
                                        {reinterpret_cast<const uint8_t*>(verts.data()), verts.size()});
  if (!made) Fatal(made.error().Text());
  p.data = std::move(*made);
  return p;
}

OpCacheValue* OpCache::Get(const OpKey& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  OpCacheValue& v = slots_[it->second].value;
  v.keep = true;
  return &v;
}

void OpCache::Put(const OpKey& key, OpCacheValue value) {
  value.keep = true;
  value.key = key;
  size_t slot;
  if (auto it = index_.find(key); it != index_.end()) {
    slot = it->second;
  } else if (!freelist_.empty()) {
    slot = freelist_.back();
    freelist_.pop_back();
    index_.emplace(key, slot);
  } else {
    slot = slots_.size();
    slots_.emplace_back();
    index_.emplace(key, slot);
  }
  Slot& s = slots_[slot];
  s.value = std::move(value);  // a replaced entry's buffer is released with it
  s.used = true;
}

void OpCache::Frame() {
  freelist_.clear();
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    bool kept = s.value.keep;
    s.value.keep = false;
    if (kept) continue;
    if (s.used) {
      s.value.data.reset();  // releases the buffer
      // Only an entry's own key leaves the index: a slot freed in an earlier frame still holds
      // its old key, which may since have come back in another slot.
      index_.erase(s.value.key);
      s.used = false;
    }
    freelist_.push_back(i);
  }
}

void OpCache::Release() {
  for (Slot& s : slots_) s.value.keep = false;
  Frame();
  index_.clear();
  freelist_.clear();
  slots_.clear();
}

}  // namespace teglo::gpu
