// Tile grids and made-up hashes for the tests of tile state and planning.
#pragma once

#include <cstdint>
#include <vector>

#include "src/streamer/pyramid.h"

namespace zorvik::streamer::testgrids {

// The grids of every level of a width × height screen (1920 × 1080: 15 × 9, 8 × 5, 4 × 3, 2 × 2,
// 1 × 1).
inline std::vector<GridDim> GridsOf(int width, int height) {
  std::vector<GridDim> g;
  for (Extent e : LevelExtents(width, height, kLevelLimit)) g.push_back(GridOf(e));
  return g;
}

// A distinct non-zero hash for every tile.
inline uint64_t Cur(int l, int x, int y) { return 1'000'000u * static_cast<uint64_t>(l + 1) + 1000u * y + x + 1; }

// Cur for every tile of the grids.
inline LevelHashes CurrentHashes(const std::vector<GridDim>& grids) {
  LevelHashes h(grids);
  for (int l = 0; l < h.NumLevels(); ++l) {
    for (int y = 0; y < grids[l].rows; ++y) {
      for (int x = 0; x < grids[l].cols; ++x) h.Set(l, x, y, Cur(l, x, y));
    }
  }
  return h;
}

}  // namespace zorvik::streamer::testgrids
