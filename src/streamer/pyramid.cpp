#include "src/streamer/pyramid.h"

// libxxhash's own inline build of XXH64: the streaming updates of 512-byte tile rows are too short
// to pay for a library call each.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <climits>

#include "src/base/error.h"
#include "src/parallel/parallel.h"

namespace zorvik::streamer {

namespace {

// Re-halving only changed squares pays while they cover less than half a level and fewer than
// this many level pixels; past that one sequential pass over the whole level is cheaper.
constexpr int64_t kMaxDirtyPixels = 524288;
// Tiles hashed side by side in one sweep over their rows: their states stay in L1.
constexpr int kSweepTiles = 32;

const uint8_t* RowOf(ImageView v, int y) { return v.pix + static_cast<ptrdiff_t>(y) * v.stride; }

// Calls fn over disjoint tile ranges [lo, hi) covering [0, tiles), in parallel. A tile weighs as
// much as the 128 pixel rows it spans, so the row splitter plans workers for tile work as it
// would for the same rows of pixels.
template <class F>
void ForTiles(int tiles, F&& fn) {
  ZORVIK_CHECK(tiles <= INT_MAX / kTileSize, "pyramid: too many tiles");
  parallel::Rows(tiles * kTileSize, [&](int lo, int hi) {
    int first = (lo + kTileSize - 1) / kTileSize;
    int end = (hi + kTileSize - 1) / kTileSize;
    if (first < end) fn(first, end);
  });
}

// Hashes the level-0 tiles [lo, hi) that need it (all, or the damaged ones, the others keeping
// their previous hash). The tiles of one tile row are swept together, one XXH64 state each, so
// the frame is read front to back rather than tile by tile. With a level-1 image given (every
// tile hashed), each pair of rows is also halved into it while it is still in cache, and with a
// level-2 image each pair of level-1 rows so made into that: the square of a tile at levels 1 and
// 2 depends on that tile alone.
void HashTiles(ImageView src, GridDim grid, int lo, int hi, const uint8_t* damaged,
               std::span<const uint64_t> prev, std::span<uint64_t> out, MutableImageView level1,
               MutableImageView level2) {
  XXH64_state_t states[kSweepTiles];
  int index[kSweepTiles];
  int t = lo;
  while (t < hi) {
    const int ty = t / grid.cols;
    const int row_end = std::min(hi, (ty + 1) * grid.cols);
    while (t < row_end) {
      int k = 0;
      for (; t < row_end && k < kSweepTiles; ++t) {
        if (damaged != nullptr && damaged[t] == 0) {
          out[t] = prev[t];
        } else {
          index[k++] = t;
        }
      }
      if (k == 0) continue;
      const int y0 = ty * kTileSize;
      const int y1 = std::min(src.height, y0 + kTileSize);
      // Without damage the chunk's tiles are adjacent: level-1 columns [hx0, hx1) are theirs.
      const int hx0 = (index[0] - ty * grid.cols) * (kTileSize / 2);
      const int hx1 = std::min(level1.width, (index[k - 1] - ty * grid.cols + 1) * (kTileSize / 2));
      const int qx0 = hx0 / 2, qx1 = std::min(level2.width, (hx1 + 1) / 2);
      const ImageView half{level1.pix, level1.width, level1.height, level1.stride};
      for (int j = 0; j < k; ++j) XXH64_reset(&states[j], 0);
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = RowOf(src, y);
        for (int j = 0; j < k; ++j) {
          const int x = (index[j] - ty * grid.cols) * kTileSize;
          const int w = std::min(kTileSize, src.width - x);
          XXH64_update(&states[j], row + static_cast<ptrdiff_t>(x) * kBytesPerPixel, static_cast<size_t>(w) * kBytesPerPixel);
        }
        // After the lower row of a pair, or the last row of an odd height.
        if (level1.pix != nullptr && (y % 2 == 1 || y + 1 == src.height)) {
          const int y1 = y / 2;
          HalfRegionInto(src, level1, hx0, y1, hx1, y1 + 1);
          if (level2.pix != nullptr && (y1 % 2 == 1 || y1 + 1 == level1.height)) {
            HalfRegionInto(half, level2, qx0, y1 / 2, qx1, y1 / 2 + 1);
          }
        }
      }
      for (int j = 0; j < k; ++j) out[index[j]] = XXH64_digest(&states[j]);
    }
  }
}

// Makes sure the buffers have an entry and memory for level l of the given size; false when what
// they hold cannot serve as that level's previous pixels.
MutableImageView PrepareLevel(LevelBuffers& buffers, int l, Extent ext, bool& held) {
  if (buffers.bufs.size() <= static_cast<size_t>(l)) buffers.bufs.resize(l + 1);
  if (buffers.held.size() <= static_cast<size_t>(l)) buffers.held.resize(l + 1);
  held = buffers.held[l] == ext;
  std::vector<uint8_t>& buf = buffers.bufs[l];
  const size_t need = static_cast<size_t>(ext.width) * static_cast<size_t>(ext.height) * kBytesPerPixel;
  if (buf.capacity() < need) {
    buf = std::vector<uint8_t>(need);
    held = false;
  } else if (buf.size() < need) {
    buf.resize(need);
  }
  return {buf.data(), ext.width, ext.height, ext.width * kBytesPerPixel};
}

// Flags the level-0 tiles that the damage rectangles touch; empty or inverted rectangles touch
// none, and the others are clipped to the grid.
void FlagDamage(std::span<const screen::Rect> damage, GridDim grid, std::vector<uint8_t>& flags) {
  flags.assign(static_cast<size_t>(grid.cols) * static_cast<size_t>(grid.rows), 0);
  for (const screen::Rect& r : damage) {
    if (r.w <= 0 || r.h <= 0) continue;
    const int64_t c0 = std::max<int64_t>(0, r.x / kTileSize);
    const int64_t c1 = std::min<int64_t>(grid.cols - 1, (static_cast<int64_t>(r.x) + r.w - 1) / kTileSize);
    const int64_t r0 = std::max<int64_t>(0, r.y / kTileSize);
    const int64_t r1 = std::min<int64_t>(grid.rows - 1, (static_cast<int64_t>(r.y) + r.h - 1) / kTileSize);
    for (int64_t ty = r0; ty <= r1; ++ty) {
      for (int64_t tx = c0; tx <= c1; ++tx) flags[static_cast<size_t>(tx + ty * grid.cols)] = 1;
    }
  }
}

// Re-halves into level l the squares of the changed level-0 tiles; returns how many it halved.
int ReduceDirty(ImageView below, MutableImageView level, std::span<const uint8_t> changed, GridDim grid0, int l) {
  const int span = std::max(1, kTileSize >> l);
  int squares = 0;
  for (size_t i = 0; i < changed.size(); ++i) {
    if (changed[i] == 0) continue;
    const int tx = static_cast<int>(i % static_cast<size_t>(grid0.cols));
    const int ty = static_cast<int>(i / static_cast<size_t>(grid0.cols));
    const int x0 = span * tx;
    const int y0 = span * ty;
    const int x1 = std::min(level.width, x0 + span);
    const int y1 = std::min(level.height, y0 + span);
    if (x0 >= x1 || y0 >= y1) continue;
    HalfRegionInto(below, level, x0, y0, x1, y1);
    ++squares;
  }
  return squares;
}

// Gives each level below the depth its pixels from the level below, in the buffers; forgets
// the others. level1 is already built when it has pixels.
void BuildLevels(const std::vector<Extent>& extents, int depth, LevelBuffers& buffers, const uint8_t* changed,
                 int changed_count, GridDim grid0, MutableImageView level1, MutableImageView level2,
                 Pyramid& pyramid) {
  const size_t ntiles0 = static_cast<size_t>(grid0.cols) * static_cast<size_t>(grid0.rows);
  const int levels = static_cast<int>(extents.size());
  ImageView below = pyramid.levels[0];
  for (int l = 1; l < levels; ++l) {
    LevelStats& stats = buffers.stats.levels[l];
    if (l >= std::max(depth, 1)) {
      buffers.Forget(l);
      stats = {LevelPath::kNoPixels, 0};
      continue;
    }
    const MutableImageView made = l == 1 ? level1 : l == 2 ? level2 : MutableImageView{};
    const bool prebuilt = made.pix != nullptr;
    bool held = false;
    MutableImageView level = prebuilt ? made : PrepareLevel(buffers, l, extents[l], held);
    bool squares = false;
    if (!prebuilt && changed != nullptr && held) {
      const int64_t f = std::max(1, kTileSize >> l);
      const int64_t dirty_pixels = changed_count * f * f;
      squares = 2 * dirty_pixels < static_cast<int64_t>(level.width) * level.height && dirty_pixels < kMaxDirtyPixels;
    }
    if (squares) {
      stats = {LevelPath::kSquares, ReduceDirty(below, level, {changed, ntiles0}, grid0, l)};
    } else {
      if (!prebuilt) ScaleBgraInto(below, level);
      stats = {LevelPath::kFull, 0};
    }
    buffers.held[l] = extents[l];
    pyramid.levels[l] = level;
    below = level;
  }
}

void PutLittleEndian(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::vector<Extent> LevelExtents(int width, int height, int level_limit) {
  std::vector<Extent> extents{{std::max(0, width), std::max(0, height)}};
  for (;;) {
    const Extent last = extents.back();
    const int k = static_cast<int>(extents.size()) - 1;
    if (k >= level_limit || (last.width <= kTileSize && last.height <= kTileSize)) break;
    extents.push_back({(last.width + 1) / 2, (last.height + 1) / 2});
  }
  return extents;
}

GridDim GridOf(Extent extent) {
  return {(extent.width + kTileSize - 1) / kTileSize, (extent.height + kTileSize - 1) / kTileSize};
}

std::optional<ImageView> Pyramid::Level(int n) const {
  if (n < 0 || n >= static_cast<int>(levels.size()) || levels[n].pix == nullptr) return std::nullopt;
  return levels[n];
}

uint64_t TileHash(ImageView image, int x, int y, int width, int height) {
  XXH64_state_t state;
  XXH64_reset(&state, 0);
  for (int r = y; r < y + height; ++r) {
    XXH64_update(&state, RowOf(image, r) + static_cast<ptrdiff_t>(x) * kBytesPerPixel,
                 static_cast<size_t>(width) * kBytesPerPixel);
  }
  return XXH64_digest(&state);
}

uint64_t FoldChildHashes(const LevelHashes& hashes, int child_level, int tx, int ty) {
  const GridDim child = hashes.GridDims(child_level);
  uint8_t bytes[32];
  size_t n = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int cx = 2 * tx + dx;
      const int cy = 2 * ty + dy;
      if (cx >= child.cols || cy >= child.rows) continue;
      const uint64_t h = hashes.Get(child_level, cx, cy);
      if (h == 0) return 0;  // an unknown child leaves the parent unknown
      PutLittleEndian(bytes + n, h);
      n += 8;
    }
  }
  if (n == 0) return 0;
  const uint64_t h = XXH64(bytes, n, 0);
  return h == 0 ? 1 : h;
}

PyramidBuild BuildPyramidHashed(ImageView src, int level_limit, int depth, LevelBuffers& buffers,
                                const LevelHashes* previous, std::span<const screen::Rect> damage,
                                bool damage_known) {
  const std::vector<Extent> extents = LevelExtents(src.width, src.height, level_limit);
  const int levels = static_cast<int>(extents.size());
  std::vector<GridDim> grids(levels);
  for (int l = 0; l < levels; ++l) grids[l] = GridOf(extents[l]);
  const GridDim grid0 = grids[0];
  const int ntiles0 = grid0.cols * grid0.rows;

  auto hashes = std::make_shared<LevelHashes>(grids);
  BuildStats& stats = buffers.stats;
  stats.levels.assign(levels, {});
  stats.levels[0].path = LevelPath::kSource;

  // Hashes of an earlier frame line up tile for tile only on the same level-0 grid.
  const bool comparable = previous != nullptr && previous->GridDims(0) == grid0;
  const uint8_t* damaged = nullptr;
  if (comparable && damage_known) {
    FlagDamage(damage, grid0, buffers.damaged);
    damaged = buffers.damaged.data();
  }
  std::span<const uint64_t> prev0 = comparable ? previous->Values(0) : std::span<const uint64_t>();
  std::span<uint64_t> new0 = hashes->Values(0);
  stats.tiles_hashed =
      damaged != nullptr ? static_cast<int>(std::count(damaged, damaged + ntiles0, 1)) : ntiles0;
  stats.tiles_copied = ntiles0 - stats.tiles_hashed;
  // Without comparable hashes levels 1 and 2 are halved whole anyway, and with every tile damaged
  // nearly whole (the squares of changed tiles): in the same pass as the hashing, while the rows
  // are still in cache. Without damage information every tile is hashed too, but most frames then
  // change a few tiles, whose squares alone are re-halved later.
  const bool all_damaged = damaged != nullptr && stats.tiles_hashed == ntiles0;
  if (all_damaged) damaged = nullptr;
  MutableImageView level1, level2;
  if ((!comparable || all_damaged) && levels > 1 && depth > 1) {
    bool held = false;
    level1 = PrepareLevel(buffers, 1, extents[1], held);
    if (levels > 2 && depth > 2) level2 = PrepareLevel(buffers, 2, extents[2], held);
  }
  // A few damaged tiles are less work than waking helper threads: split only when the pixels to
  // hash amount to as many full-width rows as the row splitter would split.
  const int64_t hashed_rows = static_cast<int64_t>(stats.tiles_hashed) * kTileSize * kTileSize / std::max(1, src.width);
  if (parallel::PlanFor(static_cast<int>(std::min<int64_t>(hashed_rows, INT_MAX)), parallel::Processors()).workers < 2) {
    HashTiles(src, grid0, 0, ntiles0, damaged, prev0, new0, level1, level2);
  } else {
    ForTiles(ntiles0,
             [&](int lo, int hi) { HashTiles(src, grid0, lo, hi, damaged, prev0, new0, level1, level2); });
  }

  const uint8_t* changed = nullptr;
  int changed_count = -1;
  if (comparable) {
    buffers.dirty.resize(ntiles0);
    changed_count = 0;
    for (int i = 0; i < ntiles0; ++i) {
      buffers.dirty[i] = new0[i] != prev0[i] ? 1 : 0;
      changed_count += buffers.dirty[i];
    }
    changed = buffers.dirty.data();
  }
  stats.tiles_changed = changed_count;

  PyramidBuild out;
  out.pyramid.grids = grids;
  out.pyramid.levels.assign(levels, ImageView{});
  out.pyramid.levels[0] = src;
  BuildLevels(extents, depth, buffers, changed, changed_count, grid0, level1, level2, out.pyramid);

  for (int l = 1; l < levels; ++l) {
    for (int ty = 0; ty < grids[l].rows; ++ty) {
      for (int tx = 0; tx < grids[l].cols; ++tx) hashes->Set(l, tx, ty, FoldChildHashes(*hashes, l - 1, tx, ty));
    }
  }
  out.hashes = std::move(hashes);
  return out;
}

}  // namespace zorvik::streamer
