/*
 * Checks the BGRA kernels against rules written out in the tests. The 2×2 row average is compared
 * between the dispatched routine, the portable routine and the formula. Halving is compared with
 * RefHalf on odd and even sizes, including partial regions. ScaleBgra is compared with RefHalf,
 * RefInteger or RefSeparable for the path each size pair selects, with one and with eight
 * processors. Further tests cover empty sizes and sources, buffer reuse checked by id, and the
 * RGBA byte swap. The tests expect a fresh TestImage to hold 0xA5 in every byte, which is how
 * unwritten pixels are detected.
 */
#include "src/streamer/bgra.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "src/parallel/parallel.h"
#include "src/parallel/parallel_testing.h"
#include "testing/test_images.h"

namespace zorvik::streamer {
namespace {

using testimages::Desktop;
using testimages::PackedOf;
using testimages::TestImage;

// Keeps the low byte of each 32-bit draw; a fixed seed makes every run see the same bytes.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Avg2x2RowTest, RoundsHalvesUpPerChannel) {
  struct Case {
    uint8_t ul, ur, ll, lr, want;
  };
  // Traces: 0, 1, 1, 0 sums to 2, plus 2 gives 4 and so 1. For 254, 255, 255, 255, (1019 + 2) >> 2
  // = 255, so the top never overflows a byte.
  const Case cases[] = {
      {0, 1, 1, 0, 1}, {1, 0, 0, 0, 0}, {1, 1, 1, 0, 1}, {255, 255, 255, 255, 255}, {0, 0, 0, 0, 0},
      {254, 255, 255, 255, 255}, {1, 1, 0, 0, 1}, {2, 1, 0, 0, 1}, {3, 3, 3, 2, 3},
  };
  for (const Case& c : cases) {
    // Eight output pixels, every byte of every pixel the same case, so both routines see it.
    const int n = 8;
    std::vector<uint8_t> upper(8 * n), lower(8 * n);
    for (int i = 0; i < n; ++i) {
      for (int b = 0; b < 4; ++b) {
        upper[8 * i + b] = c.ul;
        upper[8 * i + 4 + b] = c.ur;
        lower[8 * i + b] = c.ll;
        lower[8 * i + 4 + b] = c.lr;
      }
    }
    std::vector<uint8_t> fast(4 * n), portable(4 * n);
    // With n = 8 the whole row goes through the widest available kernel, so the table tests that
    // kernel and not only the loop.
    Avg2x2Row(fast, upper, lower, n);
    Avg2x2RowPortable(portable, upper, lower, n);
    for (int i = 0; i < 4 * n; ++i) {
      ASSERT_EQ(fast[i], c.want) << int(c.ul) << "," << int(c.ur) << "," << int(c.ll) << "," << int(c.lr);
      ASSERT_EQ(portable[i], c.want);
    }
  }
}

// Lengths 0 to 67 hit every remainder modulo 8 and modulo 4, so each kernel's hand-off to the next
// is exercised at every split.
TEST(Avg2x2RowTest, FastEqualsPortableOnRandomRowsOfEveryLength) {
  std::mt19937 rng(7);
  for (int n = 0; n <= 67; ++n) {
    for (int offset = 0; offset < 3; ++offset) {  // unaligned starts
      auto upper = RandomBytes(rng, 8 * n + offset);
      auto lower = RandomBytes(rng, 8 * n + offset);
      // Both outputs start filled with 0x5C. Comparing whole vectors also checks that the offset
      // bytes before the span stay 0x5C.
      std::vector<uint8_t> fast(4 * n + offset, 0x5C), portable(4 * n + offset, 0x5C);
      std::span<const uint8_t> u = std::span<const uint8_t>(upper).subspan(offset);
      std::span<const uint8_t> l = std::span<const uint8_t>(lower).subspan(offset);
      Avg2x2Row(std::span(fast).subspan(offset), u, l, n);
      Avg2x2RowPortable(std::span(portable).subspan(offset), u, l, n);
      ASSERT_EQ(fast, portable) << "n=" << n << " offset=" << offset;
      // And both equal the formula, written out here.
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) {
          int want = (u[8 * i + c] + u[8 * i + 4 + c] + l[8 * i + c] + l[8 * i + 4 + c] + 2) >> 2;
          ASSERT_EQ(portable[offset + 4 * i + c], want);
        }
      }
    }
  }
}

#ifdef __SSE2__
// With n = 7, SSE2 finishes four pixels (16 bytes) and must leave the last three pixels, 12 bytes,
// at their 0xEE fill.
TEST(Avg2x2RowTest, SSE2DoesWholeGroupsOfFourAndLeavesTheTail) {
  std::mt19937 rng(3);
  auto upper = RandomBytes(rng, 8 * 7);
  auto lower = RandomBytes(rng, 8 * 7);
  std::vector<uint8_t> sse(4 * 7, 0xEE), portable(4 * 7);
  Avg2x2RowSSE2(sse, upper, lower, 7);
  Avg2x2RowPortable(portable, upper, lower, 7);
  EXPECT_TRUE(std::equal(sse.begin(), sse.begin() + 16, portable.begin()));
  EXPECT_TRUE(std::all_of(sse.begin() + 16, sse.end(), [](uint8_t b) { return b == 0xEE; }));
}
#endif

// Halving written out from the rules, pixel by pixel: two source columns where they exist, the
// last column alone for an odd width; the last row repeated for an odd height.
TestImage RefHalf(const TestImage& src) {
  // Sizes are rounded-up halves: 3 × 3 gives 2 × 2.
  TestImage dst((src.width + 1) / 2, (src.height + 1) / 2);
  for (int y = 0; y < dst.height; ++y) {
    // For an odd height the last destination row pairs source row 2y with itself.
    int y1 = std::min(2 * y + 1, src.height - 1);
    for (int x = 0; x < dst.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        int v;
        // A second source column exists except for the last column of an odd width.
        if (2 * x + 1 < src.width) {
          v = (src.Px(2 * x, 2 * y)[c] + src.Px(2 * x + 1, 2 * y)[c] + src.Px(2 * x, y1)[c] + src.Px(2 * x + 1, y1)[c] +
               2) >> 2;
        } else {
          v = (src.Px(2 * x, 2 * y)[c] + src.Px(2 * x, y1)[c] + 1) >> 1;
        }
        dst.Px(x, y)[c] = static_cast<uint8_t>(v);
      }
    }
  }
  return dst;
}

// 3 × 3 → 2 × 2 hits every odd case at once: the right column, the bottom row and their corner.
TEST(HalfRegionIntoTest, ThreeByThreeFollowsTheOddRules) {
  TestImage src(3, 3);
  std::mt19937 rng(11);
  testimages::FillNoise(src, rng, 0, 0, 3, 3);
  TestImage dst(2, 2);
  HalfRegionInto(src.View(), dst.MutableView(), 0, 0, 2, 2);
  // The corner is its source pixel; the right column is the vertical average of source column 2.
  for (int c = 0; c < 4; ++c) {
    // The corner is the odd column with its row repeated, so (u + u + 1) >> 1 = u.
    EXPECT_EQ(dst.Px(1, 1)[c], src.Px(2, 2)[c]);
    EXPECT_EQ(dst.Px(1, 0)[c], (src.Px(2, 0)[c] + src.Px(2, 1)[c] + 1) >> 1);
    // The bottom row averages source row 2 with itself, so the four-sample formula reduces to (a +
    // b + 1) >> 1.
    EXPECT_EQ(dst.Px(0, 1)[c], (src.Px(0, 2)[c] + src.Px(1, 2)[c] + 1) >> 1);
  }
  EXPECT_EQ(dst.Packed(), RefHalf(src).Packed());
}

// A 1 × 1 source has no column pair, so its single pixel goes through the odd-column path with its
// row repeated and comes out unchanged.
TEST(HalfRegionIntoTest, OneByOneKeepsThePixel) {
  TestImage src(1, 1);
  src.Set(0, 0, 0x80FF0102u);
  TestImage dst(1, 1);
  HalfRegionInto(src.View(), dst.MutableView(), 0, 0, 1, 1);
  EXPECT_EQ(dst.Packed(), src.Packed());
}

TEST(HalfRegionIntoTest, WholeAndPartialRegionsMatchTheRulesOnEverySizeParity) {
  // Sizes mix even and odd widths and heights, plus single-row and single-column sources. 64 × 1
  // halves to 32 × 1, with each output averaging one source row with itself.
  const std::pair<int, int> sizes[] = {{2, 2}, {5, 3}, {6, 7}, {17, 9}, {33, 34}, {64, 1}, {1, 9}};
  uint32_t seed = 1;
  for (auto [w, h] : sizes) {
    TestImage src = Desktop(w, h, seed++, /*padding=*/12);
    TestImage want = RefHalf(src);
    TestImage whole(want.width, want.height, /*padding=*/8);
    HalfRegionInto(src.View(), whole.MutableView(), 0, 0, want.width, want.height);
    EXPECT_EQ(whole.Packed(), want.Packed()) << w << "x" << h;

    // A region writes exactly its pixels: planted bytes outside it survive.
    int x0 = want.width / 3, y0 = want.height / 3, x1 = want.width, y1 = std::max(y0 + 1, want.height * 2 / 3);
    TestImage part(want.width, want.height, 8);
    HalfRegionInto(src.View(), part.MutableView(), x0, y0, x1, y1);
    for (int y = 0; y < want.height; ++y) {
      for (int x = 0; x < want.width; ++x) {
        bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        for (int c = 0; c < 4; ++c) {
          ASSERT_EQ(part.Px(x, y)[c], inside ? want.Px(x, y)[c] : 0xA5) << w << "x" << h << " at " << x << "," << y;
        }
      }
    }
    // Padding of the destination is never written.
    EXPECT_EQ(whole.bytes[static_cast<size_t>(whole.stride) - 1], 0xA5);
  }
}

// The first region has x0 = x1 and the second x0 > x1. Both are empty and must leave every byte at
// its fill.
TEST(HalfRegionIntoTest, EmptyRegionWritesNothing) {
  TestImage src = Desktop(8, 8, 2);
  TestImage dst(4, 4);
  HalfRegionInto(src.View(), dst.MutableView(), 2, 2, 2, 4);
  HalfRegionInto(src.View(), dst.MutableView(), 3, 1, 1, 4);
  EXPECT_TRUE(std::all_of(dst.bytes.begin(), dst.bytes.end(), [](uint8_t b) { return b == 0xA5; }));
}

// The integer box, written out: the rounded mean of each kx × ky block.
TestImage RefInteger(const TestImage& src, int tw, int th) {
  // Mirrors ScaleInteger: block size comes from integer division, and rounding adds half the area
  // before dividing.
  int kx = src.width / tw, ky = src.height / th;
  TestImage dst(tw, th);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      for (int c = 0; c < 4; ++c) {
        uint32_t sum = 0;
        for (int sy = y * ky; sy < y * ky + ky; ++sy) {
          for (int sx = x * kx; sx < x * kx + kx; ++sx) sum += src.Px(sx, sy)[c];
        }
        uint32_t area = static_cast<uint32_t>(kx * ky);
        dst.Px(x, y)[c] = static_cast<uint8_t>((sum + area / 2) / area);
      }
    }
  }
  return dst;
}

// The area-weighted scaler, written out: per axis the overlap of each source cell with the
// target cell, a horizontal pass into a temporary image, then a vertical pass.
struct RefAxis {
  std::vector<int> start;
  std::vector<std::vector<float>> w;
  std::vector<float> inv;
};

// Uses the same cell overlaps as BuildBoxWeights but keeps one vector per target, so its indexing
// differs from the flat layout under test.
RefAxis RefWeights(int S, int D) {
  RefAxis a;
  for (int i = 0; i < D; ++i) {
    double lo = (static_cast<double>(S) / D) * i;
    double hi = std::min(lo + static_cast<double>(S) / D, static_cast<double>(S));
    int start = static_cast<int>(lo);
    int last = std::max(start, static_cast<int>(std::ceil(hi)) - 1);
    // Caps last at the final source cell, as the scaler does.
    if (last > S - 1) last = S - 1;
    std::vector<float> ws;
    float sum = 0;
    for (int s = start; s <= last; ++s) {
      float v = static_cast<float>(std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s)));
      if (v < 0) v = 0;
      ws.push_back(v);
      sum += v;
    }
    a.start.push_back(start);
    a.w.push_back(ws);
    a.inv.push_back(sum > 0 ? 1.0f / sum : 1.0f);
  }
  return a;
}

// Clamps, truncates and clamps again: 255.7 becomes 256.2, truncates to 256 and clamps to 255, the
// same byte WeightedByte gives.
uint8_t RefRound(float acc, float inv) {
  float v = acc * inv + 0.5f;
  int t = static_cast<int>(std::trunc(std::clamp(v, -1.0f, 256.0f)));
  return static_cast<uint8_t>(std::clamp(t, 0, 255));
}

// Rounds the horizontal result to bytes before the vertical pass, as ScaleSeparable does, so exact
// equality can be expected.
TestImage RefSeparable(const TestImage& src, int tw, int th) {
  RefAxis ax = RefWeights(src.width, tw), ay = RefWeights(src.height, th);
  TestImage tmp(tw, src.height);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < tw; ++x) {
      for (int c = 0; c < 4; ++c) {
        float acc = 0;
        for (size_t k = 0; k < ax.w[x].size(); ++k) acc += ax.w[x][k] * src.Px(ax.start[x] + static_cast<int>(k), y)[c];
        tmp.Px(x, y)[c] = RefRound(acc, ax.inv[x]);
      }
    }
  }
  TestImage dst(tw, th);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      for (int c = 0; c < 4; ++c) {
        float acc = 0;
        for (size_t k = 0; k < ay.w[y].size(); ++k) acc += ay.w[y][k] * tmp.Px(x, ay.start[y] + static_cast<int>(k))[c];
        dst.Px(x, y)[c] = RefRound(acc, ay.inv[y]);
      }
    }
  }
  return dst;
}

// Selects which reference a case is compared with.
enum class Path { kHalf, kInteger, kSeparable };

TEST(ScaleBgraTest, TakesThePathTheSizesCallFor) {
  struct Case {
    int sw, sh, tw, th;
    Path path;
  };
  // 101 × 77 → 51 × 39 halves because both are rounded-up halves. 100 → 100 takes the integer path
  // with 1 × 1 blocks. 100 × 100 → 50 × 30 is separable because 100 % 30 is not 0, even though the
  // width halves. 1 × 1 → 3 × 2 enlarges.
  const Case cases[] = {
      {100, 100, 50, 50, Path::kHalf},       {101, 77, 51, 39, Path::kHalf},
      {100, 100, 25, 25, Path::kInteger},    {100, 100, 100, 100, Path::kInteger},
      {96, 60, 32, 20, Path::kInteger},      {100, 100, 30, 30, Path::kSeparable},
      {100, 100, 50, 30, Path::kSeparable},  {7, 5, 13, 11, Path::kSeparable},
      {300, 200, 128, 97, Path::kSeparable}, {1, 1, 3, 2, Path::kSeparable},
  };
  // The same bytes must result whether rows run on one processor or are split over eight.
  for (int processors : {1, 8}) {
    parallel::SetProcessorsForTesting(processors);
    uint32_t seed = 40;
    for (const Case& c : cases) {
      TestImage src = Desktop(c.sw, c.sh, seed++, /*padding=*/20);
      TestImage want = c.path == Path::kHalf      ? RefHalf(src)
                       : c.path == Path::kInteger ? RefInteger(src, c.tw, c.th)
                                                  : RefSeparable(src, c.tw, c.th);
      screen::Image got = ScaleBgra(src.View(), c.tw, c.th);
      ASSERT_EQ(got.width, c.tw);
      ASSERT_EQ(got.height, c.th);
      ASSERT_EQ(got.stride, c.tw * 4);
      EXPECT_EQ(PackedOf(ViewOf(got)), want.Packed())
          << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th << " with " << processors << " processors";
    }
  }
  parallel::SetProcessorsForTesting(0);
}

// After inv the weights sum to 1, so a uniform colour must come back byte for byte from 100 → 30,
// a separable case.
TEST(ScaleBgraTest, SeparableKeepsAUniformColour) {
  TestImage src(100, 100);
  testimages::FillRect(src, 0, 0, 100, 100, 0x7F3A91C4u);
  screen::Image got = ScaleBgra(src.View(), 30, 30);
  TestImage want(30, 30);
  testimages::FillRect(want, 0, 0, 30, 30, 0x7F3A91C4u);
  EXPECT_EQ(PackedOf(ViewOf(got)), want.Packed());
}

TEST(ScaleBgraTest, EmptySizesAndSources) {
  TestImage src = Desktop(20, 20, 5);
  screen::Image zero_width = ScaleBgra(src.View(), 0, 10);
  EXPECT_EQ(zero_width.width, 0);
  // The zero dimension clamps only itself; the height of 10 is kept.
  EXPECT_EQ(zero_width.height, 10);
  EXPECT_EQ(zero_width.stride, 0);
  EXPECT_TRUE(zero_width.pix.empty());
  // A negative height clamps to 0, and the image has no pixels.
  screen::Image negative = ScaleBgra(src.View(), 10, -3);
  EXPECT_EQ(negative.height, 0);
  EXPECT_TRUE(negative.pix.empty());

  // An empty source gives zero bytes of the target size, in memory of its own.
  screen::PixelBuffer spare(4096);
  std::fill(spare.data(), spare.data() + spare.size(), 0xFF);
  uint64_t spare_id = spare.id();
  // spare holds 4096 bytes, more than the 128 needed, yet the empty-source case must not use it:
  // the id differs and the bytes are zero, not spare's 0xFF.
  screen::Image from_empty = ScaleBgra(ImageView{}, 8, 4, std::move(spare));
  EXPECT_EQ(from_empty.stride, 32);
  EXPECT_NE(from_empty.pix.id(), spare_id);
  EXPECT_EQ(PackedOf(ViewOf(from_empty)), std::vector<uint8_t>(8 * 4 * 4, 0));
}

TEST(ScaleBgraTest, ReusesABufferLargeEnoughAndReplacesOneTooSmall) {
  TestImage src = Desktop(64, 64, 9);
  screen::PixelBuffer big(32 * 32 * 4 + 100);
  uint64_t big_id = big.id();
  // 32 × 32 needs 4096 bytes, which fits big's capacity, so its memory is kept; 64 → 32 takes the
  // half path.
  screen::Image a = ScaleBgra(src.View(), 32, 32, std::move(big));
  EXPECT_EQ(a.pix.id(), big_id);
  EXPECT_EQ(PackedOf(ViewOf(a)), RefHalf(src).Packed());

  screen::PixelBuffer small(16);
  uint64_t small_id = small.id();
  // 16 bytes cannot hold 16 × 16 × 4 = 1024, so new memory is taken; 64 → 16 divides and takes the
  // integer path.
  screen::Image b = ScaleBgra(src.View(), 16, 16, std::move(small));
  EXPECT_NE(b.pix.id(), small_id);
  EXPECT_GE(b.pix.size(), 16u * 16 * 4);
  EXPECT_EQ(PackedOf(ViewOf(b)), RefInteger(src, 16, 16).Packed());
}

TEST(BgraTileToRgbaTest, PureBlueBecomesRGBABlue) {
  TestImage src(4, 3);
  testimages::FillRect(src, 0, 0, 4, 3, 0xFF0000FFu);  // B=255 G=0 R=0 A=255 in memory
  // The 2 × 2 tile at (1, 1) lies inside the 4 × 3 image. Blue stays blue in RGBA because only the
  // byte positions swap.
  screen::Image rgba = BgraTileToRgba(src.View(), 1, 1, 2, 2);
  ASSERT_EQ(rgba.width, 2);
  ASSERT_EQ(rgba.height, 2);
  ASSERT_EQ(rgba.stride, 8);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rgba.pix.data()[4 * i + 0], 0);
    EXPECT_EQ(rgba.pix.data()[4 * i + 1], 0);
    EXPECT_EQ(rgba.pix.data()[4 * i + 2], 255);
    EXPECT_EQ(rgba.pix.data()[4 * i + 3], 255);
  }
}

TEST(BgraTileToRgbaTest, SwapsBlueAndRedOfAPaddedTileAndReusesItsBuffer) {
  // Padding makes src's stride larger than its pixels, so the converter must find rows through the
  // stride. The tile at y = 128 with height 72 ends at the image's bottom edge.
  TestImage src = Desktop(300, 200, 13, /*padding=*/28);
  const int x = 128, y = 128, w = 128, h = 72;  // an edge tile
  auto check = [&](const screen::Image& rgba) {
    ASSERT_EQ(rgba.stride, w * 4);
    for (int r = 0; r < h; ++r) {
      for (int i = 0; i < w; ++i) {
        const uint8_t* s = src.Px(x + i, y + r);
        const uint8_t* d = rgba.pix.data() + r * rgba.stride + 4 * i;
        ASSERT_EQ(d[0], s[2]);
        ASSERT_EQ(d[1], s[1]);
        ASSERT_EQ(d[2], s[0]);
        ASSERT_EQ(d[3], s[3]);
      }
    }
  };
  screen::Image first = BgraTileToRgba(src.View(), x, y, w, h);
  check(first);
  uint64_t id = first.pix.id();
  // A smaller tile fits the same memory; a larger one needs new memory.
  screen::Image second = BgraTileToRgba(src.View(), x, y, w, h - 10, std::move(first));
  EXPECT_EQ(second.pix.id(), id);
  EXPECT_EQ(second.height, h - 10);
  // 128 × 128 needs 65536 bytes, more than the 36864 that first's tile needed, so the memory
  // changes.
  screen::Image third = BgraTileToRgba(src.View(), 0, 0, 128, 128, std::move(second));
  EXPECT_NE(third.pix.id(), id);
  // Converting again into third's memory must still give correct bytes, so reuse leaves no stale
  // content behind.
  screen::Image again = BgraTileToRgba(src.View(), x, y, w, h, std::move(third));
  check(again);
}

}  // namespace
}  // namespace zorvik::streamer
