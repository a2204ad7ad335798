// What one device holds of the current tile grid: per tile the hash of the content it was sent,
// how it was sent (its grade), and which tiles the device reported missing.
//
// A streamer keeps one TileState per grid and replaces it when the grid changes or everything is
// to be sent again; it calls every operation under its own mutex (the state has no lock):
//
//   TileState held(frame.grids);
//   held.MarkHeld(level, x, y, hash, kGradeLossy);   // just before the tile's fragments go out
//   held.Invalidate(level, x, y);                    // TILE_NACK, or a failed delivery
//   held.PropagateDerived(*frame.hashes);            // coarse tiles the device builds itself
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "src/streamer/pyramid.h"

namespace zorvik::streamer {

// How the held content of a tile was sent.
inline constexpr uint8_t kGradeNone = 0;       // nothing held
inline constexpr uint8_t kGradeLossy = 1;      // JPEG: a candidate for lossless refinement
inline constexpr uint8_t kGradeLossless = 2;   // LZ4, or derived from lossless children only
inline constexpr uint8_t kGradeNoRefine = 3;   // its lossless form does not fit; not tried again

// (level, column, row) as one key: level in bits 32..39, column in 16..31, row in 0..15.
constexpr uint64_t PackTile(uint8_t level, uint16_t x, uint16_t y) {
  return static_cast<uint64_t>(level) << 32 | static_cast<uint64_t>(x) << 16 | y;
}
constexpr int PackedLevel(uint64_t key) { return static_cast<int>((key >> 32) & 0xFF); }
constexpr int PackedX(uint64_t key) { return static_cast<int>((key >> 16) & 0xFFFF); }
constexpr int PackedY(uint64_t key) { return static_cast<int>(key & 0xFFFF); }

class TileState {
 public:
  TileState() = default;
  // Nothing held, nothing forced, for these grids.
  explicit TileState(std::vector<GridDim> grids);

  int NumLevels() const { return held_.NumLevels(); }
  const std::vector<GridDim>& Grids() const { return held_.Grids(); }

  // 0 outside the grid or its levels.
  uint64_t Held(int level, int x, int y) const { return held_.Get(level, x, y); }
  uint8_t Grade(int level, int x, int y) const { return grades_.Get(level, x, y); }
  bool Forced(int level, int x, int y) const;

  // Whole levels, row-major, for the planner's sweeps.
  std::span<const uint64_t> HeldLevel(int level) const { return held_.Values(level); }
  std::span<const uint8_t> GradeLevel(int level) const { return grades_.Values(level); }
  // The tiles reported missing and not sent since, as PackTile keys; all inside the grid.
  const std::unordered_set<uint64_t>& ForcedTiles() const { return forced_; }

  // The device now holds `hash` at `grade` there; no longer forced (also outside the grid, where
  // the grids themselves stay untouched).
  void MarkHeld(int level, int x, int y, uint64_t hash, uint8_t grade);
  // Lossless refinement is impossible for the held content; the held hash stays.
  void MarkNoRefine(int level, int x, int y);
  // The device lacks the tile: nothing held, and it is sent again even when unchanged. A tile
  // outside the grid changes nothing: the device's reports come from outside, and stale ones
  // after a grid change could otherwise fill the forced set with tiles no plan ever clears.
  void Invalidate(int level, int x, int y);

  // Marks coarse tiles as held whose existing children the device holds in their current form,
  // fine levels first, so a tile marked at one level can make its parent qualify in the same
  // pass. The grade is lossless only when every child is. Forced tiles are left alone. Returns
  // how many tiles were marked.
  int PropagateDerived(const LevelHashes& current);

 private:
  TileGrid<uint64_t> held_;
  TileGrid<uint8_t> grades_;
  std::unordered_set<uint64_t> forced_;
};

}  // namespace zorvik::streamer
