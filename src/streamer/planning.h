// Which tiles one device must receive for one frame, and in which order.
//
// Planning compares the frame's tile hashes with what the device holds (TileState), inside the
// device's watch rectangles, leaving out coarse tiles the device derives from finer ones it also
// watches. Tiles nearest the pen go first, and a few of them may go ahead as an ink frame. While
// the screen is idle, a second planner picks lossy tiles to re-send losslessly. All of it is pure:
//
//   PlanScratch scratch;                                    // kept by the streamer, reused
//   std::vector<PlannedTile> plan = PlanSend(watches, *frame.hashes, held, scratch);
//   SortPlan(plan, pen_tx, pen_ty);
//   size_t ink = inking ? InkFramePrefix(plan, pen_tx, pen_ty) : 0;   // the first `ink` go first
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/streamer/pyramid.h"
#include "src/streamer/tile_state.h"

namespace zorvik::streamer {

// One watch rectangle of a device, in tiles of its level: stream 0 is the main view, others are
// further views such as a zoomed-in detail at a finer level.
struct WatchRect {
  uint8_t stream_id = 0;
  int level = 0;
  int origin_x = 0;
  int origin_y = 0;
  int tiles_w = 0;
  int tiles_h = 0;
};

struct PlannedTile {
  uint8_t level = 0;
  uint16_t tile_x = 0;
  uint16_t tile_y = 0;
  uint64_t hash = 0;  // the tile's current hash
  friend bool operator==(const PlannedTile&, const PlannedTile&) = default;
};

// Per level and tile, what the watches ask for (the planner's own scratch; a caller keeps one to
// spare the allocation from frame to frame).
class PlanScratch {
 public:
  static constexpr uint8_t kWanted = 1;   // inside a watch rectangle of its level
  static constexpr uint8_t kCovered = 2;  // all its area comes from finer watched tiles
  static constexpr uint8_t kForced = 4;   // reported missing, at a watched depth

  // Wanted and covered marks for these hashes' grids, every other mark cleared; false when they
  // have no levels.
  bool Mark(std::span<const WatchRect> watches, const LevelHashes& current);
  // Adds forced marks for the state's forced tiles at levels up to Deepest().
  void MarkForced(const TileState& held);

  uint8_t Flags(int level, int x, int y) const { return flags_.Get(level, x, y); }
  std::span<const uint8_t> LevelFlags(int level) const { return flags_.Values(level); }
  // Wanted and not covered.
  static bool Interesting(uint8_t flags) { return (flags & (kWanted | kCovered)) == kWanted; }
  // The largest level among the rectangles at a level of the grid and with a width and height;
  // -1 when there is none.
  int Deepest() const { return deepest_; }

 private:
  TileGrid<uint8_t> flags_;
  int deepest_ = -1;
};

// The tiles to send: level 0 first, then upward, each level row by row and left to right. A tile
// goes when its current hash is known and differs from the held one, and it is wanted and not
// covered, or forced at a level no deeper than the deepest watch.
std::vector<PlannedTile> PlanSend(std::span<const WatchRect> watches, const LevelHashes& current,
                                  const TileState& held, PlanScratch& scratch);
// The lossy tiles the device holds in their current form, wanted and not covered, in the same
// order: candidates for re-sending losslessly.
std::vector<PlannedTile> PlanRefine(std::span<const WatchRect> watches, const LevelHashes& current,
                                    const TileState& held, PlanScratch& scratch);

// Manhattan distance in tiles between the tile and the pen's tile taken to the tile's level.
int PenDist(const PlannedTile& tile, int pen_tx, int pen_ty);
// Nearest the pen first, finer levels first at equal distance, plan order otherwise. Nothing
// moves while there is no pen position (pen_tx < 0).
void SortPlan(std::vector<PlannedTile>& plan, int pen_tx, int pen_ty);
// How many leading tiles (at most 8, each at most 1 from the pen) go ahead as an ink frame; 0
// when there is no pen position, the first tile is farther, or the whole plan is next to the pen.
size_t InkFramePrefix(std::span<const PlannedTile> plan, int pen_tx, int pen_ty);

}  // namespace zorvik::streamer
