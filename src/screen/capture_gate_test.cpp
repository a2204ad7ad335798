/*
 * Checks the capture bookkeeping against tables of inputs and expected outputs. The tables cover
 * region clamping with its error texts, the gate's serial and region memory, and which buffers a
 * ConvTarget counts as holding the previous image. They also cover damage clipping and merging,
 * and the damage-only decision against a recorded 100x40 buffer.
 */
#include "src/screen/capture_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace zorvik::screen {
namespace {

// MergeOverlaps returns its result in no meaningful order, so both sides are sorted by x, y, w, h
// before they are compared.
std::vector<Rect> Sorted(std::vector<Rect> v) {
  std::sort(v.begin(), v.end(), [](const Rect& a, const Rect& b) {
    return std::tie(a.x, a.y, a.w, a.h) < std::tie(b.x, b.y, b.w, b.h);
  });
  return v;
}

struct ClampCase {
  Rect in;
  int sw, sh;
  Rect want;
  const char* error;  // nullptr: success
};

TEST(ClampRegionTest, Table) {
  // Example: {-5,1070,3000,100} clamps to x 0, width min(2995,1920) = 1920, and height 1080-1070 =
  // 10.
  const ClampCase cases[] = {
      {{-10, -10, 100, 100}, 1920, 1080, {0, 0, 90, 90}, nullptr},
      {{1900, 0, 100, 50}, 1920, 1080, {1900, 0, 20, 50}, nullptr},
      {{0, 0, 1920, 1080}, 1920, 1080, {0, 0, 1920, 1080}, nullptr},
      {{-5, 1070, 3000, 100}, 1920, 1080, {0, 1070, 1920, 10}, nullptr},
      {{1919, 1079, 1, 1}, 1920, 1080, {1919, 1079, 1, 1}, nullptr},
      {{1920, 0, 10, 10}, 1920, 1080, {}, "region is outside screen bounds"},
      {{0, 1080, 10, 10}, 1920, 1080, {}, "region is outside screen bounds"},
      {{-10, 0, 10, 10}, 1920, 1080, {}, "region is outside screen bounds"},
      {{INT_MAX - 5, 0, 100, 10}, 1920, 1080, {}, "region is outside screen bounds"},  // no wrap-around
      {{0, 0, 0, 10}, 1920, 1080, {}, "region has non-positive dimensions"},
      {{0, 0, 10, -1}, 1920, 1080, {}, "region has non-positive dimensions"},
      {{5000, 5000, 0, 0}, 1920, 1080, {}, "region has non-positive dimensions"},  // size checked first
  };
  for (const auto& c : cases) {
    auto r = ClampRegion(c.in, c.sw, c.sh);
    // The entries have no names, so a failure is labelled with the input rectangle instead.
    SCOPED_TRACE(::testing::Message() << c.in.x << "," << c.in.y << " " << c.in.w << "x" << c.in.h);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(CaptureGateTest, SerialAndRegion) {
  CaptureGate g;
  // b differs from a by only one row of height, and that is enough to count as another region.
  const Rect a{0, 0, 100, 100}, b{0, 0, 100, 99};
  EXPECT_FALSE(g.RegionMatches(a));
  EXPECT_FALSE(g.RegionMatches({}));  // nothing recorded, even for the empty region
  EXPECT_EQ(g.SerialFor(a), 0u);
  g.Record(7, a);
  EXPECT_EQ(g.SerialFor(a), 7u);
  EXPECT_EQ(g.SerialFor(b), 0u);  // another region: 0 although a serial is recorded
  EXPECT_TRUE(g.RegionMatches(a));
  EXPECT_FALSE(g.RegionMatches(b));
  // Reset records serial 0 with an empty rectangle, so both queries give their unrecorded answers
  // again.
  g.Reset();
  EXPECT_FALSE(g.RegionMatches(a));
  EXPECT_EQ(g.SerialFor(a), 0u);
}

TEST(ConvTargetTest, HoldsOnlyTheRecordedBufferAtItsLengthAndSize) {
  ConvTarget t;
  PixelBuffer buf(400);
  EXPECT_FALSE(t.Holds(buf, 10, 10));  // nothing recorded
  t.Record(buf, 10, 10);
  EXPECT_TRUE(t.Holds(buf, 10, 10));
  EXPECT_FALSE(t.Holds(buf, 20, 5));  // same buffer, another image size
  EXPECT_FALSE(t.Holds(buf, 0, 10));

  // 396 bytes is the same memory at another length. Holds compares the length, so it fails, and
  // resizing back to 400 restores the match.
  buf.Resize(396);  // the same memory seen at another length
  EXPECT_FALSE(t.Holds(buf, 10, 10));
  buf.Resize(400);
  EXPECT_TRUE(t.Holds(buf, 10, 10));

  PixelBuffer moved = std::move(buf);  // the caller keeps the image's pixels: the id goes along
  EXPECT_TRUE(t.Holds(moved, 10, 10));
  EXPECT_FALSE(t.Holds(buf, 10, 10));  // NOLINT(bugprone-use-after-move): empty now

  PixelBuffer other(400);
  EXPECT_FALSE(t.Holds(other, 10, 10));

  t.Record(PixelBuffer(), 10, 10);  // clears
  EXPECT_FALSE(t.Holds(moved, 10, 10));
  t.Record(moved, 10, 10);
  t.Record(moved, 0, 10);  // clears too
  EXPECT_FALSE(t.Holds(moved, 10, 10));
}

// The fault the ids mend: a buffer freed and a new one taken where it was must not count as the
// one holding the previous image, or only the damaged rows of garbage would be written into it.
TEST(ConvTargetTest, NewMemoryAtAFreedBuffersAddressIsNotHeld) {
  ConvTarget t;
  const uint8_t* old_addr = nullptr;
  {
    PixelBuffer first(1 << 16);
    old_addr = first.data();
    t.Record(first, 128, 128);
  }
  int same_address = 0;
  // Fifty new buffers of the same length make it likely that one lands at the freed address. Each
  // must still fail Holds, because its id differs from the recorded one.
  for (int i = 0; i < 50; ++i) {
    PixelBuffer again(1 << 16);
    same_address += again.data() == old_addr;
    EXPECT_FALSE(t.Holds(again, 128, 128));
  }
  // The allocator usually hands the same block back: the case is really exercised.
  RecordProperty("same_address", same_address);
}

struct DamageCase {
  const char* name;
  std::vector<Rect> in;
  bool known, same;
  Rect capture;
  std::vector<Rect> want;
  bool want_known;
};

TEST(DamageForCaptureTest, Table) {
  // The capture spans x 100 to 300 and y 50 to 150, so each expected rectangle is its clipped
  // input minus (100, 50).
  const Rect cap{100, 50, 200, 100};
  // In "outside dropped, order kept", {299,149,10,10} clips to one pixel at {199,99}, {100,50,1,1}
  // becomes {0,0,1,1}, and {300,50,10,10} only touches the right edge and is dropped.
  const DamageCase cases[] = {
      {"unknown", {{110, 60, 5, 5}}, false, true, cap, {}, false},
      {"other region", {{110, 60, 5, 5}}, true, false, cap, {}, false},
      {"inside, made relative", {{110, 60, 5, 5}}, true, true, cap, {{10, 10, 5, 5}}, true},
      {"clipped at every side", {{90, 40, 300, 200}}, true, true, cap, {{0, 0, 200, 100}}, true},
      {"outside dropped, order kept",
       {{0, 0, 50, 50}, {299, 149, 10, 10}, {300, 50, 10, 10}, {100, 50, 1, 1}},
       true,
       true,
       cap,
       {{199, 99, 1, 1}, {0, 0, 1, 1}},
       true},
      {"touching the edge only", {{300, 60, 5, 5}, {120, 150, 5, 5}}, true, true, cap, {}, true},
      {"nothing", {}, true, true, cap, {}, true},
  };
  for (const auto& c : cases) {
    // c.in is copied into the by-value parameter, so the table itself is not changed.
    DamageReport d = DamageForCapture(c.in, c.known, c.same, c.capture);
    EXPECT_EQ(d.known, c.want_known) << c.name;
    EXPECT_EQ(d.rects, c.want) << c.name;
  }
}

struct MergeCase {
  const char* name;
  std::vector<Rect> in;
  std::vector<Rect> want;
};

TEST(MergeOverlapsTest, Table) {
  // Trace of "grown box": {0,0,10,10} merges with {5,5,30,30} into {0,0,35,35}. On the next pass
  // that box overlaps {30,30,10,10} and grows to {0,0,40,40}, which then swallows {20,0,10,5}.
  const MergeCase cases[] = {
      {"empty", {}, {}},
      {"apart", {{0, 0, 10, 10}, {20, 0, 10, 10}}, {{0, 0, 10, 10}, {20, 0, 10, 10}}},
      {"sharing an edge stay two", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 10, 10}, {10, 0, 10, 10}}},
      {"sharing a corner stay two", {{0, 0, 10, 10}, {10, 10, 10, 10}}, {{0, 0, 10, 10}, {10, 10, 10, 10}}},
      {"overlap", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
      {"contained", {{0, 0, 100, 100}, {10, 10, 5, 5}}, {{0, 0, 100, 100}}},
      // The first reaches the third only after it grew by the second.
      {"chained", {{0, 0, 10, 10}, {8, 0, 10, 10}, {16, 0, 10, 10}}, {{0, 0, 26, 10}}},
      // The bounding box of the first pair swallows one that overlapped neither.
      {"grown box catches a bystander",
       {{0, 0, 10, 10}, {30, 30, 10, 10}, {20, 0, 10, 5}, {5, 5, 30, 30}},
       {{0, 0, 40, 40}}},
      {"moved-in last one is tested",
       {{0, 0, 10, 10}, {5, 0, 10, 10}, {50, 50, 5, 5}, {1, 1, 2, 2}},
       {{0, 0, 15, 10}, {50, 50, 5, 5}}},
  };
  for (const auto& c : cases) {
    // The copy keeps the table's input intact, because MergeOverlaps works in place.
    std::vector<Rect> v = c.in;
    MergeOverlaps(v);
    EXPECT_EQ(Sorted(v), Sorted(c.want)) << c.name;
  }
}

struct ConvertCase {
  const char* name;
  bool known;
  std::vector<Rect> rects;
  bool want;
};

TEST(CanConvertDamageOnlyTest, Table) {
  // kW x kH is 4000 pixels, so the damage must cover less than 3000 of them.
  constexpr int kW = 100, kH = 40;
  PixelBuffer buf(kW * kH * 4);
  ConvTarget t;
  // The buffer is recorded once, so every case starts from a target that holds it at 100x40.
  t.Record(buf, kW, kH);
  // "three quarters in two pieces" shows that areas add up across rectangles: 2000 + 1000 = 3000,
  // which is not below the limit.
  const ConvertCase cases[] = {
      {"unknown", false, {{0, 0, 1, 1}}, false},
      {"empty list", true, {}, true},
      {"small", true, {{10, 10, 5, 5}}, true},
      {"exactly three quarters", true, {{0, 0, 75, 40}}, false},
      {"just below three quarters", true, {{0, 0, 75, 39}, {75, 0, 1, 39}}, true},  // 2964 < 3000
      {"three quarters in two pieces", true, {{0, 0, 50, 40}, {50, 0, 25, 40}}, false},
      {"overlapping", true, {{0, 0, 10, 10}, {5, 5, 10, 10}}, false},
      {"touching is fine", true, {{0, 0, 10, 10}, {10, 0, 10, 10}}, true},
      {"past the right edge", true, {{95, 0, 6, 1}}, false},
      {"past the bottom", true, {{0, 39, 1, 2}}, false},
      {"negative origin", true, {{-1, 0, 2, 2}}, false},
      {"empty rectangle", true, {{5, 5, 0, 3}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanConvertDamageOnly(t, buf, kW, kH, c.known, c.rects), c.want) << c.name;
  }
  // The buffer must be the recorded one, at the recorded size.
  PixelBuffer other(kW * kH * 4);
  // A buffer of the same length but with another id is refused, even with no damage at all.
  EXPECT_FALSE(CanConvertDamageOnly(t, other, kW, kH, true, {}));
  // The recorded buffer with a height one short fails Holds, because h must equal the recorded 40.
  EXPECT_FALSE(CanConvertDamageOnly(t, buf, kW, kH - 1, true, {}));
}

}  // namespace
}  // namespace zorvik::screen
