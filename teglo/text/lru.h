// A least-recently-used cache: Get moves a hit to the most recent place, Put adds an entry as the
// most recent and drops the least recent one past the capacity. The text shaper's four caches
// (laid-out paragraphs, run outlines, run bitmaps, decoded bitmap glyphs) are instances of it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace teglo::text {

inline constexpr size_t kCacheCapacity = 1000;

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
