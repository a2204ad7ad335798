// The tile pyramid of a captured frame and the hashes of its tiles.
//
// Level 0 is the captured image; each level above is half the one below (an odd size gives the
// larger half) up to the first that fits one tile, or the level limit. Every level is cut into
// 128 × 128 tiles and every tile of every level gets a 64-bit hash (XXH64, seed 0; 0 means "no
// hash known"). Streamers compare these hashes with what a device holds, so only changed tiles
// travel.
//
// The frame source builds once per capture, keeping its LevelBuffers and the hashes of the
// frame it built last:
//
//   LevelBuffers bufs;                                   // reused from frame to frame
//   std::shared_ptr<const LevelHashes> last;
//   ...
//   PyramidBuild b = BuildPyramidHashed(ViewOf(image), kLevelLimit, depth, bufs, last.get(),
//                                       damage.rects, damage.known);
//   last = b.hashes;
//
// From one frame to the next only damaged tiles are hashed and only the squares of changed tiles
// are re-halved (while that is cheaper), and the result is exactly that of a build from scratch.
// For that, the previous hashes passed must be those of the build that last used the same
// buffers. The pyramid's pixel views point into the image and the buffers and are valid until
// the next build; the hashes never change after the build and may be kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/screen/screen.h"
#include "src/streamer/bgra.h"

namespace zorvik::streamer {

inline constexpr int kTileSize = 128;
// The deepest level the frame source asks for: at most 8 levels, 0 to 7.
inline constexpr int kLevelLimit = 7;

// The tiles across and down one level; edge tiles are narrower or shorter.
struct GridDim {
  int cols = 0;
  int rows = 0;
  bool operator==(const GridDim&) const = default;
};

// The pixel size of one level.
struct Extent {
  int width = 0;
  int height = 0;
  bool operator==(const Extent&) const = default;
};

// Level sizes for a source of width × height: level 0 is the source; after level k, stop when k
// is the level limit or the level fits one tile, else halve rounding up.
std::vector<Extent> LevelExtents(int width, int height, int level_limit);
GridDim GridOf(Extent extent);

// One value per tile of every level, row-major per level: tile (tx, ty) at tx + ty * cols.
// Reading outside a level or its grid gives T{}; writing there does nothing.
template <class T>
class TileGrid {
 public:
  TileGrid() = default;
  // Every value T{}.
  explicit TileGrid(std::vector<GridDim> grids) : grids_(std::move(grids)), first_(grids_.size() + 1, 0) {
    for (size_t l = 0; l < grids_.size(); ++l) {
      first_[l + 1] = first_[l] + static_cast<size_t>(grids_[l].cols) * static_cast<size_t>(grids_[l].rows);
    }
    values_.assign(first_.back(), T{});
  }

  int NumLevels() const { return static_cast<int>(grids_.size()); }
  GridDim GridDims(int level) const { return InLevels(level) ? grids_[level] : GridDim{}; }
  const std::vector<GridDim>& Grids() const { return grids_; }

  T Get(int level, int tx, int ty) const { return Inside(level, tx, ty) ? values_[Index(level, tx, ty)] : T{}; }
  void Set(int level, int tx, int ty, T value) {
    if (Inside(level, tx, ty)) values_[Index(level, tx, ty)] = value;
  }

  // A whole level's values, row-major; empty outside the levels.
  std::span<T> Values(int level) {
    return InLevels(level) ? std::span<T>(values_).subspan(first_[level], first_[level + 1] - first_[level])
                           : std::span<T>();
  }
  std::span<const T> Values(int level) const {
    return InLevels(level) ? std::span<const T>(values_).subspan(first_[level], first_[level + 1] - first_[level])
                           : std::span<const T>();
  }

 private:
  bool InLevels(int level) const { return level >= 0 && level < NumLevels(); }
  bool Inside(int level, int tx, int ty) const {
    return InLevels(level) && tx >= 0 && ty >= 0 && tx < grids_[level].cols && ty < grids_[level].rows;
  }
  size_t Index(int level, int tx, int ty) const {
    return first_[level] + static_cast<size_t>(tx) + static_cast<size_t>(ty) * static_cast<size_t>(grids_[level].cols);
  }

  std::vector<GridDim> grids_;
  std::vector<size_t> first_ = {0};  // where each level's values start in values_
  std::vector<T> values_;
};

using LevelHashes = TileGrid<uint64_t>;

// The levels of one frame: pixels for levels below the build depth, a grid for every level.
struct Pyramid {
  std::vector<ImageView> levels;  // an empty view for a level without pixels
  std::vector<GridDim> grids;

  int NumLevels() const { return static_cast<int>(grids.size()); }
  // The level's pixels; nothing out of range or above the depth.
  std::optional<ImageView> Level(int n) const;
  GridDim GridDims(int n) const { return n >= 0 && n < NumLevels() ? grids[n] : GridDim{}; }
  const std::vector<GridDim>& Grids() const { return grids; }
};

// How one level got its pixels in the last build.
enum class LevelPath : uint8_t {
  kNoPixels,  // above the depth
  kSource,    // level 0: the captured image itself
  kFull,      // halved whole from the level below
  kSquares,   // only the squares of changed level-0 tiles re-halved into the held pixels
};

struct LevelStats {
  LevelPath path = LevelPath::kNoPixels;
  int squares = 0;  // squares re-halved, for kSquares
};

// What the last build did, so tests and benchmarks can tell which path ran.
struct BuildStats {
  int tiles_hashed = 0;  // level-0 tiles hashed from their pixels
  int tiles_copied = 0;  // level-0 tiles whose previous hash was kept (not damaged)
  int tiles_changed = -1;  // level-0 tiles whose hash changed; -1 without comparable previous hashes
  std::vector<LevelStats> levels;
};

// The frame source's memory for levels 1 and up, reused without allocation while sizes stay.
struct LevelBuffers {
  std::vector<std::vector<uint8_t>> bufs;  // level l's pixels in bufs[l]; bufs[0] unused
  std::vector<Extent> held;  // the size of the level image bufs[l] holds from the last build; {} = none
  std::vector<uint8_t> dirty;    // per level-0 tile: hash changed since the previous frame
  std::vector<uint8_t> damaged;  // per level-0 tile: inside a damage rectangle
  BuildStats stats;

  void Forget(int level) {
    if (level >= 0 && level < static_cast<int>(held.size())) held[level] = {};
  }
};

struct PyramidBuild {
  Pyramid pyramid;
  std::shared_ptr<const LevelHashes> hashes;
};

// XXH64 (seed 0) of the tile's rows, width × 4 bytes each, without the stride beyond them.
uint64_t TileHash(ImageView image, int x, int y, int width, int height);

// XXH64 (seed 0) of the little-endian hashes of the up to four children of (tx, ty) one level
// down, in the order (2tx, 2ty), (2tx + 1, 2ty), (2tx, 2ty + 1), (2tx + 1, 2ty + 1), skipping
// those outside the child grid. 0 when a child's hash is 0 (unknown) or no child is left; a
// computed 0 becomes 1, so a known upper hash is never 0.
uint64_t FoldChildHashes(const LevelHashes& hashes, int child_level, int tx, int ty);

// Builds the pyramid and the hashes of src (levels with pixels: 0 to depth - 1, at least level
// 0). damage holds level-0 rectangles of the change since the previous frame when damage_known;
// previous may be null. The buffers' stats say what ran.
PyramidBuild BuildPyramidHashed(ImageView src, int level_limit, int depth, LevelBuffers& buffers,
                                const LevelHashes* previous, std::span<const screen::Rect> damage,
                                bool damage_known);

}  // namespace zorvik::streamer
