/*
 * Tests the damage accumulator and the two-slot frame pool by driving them directly with synthetic
 * producer buffers. Source builds a frame whose bytes show exactly which pixels a slot received,
 * and At reads a held frame back at the slot's stride. The tests publish a few frames in a fixed
 * order so that a known slot receives the frame under test. They also use FramePoolTesting to
 * check which slot is front and how many holds it has, and to run code between copy and
 * publication. The last test compares damage-only copying against forced whole copies over
 * thousands of random frames.
 */
#include "src/screen/frame_pool.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "src/screen/frame_pool_testing.h"

namespace zorvik::screen {
namespace {

// Copies the kept rectangles into a vector so that EXPECT_EQ can compare them and print them on
// failure.
std::vector<Rect> RectsOf(const DamageAcc& d) { return {d.Rects().begin(), d.Rects().end()}; }

// A producer's frame: w x h pixels at the given stride, every byte `fill`.
struct Source {
  FrameFormat fmt;
  int32_t stride;
  std::vector<uint8_t> bytes;

  // A chunk stride of 0 means rows are packed at w * 4. The negotiated fmt.stride is always
  // packed, so the slot's rows are packed even when the chunk's rows carry padding.
  Source(uint32_t w, uint32_t h, int32_t chunk_stride = 0, uint8_t fill = 0)
      : fmt{w, h, w * 4, kFormatBGRx}, stride(chunk_stride == 0 ? static_cast<int32_t>(w * 4) : chunk_stride),
        bytes(static_cast<size_t>(stride) * h, fill) {}
  uint8_t* Px(int x, int y) { return bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; }
  void FillRect(const Rect& r, uint8_t v) {
    for (int y = r.y; y < r.y + r.h; ++y) std::memset(Px(r.x, y), v, static_cast<size_t>(r.w) * 4);
  }
  // Offset 0, and size covers the whole buffer, so the trailing padding of the last row counts
  // too. This is always at least the span that TakeChunk requires.
  Chunk AsChunk() const {
    return {bytes.data(), static_cast<uint32_t>(bytes.size()), 0, static_cast<uint32_t>(bytes.size()), stride, 0};
  }
};

// The first byte of pixel (x, y) of a held frame.
uint8_t At(const FramePool::Held& f, int x, int y) {
  // Indexes with the held frame's own stride, which is the negotiated one and not the chunk's.
  return f.Data()[static_cast<size_t>(y) * f.Format().stride + static_cast<size_t>(x) * 4];
}

// Traced: the 32 kept boxes reach x + w = 315 and y + h = 33. The 33rd, {320, 32, 5, 2}, widens
// the box to x1 = 325 and y1 = 34. After the fold only one rectangle is kept, so the next Add
// appends a second.
TEST(DamageAccTest, AddKeepsThirtyTwoThenFoldsIntoTheBoundingBox) {
  DamageAcc acc = DamageAcc::None();
  std::vector<Rect> rects;
  for (int i = 0; i < 33; ++i) rects.push_back({i * 10, i, 5, 2});
  acc.Add(std::span(rects).first(32));
  EXPECT_EQ(acc.Rects().size(), 32u);
  acc.Add(std::span(rects).subspan(32));
  EXPECT_EQ(RectsOf(acc), (std::vector<Rect>{{0, 0, 325, 34}})) << "the 33rd folds all into their box";
  acc.Add(std::vector<Rect>{{-5, -5, 1, 1}});
  EXPECT_EQ(RectsOf(acc), (std::vector<Rect>{{0, 0, 325, 34}, {-5, -5, 1, 1}})) << "later ones are appended again";
  EXPECT_FALSE(acc.Full());
}

// Each row checks one edge of DamageRectSane's range from both sides. The sane rectangle is placed
// between two valid ones, so the test also shows that rectangles added before an insane one are
// discarded.
TEST(DamageAccTest, AnInsaneRectangleMakesItAll) {
  const int m = kMaxDamageCoord;
  struct Case {
    Rect r;
    bool sane;
  };
  const Case cases[] = {
      {{0, 0, 1, 1}, true},       {{-m, -m, m, m}, true},     {{m, m, 1, 1}, true},
      {{-m - 1, 0, 1, 1}, false}, {{0, -m - 1, 1, 1}, false}, {{m + 1, 0, 1, 1}, false},
      {{0, m + 1, 1, 1}, false},  {{0, 0, 0, 1}, false},      {{0, 0, 1, 0}, false},
      {{0, 0, -1, 1}, false},     {{0, 0, m + 1, 1}, false},  {{0, 0, 1, m + 1}, false},
      {{INT_MIN, 0, INT_MAX, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.r.x << "," << c.r.y << " " << c.r.w << "x" << c.r.h);
    EXPECT_EQ(DamageRectSane(c.r), c.sane);
    DamageAcc acc = DamageAcc::None();
    acc.Add(std::vector<Rect>{{1, 1, 1, 1}, c.r, {2, 2, 2, 2}});
    EXPECT_EQ(acc.Full(), !c.sane);
    EXPECT_EQ(acc.Rects().size(), c.sane ? 3u : 0u) << "all keeps no rectangles, and adds none after";
  }
  DamageAcc acc = DamageAcc::None();
  acc.Merge(DamageAcc::All());
  EXPECT_TRUE(acc.Full());
}

// Each case uses a fresh pool, so HasFrame is true only when that very chunk was published. The
// order of the cases shows which check wins when several fail. The span is (height - 1) * stride +
// row bytes, so 2 * 16 + 16 = 48 at the negotiated stride and 2 * 100 + 16 = 216 at stride 100.
TEST(FramePoolTest, ChunkChecksInOrderAndAtTheirBoundaries) {
  const uint32_t w = 4, h = 3;
  const FrameFormat fmt{w, h, w * 4, kFormatBGRA};
  const int64_t span = 2 * 16 + 16;  // at the negotiated stride
  std::vector<uint8_t> mem(4096, 7);
  const uint8_t* d = mem.data();
  const uint32_t n = static_cast<uint32_t>(mem.size());
  struct Case {
    const char* name;
    Chunk c;
    FrameFormat f;
    TakeResult want;
  };
  const Case cases[] = {
      {"no memory", {nullptr, n, 0, n, 0, 0}, fmt, TakeResult::kNoData},
      {"no data before no format", {d, 0, 0, n, 0, 0}, {}, TakeResult::kNoData},
      {"zero width", {d, n, 0, n, 0, 0}, {0, h, 16, kFormatBGRA}, TakeResult::kNoFormat},
      {"zero height", {d, n, 0, n, 0, 0}, {w, 0, 16, kFormatBGRA}, TakeResult::kNoFormat},
      {"zero stride", {d, n, 0, n, 0, 0}, {w, h, 0, kFormatBGRA}, TakeResult::kNoFormat},
      {"negotiated stride narrower than a row", {d, n, 0, n, 0, 0}, {w, h, 15, kFormatBGRA}, TakeResult::kNoFormat},
      {"frame of 2^32 bytes", {d, n, 0, n, 0, 0}, {16384, 65536, 65536, kFormatBGRA}, TakeResult::kNoFormat},
      {"no format before corrupted", {d, n, 0, n, 0, 1}, {}, TakeResult::kNoFormat},
      {"corrupted", {d, n, 0, n, 0, kChunkFlagCorrupted}, fmt, TakeResult::kCorrupted},
      {"corrupted before empty", {d, n, 0, 0, 0, kChunkFlagCorrupted}, fmt, TakeResult::kCorrupted},
      {"other flags pass", {d, n, 0, n, 0, 2}, fmt, TakeResult::kPublished},
      {"empty", {d, n, 0, 0, 0, 0}, fmt, TakeResult::kEmpty},
      {"empty before short", {d, n, 0, 0, -4, 0}, fmt, TakeResult::kEmpty},
      {"size exactly the span", {d, n, 0, static_cast<uint32_t>(span), 0, 0}, fmt, TakeResult::kPublished},
      {"one byte short", {d, n, 0, static_cast<uint32_t>(span - 1), 0, 0}, fmt, TakeResult::kShort},
      {"stride 0 is the negotiated one", {d, n, 0, static_cast<uint32_t>(span), 0, 0}, fmt, TakeResult::kPublished},
      {"padded stride, exact span", {d, n, 0, 2 * 100 + 16, 100, 0}, fmt, TakeResult::kPublished},
      {"padded stride, a byte short", {d, n, 0, 2 * 100 + 15, 100, 0}, fmt, TakeResult::kShort},
      // Hostile strides: none may pass the span check by wrapping or running backwards.
      {"stride one byte narrower than a row", {d, n, 0, n, 15, 0}, fmt, TakeResult::kShort},
      {"negative stride", {d, n, 0, n, -16, 0}, fmt, TakeResult::kShort},
      {"most negative stride", {d, n, 0, n, INT32_MIN, 0}, fmt, TakeResult::kShort},
      {"huge stride whose span passes 2^32", {d, n, 0, UINT32_MAX, INT32_MAX, 0}, fmt, TakeResult::kShort},
      {"huge stride with the span in the size", {d, n, 0, UINT32_MAX, 1 << 30, 0}, fmt, TakeResult::kOutOfBounds},
      {"huge stride, size short", {d, n, 0, n, INT32_MAX, 0}, fmt, TakeResult::kShort},
      // The offset wraps by the mapped size before the bounds check.
      {"offset at the last start that fits", {d, n, static_cast<uint32_t>(n - span), n, 0, 0}, fmt,
       TakeResult::kPublished},
      {"offset one past it", {d, n, static_cast<uint32_t>(n - span + 1), n, 0, 0}, fmt, TakeResult::kOutOfBounds},
      {"offset wraps to 0", {d, n, n, n, 0, 0}, fmt, TakeResult::kPublished},
      {"offset wraps past the fit", {d, n, 2 * n - static_cast<uint32_t>(span) + 1, n, 0, 0}, fmt,
       TakeResult::kOutOfBounds},
      {"largest offset wraps to the mapping's last byte", {d, n, UINT32_MAX, n, 0, 0}, fmt, TakeResult::kOutOfBounds},
      {"largest multiple of the size wraps to 0", {d, n, UINT32_MAX - UINT32_MAX % n, n, 0, 0}, fmt,
       TakeResult::kPublished},
  };
  // Comparing names rather than enum values makes a failure print a readable result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool;
    EXPECT_EQ(std::string(TakeResultName(pool.TakeChunk(c.c, c.f))), TakeResultName(c.want));
    EXPECT_EQ(pool.HasFrame(), c.want == TakeResult::kPublished);
  }
}

// The offset is 116 + 100 = 216, and 216 % 116 = 100, which is where the frame was placed. The
// 0xEE filler around it would show in the slot if the wrap landed elsewhere.
TEST(FramePoolTest, TheOffsetSelectsTheFrameInsideTheMapping) {
  Source src(2, 2, 0, 0);
  std::vector<uint8_t> mem(100 + src.bytes.size(), 0xEE);
  src.FillRect({1, 1, 1, 1}, 0x42);
  std::memcpy(mem.data() + 100, src.bytes.data(), src.bytes.size());
  FramePool pool;
  Chunk c{mem.data(), static_cast<uint32_t>(mem.size()), static_cast<uint32_t>(mem.size() + 100), 16, 0, 0};
  ASSERT_EQ(pool.TakeChunk(c, src.fmt), TakeResult::kPublished);
  auto got = pool.Acquire();
  ASSERT_TRUE(got);
  EXPECT_EQ(At(got->frame, 0, 0), 0);
  EXPECT_EQ(At(got->frame, 1, 1), 0x42);
}

// The pool starts with its reader damage set to all, so the first frame reports unknown damage.
// Acquire then clears it, and the second reader gets none.
TEST(FramePoolTest, NothingPublishedLeavesTheDamageForTheFirstFrame) {
  FramePool pool;
  EXPECT_FALSE(pool.Acquire());
  EXPECT_FALSE(pool.Format());
  Source src(8, 4, 0, 1);
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
  EXPECT_EQ(pool.Format(), src.fmt);
  auto got = pool.Acquire();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.Serial(), 1u);
  EXPECT_TRUE(got->damage.Full()) << "the first frame's damage is unknown";
  got->frame.Release();
  auto again = pool.Acquire();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->damage.Empty()) << "taken by the first reader";
}

// Frame 1 goes into slot 0 and is held. Frame 2 goes into slot 1. Frame 3 must go into slot 0,
// which is still held, so it is dropped. Its rectangle then stays both in the pool's pending
// damage and in slot 0's record, because Claim fails before TakeSlotDamage clears that record.
TEST(FramePoolTest, AHeldSlotDropsTheFrameAndItsDamageReachesTheNextCopy) {
  FramePool pool;
  Source src(16, 8, 0, 0);
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);  // slot 0
  auto held = pool.Acquire();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->frame.Index(), 0);

  struct Step {
    Rect damage;
    uint8_t value;
    TakeResult want;
    int front;
  };
  const Step steps[] = {
      {{0, 0, 4, 2}, 1, TakeResult::kPublished, 1},  // into slot 1
      {{4, 2, 4, 2}, 2, TakeResult::kNoBuffer, 1},   // slot 0 is held
  };
  for (const Step& s : steps) {
    src.FillRect(s.damage, s.value);
    pool.AddDamage(std::vector<Rect>{s.damage});
    EXPECT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), s.want);
    EXPECT_EQ(FramePoolTesting::Front(pool), s.front);
  }
  EXPECT_EQ(FramePoolTesting::InUse(pool, 0), 1);
  {
    // This reader holds slot 1, not slot 0. The scope releases it before frame 4 claims slot 0.
    auto reader = pool.Acquire();
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->frame.Serial(), 2u);
    EXPECT_EQ(RectsOf(reader->damage), (std::vector<Rect>{{0, 0, 4, 2}})) << "the dropped frame's damage waits";
  }
  held->frame.Release();
  EXPECT_EQ(FramePoolTesting::InUse(pool, 0), 0);

  const Rect third{8, 4, 2, 2};
  src.FillRect(third, 3);
  pool.AddDamage(std::vector<Rect>{third});
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
  auto got = pool.Acquire();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.Index(), 0);
  EXPECT_EQ(got->frame.Serial(), 3u);
  // The reader at 641 cleared the reader damage, so this take sees the dropped frame's rectangle,
  // held back in pending, followed by frame 4's rectangle.
  EXPECT_EQ(RectsOf(got->damage), (std::vector<Rect>{{4, 2, 4, 2}, {8, 4, 2, 2}}));
  // Slot 0 got every change since it was last written, the dropped frame's included.
  EXPECT_EQ(At(got->frame, 0, 0), 1);
  EXPECT_EQ(At(got->frame, 4, 2), 2);
  EXPECT_EQ(At(got->frame, 8, 4), 3);
  EXPECT_EQ(std::memcmp(got->frame.Data(), src.bytes.data(), src.bytes.size()), 0);
}

// Publishes frames 1 and 2 of src, the second reporting no damage: slot 0 holds frame 1 and is
// the one frame 3 goes into.
void PublishFirstTwo(FramePool& pool, Source& src) {
  // The first frame of each slot is copied whole because the slot's serial is still 0. Adding no
  // rectangles leaves slot 0's record empty, so frame 3's copy is shaped only by the damage that
  // the caller adds next.
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
  pool.AddDamage({});
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
}

// The areas of the overlapping rectangles are summed without removing the overlap: 64 + 64 = 128 =
// 16 * 8. That reaches the frame's area, so TakeChunk switches to a whole copy. The rectangle
// beyond the right edge is clipped to width 0 and skipped.
TEST(FramePoolTest, OnlyTheDamagedRowsAreCopiedUntilTheyCoverTheFrame) {
  // The source changes everywhere but reports only some damage: what the slot shows tells which
  // bytes were copied. Slot 0 is written by frames 1 and 3.
  struct Case {
    const char* name;
    std::vector<Rect> damage;  // of frame 3 (frame 2 reports none)
    bool whole;
  };
  const Case cases[] = {
      {"one rectangle", {{2, 1, 3, 2}}, false},
      {"clipped at the edges", {{-4, -4, 6, 6}, {14, 6, 10, 10}}, false},
      {"wholly outside", {{16, 0, 4, 4}}, false},
      {"overlapping rectangles whose areas add up to the frame", {{0, 0, 16, 4}, {0, 0, 16, 4}}, true},
      {"no rectangles: nothing copied", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool;
    Source src(16, 8, 0, 0);
    ASSERT_NO_FATAL_FAILURE(PublishFirstTwo(pool, src));
    std::fill(src.bytes.begin(), src.bytes.end(), 9);
    pool.AddDamage(c.damage);
    ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
    auto got = pool.Acquire();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->frame.Index(), 0);
    EXPECT_EQ(got->frame.Serial(), 3u) << "published with a new serial even when nothing was copied";
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        bool inside = c.whole;
        for (const Rect& r : c.damage) inside |= x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
        ASSERT_EQ(At(got->frame, x, y), inside ? 9 : 0) << x << "," << y;
      }
    }
  }
}

// The 33 rectangles fold into the box {0, 0, 16, 8}, and then {5, 5, 1, 1} is appended. Clipped
// area 128 + 1 reaches the frame's 128, so the copy is whole. A changed format makes the slot's
// recorded format differ. DamageUnknown and forced copies make TakeSlotDamage return nullopt.
TEST(FramePoolTest, WholeCopiesWhenTheSlotsHistoryCannotDescribeTheChange) {
  // Slot 0 holds frame 1; frame 3 goes into it after the event between. Damage reported for
  // frame 3 is one pixel; the source changed everywhere.
  struct Case {
    const char* name;
    std::function<void(FramePool&, Source&)> between;
    bool whole;
  };
  const Case cases[] = {
      {"nothing", [](FramePool&, Source&) {}, false},
      {"forced whole copies", [](FramePool& p, Source&) { p.ForceWholeCopies(); }, true},
      {"damage unknown", [](FramePool& p, Source&) { p.DamageUnknown(); }, true},
      {"another format", [](FramePool&, Source& s) { s.fmt.format = kFormatRGBA; }, true},
      {"33 rectangles folded into a box",
       [](FramePool& p, Source&) {
         std::vector<Rect> many(33, Rect{0, 0, 1, 1});
         many.back() = {15, 7, 1, 1};
         p.AddDamage(many);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool;
    Source src(16, 8, 0, 0);
    ASSERT_NO_FATAL_FAILURE(PublishFirstTwo(pool, src));
    c.between(pool, src);
    std::fill(src.bytes.begin(), src.bytes.end(), 9);
    pool.AddDamage(std::vector<Rect>{{5, 5, 1, 1}});
    ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
    auto got = pool.Acquire();
    ASSERT_TRUE(got);
    EXPECT_EQ(At(got->frame, 5, 5), 9);
    // Pixel (0, 1) is outside the reported pixel, so it shows whether the copy was whole.
    EXPECT_EQ(At(got->frame, 0, 1), c.whole ? 9 : 0);
  }
}

TEST(FramePoolTest, PaddedChunkStridesAreCopiedRowByRow) {
  // The span is 3 * 20 + 12 = 72, which fits in the 80 bytes. The chunk stride differs from the
  // negotiated 12, so TakeChunk takes the row-by-row path instead of a single memcpy.
  Source src(3, 4, 20, 0);  // 12 bytes of pixels, 8 of padding a row
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) std::memset(src.Px(x, y), y * 3 + x + 1, 4);
  FramePool pool;
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
  auto got = pool.Acquire();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->frame.Format().stride, 12u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(At(got->frame, x, y), y * 3 + x + 1);
}

// The expected counts follow from the publication's one rectangle {2, 2, 1, 1}. Two returned
// rectangles make 3. Returned all makes the result full with no rectangles. Returned none leaves
// the 1.
TEST(FramePoolTest, PutDamageReturnsWhatAReaderDidNotUse) {
  struct Case {
    const char* name;
    DamageAcc put;
    bool full;
    size_t n;
  };
  DamageAcc two = DamageAcc::None();
  two.Add(std::vector<Rect>{{0, 0, 1, 1}, {1, 1, 1, 1}});
  const Case cases[] = {
      {"rectangles", two, false, 3},
      {"full", DamageAcc::All(), true, 0},
      {"nothing", DamageAcc::None(), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FramePool pool;
    Source src(4, 4);
    ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
    (void)pool.Acquire();  // clears the first frame's unknown damage
    pool.AddDamage(std::vector<Rect>{{2, 2, 1, 1}});
    ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
    pool.PutDamage(c.put);
    auto got = pool.Acquire();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->damage.Full(), c.full);
    EXPECT_EQ(got->damage.Rects().size(), c.n);
  }
}

// A capture between a buffer's damage and its publication must not take the new damage with the
// old frame: the new frame would then count as unchanged and devices keep the stale picture.
TEST(FramePoolTest, ACaptureBeforeThePublicationSeesNeitherTheFrameNorItsDamage) {
  FramePool pool;
  Source src(8, 8, 0, 0);
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
  (void)pool.Acquire();

  std::optional<uint64_t> seen_serial;
  std::optional<DamageAcc> seen_damage;
  FramePoolTesting::SetBeforePublish(pool, [&] {
    auto mid = pool.Acquire();
    ASSERT_TRUE(mid);
    seen_serial = mid->frame.Serial();
    seen_damage = mid->damage;
  });
  src.FillRect({1, 1, 2, 2}, 5);
  pool.AddDamage(std::vector<Rect>{{1, 1, 2, 2}});
  ASSERT_EQ(pool.TakeChunk(src.AsChunk(), src.fmt), TakeResult::kPublished);
  FramePoolTesting::SetBeforePublish(pool, nullptr);

  ASSERT_TRUE(seen_serial);
  EXPECT_EQ(*seen_serial, 1u);
  EXPECT_TRUE(seen_damage->Empty()) << "the old frame comes without the new frame's damage";
  auto after = pool.Acquire();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->frame.Serial(), 2u);
  EXPECT_EQ(RectsOf(after->damage), (std::vector<Rect>{{1, 1, 2, 2}}));
  EXPECT_EQ(At(after->frame, 1, 1), 5);
}

// Both pools receive the same damage and the same holds, so they claim and drop the same slots.
// After each publication, the front slot of each pool must equal the source row for row, at the
// packed slot stride w * 4 and at the source's own stride.
TEST(FramePoolTest, DamageOnlyCopiesEqualWholeCopiesOverARandomRun) {
  std::mt19937 rng(20240611);
  auto uni = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  FramePool partial, whole;
  whole.ForceWholeCopies();
  uint32_t w = 37, h = 23;
  Source src(w, h, 0, 0);
  std::optional<FramePool::Acquired> held_p, held_w;
  int copies = 0;
  for (int frame = 0; frame < 3000; ++frame) {
    const int event = uni(0, 99);
    if (event < 2) {
      // A new size and stride: the next copy of each slot is whole.
      w = static_cast<uint32_t>(uni(8, 48));
      h = static_cast<uint32_t>(uni(8, 32));
      // When the stride is padded, 4 to 12 extra bytes are added per row, which sends whole copies
      // down the row-by-row path.
      src = Source(w, h, uni(0, 1) ? 0 : static_cast<int32_t>(w * 4 + uni(1, 3) * 4), static_cast<uint8_t>(uni(0, 255)));
      partial.DamageUnknown();
      whole.DamageUnknown();
    } else if (event < 4) {
      partial.DamageUnknown();
      whole.DamageUnknown();
    } else if (event < 12) {
      // A reader holds the newest frame for a while: the frame after next is dropped.
      held_p = partial.Acquire();
      // Assigning over an earlier Acquired releases its hold through Held's move assignment, so at
      // most one hold per pool is kept.
      held_w = whole.Acquire();
    } else if (event < 20) {
      held_p.reset();
      held_w.reset();
    }
    // Change some rectangles, reporting each (some beyond the frame's edges), and sometimes an
    // extra rectangle that did not change.
    std::vector<Rect> damage;
    for (int i = uni(0, 4); i > 0; --i) {
      // Reported rectangles may start up to 8 pixels before the frame and may extend past it. Only
      // the clipped part is filled, which exercises TakeChunk's clipping.
      Rect r{uni(-8, static_cast<int>(w)), uni(-8, static_cast<int>(h)), uni(1, 20), uni(1, 12)};
      const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
      const int x1 = std::min<int>(r.x + r.w, static_cast<int>(w)), y1 = std::min<int>(r.y + r.h, static_cast<int>(h));
      if (x1 > x0 && y1 > y0) src.FillRect({x0, y0, x1 - x0, y1 - y0}, static_cast<uint8_t>(uni(0, 255)));
      damage.push_back(r);
    }
    // Damage that changed nothing only recopies bytes that are already equal, so it must not break
    // equality.
    if (uni(0, 3) == 0) damage.push_back({uni(0, 4), uni(0, 4), 2, 2});
    partial.AddDamage(damage);
    whole.AddDamage(damage);
    const TakeResult rp = partial.TakeChunk(src.AsChunk(), src.fmt);
    const TakeResult rw = whole.TakeChunk(src.AsChunk(), src.fmt);
    ASSERT_EQ(rp, rw) << "frame " << frame;
    if (rp != TakeResult::kPublished) continue;
    ++copies;
    const int slot = FramePoolTesting::Front(partial);
    ASSERT_EQ(slot, FramePoolTesting::Front(whole));
    const uint8_t* a = FramePoolTesting::SlotData(partial, slot);
    const uint8_t* b = FramePoolTesting::SlotData(whole, slot);
    for (uint32_t y = 0; y < h; ++y) {
      // The slot's stride is w * 4 because Source negotiates packed rows. The source is read at
      // its own stride, which may be padded.
      ASSERT_EQ(std::memcmp(a + y * w * 4, b + y * w * 4, w * 4), 0) << "frame " << frame << " row " << y;
      ASSERT_EQ(std::memcmp(a + y * w * 4, src.bytes.data() + y * static_cast<uint32_t>(src.stride), w * 4), 0)
          << "frame " << frame << " row " << y;
    }
  }
  // Holds cover about 8% of events and drop the frame after next, so well over half of the frames
  // are expected to publish.
  EXPECT_GT(copies, 1500);  // the rest were dropped while a reader held a slot
}

}  // namespace
}  // namespace zorvik::screen
