/*
 * Checks TileState through a table of cases plus three focused tests, all on the grids of a 1920 ×
 * 1080 screen. Each case starts from a fresh state and fresh current hashes, then runs its action.
 * The action may edit the hashes or call PropagateDerived, and it returns that call's count, or -1
 * when it does not propagate. The runner then checks the held hash, grade and forced flag at
 * listed tiles. The cases rely on level 0 being 15 × 9 tiles and level 1 being 8 × 5, as the
 * probes at column 15, row 9 and the corner (7, 4) show.
 */
#include "src/streamer/tile_state.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "testing/test_grids.h"

namespace zorvik::streamer {
namespace {

using testgrids::Cur;
using testgrids::CurrentHashes;

// Gives five levels (0 to 4), since level 5 reads as missing and level 4 takes an Invalidate.
std::vector<GridDim> Grids1080() { return testgrids::GridsOf(1920, 1080); }

// Holds the four children of level-1 tile (px, py) in their current form, at these grades.
void HoldChildren(TileState& s, int px, int py, std::array<uint8_t, 4> grades) {
  // i walks the grades in row order: top-left, top-right, bottom-left, bottom-right child.
  int i = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      // Each child gets its current hash, so PropagateDerived sees it as held in current form.
      s.MarkHeld(0, 2 * px + dx, 2 * py + dy, Cur(0, 2 * px + dx, 2 * py + dy), grades[i++]);
    }
  }
}

// One tile checked after a case; a held hash of 0 and grade 0 also describe a read outside the
// grid.
struct Expect {
  int level, x, y;
  uint64_t held;
  uint8_t grade;
  bool forced;
};

struct StateCase {
  std::string name;
  // Compared with marked, so -1 on both sides means the case did not propagate.
  std::function<int(TileState&, LevelHashes&)> act;  // returns the marks of PropagateDerived, or -1
  int marked;
  std::vector<Expect> tiles;
};

TEST(TileState, EdgeCases) {
  const std::vector<StateCase> cases = {
      {"reads outside the grid and at a missing level give 0",
       [](TileState& s, LevelHashes&) {
         // One in-grid write, to show reads inside still work next to the outside probes.
         s.MarkHeld(0, 0, 0, 7, kGradeLossless);
         return -1;
       },
       -1,
       {{0, 15, 0, 0, 0, false}, {0, 0, 9, 0, 0, false}, {0, -1, 0, 0, 0, false}, {5, 0, 0, 0, 0, false},
        {-1, 0, 0, 0, 0, false}, {0, 0, 0, 7, kGradeLossless, false}}},
      {"MarkHeld outside the grid writes nothing",
       [](TileState& s, LevelHashes&) {
         // Column 15 is one past level 0 and row 5 one past level 1. If writes were unchecked,
         // column 15 of row 0 would land at row-major index 15, the slot of (0, 1), which is why
         // that tile is probed.
         s.MarkHeld(0, 15, 0, 9, kGradeLossy);
         s.MarkHeld(1, 0, 5, 9, kGradeLossy);
         // Level 6 is beyond the pyramid.
         s.MarkHeld(6, 0, 0, 9, kGradeLossy);
         return -1;
       },
       -1,
       {{0, 15, 0, 0, 0, false}, {0, 0, 1, 0, 0, false}, {1, 0, 4, 0, 0, false}, {1, 0, 0, 0, 0, false}}},
      {"Invalidate clears a held tile and forces it",
       [](TileState& s, LevelHashes&) {
         s.MarkHeld(2, 3, 2, 55, kGradeLossy);
         // Clears the hash and grade and adds the key to the forced set.
         s.Invalidate(2, 3, 2);
         return -1;
       },
       -1,
       {{2, 3, 2, 0, kGradeNone, true}}},
      {"Invalidate then MarkHeld leaves the tile not forced",
       [](TileState& s, LevelHashes&) {
         // Forces a tile never held; the MarkHeld that follows must take it out of the forced set.
         s.Invalidate(0, 14, 8);
         s.MarkHeld(0, 14, 8, 99, kGradeLossless);
         return -1;
       },
       -1,
       {{0, 14, 8, 99, kGradeLossless, false}}},
      {"Invalidate outside the grid changes nothing",
       [](TileState& s, LevelHashes&) {
         s.MarkHeld(0, 0, 0, 5, kGradeLossy);
         // Out of range three ways: a column, a whole level, and a negative row. The held tile
         // must survive all three.
         s.Invalidate(0, 15, 0);
         s.Invalidate(7, 0, 0);
         s.Invalidate(0, 0, -1);
         return -1;
       },
       -1,
       {{0, 15, 0, 0, 0, false}, {7, 0, 0, 0, 0, false}, {0, 0, 0, 5, kGradeLossy, false}}},
      {"MarkNoRefine keeps the held hash",
       [](TileState& s, LevelHashes&) {
         s.MarkHeld(1, 2, 3, 1234, kGradeLossy);
         // Replaces only the grade; the hash stays 1234.
         s.MarkNoRefine(1, 2, 3);
         return -1;
       },
       -1,
       {{1, 2, 3, 1234, kGradeNoRefine, false}}},
      {"children at grades 2, 2, 1, 2 make a lossy parent",
       [](TileState& s, LevelHashes& cur) {
         // Children (6, 2), (7, 2), (6, 3), (7, 3); the lossy (6, 3) makes the parent lossy.
         // Level-2 tile (1, 0) stays unmarked, since only one of its four children, (3, 1), is
         // held.
         HoldChildren(s, 3, 1, {kGradeLossless, kGradeLossless, kGradeLossy, kGradeLossless});
         return s.PropagateDerived(cur);
       },
       1,
       {{1, 3, 1, Cur(1, 3, 1), kGradeLossy, false}, {2, 1, 0, 0, 0, false}}},
      {"children all lossless make a lossless parent",
       [](TileState& s, LevelHashes& cur) {
         HoldChildren(s, 0, 0, {kGradeLossless, kGradeLossless, kGradeLossless, kGradeLossless});
         return s.PropagateDerived(cur);
       },
       1,
       {{1, 0, 0, Cur(1, 0, 0), kGradeLossless, false}}},
      {"refused children count as not lossless",
       [](TileState& s, LevelHashes& cur) {
         // NoRefine is not lossless, so the parent is derived as lossy.
         HoldChildren(s, 0, 0, {kGradeLossless, kGradeNoRefine, kGradeLossless, kGradeLossless});
         return s.PropagateDerived(cur);
       },
       1,
       {{1, 0, 0, Cur(1, 0, 0), kGradeLossy, false}}},
      {"one child held at an outdated hash marks nothing",
       [](TileState& s, LevelHashes& cur) {
         HoldChildren(s, 1, 1, {kGradeLossless, kGradeLossless, kGradeLossless, kGradeLossless});
         // (3, 3) is a child of (1, 1); its held hash no longer matches the new current one.
         cur.Set(0, 3, 3, 424242);  // the screen changed there since it was sent
         return s.PropagateDerived(cur);
       },
       0,
       {{1, 1, 1, 0, kGradeNone, false}}},
      {"a child not held marks nothing",
       [](TileState& s, LevelHashes& cur) {
         HoldChildren(s, 1, 1, {kGradeLossless, kGradeLossless, kGradeLossless, kGradeLossless});
         // Clears child (2, 2), so the parent lacks a held child; the child stays forced.
         s.Invalidate(0, 2, 2);
         return s.PropagateDerived(cur);
       },
       0,
       {{1, 1, 1, 0, kGradeNone, false}, {0, 2, 2, 0, kGradeNone, true}}},
      {"a forced parent is never marked",
       [](TileState& s, LevelHashes& cur) {
         // Forcing the parent first means it stays unmarked even with all four children held.
         s.Invalidate(1, 2, 2);
         HoldChildren(s, 2, 2, {kGradeLossless, kGradeLossless, kGradeLossless, kGradeLossless});
         return s.PropagateDerived(cur);
       },
       0,
       {{1, 2, 2, 0, kGradeNone, true}}},
      {"a parent without a known hash is not marked",
       [](TileState& s, LevelHashes& cur) {
         HoldChildren(s, 0, 1, {kGradeLossless, kGradeLossless, kGradeLossless, kGradeLossless});
         // A zero current hash means unknown, so the parent is skipped.
         cur.Set(1, 0, 1, 0);
         return s.PropagateDerived(cur);
       },
       0,
       {{1, 0, 1, 0, kGradeNone, false}}},
      {"a parent already held at its current hash is not counted again",
       [](TileState& s, LevelHashes& cur) {
         HoldChildren(s, 0, 1, {kGradeLossless, kGradeLossless, kGradeLossless, kGradeLossless});
         // Already held at its current hash, the parent is skipped, and its grade stays lossy even
         // though all children are lossless.
         s.MarkHeld(1, 0, 1, Cur(1, 0, 1), kGradeLossy);
         return s.PropagateDerived(cur);
       },
       0,
       {{1, 0, 1, Cur(1, 0, 1), kGradeLossy, false}}},
      {"the single-child corner: level-1 (7, 4) has only (14, 8)",
       [](TileState& s, LevelHashes& cur) {
         // Level 0 has 15 columns and 9 rows, so (7, 4) covers only (14, 8).
         s.MarkHeld(0, 14, 8, Cur(0, 14, 8), kGradeLossless);
         return s.PropagateDerived(cur);
       },
       1,
       {{1, 7, 4, Cur(1, 7, 4), kGradeLossless, false}}},
      {"the right edge: level-1 (7, 0) has the two children (14, 0) and (14, 1)",
       [](TileState& s, LevelHashes& cur) {
         // One lossy and one lossless child yields a lossy parent.
         s.MarkHeld(0, 14, 0, Cur(0, 14, 0), kGradeLossy);
         s.MarkHeld(0, 14, 1, Cur(0, 14, 1), kGradeLossless);
         return s.PropagateDerived(cur);
       },
       1,
       {{1, 7, 0, Cur(1, 7, 0), kGradeLossy, false}}},
      {"a parent marked in the pass lets its own parent qualify",
       [](TileState& s, LevelHashes& cur) {
         // A 4 × 4 block of children marks level-1 (0, 0), (1, 0), (0, 1) and (1, 1). That is 4
         // tiles, plus level-2 (0, 0) in the same pass, for 5. Level-3 (0, 0) still lacks its
         // level-2 children (1, 0), (0, 1) and (1, 1).
         for (int y = 0; y < 4; ++y) {
           for (int x = 0; x < 4; ++x) s.MarkHeld(0, x, y, Cur(0, x, y), kGradeLossless);
         }
         return s.PropagateDerived(cur);
       },
       5,
       {{1, 0, 0, Cur(1, 0, 0), kGradeLossless, false},
        {1, 1, 1, Cur(1, 1, 1), kGradeLossless, false},
        {2, 0, 0, Cur(2, 0, 0), kGradeLossless, false},
        {3, 0, 0, 0, kGradeNone, false}}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state and fresh hashes per case keep one case's writes out of the next.
    TileState s(Grids1080());
    LevelHashes cur = CurrentHashes(Grids1080());
    // The action runs before the probes, so the checks see its effects.
    EXPECT_EQ(c.act(s, cur), c.marked);
    for (const Expect& e : c.tiles) {
      // Names the probed tile, so a failure shows which one.
      SCOPED_TRACE(std::to_string(e.level) + " " + std::to_string(e.x) + " " + std::to_string(e.y));
      EXPECT_EQ(s.Held(e.level, e.x, e.y), e.held);
      EXPECT_EQ(s.Grade(e.level, e.x, e.y), e.grade);
      EXPECT_EQ(s.Forced(e.level, e.x, e.y), e.forced);
    }
  }
}

// Scans every whole level, so a stray write anywhere is caught, not just at probed tiles.
TEST(TileState, WritesOutsideTheGridLeaveEveryTileAlone) {
  TileState s(Grids1080());
  s.MarkHeld(0, 15, 0, 9, kGradeLossy);
  s.MarkHeld(0, 0, 9, 9, kGradeLossy);
  s.MarkHeld(5, 0, 0, 9, kGradeLossy);
  // Negative column; MarkNoRefine has no bounds check of its own, so this relies on the grid
  // ignoring the write.
  s.MarkNoRefine(0, -1, 0);
  for (int l = 0; l < s.NumLevels(); ++l) {
    for (uint64_t h : s.HeldLevel(l)) EXPECT_EQ(h, 0u);
    for (uint8_t g : s.GradeLevel(l)) EXPECT_EQ(g, 0u);
  }
}

// Devices report missing tiles; stale reports after a grid change, or a hostile device, name tiles
// that do not exist. None of them may stay in the forced set, where no plan would ever clear them.
TEST(TileState, AFloodOfOutOfGridReportsLeavesTheForcedSetAlone) {
  TileState s(Grids1080());
  s.Invalidate(0, 3, 3);
  // Two in-grid reports make the baseline the flood must not grow.
  s.Invalidate(4, 0, 0);
  ASSERT_EQ(s.ForcedTiles().size(), 2u);
  // Every level up to 255 packs into a key, so only the bounds check can reject these reports.
  for (int level = 0; level < 256; ++level) {
    for (int x = 0; x < 65536; x += 97) {
      // Levels past the pyramid use zero dims, so their reports start at row or column 0.
      const GridDim g = s.NumLevels() > level ? s.Grids()[level] : GridDim{};
      // About 676 columns per level times 256 levels, twice each, gives roughly 346,000 reports.
      s.Invalidate(level, x, g.rows + x % 50);  // rows beyond the level
      s.Invalidate(level, g.cols + x, 0);       // columns beyond it
    }
  }
  EXPECT_EQ(s.ForcedTiles().size(), 2u);
  EXPECT_TRUE(s.Forced(0, 3, 3));
  EXPECT_TRUE(s.Forced(4, 0, 0));
  // In-grid reports still count, each once.
  s.Invalidate(0, 3, 3);
  s.Invalidate(1, 7, 4);
  EXPECT_EQ(s.ForcedTiles().size(), 3u);
}

TEST(TileState, DerivationReadsAStateOfOtherGridsTileByTile) {
  // A state made for 4 × 2 tiles over hashes of 3 × 2 (a narrower screen): the state's own layout
  // decides what each held tile is, and tiles outside it read as nothing held.
  TileState s({{4, 2}, {2, 1}});
  LevelHashes cur({{3, 2}, {2, 1}});
  for (int y = 0; y < 2; ++y) {
    // Current hashes 10 + x + 3y, for example 12 at (2, 0) and 15 at (2, 1).
    for (int x = 0; x < 3; ++x) cur.Set(0, x, y, 10 + x + 3 * y);
  }
  cur.Set(1, 0, 0, 500);
  cur.Set(1, 1, 0, 501);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) s.MarkHeld(0, x, y, 10 + x + 3 * y, kGradeLossless);
  }
  // Both level-1 tiles are marked. For (1, 0), xs = min(2, 3 − 2) = 1 because the hash grid has 3
  // columns.
  EXPECT_EQ(s.PropagateDerived(cur), 2);
  EXPECT_EQ(s.Held(1, 0, 0), 500u);
  EXPECT_EQ(s.Held(1, 1, 0), 501u);  // its children (2, 0), (2, 1) only: column 3 is outside the hashes
}

}  // namespace
}  // namespace zorvik::streamer
