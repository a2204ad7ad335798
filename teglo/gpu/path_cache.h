// The path cache: GPU vertex buffers of clip paths kept while consecutive frames draw them. A
// path's vertices depend on the operation that carries its data, whether it is filled or
// stroked (and how wide), and the linear part of its transform; the translation is left out, so
// two uses of one path that differ only in where they are drawn share one entry (the fractional
// part of the first use's translation included).
//
// Lifecycle per frame: the collection looks keys up (Get marks them used) and stores the bounds
// of new ones (Put, without GPU data); BuildPath fills in the buffers; Frame at the end releases
// every entry the frame did not use.
//
// Internal to the renderer; used on its rendering thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/image/image.h"
#include "teglo/op/reader.h"

namespace teglo::gpu {

// The identity of a path's vertices. Compared field by field; the floats compare as values with
// −0 equal to +0, and a NaN equal to the same NaN, so that every key finds itself.
struct OpKey {
  bool outline = false;
  float strokeWidth = 0;
  float sx = 0, hx = 0, sy = 0, hy = 0;  // the linear part of the transform
  op::Key key;                            // the operation that carries the path data

  // The key with t's linear part; the translation is not part of the key.
  OpKey SetTransform(const f32::Affine2D& t) const {
    auto e = t.Elems();  // sx, hx, ox, hy, sy, oy
    OpKey k = *this;
    k.sx = e[0];
    k.hx = e[1];
    k.hy = e[3];
    k.sy = e[4];
    return k;
  }

  friend bool operator==(const OpKey& a, const OpKey& b);
};

// A path's vertices on the GPU. A path without vertices has no buffer.
struct PathData {
  int ncurves = 0;  // the number of 32-byte vertices
  std::unique_ptr<driver::Buffer> data;
};

// An immutable vertex buffer of the bytes (whole vertices). A creation failure is a fatal stop
// with the device's error.
PathData BuildPath(driver::Device& device, std::span<const std::byte> verts);

struct OpCacheValue {
  std::optional<PathData> data;  // none while only the bounds are known
  image::Rectangle bounds;       // the vertices' bounds rounded outward
  OpKey key;
  bool keep = false;  // used in the current frame
};

class OpCache {
 public:
  OpCache() = default;
  OpCache(const OpCache&) = delete;
  OpCache& operator=(const OpCache&) = delete;
  ~OpCache() { Release(); }

  // The entry of the key, marked as used in this frame; nullptr when absent. Valid until the
  // next Put, Frame or Release.
  OpCacheValue* Get(const OpKey& key);
  // Stores the value under the key (marked as used), replacing a present entry and releasing
  // its buffer; a new key takes the most recently freed slot, else a new one.
  void Put(const OpKey& key, OpCacheValue value);
  // The end of a frame: every entry not used in it is released and its slot freed.
  void Frame();
  // Releases every entry.
  void Release();

  // The number of entries.
  size_t Size() const { return index_.size(); }

 private:
  struct Hash {
    size_t operator()(const OpKey& k) const;
  };
  struct Slot {
    OpCacheValue value;
    bool used = false;  // holds an entry (a freed slot's stale key is not in the index)
  };

  std::unordered_map<OpKey, size_t, Hash> index_;  // key to slot number
  std::vector<size_t> freelist_;
  std::vector<Slot> slots_;
};

}  // namespace teglo::gpu
