/*
 * Tracks, for each tile of a level pyramid, the hash and grade the device holds, plus a set of
 * packed keys for tiles the device reported missing. MarkHeld and Invalidate write both grids and
 * move a tile out of or into that forced set. PropagateDerived compares the state with a frame's
 * current hashes from level 1 upward. It marks a coarse tile held when every existing child is
 * held at its current hash. Forced keys exist only for in-grid, packable tiles, so every lookup
 * checks packability before building a key.
 */
#include "src/streamer/tile_state.h"

#include <algorithm>

namespace zorvik::streamer {

namespace {

// Only coordinates that fit the key's 8-bit level and 16-bit column and row fields are accepted.
// Anything larger would alias another tile after Key's narrowing casts; for example, x = 65536
// would become column 0.
bool Packable(int level, int x, int y) {
  return level >= 0 && level <= 0xFF && x >= 0 && x <= 0xFFFF && y >= 0 && y <= 0xFFFF;
}

// Callers check Packable first; these casts truncate silently.
uint64_t Key(int level, int x, int y) {
  return PackTile(static_cast<uint8_t>(level), static_cast<uint16_t>(x), static_cast<uint16_t>(y));
}

}  // namespace

// held_ is declared before grades_, so it is copied from grids before the move empties the vector;
// both grids therefore share one shape.
TileState::TileState(std::vector<GridDim> grids) : held_(grids), grades_(std::move(grids)) {}

// The empty check skips building a key in the usual case of no outstanding reports.
bool TileState::Forced(int level, int x, int y) const {
  return !forced_.empty() && Packable(level, x, y) && forced_.contains(Key(level, x, y));
}

void TileState::MarkHeld(int level, int x, int y, uint64_t hash, uint8_t grade) {
  held_.Set(level, x, y, hash);
  grades_.Set(level, x, y, grade);
  // Erasing only packable coordinates keeps an out-of-range write from clearing an aliased in-grid
  // key.
  if (!forced_.empty() && Packable(level, x, y)) forced_.erase(Key(level, x, y));
}

void TileState::MarkNoRefine(int level, int x, int y) { grades_.Set(level, x, y, kGradeNoRefine); }

void TileState::Invalidate(int level, int x, int y) {
  const GridDim g = held_.GridDims(level);
  // Rejecting tiles outside the level's dims keeps every forced key one that a later in-grid
  // MarkHeld can clear.
  if (x < 0 || y < 0 || x >= g.cols || y >= g.rows || !Packable(level, x, y)) return;
  held_.Set(level, x, y, 0);
  grades_.Set(level, x, y, kGradeNone);
  forced_.insert(Key(level, x, y));
}

int TileState::PropagateDerived(const LevelHashes& current) {
  int marked = 0;
  // Only levels present in both the hashes and the state are walked; level 0 has no children and
  // is never derived.
  const int levels = std::min(current.NumLevels(), NumLevels());
  for (int l = 1; l < levels; ++l) {
    const GridDim g = current.GridDims(l);
    const GridDim cg = current.GridDims(l - 1);
    const std::span<const uint64_t> want_at = current.Values(l);
    const std::span<const uint64_t> child_want = current.Values(l - 1);
    // The state was made for the frame's grids, so its levels line up with the hashes and are
    // read directly; a state of other grids is read tile by tile, as outside reads give 0.
    const bool flat = held_.GridDims(l) == g && held_.GridDims(l - 1) == cg;
    const std::span<uint64_t> held = held_.Values(l);
    const std::span<uint8_t> grade = grades_.Values(l);
    const std::span<const uint64_t> child_held = held_.Values(l - 1);
    const std::span<const uint8_t> child_grade = grades_.Values(l - 1);
    for (int y = 0; y < g.rows; ++y) {
      // Child rows under parent row y: at most 2, fewer on the bottom edge. With 9 child rows, y =
      // 4 gives min(2, 9 − 8) = 1.
      const int ys = std::min(2, cg.rows - 2 * y);
      for (int x = 0; x < g.cols; ++x) {
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(g.cols) + static_cast<size_t>(x);
        const uint64_t want = want_at[i];
        // Unknown hashes (0) and tiles already held at their current hash are skipped, so a
        // repeated pass counts nothing twice.
        if (want == 0 || (flat ? held[i] : held_.Get(l, x, y)) == want) continue;
        // With 15 child columns, x = 7 gives min(2, 15 − 14) = 1, so only column 14 is checked.
        const int xs = std::min(2, cg.cols - 2 * x);
        if (xs <= 0 || ys <= 0) continue;  // no child inside the finer grid
        bool all_held = true;
        bool lossless = true;
        for (int dy = 0; dy < ys && all_held; ++dy) {
          for (int dx = 0; dx < xs; ++dx) {
            const int cx = 2 * x + dx;
            const int cy = 2 * y + dy;
            const size_t ci = static_cast<size_t>(cy) * static_cast<size_t>(cg.cols) + static_cast<size_t>(cx);
            const uint64_t h = flat ? child_held[ci] : held_.Get(l - 1, cx, cy);
            // A child counts only when held and equal to its current hash; 0 means nothing held.
            if (h == 0 || h != child_want[ci]) {
              all_held = false;
              break;
            }
            // Lossy and NoRefine children both leave the parent lossy.
            if ((flat ? child_grade[ci] : grades_.Get(l - 1, cx, cy)) != kGradeLossless) lossless = false;
          }
        }
        // A forced tile must be sent again even when its children could rebuild it.
        if (!all_held || Forced(l, x, y)) continue;
        const uint8_t derived = lossless ? kGradeLossless : kGradeLossy;
        if (flat) {
          // Writing level l in place means the next level's pass reads it as a child, so a parent
          // marked here can qualify its own parent.
          held[i] = want;
          grade[i] = derived;
        } else {
          held_.Set(l, x, y, want);
          grades_.Set(l, x, y, derived);
        }
        ++marked;
      }
    }
  }
  return marked;
}

}  // namespace zorvik::streamer
