#include "src/streamer/planning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testing/test_grids.h"

namespace zorvik::streamer {
namespace {

using testgrids::Cur;
using testgrids::CurrentHashes;
using testgrids::GridsOf;

PlannedTile P(int l, int x, int y) {
  return {static_cast<uint8_t>(l), static_cast<uint16_t>(x), static_cast<uint16_t>(y), Cur(l, x, y)};
}

std::string Show(const std::vector<PlannedTile>& plan) {
  std::string s;
  for (const PlannedTile& t : plan) {
    s += "(" + std::to_string(t.level) + "," + std::to_string(t.tile_x) + "," + std::to_string(t.tile_y) + ") ";
  }
  return s;
}

struct PlanCase {
  std::string name;
  int width, height;
  std::vector<WatchRect> watches;
  std::function<void(TileState&, LevelHashes&)> arrange;
  std::vector<PlannedTile> want;
  std::function<void(const TileState&)> after;  // may be empty
};

TEST(PlanSend, EdgeCases) {
  const auto none = [](TileState&, LevelHashes&) {};
  const std::vector<PlanCase> cases = {
      {"no watch rectangles: nothing, forced tiles included", 1920, 1080, {},
       [](TileState& s, LevelHashes&) { s.Invalidate(0, 1, 1); }, {},
       [](const TileState& s) { EXPECT_TRUE(s.Forced(0, 1, 1)); }},
      {"a level-1 watch over level-0-watched tiles is covered", 1920, 1080,
       {{0, 0, 0, 0, 4, 2}, {1, 1, 0, 0, 2, 1}}, none,
       {P(0, 0, 0), P(0, 1, 0), P(0, 2, 0), P(0, 3, 0), P(0, 0, 1), P(0, 1, 1), P(0, 2, 1), P(0, 3, 1)}, {}},
      {"only changed level-0 tiles go", 1920, 1080, {{0, 0, 0, 0, 4, 2}, {1, 1, 0, 0, 2, 1}},
       [](TileState& s, LevelHashes&) {
         for (int x = 0; x < 4; ++x) s.MarkHeld(0, x, 0, Cur(0, x, 0), kGradeLossless);
         s.MarkHeld(0, 1, 1, 5, kGradeLossless);  // an older content
       },
       {P(0, 0, 1), P(0, 1, 1), P(0, 2, 1), P(0, 3, 1)}, {}},
      {"a coarse tile whose only children are watched is covered", 300, 200,
       {{0, 0, 2, 0, 1, 2}, {1, 1, 1, 0, 1, 1}}, none, {P(0, 2, 0), P(0, 2, 1)}, {}},
      {"a coarse tile with one unwatched child is sent", 300, 200,
       {{0, 0, 2, 0, 1, 1}, {1, 1, 1, 0, 1, 1}}, none, {P(0, 2, 0), P(1, 1, 0)}, {}},
      {"coverage climbs several levels", 1920, 1080, {{0, 0, 0, 0, 15, 9}, {1, 2, 0, 0, 1, 1}, {2, 4, 0, 0, 1, 1}},
       none,
       [] {
         std::vector<PlannedTile> v;
         for (int y = 0; y < 9; ++y) {
           for (int x = 0; x < 15; ++x) v.push_back(P(0, x, y));
         }
         return v;
       }(),
       {}},
      {"a forced level-2 tile beyond the deepest watch stays forced and unplanned", 1920, 1080,
       {{0, 1, 0, 0, 1, 1}},
       [](TileState& s, LevelHashes&) {
         s.MarkHeld(1, 0, 0, Cur(1, 0, 0), kGradeLossless);
         s.Invalidate(2, 3, 2);
       },
       {}, [](const TileState& s) { EXPECT_TRUE(s.Forced(2, 3, 2)); }},
      {"a forced tile outside the watch at a watched depth goes", 1920, 1080, {{0, 1, 0, 0, 1, 1}},
       [](TileState& s, LevelHashes&) {
         s.MarkHeld(1, 0, 0, Cur(1, 0, 0), kGradeLossless);
         s.Invalidate(1, 7, 4);
         s.Invalidate(0, 2, 2);
       },
       {P(0, 2, 2), P(1, 7, 4)}, {}},
      {"an unchanged tile the device reported missing goes again", 1920, 1080, {{0, 0, 0, 0, 2, 1}},
       [](TileState& s, LevelHashes&) {
         s.MarkHeld(0, 0, 0, Cur(0, 0, 0), kGradeLossless);
         s.MarkHeld(0, 1, 0, Cur(0, 1, 0), kGradeLossless);
         s.Invalidate(0, 1, 0);
       },
       {P(0, 1, 0)}, {}},
      {"a tile without a known hash never goes, forced or not", 1920, 1080, {{0, 0, 0, 0, 2, 1}},
       [](TileState& s, LevelHashes& cur) {
         cur.Set(0, 0, 0, 0);
         cur.Set(0, 1, 0, 0);
         s.Invalidate(0, 1, 0);
       },
       {}, {}},
      {"rectangles are clipped to the grid", 1920, 1080, {{0, 2, 3, 2, 100, 100}}, none, {P(2, 3, 2)}, {}},
      {"rectangles at a missing level or without size are ignored, also for the depth", 1920, 1080,
       {{0, 9, 0, 0, 1, 1}, {1, 0, 0, 0, 0, 5}, {2, 0, 1, 1, 5, 0}},
       [](TileState& s, LevelHashes&) { s.Invalidate(0, 0, 0); }, {},
       [](const TileState& s) { EXPECT_TRUE(s.Forced(0, 0, 0)); }},
      {"a rectangle wholly outside the grid still sets the depth", 1920, 1080, {{0, 1, 100, 100, 2, 2}},
       [](TileState& s, LevelHashes&) { s.Invalidate(1, 3, 3); }, {P(1, 3, 3)}, {}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<GridDim> grids = GridsOf(c.width, c.height);
    TileState held(grids);
    LevelHashes cur = CurrentHashes(grids);
    c.arrange(held, cur);
    PlanScratch scratch;
    const std::vector<PlannedTile> plan = PlanSend(c.watches, cur, held, scratch);
    EXPECT_EQ(plan, c.want) << Show(plan);
    if (c.after) c.after(held);
  }
}

TEST(PlanSend, NoLevelsNoPlan) {
  PlanScratch scratch;
  TileState held;
  const std::vector<WatchRect> watches = {{0, 0, 0, 0, 4, 4}};
  EXPECT_TRUE(PlanSend(watches, LevelHashes(), held, scratch).empty());
  EXPECT_TRUE(PlanRefine(watches, LevelHashes(), held, scratch).empty());
  EXPECT_EQ(scratch.Deepest(), -1);
}

TEST(PlanRefine, PicksOnlyLossyTilesHeldInTheirCurrentForm) {
  const std::vector<GridDim> grids = GridsOf(1920, 1080);
  TileState held(grids);
  LevelHashes cur = CurrentHashes(grids);
  const std::vector<WatchRect> watches = {{0, 0, 0, 0, 4, 1}, {1, 1, 0, 0, 2, 1}};
  held.MarkHeld(0, 0, 0, Cur(0, 0, 0), kGradeLossy);       // refined
  held.MarkHeld(0, 1, 0, Cur(0, 1, 0), kGradeLossless);    // already lossless
  held.MarkHeld(0, 2, 0, Cur(0, 2, 0), kGradeLossy);
  held.MarkNoRefine(0, 2, 0);                              // refused before
  held.MarkHeld(0, 3, 0, 77, kGradeLossy);                 // changed since
  held.MarkHeld(1, 0, 0, Cur(1, 0, 0), kGradeLossy);       // not covered: row 1 is not watched
  held.MarkHeld(1, 1, 0, Cur(1, 1, 0), kGradeLossy);
  held.MarkHeld(0, 5, 5, Cur(0, 5, 5), kGradeLossy);       // not watched
  held.Invalidate(0, 6, 6);                                // forced tiles get no exception
  PlanScratch scratch;
  EXPECT_EQ(PlanRefine(watches, cur, held, scratch), (std::vector<PlannedTile>{P(0, 0, 0), P(1, 0, 0), P(1, 1, 0)}));

  // Once the content changes the refusal is forgotten: the tile is sent anew and refinable again.
  cur.Set(0, 2, 0, 4242);
  EXPECT_EQ(PlanSend(watches, cur, held, scratch).front(), (PlannedTile{0, 2, 0, 4242}));
  held.MarkHeld(0, 2, 0, 4242, kGradeLossy);
  EXPECT_EQ(PlanRefine(watches, cur, held, scratch),
            (std::vector<PlannedTile>{P(0, 0, 0), {0, 2, 0, 4242}, P(1, 0, 0), P(1, 1, 0)}));
}

// The rules written out plainly, tile by tile, to check the planner's sweeps on random cases.
struct Reference {
  const std::vector<WatchRect>& watches;
  const LevelHashes& cur;
  const TileState& held;

  bool Wanted(int l, int x, int y) const {
    for (const WatchRect& w : watches) {
      if (w.level == l && w.tiles_w > 0 && w.tiles_h > 0 && x >= w.origin_x && x < w.origin_x + w.tiles_w &&
          y >= w.origin_y && y < w.origin_y + w.tiles_h)
        return true;
    }
    return false;
  }
  bool Covered(int l, int x, int y) const {
    if (l == 0) return false;
    const GridDim cg = cur.GridDims(l - 1);
    int children = 0;
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        const int cx = 2 * x + dx, cy = 2 * y + dy;
        if (cx >= cg.cols || cy >= cg.rows) continue;
        ++children;
        if (!Wanted(l - 1, cx, cy) && !Covered(l - 1, cx, cy)) return false;
      }
    }
    return children > 0;
  }
  int Deepest() const {
    int d = -1;
    for (const WatchRect& w : watches) {
      if (w.level >= 0 && w.level < cur.NumLevels() && w.tiles_w > 0 && w.tiles_h > 0) d = std::max(d, w.level);
    }
    return d;
  }
  std::vector<PlannedTile> Plan(bool refine) const {
    std::vector<PlannedTile> out;
    for (int l = 0; l < cur.NumLevels(); ++l) {
      const GridDim g = cur.GridDims(l);
      for (int y = 0; y < g.rows; ++y) {
        for (int x = 0; x < g.cols; ++x) {
          const bool interest = Wanted(l, x, y) && !Covered(l, x, y);
          const uint64_t h = cur.Get(l, x, y);
          bool take;
          if (refine) {
            take = interest && h != 0 && held.Held(l, x, y) == h && held.Grade(l, x, y) == kGradeLossy;
          } else {
            take = (interest || (held.Forced(l, x, y) && l <= Deepest())) && h != 0 && h != held.Held(l, x, y);
          }
          if (take) out.push_back({static_cast<uint8_t>(l), static_cast<uint16_t>(x), static_cast<uint16_t>(y), h});
        }
      }
    }
    return out;
  }
};

TEST(PlanSend, MatchesTheRulesOnRandomWatchesAndStates) {
  std::mt19937 rng(20261214);
  PlanScratch scratch;  // reused across sizes and cases, as a streamer does
  const int sizes[][2] = {{1920, 1080}, {300, 200}, {2561, 1441}, {129, 4000}, {128, 128}};
  int nonempty = 0;
  for (int round = 0; round < 300; ++round) {
    const auto& size = sizes[round % 5];
    const std::vector<GridDim> grids = GridsOf(size[0], size[1]);
    LevelHashes cur = CurrentHashes(grids);
    TileState held(grids);
    const int levels = static_cast<int>(grids.size());
    for (int l = 0; l < levels; ++l) {
      for (int y = 0; y < grids[l].rows; ++y) {
        for (int x = 0; x < grids[l].cols; ++x) {
          switch (rng() % 8) {
            case 0: cur.Set(l, x, y, 0); break;
            case 1: held.MarkHeld(l, x, y, Cur(l, x, y), kGradeLossy); break;
            case 2: held.MarkHeld(l, x, y, Cur(l, x, y), kGradeLossless); break;
            case 3: held.MarkHeld(l, x, y, 3, kGradeLossy); break;
            case 4: held.Invalidate(l, x, y); break;
            default: break;
          }
        }
      }
    }
    std::vector<WatchRect> watches;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      const int l = static_cast<int>(rng() % static_cast<uint32_t>(levels + 1));
      const GridDim g = l < levels ? grids[l] : GridDim{4, 4};
      if (rng() % 3 == 0) {  // a whole level, so that coverage climbs
        watches.push_back({static_cast<uint8_t>(i), l, 0, 0, g.cols, g.rows});
        continue;
      }
      watches.push_back({static_cast<uint8_t>(i), l, static_cast<int>(rng() % static_cast<uint32_t>(g.cols + 1)),
                         static_cast<int>(rng() % static_cast<uint32_t>(g.rows + 1)),
                         static_cast<int>(rng() % static_cast<uint32_t>(g.cols + 2)),
                         static_cast<int>(rng() % static_cast<uint32_t>(g.rows + 2))});
    }
    const Reference ref{watches, cur, held};
    const std::vector<PlannedTile> send = PlanSend(watches, cur, held, scratch);
    ASSERT_EQ(send, ref.Plan(false)) << "round " << round;
    ASSERT_EQ(scratch.Deepest(), ref.Deepest());
    ASSERT_EQ(PlanRefine(watches, cur, held, scratch), ref.Plan(true)) << "round " << round;
    nonempty += send.empty() ? 0 : 1;
  }
  EXPECT_GT(nonempty, 100);  // the cases did exercise planning
}

TEST(SortPlan, NearestThePenFirstFinerLevelsOnTiesPlanOrderOtherwise) {
  // Pen on level-0 tile (10, 5): level-1 (5, 2) is distance 0 as well.
  std::vector<PlannedTile> plan = {P(0, 0, 0), P(0, 9, 5), P(0, 10, 5), P(0, 11, 5), P(0, 10, 6),
                                   P(1, 5, 2), P(1, 4, 2), P(2, 2, 1), P(0, 12, 5)};
  const std::vector<PlannedTile> before = plan;
  SortPlan(plan, -1, 0);
  EXPECT_EQ(plan, before);  // no pen yet
  SortPlan(plan, 10, 5);
  EXPECT_EQ(plan, (std::vector<PlannedTile>{P(0, 10, 5), P(1, 5, 2), P(2, 2, 1), P(0, 9, 5), P(0, 11, 5),
                                            P(0, 10, 6), P(1, 4, 2), P(0, 12, 5), P(0, 0, 0)}))
      << Show(plan);
  EXPECT_EQ(PenDist(P(0, 10, 5), 10, 5), 0);
  EXPECT_EQ(PenDist(P(1, 5, 2), 10, 5), 0);
  EXPECT_EQ(PenDist(P(0, 0, 0), 10, 5), 15);
  EXPECT_EQ(PenDist(P(2, 0, 3), 10, 5), 4);  // the pen is at (2, 1) on level 2
}

TEST(InkFramePrefix, TakesAtMostEightNearTilesAndOnlyWithARest) {
  // The nine tiles at most 1 from a pen on level-0 tile (20, 20) that this test uses.
  const PlannedTile kNear[] = {P(0, 20, 20), P(0, 19, 20), P(0, 21, 20), P(0, 20, 19), P(0, 20, 21),
                               P(1, 10, 10), P(1, 9, 10),  P(1, 11, 10), P(1, 10, 9)};
  auto near = [&](int n, int far) {
    std::vector<PlannedTile> v(kNear, kNear + n);
    for (int i = 0; i < far; ++i) v.push_back(P(0, 40 + i, 40));
    return v;
  };
  for (const PlannedTile& t : near(9, 0)) ASSERT_LE(PenDist(t, 20, 20), 1);
  EXPECT_EQ(InkFramePrefix(near(9, 3), 20, 20), 8u);   // 12 tiles, the first 9 next to the pen
  EXPECT_EQ(InkFramePrefix(near(3, 17), 20, 20), 3u);  // 20 tiles, the first 3 next to the pen
  EXPECT_EQ(InkFramePrefix(near(3, 0), 20, 20), 0u);   // all next to the pen: one frame
  EXPECT_EQ(InkFramePrefix(near(0, 5), 20, 20), 0u);   // the first is already far
  EXPECT_EQ(InkFramePrefix(near(3, 17), -1, 0), 0u);   // no pen position
  EXPECT_EQ(InkFramePrefix({}, 20, 20), 0u);
}

}  // namespace
}  // namespace zorvik::streamer
