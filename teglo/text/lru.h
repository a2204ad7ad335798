// A least-recently-used cache: Get moves a hit to the most recent place, Put adds an entry as the
// most recent and drops the least recent one past the capacity. The text shaper's four caches
// (laid-out paragraphs, run outlines, run bitmaps, decoded bitmap glyphs) are instances of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "teglo/text/text.h"

namespace teglo::text {

inline constexpr size_t kCacheCapacity = 1000;

// Adds 0xE88177E3 to the process-wide seed counter (atomically, wrapping) and returns the new
// value: the seed of one glyph-run cache.
uint32_t NextGlyphCacheSeed();

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LRU {
 public:
  explicit LRU(size_t capacity = kCacheCapacity) : capacity_(capacity) {}

  // The value under key, now the most recent; null on a miss. Valid until the next Put.
  V* Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // Stores value under key as the most recent entry (replacing an entry of the same key) and
  // drops the least recent entry past the capacity.
  V& Put(const K& key, V value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return it->second->second;
    }
    entries_.emplace_front(key, std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
    if (index_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
    return entries_.front().second;
  }

  size_t Size() const { return index_.size(); }

 private:
  using Entries = std::list<std::pair<K, V>>;
  size_t capacity_;
  Entries entries_;  // most recent first
  std::unordered_map<K, typename Entries::iterator, Hash, Eq> index_;
};

}  // namespace teglo::text

namespace teglo::text {

// A cache of glyph runs by a hash of the run, verified on every hit: the run's glyph identifiers,
// their positions relative to the run's first glyph and their offsets must match the stored ones,
// so a hash collision is a miss (and the Put that follows replaces the entry). Positions are
// relative, so the same run drawn elsewhere hits. The offsets move glyphs too: a run that differs
// only in them must not take another run's drawing.
template <class V>
class GlyphLRU {
 public:
  // The hash of a run under this cache's seed; the empty run hashes to 0. The seed is drawn from
  // a process-wide counter on first use, so each cache has its own.
  uint64_t Hash(std::span<const Glyph> run) {
    if (seed_ == 0) seed_ = NextGlyphCacheSeed();
    if (run.empty()) return 0;
    uint64_t h = seed_;
    const int32_t x0 = run[0].X.v;
    for (const Glyph& g : run) {
      const int64_t d = static_cast<int32_t>(static_cast<uint32_t>(g.X.v) - static_cast<uint32_t>(x0));
      h = (h + static_cast<uint64_t>(d)) * 0x17658B5600B57Bu;
      h = (h + g.ID) * 0xCF862C0FA5AD5u;
    }
    return h;
  }

  V* Get(uint64_t hash, std::span<const Glyph> run) {
    Value* v = cache_.Get(hash);
    if (v == nullptr || v->glyphs.size() != run.size()) return nullptr;
    for (size_t i = 0; i < run.size(); ++i) {
      const Info& info = v->glyphs[i];
      if (info.id != run[i].ID || info.x != run[i].X - run[0].X || info.offset != run[i].Offset) return nullptr;
    }
    return &v->v;
  }

  V& Put(uint64_t hash, std::span<const Glyph> run, V value) {
    Value entry{std::move(value), {}};
    entry.glyphs.reserve(run.size());
    for (const Glyph& g : run) entry.glyphs.push_back({g.ID, g.X - run[0].X, g.Offset});
    return cache_.Put(hash, std::move(entry)).v;
  }

  size_t Size() const { return cache_.Size(); }

 private:
  struct Info {
    GlyphID id;
    Fixed x;
    FixedPoint offset;
  };
  struct Value {
    V v;
    std::vector<Info> glyphs;
  };
  uint64_t seed_ = 0;
  LRU<uint64_t, Value> cache_;
};

}  // namespace teglo::text
