#include "src/streamer/planning.h"

#include <algorithm>
#include <cstdlib>

namespace zorvik::streamer {

namespace {

size_t At(const GridDim& g, int x, int y) {
  return static_cast<size_t>(y) * static_cast<size_t>(g.cols) + static_cast<size_t>(x);
}

// Visits the tiles whose flags pass `take`, level 0 first, each level row by row, with the
// tile's current hash, held hash and grade.
template <class Take, class Visit>
void Sweep(const LevelHashes& current, const TileState& held, const PlanScratch& scratch, Take take, Visit visit) {
  for (int l = 0; l < current.NumLevels(); ++l) {
    const GridDim g = current.GridDims(l);
    const std::span<const uint64_t> cur = current.Values(l);
    const std::span<const uint8_t> flags = scratch.LevelFlags(l);
    // A state made for these grids is read directly; another one tile by tile (0 outside).
    const bool flat = held.Grids().size() > static_cast<size_t>(l) && held.Grids()[l] == g;
    const std::span<const uint64_t> held_hash = held.HeldLevel(l);
    const std::span<const uint8_t> held_grade = held.GradeLevel(l);
    for (int y = 0; y < g.rows; ++y) {
      for (int x = 0; x < g.cols; ++x) {
        const size_t i = At(g, x, y);
        if (!take(flags[i])) continue;
        const uint64_t h = cur[i];
        if (h == 0) continue;
        if (flat) {
          visit(l, x, y, h, held_hash[i], held_grade[i]);
        } else {
          visit(l, x, y, h, held.Held(l, x, y), held.Grade(l, x, y));
        }
      }
    }
  }
}

PlannedTile Planned(int l, int x, int y, uint64_t h) {
  return {static_cast<uint8_t>(l), static_cast<uint16_t>(x), static_cast<uint16_t>(y), h};
}

}  // namespace

bool PlanScratch::Mark(std::span<const WatchRect> watches, const LevelHashes& current) {
  deepest_ = -1;
  const int levels = current.NumLevels();
  if (flags_.Grids() != current.Grids()) {
    flags_ = TileGrid<uint8_t>(current.Grids());
  } else {
    for (int l = 0; l < levels; ++l) std::ranges::fill(flags_.Values(l), uint8_t{0});
  }
  if (levels == 0) return false;

  std::vector<bool> any(static_cast<size_t>(levels), false);  // a level has wanted or covered tiles
  for (const WatchRect& w : watches) {
    if (w.level < 0 || w.level >= levels || w.tiles_w <= 0 || w.tiles_h <= 0) continue;
    deepest_ = std::max(deepest_, w.level);
    const GridDim g = flags_.GridDims(w.level);
    const int x0 = std::max(w.origin_x, 0);
    const int x1 = std::min(g.cols, w.origin_x + w.tiles_w);
    const int y0 = std::max(w.origin_y, 0);
    const int y1 = std::min(g.rows, w.origin_y + w.tiles_h);
    if (x0 >= x1 || y0 >= y1) continue;
    const std::span<uint8_t> f = flags_.Values(w.level);
    for (int y = y0; y < y1; ++y) {
      std::fill(f.begin() + static_cast<ptrdiff_t>(At(g, x0, y)), f.begin() + static_cast<ptrdiff_t>(At(g, x1, y)),
                kWanted);
    }
    any[static_cast<size_t>(w.level)] = true;
  }

  // A tile is covered when every child it has is wanted or covered, so coverage climbs level by
  // level; above a level with neither nothing can be covered.
  for (int l = 1; l < levels; ++l) {
    if (!any[static_cast<size_t>(l - 1)]) continue;
    const GridDim g = flags_.GridDims(l);
    const GridDim cg = flags_.GridDims(l - 1);
    const std::span<uint8_t> f = flags_.Values(l);
    const std::span<const uint8_t> cf = flags_.Values(l - 1);
    for (int y = 0; y < g.rows; ++y) {
      const int ys = std::min(2, cg.rows - 2 * y);
      for (int x = 0; x < g.cols; ++x) {
        const int xs = std::min(2, cg.cols - 2 * x);
        if (xs <= 0 || ys <= 0) continue;
        bool covered = true;
        for (int dy = 0; dy < ys && covered; ++dy) {
          for (int dx = 0; dx < xs; ++dx) {
            if ((cf[At(cg, 2 * x + dx, 2 * y + dy)] & (kWanted | kCovered)) == 0) {
              covered = false;
              break;
            }
          }
        }
        if (covered) {
          f[At(g, x, y)] |= kCovered;
          any[static_cast<size_t>(l)] = true;
        }
      }
    }
  }
  return true;
}

void PlanScratch::MarkForced(const TileState& held) {
  for (uint64_t key : held.ForcedTiles()) {
    const int l = PackedLevel(key);
    if (l > deepest_) continue;
    const int x = PackedX(key);
    const int y = PackedY(key);
    flags_.Set(l, x, y, static_cast<uint8_t>(flags_.Get(l, x, y) | kForced));
  }
}

std::vector<PlannedTile> PlanSend(std::span<const WatchRect> watches, const LevelHashes& current,
                                  const TileState& held, PlanScratch& scratch) {
  std::vector<PlannedTile> plan;
  if (!scratch.Mark(watches, current)) return plan;
  scratch.MarkForced(held);
  Sweep(
      current, held, scratch,
      [](uint8_t f) { return PlanScratch::Interesting(f) || (f & PlanScratch::kForced) != 0; },
      [&](int l, int x, int y, uint64_t h, uint64_t held_hash, uint8_t) {
        if (h != held_hash) plan.push_back(Planned(l, x, y, h));
      });
  return plan;
}

std::vector<PlannedTile> PlanRefine(std::span<const WatchRect> watches, const LevelHashes& current,
                                    const TileState& held, PlanScratch& scratch) {
  std::vector<PlannedTile> plan;
  if (!scratch.Mark(watches, current)) return plan;
  Sweep(
      current, held, scratch, [](uint8_t f) { return PlanScratch::Interesting(f); },
      [&](int l, int x, int y, uint64_t h, uint64_t held_hash, uint8_t grade) {
        if (h == held_hash && grade == kGradeLossy) plan.push_back(Planned(l, x, y, h));
      });
  return plan;
}

int PenDist(const PlannedTile& tile, int pen_tx, int pen_ty) {
  return std::abs(tile.tile_x - (pen_tx >> tile.level)) + std::abs(tile.tile_y - (pen_ty >> tile.level));
}

void SortPlan(std::vector<PlannedTile>& plan, int pen_tx, int pen_ty) {
  if (pen_tx < 0 || plan.size() < 2) return;
  // Each entry's key once: distance, then level, then its place in the plan, which makes an
  // ordinary sort stable.
  std::vector<uint64_t> keys(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    keys[i] = static_cast<uint64_t>(PenDist(plan[i], pen_tx, pen_ty)) << 40 | static_cast<uint64_t>(plan[i].level) << 32 |
              static_cast<uint64_t>(i);
  }
  std::ranges::sort(keys);
  std::vector<PlannedTile> sorted;
  sorted.reserve(plan.size());
  for (uint64_t k : keys) sorted.push_back(plan[k & 0xFFFFFFFFu]);
  plan = std::move(sorted);
}

size_t InkFramePrefix(std::span<const PlannedTile> plan, int pen_tx, int pen_ty) {
  constexpr size_t kMaxInkTiles = 8;
  if (pen_tx < 0) return 0;
  size_t n = 0;
  while (n < plan.size() && n < kMaxInkTiles && PenDist(plan[n], pen_tx, pen_ty) <= 1) ++n;
  return n >= 1 && n < plan.size() ? n : 0;
}

}  // namespace zorvik::streamer
