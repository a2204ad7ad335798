/*
 * Tests level sizes and grids, the tile grid's bounds rules, the two hash functions against
 * one-shot XXH64, and whole builds against step-by-step halving and per-tile hashing. Incremental
 * builds reuse one LevelBuffers together with the hashes of the build before. Their pixels and
 * hashes are compared with a build from scratch made by BuildFresh, which every faster path must
 * match exactly. Several tests read bufs.stats to prove which path ran, and some set the processor
 * count so that the hashing splits across threads.
 */
#include "src/streamer/pyramid.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/parallel/parallel.h"
#include "src/parallel/parallel_testing.h"
#include "testing/test_images.h"

namespace zorvik::streamer {
namespace {

using testimages::Desktop;
using testimages::PackedOf;
using testimages::TestImage;

// One build with its own buffers, as the frame source would make it from scratch.
struct FreshBuild {
  // The pyramid's views of levels 1 and up point into these buffers, so both are kept together for
  // as long as the build is read.
  LevelBuffers bufs;
  PyramidBuild build;
};

// Passes no previous hashes, no damage and damage_known false. Every tile is then hashed and every
// level is halved whole: the reference that the incremental builds are checked against.
std::unique_ptr<FreshBuild> BuildFresh(const TestImage& img, int depth) {
  auto f = std::make_unique<FreshBuild>();
  f->build = BuildPyramidHashed(img.View(), kLevelLimit, depth, f->bufs, nullptr, {}, false);
  return f;
}

// Lays out the values as FoldChildHashes does, least significant byte first and 8 bytes each, so a
// test can rebuild a fold's input by hand.
std::vector<uint8_t> LittleEndian(std::initializer_list<uint64_t> values) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// One call over the whole buffer with seed 0. The streaming hash in TileHash and the builds must
// give the same value.
uint64_t OneShot(const std::vector<uint8_t>& bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

// XXH64 of 8 bytes is a chain of invertible steps, so the 8-byte input whose hash is 0 can be
// computed backwards: the avalanche maps only 0 to 0, then the one round and the seed mix undo.
uint64_t InverseOdd(uint64_t a) {
  uint64_t x = a;
  // Newton's step for the inverse modulo 2^64. If a·x ≡ 1 modulo 2^k, the step makes it hold
  // modulo 2^2k. Starting from x = a, an odd a gives a·a ≡ 1 mod 8 (3 bits); six steps then reach
  // 3·2^6 = 192 ≥ 64 bits. Example: a = 3 gives 9 ≡ 1 mod 8.
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
// Called only with 27 and 31, so neither shift is by 64.
uint64_t Rotr(uint64_t v, int r) { return (v >> r) | (v << (64 - r)); }
// Gives the 8-byte value whose XXH64 is 0. It is needed to reach the two zero-hash rules: a fold
// that computes 0 gives 1, and a level-0 hash of 0 is kept.
uint64_t ValueHashingToZero() {
  constexpr uint64_t kP1 = 0x9E3779B185EBCA87ULL, kP2 = 0xC2B2AE3D27D4EB4FULL, kP4 = 0x85EBCA77C2B2AE63ULL,
                     kP5 = 0x27D4EB2F165667C5ULL;
  const uint64_t before = kP5 + 8;                        // seed 0 plus the length
  const uint64_t mixed = (0 - kP4) * InverseOdd(kP1);     // rotl(before ^ k1, 27)
  const uint64_t k1 = Rotr(mixed, 27) ^ before;           // rotl(input * P2, 31) * P1
  return Rotr(k1 * InverseOdd(kP1), 31) * InverseOdd(kP2);
}

// Each case is traced through LevelExtents. 129 × 128 is wider than one tile, so it halves once to
// 65 × 64. 40000² stops at the limit with 8 levels, the last 313 wide. Limit 0 keeps only level 0.
// 257 × 3 halves to 129 × 2, which is still too wide, and then to 65 × 1. 0 × 0 already fits.
TEST(LevelExtentsTest, StopsAtOneTileOrTheLevelLimit) {
  struct Case {
    int w, h, limit;
    std::vector<Extent> want;
  };
  const Case cases[] = {
      {128, 128, kLevelLimit, {{128, 128}}},
      {129, 128, kLevelLimit, {{129, 128}, {65, 64}}},
      {2560, 1440, kLevelLimit, {{2560, 1440}, {1280, 720}, {640, 360}, {320, 180}, {160, 90}, {80, 45}}},
      {40000, 40000, kLevelLimit,
       {{40000, 40000}, {20000, 20000}, {10000, 10000}, {5000, 5000}, {2500, 2500}, {1250, 1250}, {625, 625}, {313, 313}}},
      {1000, 10, 0, {{1000, 10}}},
      {257, 3, kLevelLimit, {{257, 3}, {129, 2}, {65, 1}}},
      {0, 0, kLevelLimit, {{0, 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelExtents(c.w, c.h, c.limit), c.want) << c.w << "x" << c.h;

  std::vector<GridDim> grids;
  for (Extent e : LevelExtents(2560, 1440, kLevelLimit)) grids.push_back(GridOf(e));
  // Grids round up. For example, 1440 / 128 = 11.25 gives 12 rows, 720 gives 6 and 180 gives 2.
  // From 160 × 90 on, a level is at most two tiles.
  EXPECT_EQ(grids, (std::vector<GridDim>{{20, 12}, {10, 6}, {5, 3}, {3, 2}, {2, 1}, {1, 1}}));
  EXPECT_EQ(GridOf({129, 128}), (GridDim{2, 1}));
  EXPECT_EQ(GridOf({313, 313}), (GridDim{3, 3}));
}

TEST(TileGridTest, ReadsOutsideGiveZeroAndWritesThereDoNothing) {
  // Two levels of 6 and 2 values.
  LevelHashes h({{3, 2}, {2, 1}});
  EXPECT_EQ(h.NumLevels(), 2);
  EXPECT_EQ(h.GridDims(0), (GridDim{3, 2}));
  EXPECT_EQ(h.GridDims(2), GridDim{});
  EXPECT_EQ(h.GridDims(-1), GridDim{});
  h.Set(0, 2, 1, 42);
  h.Set(1, 1, 0, 43);
  EXPECT_EQ(h.Get(0, 2, 1), 42u);
  EXPECT_EQ(h.Values(0)[2 + 1 * 3], 42u);
  EXPECT_EQ(h.Get(1, 1, 0), 43u);
  // Each triple is level, tx, ty, one step outside the grid. (1, 2, 0) is outside because level 1
  // is only 2 wide.
  const int outside[][3] = {{0, 3, 0}, {0, 0, 2}, {0, -1, 0}, {0, 0, -1}, {1, 2, 0}, {2, 0, 0}, {-1, 0, 0}};
  for (const auto& o : outside) {
    h.Set(o[0], o[1], o[2], 99);
    EXPECT_EQ(h.Get(o[0], o[1], o[2]), 0u);
  }
  uint64_t sum = 0;
  for (int l = 0; l < 2; ++l) {
    for (uint64_t v : h.Values(l)) sum += v;
  }
  // 42 + 43 = 85: only the two writes inside the grid landed.
  EXPECT_EQ(sum, 85u);  // the outside writes went nowhere
  EXPECT_TRUE(h.Values(5).empty());
}

TEST(TileHashTest, EqualsXXH64OfThePackedRowsWhateverThePadding) {
  // Rows carry 36 bytes of padding beyond width × 4, so a hash that read the stride would differ.
  TestImage img = Desktop(300, 200, 21, /*padding=*/36);
  struct Tile {
    int x, y, w, h;
  };
  // A full tile at the origin; the bottom-right edge tile (300 − 256 = 44 wide, 200 − 128 = 72
  // tall); a full tile in the next column; and the single last pixel.
  for (Tile t : {Tile{0, 0, 128, 128}, Tile{256, 128, 44, 72}, Tile{128, 0, 128, 128}, Tile{299, 199, 1, 1}}) {
    std::vector<uint8_t> packed;
    // Packs the tile's rows without the stride, as the one-shot reference.
    for (int r = t.y; r < t.y + t.h; ++r) packed.insert(packed.end(), img.Px(t.x, r), img.Px(t.x, r) + t.w * 4);
    const uint64_t want = OneShot(packed);
    EXPECT_EQ(TileHash(img.View(), t.x, t.y, t.w, t.h), want);
    // Padding and pixels outside the tile take no part.
    TestImage other = img;
    for (int r = 0; r < other.height; ++r) {
      // Flips every padding byte of every row.
      for (int b = other.width * 4; b < other.stride; ++b) other.bytes[r * other.stride + b] ^= 0xFF;
    }
    // Also flips the pixel just left of the tile, which lies in the same rows but outside the
    // tile.
    if (t.x > 0) other.Px(t.x - 1, t.y)[0] ^= 0xFF;
    EXPECT_EQ(TileHash(other.View(), t.x, t.y, t.w, t.h), want);
  }
}

TEST(FoldChildHashesTest, TakesChildrenInOrderWithTheEdgeRules) {
  // A 3 × 3 child grid under a 2 × 2 parent grid.
  LevelHashes h({{3, 3}, {2, 2}});
  for (int ty = 0; ty < 3; ++ty) {
    // Every child gets a distinct nonzero value.
    for (int tx = 0; tx < 3; ++tx) h.Set(0, tx, ty, 0x0101010101010101ULL * static_cast<uint64_t>(1 + tx + 3 * ty));
  }
  auto c = [&](int tx, int ty) { return h.Get(0, tx, ty); };
  // An inner parent takes its four children in row order.
  EXPECT_EQ(FoldChildHashes(h, 0, 0, 0), OneShot(LittleEndian({c(0, 0), c(1, 0), c(0, 1), c(1, 1)})));
  // Parent (1, 0) has children at columns 2 and 3. Column 3 lies outside the 3-wide child grid, so
  // only (2, 0) and (2, 1) are folded.
  EXPECT_EQ(FoldChildHashes(h, 0, 1, 0), OneShot(LittleEndian({c(2, 0), c(2, 1)})));  // right edge: 16 bytes
  EXPECT_EQ(FoldChildHashes(h, 0, 0, 1), OneShot(LittleEndian({c(0, 2), c(1, 2)})));  // bottom edge
  EXPECT_EQ(FoldChildHashes(h, 0, 1, 1), OneShot(LittleEndian({c(2, 2)})));           // corner: 8 bytes
  // Parent (2, 0) is outside the 2 × 2 parent grid, but the fold checks only the child grid. Its
  // children, at columns 4 and 5, are all skipped, so n stays 0.
  EXPECT_EQ(FoldChildHashes(h, 0, 2, 0), 0u);  // no child left
  // A missing level has grid {0, 0}, so every child is skipped.
  EXPECT_EQ(FoldChildHashes(h, 5, 0, 0), 0u);  // no such level

  // One unknown child makes the parent unknown.
  h.Set(0, 1, 1, 0);
  // (1, 1) is a child of (0, 0) only, so (1, 0) keeps a known hash.
  EXPECT_EQ(FoldChildHashes(h, 0, 0, 0), 0u);
  EXPECT_NE(FoldChildHashes(h, 0, 1, 0), 0u);

  // A fold that computes 0 gives 1, so a known upper hash is never 0.
  const uint64_t zero_maker = ValueHashingToZero();
  ASSERT_EQ(OneShot(LittleEndian({zero_maker})), 0u) << "the preimage must hash to 0 under libxxhash";
  // (2, 2) is the lone child of parent (1, 1), so the fold hashes just these 8 bytes, which come
  // to 0.
  h.Set(0, 2, 2, zero_maker);
  EXPECT_EQ(FoldChildHashes(h, 0, 1, 1), 1u);
}

// Unlike folded hashes, level-0 hashes are not mapped from 0 to 1, so a computed 0 stays 0 and
// reads as unknown.
TEST(BuildPyramidHashedTest, ALevelZeroHashOfZeroStaysZero) {
  // A 2 × 1 image is one tile of 8 bytes, chosen to hash to 0: the hash is kept as computed.
  const uint64_t v = ValueHashingToZero();
  TestImage img(2, 1, 4);
  // The 8 bytes are the two pixels of the image's single row.
  for (int i = 0; i < 8; ++i) img.bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  // 2 × 1 fits one tile, so there is only level 0.
  auto f = BuildFresh(img, 1);
  EXPECT_EQ(f->build.hashes->NumLevels(), 1);
  EXPECT_EQ(f->build.hashes->Get(0, 0, 0), 0u);
}

TEST(BuildPyramidHashedTest, HashesEveryLevelAndPixelsOnlyBelowTheDepth) {
  TestImage img = Desktop(517, 389, 31, /*padding=*/16);
  // Depth 9 exceeds the 4 levels, so every level gets pixels; depth 1 leaves only level 0.
  for (int depth : {1, 2, 3, 9}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    auto f = BuildFresh(img, depth);
    const Pyramid& p = f->build.pyramid;
    const LevelHashes& h = *f->build.hashes;
    // 517 → 259 → 130 → 65 and 389 → 195 → 98 → 49, stopping where 65 × 49 fits one tile.
    ASSERT_EQ(p.NumLevels(), 4);  // 517x389, 259x195, 130x98, 65x49
    ASSERT_EQ(h.NumLevels(), 4);
    EXPECT_EQ(p.Grids(), h.Grids());
    // 259 × 195 rounds up to 3 × 2 tiles.
    EXPECT_EQ(p.GridDims(1), (GridDim{3, 2}));
    EXPECT_EQ(p.GridDims(4), GridDim{});
    EXPECT_FALSE(p.Level(-1));
    EXPECT_FALSE(p.Level(4));
    TestImage below = img;
    for (int l = 0; l < p.NumLevels(); ++l) {
      const bool pixels = l < std::max(depth, 1);
      // Pixels exist exactly for l < max(depth, 1), the rule that BuildLevels applies.
      ASSERT_EQ(p.Level(l).has_value(), pixels) << "depth " << depth << " level " << l;
      ASSERT_EQ(f->bufs.stats.levels[l].path,
                l == 0 ? LevelPath::kSource : (pixels ? LevelPath::kFull : LevelPath::kNoPixels));
      if (pixels && l > 0) {
        // A whole level is the exact half of the one below it.
        TestImage half((below.width + 1) / 2, (below.height + 1) / 2);
        // The reference half of the whole level below, chained level by level.
        HalfRegionInto(below.View(), half.MutableView(), 0, 0, half.width, half.height);
        ASSERT_EQ(PackedOf(*p.Level(l)), half.Packed());
        // Held levels are packed, with no padding: PrepareLevel sets the stride to width × 4.
        EXPECT_EQ(p.Level(l)->stride, half.width * 4);
        below = half;
      }
      const GridDim g = h.GridDims(l);
      for (int ty = 0; ty < g.rows; ++ty) {
        for (int tx = 0; tx < g.cols; ++tx) {
          // Level 0 is hashed from pixels, edge tiles clipped to the image; each level above is
          // the fold of the level below.
          const uint64_t want =
              l == 0 ? TileHash(img.View(), tx * 128, ty * 128, std::min(128, img.width - tx * 128),
                                std::min(128, img.height - ty * 128))
                     : FoldChildHashes(h, l - 1, tx, ty);
          ASSERT_EQ(h.Get(l, tx, ty), want) << "level " << l << " tile " << tx << "," << ty;
          // Folds of known children are never 0, and for this image no level-0 hash is 0 either.
          ASSERT_NE(h.Get(l, tx, ty), 0u);
        }
      }
    }
    // 517 × 389 gives a grid of 5 × 4. With no previous hashes every tile is hashed and nothing is
    // compared, hence -1 changed.
    EXPECT_EQ(f->bufs.stats.tiles_hashed, 5 * 4);
    EXPECT_EQ(f->bufs.stats.tiles_changed, -1);
  }
}

// Levels 1 and 2 are halved in the hashing pass when every tile is hashed, split across threads
// anywhere in a tile row: odd level sizes, thread counts that split rows, a build from scratch and
// one with every tile damaged must all give the exact halves of the level below.
TEST(BuildPyramidHashedTest, LevelsHalvedWhileHashingAreTheHalvesOfTheLevelBelow) {
  struct Case {
    int w, h;
  };
  // Odd sizes give odd level sizes, so the last row and column of a level are halved from one row
  // or column.
  const Case cases[] = {{2599, 1531}, {2566, 1287}, {300, 130}, {1000, 700}};
  for (const Case& c : cases) {
    TestImage img = Desktop(c.w, c.h, 12, /*padding=*/8);
    TestImage want1((img.width + 1) / 2, (img.height + 1) / 2);
    HalfRegionInto(img.View(), want1.MutableView(), 0, 0, want1.width, want1.height);
    TestImage want2((want1.width + 1) / 2, (want1.height + 1) / 2);
    HalfRegionInto(want1.View(), want2.MutableView(), 0, 0, want2.width, want2.height);
    // More processors make ForTiles hand out tile ranges that start or end inside a tile row.
    for (int processors : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " + std::to_string(processors));
      parallel::SetProcessorsForTesting(processors);
      LevelBuffers bufs;
      PyramidBuild a = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, nullptr, {}, false);
      // The first build has no previous hashes, so levels 1 and 2 come from the hashing pass.
      ASSERT_EQ(PackedOf(*a.pyramid.Level(1)), want1.Packed());
      ASSERT_EQ(PackedOf(*a.pyramid.Level(2)), want2.Packed());
      // Spoil the held levels: a build with every tile damaged must make them whole again.
      std::ranges::fill(bufs.bufs[1], 0x33);
      std::ranges::fill(bufs.bufs[2], 0x44);
      const screen::Rect all[] = {{0, 0, c.w, c.h}};
      // One rectangle covering the whole screen damages every tile. The build then drops the
      // damage flags and halves levels 1 and 2 again during hashing, overwriting the spoiled
      // buffers.
      PyramidBuild b = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, a.hashes.get(), all, true);
      EXPECT_EQ(bufs.stats.tiles_hashed, GridOf({c.w, c.h}).cols * GridOf({c.w, c.h}).rows);
      ASSERT_EQ(PackedOf(*b.pyramid.Level(1)), want1.Packed());
      ASSERT_EQ(PackedOf(*b.pyramid.Level(2)), want2.Packed());
      // The same pixels must give the same hashes whichever path ran.
      for (int l = 0; l < a.hashes->NumLevels(); ++l) {
        ASSERT_TRUE(std::ranges::equal(a.hashes->Values(l), b.hashes->Values(l))) << "level " << l;
      }
    }
  }
  parallel::SetProcessorsForTesting(0);
}

TEST(BuildPyramidHashedTest, OneChangedPixelChangesOneTileAtEveryLevel) {
  TestImage img = Desktop(700, 501, 8);
  // Two builds of the same image agree, so any difference later comes from the pixel change.
  auto a = BuildFresh(img, 3);
  auto same = BuildFresh(img, 3);
  for (int l = 0; l < a->build.hashes->NumLevels(); ++l) {
    EXPECT_TRUE(std::ranges::equal(a->build.hashes->Values(l), same->build.hashes->Values(l)));
  }
  // Flips one bit of one byte, the smallest possible change.
  img.Px(400, 300)[1] ^= 0x01;
  auto b = BuildFresh(img, 3);
  const LevelHashes& ha = *a->build.hashes;
  const LevelHashes& hb = *b->build.hashes;
  ASSERT_EQ(ha.NumLevels(), 4);
  for (int l = 0; l < ha.NumLevels(); ++l) {
    std::set<std::pair<int, int>> differ;
    for (int ty = 0; ty < ha.GridDims(l).rows; ++ty) {
      for (int tx = 0; tx < ha.GridDims(l).cols; ++tx) {
        if (ha.Get(l, tx, ty) != hb.Get(l, tx, ty)) differ.insert({tx, ty});
      }
    }
    // Pixel (400, 300) lies in tile (3, 2) at level 0, (1, 1) at level 1 ((200, 150) / 128) and
    // (0, 0) at levels 2 and 3. The folding carries the change up one parent per level.
    EXPECT_EQ(differ, (std::set<std::pair<int, int>>{{(400 >> l) / 128, (300 >> l) / 128}})) << "level " << l;
  }
}

TEST(BuildPyramidHashedTest, DamageDecidesWhichTilesAreHashed) {
  // 600 × 400: a level-0 grid of 5 × 4 tiles. Previous hashes hold markers, so a tile that kept
  // its marker was not hashed and one with its real hash was.
  TestImage img = Desktop(600, 400, 17, /*padding=*/8);
  // Real level-0 hashes for each tile, taken from a build from scratch.
  auto real = BuildFresh(img, 1);
  const GridDim g{5, 4};
  LevelHashes markers(real->build.hashes->Grids());
  // Markers that differ from the hashes a build computes, so every hashed tile also counts as
  // changed.
  for (int i = 0; i < 20; ++i) markers.Values(0)[i] = 1000 + i;
  // 6 × 4 does not match the real 5 × 4 grid, so it must not be compared.
  LevelHashes other_grid({{6, 4}});

  using Tiles = std::set<int>;
  Tiles all;
  for (int i = 0; i < 20; ++i) all.insert(i);
  struct Case {
    const char* name;
    std::vector<screen::Rect> rects;
    bool known;
    const LevelHashes* prev;
    Tiles hashed;
  };
  // Traced through FlagDamage. (130, 260) falls in column 1, row 2, giving tile 11. (127, 127, 2,
  // 2) spans pixels 127 and 128 on both axes, so four tiles. A rectangle ending at x = −201 gives
  // last column (−201) / 128 = −1, so none. INT_MAX sizes are summed in 64 bits and clipped to the
  // grid. A start at INT_MAX − 10 gives a first column past the grid.
  const Case cases[] = {
      {"known, no rectangles", {}, true, &markers, {}},
      {"zero width", {{10, 10, 0, 50}}, true, &markers, {}},
      {"zero height", {{10, 10, 50, 0}}, true, &markers, {}},
      {"negative size", {{300, 200, -40, -40}}, true, &markers, {}},
      {"one pixel", {{130, 260, 1, 1}}, true, &markers, {1 + 2 * 5}},
      {"exactly one tile", {{128, 0, 128, 128}}, true, &markers, {1}},
      {"four corners meet", {{127, 127, 2, 2}}, true, &markers, {0, 1, 5, 6}},
      {"starts at negative coordinates", {{-50, -50, 100, 100}}, true, &markers, {0}},
      {"wholly left of the screen", {{-400, 10, 200, 10}}, true, &markers, {}},
      {"reaches beyond the screen", {{550, 390, 1000, 1000}}, true, &markers, {19}},
      {"starts beyond the screen", {{900, 10, 10, 10}}, true, &markers, {}},
      {"larger than the screen", {{-5, -5, INT_MAX, INT_MAX}}, true, &markers, all},
      {"near the int limit", {{INT_MAX - 10, 0, 100, 10}}, true, &markers, {}},
      {"several, overlapping", {{0, 0, 10, 10}, {5, 5, 200, 10}, {599, 399, 1, 1}}, true, &markers, {0, 1, 19}},
      {"damage unknown", {{0, 0, 10, 10}}, false, &markers, all},
      {"no previous hashes", {{0, 0, 10, 10}}, true, nullptr, all},
      {"previous grid differs", {{0, 0, 10, 10}}, true, &other_grid, all},
  };
  for (const Case& c : cases) {
    LevelBuffers bufs;
    PyramidBuild b = BuildPyramidHashed(img.View(), kLevelLimit, 1, bufs, c.prev, c.rects, c.known);
    for (int i = 0; i < g.cols * g.rows; ++i) {
      // Hashed tiles carry the real hash; the others keep their marker from prev.
      const uint64_t want = c.hashed.contains(i) ? real->build.hashes->Values(0)[i] : 1000u + i;
      EXPECT_EQ(b.hashes->Values(0)[i], want) << c.name << ": tile " << i;
    }
    EXPECT_EQ(bufs.stats.tiles_hashed, static_cast<int>(c.hashed.size())) << c.name;
    EXPECT_EQ(bufs.stats.tiles_copied, 20 - static_cast<int>(c.hashed.size())) << c.name;
    // Only comparable previous hashes give a changed count; otherwise it stays -1.
    EXPECT_EQ(bufs.stats.tiles_changed, c.prev == &markers ? static_cast<int>(c.hashed.size()) : -1) << c.name;
  }
}

TEST(BuildPyramidHashedTest, EmptyKnownDamageHashesNothingAndReHalvesNothing) {
  // 900 × 700 has an 8 × 6 grid and levels 450 × 350, 225 × 175 and 113 × 88.
  TestImage img = Desktop(900, 700, 23);
  LevelBuffers bufs;
  PyramidBuild first = BuildPyramidHashed(img.View(), kLevelLimit, 4, bufs, nullptr, {}, false);
  // Known but empty damage flags no tile, so all 48 hashes are copied and none changed.
  PyramidBuild second = BuildPyramidHashed(img.View(), kLevelLimit, 4, bufs, first.hashes.get(), {}, true);
  EXPECT_EQ(bufs.stats.tiles_hashed, 0);
  EXPECT_EQ(bufs.stats.tiles_copied, 8 * 6);
  EXPECT_EQ(bufs.stats.tiles_changed, 0);
  // The levels are held at their sizes from the first build and no tile changed, so each takes the
  // squares path with zero squares.
  for (int l = 1; l < 4; ++l) {
    EXPECT_EQ(bufs.stats.levels[l].path, LevelPath::kSquares) << l;
    EXPECT_EQ(bufs.stats.levels[l].squares, 0) << l;
  }
  for (int l = 0; l < first.hashes->NumLevels(); ++l) {
    EXPECT_TRUE(std::ranges::equal(first.hashes->Values(l), second.hashes->Values(l))) << l;
  }
}

// Changes one pixel in each of n level-0 tiles, spread over the grid, and returns their damage.
std::vector<screen::Rect> TouchTiles(TestImage& img, int n, GridDim g) {
  std::vector<screen::Rect> rects;
  const int total = g.cols * g.rows;
  for (int k = 0; k < n; ++k) {
    // k · 7919 mod total is distinct for k < total because 7919 is prime and larger than the grids
    // here (240 and 280 tiles), so the two share no factor.
    const int i = static_cast<int>((static_cast<int64_t>(k) * 7919) % total);  // distinct: 7919 is prime
    // Offsets 5 and 9 fall inside the tile even in the shorter last tile row (32 rows for a height
    // of 1440, 36 for 1700).
    const int x = (i % g.cols) * 128 + 5, y = (i / g.cols) * 128 + 9;
    img.Px(x, y)[2] ^= 0x40;
    rects.push_back({x, y, 1, 1});
  }
  return rects;
}

TEST(BuildPyramidHashedTest, ChangedSquaresOrWholeLevelsOnBothSidesOfTheThresholds) {
  struct Case {
    int w, h, changed;
    LevelPath level1, level2;
  };
  // Level 1 (1280 × 720 = 921600 pixels): 2 × 112 × 64² = 917504 is below it, while 113 gives
  // 925696. Level 2 (640 × 360 = 230400): 2 × 113 × 32² = 231424 is over it. At 2560 × 1700, 128 ×
  // 64² = 524288 is not below the cap, so level 1 is halved whole. Level 2 still halves squares
  // (262144 < 272000), halving from the level 1 just rebuilt.
  const Case cases[] = {
      {2560, 1440, 1, LevelPath::kSquares, LevelPath::kSquares},
      {2560, 1440, 112, LevelPath::kSquares, LevelPath::kSquares},  // 2 × 112 × 64² < 1280 × 720
      {2560, 1440, 113, LevelPath::kFull, LevelPath::kFull},        // and 2 × 113 × 32² > 640 × 360
      {2560, 1440, 240, LevelPath::kFull, LevelPath::kFull},  // every tile
      {2560, 1700, 127, LevelPath::kSquares, LevelPath::kSquares},  // 127 × 64² < 524288
      {2560, 1700, 128, LevelPath::kFull, LevelPath::kSquares},     // under half of 1280 × 850, but 524288 pixels
  };
  for (const Case& c : cases) {
    TestImage img = Desktop(c.w, c.h, 5);
    const GridDim g = GridOf({c.w, c.h});
    LevelBuffers bufs;
    // The first build holds levels 1 and 2 at their sizes, so the second can take the squares
    // path.
    PyramidBuild a = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, nullptr, {}, false);
    std::vector<screen::Rect> damage = TouchTiles(img, c.changed, g);
    // A planted byte in level 1, in the square of a tile that did not change, shows whether the
    // level was re-halved.
    std::set<int> touched;
    for (const screen::Rect& r : damage) touched.insert(r.x / 128 + r.y / 128 * g.cols);
    int quiet = 0;
    while (touched.contains(quiet)) ++quiet;
    uint8_t spare = 0;  // every tile changed: nothing to plant
    // Level 1 here is 1280 pixels wide, packed, so row r starts at r × 1280 × 4 bytes. The tile's
    // square begins at (64 · column, 64 · row).
    uint8_t* planted = quiet < g.cols * g.rows
                           ? bufs.bufs[1].data() + ((quiet / g.cols) * 64 * 1280 + (quiet % g.cols) * 64) * 4
                           : &spare;
    const uint8_t original = *planted;
    *planted ^= 0xFF;

    // The squares path never rewrites an unchanged square, so the planted byte survives; a whole
    // halving restores it.
    PyramidBuild b = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, a.hashes.get(), damage, true);
    const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + " with " + std::to_string(c.changed);
    EXPECT_EQ(bufs.stats.tiles_changed, c.changed) << name;
    EXPECT_EQ(bufs.stats.tiles_hashed, c.changed) << name;
    ASSERT_EQ(bufs.stats.levels[1].path, c.level1) << name;
    // Every changed tile has a nonempty square, so one square is halved per changed tile.
    EXPECT_EQ(bufs.stats.levels[1].squares, c.level1 == LevelPath::kSquares ? c.changed : 0) << name;
    EXPECT_EQ(bufs.stats.levels[2].path, c.level2) << name;
    if (planted != &spare) {
      EXPECT_EQ(*planted, c.level1 == LevelPath::kSquares ? original ^ 0xFF : original) << name;
    }
    *planted = original;

    // The planted byte is put back before this comparison, so level 1 can match the fresh build on
    // either path.
    auto fresh = BuildFresh(img, 3);
    for (int l = 0; l < 3; ++l) {
      ASSERT_EQ(PackedOf(*b.pyramid.Level(l)), PackedOf(*fresh->build.pyramid.Level(l))) << name << " level " << l;
    }
    for (int l = 0; l < b.hashes->NumLevels(); ++l) {
      ASSERT_TRUE(std::ranges::equal(b.hashes->Values(l), fresh->build.hashes->Values(l))) << name << " level " << l;
    }
  }
}

// 600 × 520 halves to 300 × 260, 150 × 130 and 75 × 65.
TEST(BuildPyramidHashedTest, LevelsAboveTheDepthAreForgottenAndRebuiltInFullOnce) {
  TestImage img = Desktop(600, 520, 44);
  LevelBuffers bufs;
  PyramidBuild b = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, nullptr, {}, false);
  // PrepareLevel grew held for levels 1 and 2 only. Level 3, above the depth, was forgotten, but
  // it had no entry to clear.
  ASSERT_EQ(bufs.held.size(), 3u);
  EXPECT_EQ(bufs.held[2], (Extent{150, 130}));

  // At depth 1, levels 1 and 2 are forgotten, so their held sizes become {}.
  b = BuildPyramidHashed(img.View(), kLevelLimit, 1, bufs, b.hashes.get(), {}, true);
  EXPECT_EQ(bufs.held[1], Extent{});
  EXPECT_EQ(bufs.held[2], Extent{});
  EXPECT_EQ(bufs.stats.levels[1].path, LevelPath::kNoPixels);
  EXPECT_FALSE(b.pyramid.Level(1));

  // Deeper again with nothing changed: the forgotten levels are built whole once...
  b = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, b.hashes.get(), {}, true);
  EXPECT_EQ(bufs.stats.levels[1].path, LevelPath::kFull);
  EXPECT_EQ(bufs.stats.levels[2].path, LevelPath::kFull);
  auto fresh = BuildFresh(img, 3);
  EXPECT_EQ(PackedOf(*b.pyramid.Level(2)), PackedOf(*fresh->build.pyramid.Level(2)));
  // ...and kept after that.
  b = BuildPyramidHashed(img.View(), kLevelLimit, 3, bufs, b.hashes.get(), {}, true);
  // Held again, so nothing changed means zero squares.
  EXPECT_EQ(bufs.stats.levels[2].path, LevelPath::kSquares);
  EXPECT_EQ(bufs.stats.levels[2].squares, 0);
}

TEST(BuildPyramidHashedTest, EmptyImageHasOneEmptyLevel) {
  LevelBuffers bufs;
  // An empty view gives one 0 × 0 level with an empty grid and no tiles.
  PyramidBuild b = BuildPyramidHashed(ImageView{}, kLevelLimit, 3, bufs, nullptr, {}, false);
  EXPECT_EQ(b.pyramid.NumLevels(), 1);
  EXPECT_EQ(b.pyramid.GridDims(0), GridDim{});
  EXPECT_EQ(b.hashes->NumLevels(), 1);
  EXPECT_TRUE(b.hashes->Values(0).empty());
  const screen::Rect junk[] = {{0, 0, 10, 10}};
  // The previous empty grid equals the new one, so the hashes are comparable and the damage is
  // flagged into an empty grid, hashing nothing.
  PyramidBuild again = BuildPyramidHashed(ImageView{}, kLevelLimit, 3, bufs, b.hashes.get(), junk, true);
  EXPECT_EQ(bufs.stats.tiles_hashed, 0);
  EXPECT_EQ(again.hashes->NumLevels(), 1);
}

// What a random frame sequence exercised, summed over its frames.
struct PathsSeen {
  // Counters that the random sequences must push past the limits checked after them.
  int damage_only_frames = 0;    // some tiles kept their previous hash
  int square_levels = 0;         // levels re-halved in squares (with at least one square)
  int full_with_changes = 0;     // levels halved whole although a changed-tiles list existed
  int full_from_scratch = 0;     // levels halved whole without comparable hashes
  int size_changes = 0;
  int depth_changes = 0;
};

std::vector<screen::Rect> RandomJunkRects(std::mt19937& rng, int w, int h) {
  std::vector<screen::Rect> out;
  const int n = static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    const int kind = static_cast<int>(rng() % 4);
    // w and h are positive for every size in the list, so the modulo is defined.
    const int x = static_cast<int>(rng() % static_cast<uint32_t>(w)), y = static_cast<int>(rng() % static_cast<uint32_t>(h));
    if (kind == 0) out.push_back({x, y, 0, 30});                          // zero width
    // Starts at negative coordinates and reaches pixels 0 to 38 across and 0 to 18 down.
    if (kind == 1) out.push_back({-x - 1, -y - 1, x + 40, y + 20});       // starts off the screen
    if (kind == 2) out.push_back({x, y, w, h});                           // overhangs
    if (kind == 3) out.push_back({x, y, -5, 10});                         // negative width
  }
  return out;
}

// Runs a seeded sequence of frames through one set of reused buffers, checking every frame
// against a from-scratch build, and logs every hash of every frame.
void RunSequence(uint32_t seed, int frames, PathsSeen& seen, std::vector<uint64_t>& log) {
  // Includes exact tile multiples (512 × 384), a size one pixel over a tile (129 × 128) and odd
  // sizes.
  const std::pair<int, int> sizes[] = {{517, 389}, {512, 384}, {640, 360}, {333, 257}, {129, 128}, {700, 501}, {511, 385}};
  std::mt19937 rng(seed);
  auto [w, h] = sizes[rng() % std::size(sizes)];
  // Padding is 0 or 24 bytes per row.
  TestImage img = Desktop(w, h, seed, static_cast<int>(rng() % 2) * 24);
  LevelBuffers bufs;
  std::shared_ptr<const LevelHashes> prev;
  int depth = 1 + static_cast<int>(rng() % 4);
  for (int f = 0; f < frames; ++f) {
    std::vector<screen::Rect> damage;
    bool known = true;
    // About one frame in ten after the first gets a new image, and possibly a new size, with
    // damage unknown.
    if (f > 0 && rng() % 10 == 0) {
      // A new size arrives with unknown damage, as the back-ends report it.
      auto [nw, nh] = sizes[rng() % std::size(sizes)];
      seen.size_changes += (nw != img.width || nh != img.height);
      img = Desktop(nw, nh, seed + f, static_cast<int>(rng() % 2) * 24);
      known = false;
    } else if (f > 0) {
      const int changes = static_cast<int>(rng() % 7);
      for (int i = 0; i < changes; ++i) {
        // Mostly small edits (a cursor, a caret, a button), sometimes a large one.
        const bool large = rng() % 5 == 0;
        const int cw = 1 + static_cast<int>(rng() % static_cast<uint32_t>(large ? img.width : 40));
        const int ch = 1 + static_cast<int>(rng() % static_cast<uint32_t>(large ? img.height : 30));
        const int x0 = static_cast<int>(rng() % static_cast<uint32_t>(img.width));
        const int y0 = static_cast<int>(rng() % static_cast<uint32_t>(img.height));
        const int x1 = std::min(img.width, x0 + cw), y1 = std::min(img.height, y0 + ch);
        switch (rng() % 3) {
          case 0: testimages::FillRect(img, x0, y0, x1, y1, static_cast<uint32_t>(rng())); break;
          case 1: testimages::FillNoise(img, rng, x0, y0, x1, y1); break;
          default: testimages::FillGradient(img, x0, y0, x1, y1, static_cast<int>(rng() % 256)); break;
        }
        // The damage is the exact rectangle that was painted, clipped to the image.
        damage.push_back({x0, y0, x1 - x0, y1 - y0});
      }
      // About one frame in five reports no damage; another fifth adds junk rectangles and a spare
      // 200 × 150 rectangle. Over-reported damage must still give the exact result.
      switch (rng() % 5) {
        case 0: known = false; break;  // the back-end does not know
        case 1: {                      // over-reported, with junk
          auto junk = RandomJunkRects(rng, img.width, img.height);
          damage.insert(damage.end(), junk.begin(), junk.end());
          damage.push_back({static_cast<int>(rng() % 300), static_cast<int>(rng() % 300), 200, 150});
          break;
        }
        default: break;  // truthful
      }
    }
    // The depth changes on about one frame in four, so levels are forgotten and later rebuilt.
    if (rng() % 4 == 0) {
      const int d = 1 + static_cast<int>(rng() % 4);
      seen.depth_changes += d != depth;
      depth = d;
    }

    // The incremental build uses the buffers and hashes carried over from the frame before.
    PyramidBuild inc = BuildPyramidHashed(img.View(), kLevelLimit, depth, bufs, prev.get(), damage, known);
    const BuildStats stats = bufs.stats;
    auto fresh = BuildFresh(img, depth);
    const PyramidBuild& want = fresh->build;

    if (stats.tiles_copied > 0) ++seen.damage_only_frames;
    for (int l = 1; l < static_cast<int>(stats.levels.size()); ++l) {
      if (stats.levels[l].path == LevelPath::kSquares && stats.levels[l].squares > 0) ++seen.square_levels;
      // A whole halving counts toward full_with_changes when comparable hashes existed
      // (tiles_changed ≥ 0), else toward full_from_scratch.
      if (stats.levels[l].path == LevelPath::kFull) ++(stats.tiles_changed >= 0 ? seen.full_with_changes : seen.full_from_scratch);
    }
    EXPECT_EQ(inc.pyramid.Grids(), want.pyramid.Grids());
    for (int l = 0; l < want.pyramid.NumLevels(); ++l) {
      // Pixels must exist at the same levels as in the fresh build, and be the same bytes.
      ASSERT_EQ(inc.pyramid.Level(l).has_value(), want.pyramid.Level(l).has_value()) << "frame " << f << " level " << l;
      if (inc.pyramid.Level(l)) {
        ASSERT_EQ(PackedOf(*inc.pyramid.Level(l)), PackedOf(*want.pyramid.Level(l)))
            << "seed " << seed << " frame " << f << " level " << l << " depth " << depth;
      }
    }
    ASSERT_EQ(inc.hashes->NumLevels(), want.hashes->NumLevels());
    for (int l = 0; l < want.hashes->NumLevels(); ++l) {
      ASSERT_TRUE(std::ranges::equal(inc.hashes->Values(l), want.hashes->Values(l)))
          << "seed " << seed << " frame " << f << " level " << l;
      // Every hash of every level goes into the log, in level order.
      log.insert(log.end(), inc.hashes->Values(l).begin(), inc.hashes->Values(l).end());
    }
    // The rule of BuildPyramidHashed: the previous hashes are those of the last build that used
    // these buffers.
    prev = inc.hashes;
  }
}

TEST(BuildPyramidHashedTest, IncrementalEqualsFullOverRandomFrameSequences) {
  PathsSeen seen;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::vector<uint64_t> one, eight;
    parallel::SetProcessorsForTesting(1);
    // The same seed on one thread and on eight must log identical hashes, so the split across
    // threads cannot change any result.
    RunSequence(seed, 30, seen, one);
    parallel::SetProcessorsForTesting(8);
    RunSequence(seed, 30, seen, eight);
    EXPECT_EQ(one, eight) << "seed " << seed;
  }
  parallel::SetProcessorsForTesting(0);
  // The sequences really ran every path.
  EXPECT_GT(seen.damage_only_frames, 20);
  EXPECT_GT(seen.square_levels, 20);
  EXPECT_GT(seen.full_with_changes, 5);
  EXPECT_GT(seen.full_from_scratch, 5);
  EXPECT_GT(seen.size_changes, 2);
  EXPECT_GT(seen.depth_changes, 5);
}

}  // namespace
}  // namespace zorvik::streamer
