// Path vertices, the quad splitter and the path cache. Paths are recorded with the real path
// builder; buffers live on a NullDevice under a RecordingDevice, which counts creations and
// releases.
#include "teglo/gpu/path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/gpu/path_cache.h"
#include "teglo/op/clip/path_data_testing.h"
#include "teglo/scene/scene.h"
#include "testing/gpu/null_device.h"
#include "testing/gpu/recording_device.h"

namespace teglo::gpu {
namespace {

using f32::Point;
using op::clip::Path;
using op::clip::RecordPathData;
using stroke::QuadSegment;

// One decoded vertex.
struct Vertex {
  float corner;
  uint32_t meta;  // the maxy field's bits
  Point from, ctrl, to;
  float MaxY() const { return std::bit_cast<float>(meta); }
};

Vertex VertexAt(std::span<const std::byte> verts, size_t i) {
  const std::byte* p = verts.data() + i * kVertStride;
  Vertex v;
  std::memcpy(&v.corner, p, 4);
  std::memcpy(&v.meta, p + 4, 4);
  std::memcpy(&v.from, p + 8, 8);
  std::memcpy(&v.ctrl, p + 16, 8);
  std::memcpy(&v.to, p + 24, 8);
  return v;
}

// The quads' segments, checking that the four vertices of each agree.
std::vector<QuadSegment> Quads(std::span<const std::byte> verts) {
  EXPECT_EQ(verts.size() % kQuadSize, 0u);
  std::vector<QuadSegment> out;
  for (size_t q = 0; q < verts.size() / kQuadSize; ++q) {
    Vertex v0 = VertexAt(verts, 4 * q);
    for (size_t i = 1; i < 4; ++i) {
      Vertex v = VertexAt(verts, 4 * q + i);
      EXPECT_EQ(v.meta, v0.meta);
      EXPECT_EQ(v.from, v0.from);
      EXPECT_EQ(v.ctrl, v0.ctrl);
      EXPECT_EQ(v.to, v0.to);
    }
    out.push_back({v0.from, v0.ctrl, v0.to});
  }
  return out;
}

TEST(PathVertsTest, QuadLayoutIsLittleEndianFloats) {
  std::byte buf[kQuadSize];
  EncodeQuadTo(buf, 0x01020304, {1, 2}, {3, 4}, {5, 6});
  auto le32 = [](uint32_t v) {
    return std::vector<std::byte>{std::byte(v), std::byte(v >> 8), std::byte(v >> 16), std::byte(v >> 24)};
  };
  auto f = [&](float x) { return le32(std::bit_cast<uint32_t>(x)); };
  std::vector<std::byte> want;
  for (float corner : {0.5f, 0.75f, 0.0f, 0.25f}) {
    for (const auto& field : {f(corner), le32(0x01020304), f(1), f(2), f(3), f(4), f(5), f(6)}) {
      want.insert(want.end(), field.begin(), field.end());
    }
  }
  EXPECT_EQ(std::vector<std::byte>(buf, buf + kQuadSize), want);
}

TEST(PathVertsTest, SplitAndEncode) {
  struct Case {
    const char* name;
    QuadSegment in;
    std::vector<QuadSegment> quads;
    f32::Rectangle bounds;
  };
  const Case cases[] = {
      // Monotonic in x: one quad; the y-extremum at t = 0.5 widens the bounds to y 1.
      {"arch", {{0, 0}, {1, 2}, {2, 0}}, {{{0, 0}, {1, 2}, {2, 0}}}, {{0, 0}, {2, 1}}},
      // An x-extremum at t = 0.5: two quads meeting at (1,1).
      {"bulge", {{0, 0}, {2, 1}, {0, 2}}, {{{0, 0}, {1, 0.5f}, {1, 1}}, {{1, 1}, {1, 1.5f}, {0, 2}}}, {{0, 0}, {1, 2}}},
      // Straight line with the control at its middle.
      {"line", {{4, 3}, {2, 2}, {0, 1}}, {{{4, 3}, {2, 2}, {0, 1}}}, {{0, 1}, {4, 3}}},
      // Extremum to the left at t = 0.25, and above at t = 0.5.
      {"hook",
       {{0, 0}, {-2, -4}, {4, 0}},
       {{{0, 0}, {-0.5f, -1}, {-0.5f, -1.5f}}, {{-0.5f, -1.5f}, {-0.5f, -3}, {4, 0}}},
       {{-0.5f, -2}, {4, 0}}},
      // Control at an end point: no extremum strictly inside.
      {"end control", {{0, 0}, {0, 0}, {3, 5}}, {{{0, 0}, {0, 0}, {3, 5}}}, {{0, 0}, {3, 5}}},
      {"control over the end", {{0, 0}, {2, 1}, {2, 2}}, {{{0, 0}, {2, 1}, {2, 2}}}, {{0, 0}, {2, 2}}},
      // The mirror of "bulge" and of "arch": extrema while x (and y) decrease.
      {"left bulge",
       {{0, 0}, {-2, 1}, {0, 2}},
       {{{0, 0}, {-1, 0.5f}, {-1, 1}}, {{-1, 1}, {-1, 1.5f}, {0, 2}}},
       {{-1, 0}, {0, 2}}},
      {"dip", {{0, 0}, {1, -2}, {2, 0}}, {{{0, 0}, {1, -2}, {2, 0}}}, {{0, -1}, {2, 0}}},
      // A vertical line: no extremum where the differences are zero (of either sign).
      {"vertical", {{-0.0f, 0}, {0, 1}, {-0.0f, 2}}, {{{-0.0f, 0}, {0, 1}, {-0.0f, 2}}}, {{-0.0f, 0}, {-0.0f, 2}}},
  };
  for (const Case& c : cases) {
    QuadSplitter s;
    s.ResetBounds();
    s.SetContour(7);
    s.SplitAndEncode(c.in);
    EXPECT_EQ(Quads(s.Data()), c.quads) << c.name;
    EXPECT_EQ(s.bounds(), c.bounds) << c.name;
    EXPECT_EQ(VertexAt(s.Data(), 0).meta, 7u) << c.name;
  }
}

// The splitter's promise to the stencil program, on random curves of every scale: each quad is
// monotonic in x, and the bounds hold the whole curve, both up to float rounding of the split.
TEST(PathVertsTest, RandomQuadsAreMonotonicAndBounded) {
  std::mt19937 rng(103);
  std::uniform_real_distribution<float> unit(-1, 1);
  const float scales[] = {1e-3f, 1, 100, 1e4f, 1e6f};
  for (int iter = 0; iter < 4000; ++iter) {
    float scale = scales[iter % 5];
    Point off{unit(rng) * scale * 3, unit(rng) * scale * 3};
    auto pt = [&] { return Point{unit(rng) * scale, unit(rng) * scale}.Add(off); };
    QuadSegment q{pt(), pt(), pt()};
    QuadSplitter s;
    s.ResetBounds();
    s.SplitAndEncode(q);
    // A few ulps of the largest coordinate involved.
    float mag = 0;
    for (Point p : {q.From, q.Ctrl, q.To}) mag = std::max({mag, std::fabs(p.X), std::fabs(p.Y)});
    const float eps = 8 * mag * std::numeric_limits<float>::epsilon();
    std::vector<QuadSegment> quads = Quads(s.Data());
    ASSERT_LE(quads.size(), 2u);
    for (const QuadSegment& o : quads) {
      EXPECT_GE(o.Ctrl.X, std::min(o.From.X, o.To.X) - eps) << iter;
      EXPECT_LE(o.Ctrl.X, std::max(o.From.X, o.To.X) + eps) << iter;
    }
    EXPECT_EQ(quads.front().From, q.From);
    EXPECT_EQ(quads.back().To, q.To);
    f32::Rectangle b = s.bounds();
    for (int i = 0; i <= 64; ++i) {
      double t = i / 64.0, mt = 1 - t;
      double x = mt * mt * q.From.X + 2 * mt * t * q.Ctrl.X + t * t * q.To.X;
      double y = mt * mt * q.From.Y + 2 * mt * t * q.Ctrl.Y + t * t * q.To.Y;
      EXPECT_GE(x, b.Min.X - eps) << iter;
      EXPECT_LE(x, b.Max.X + eps) << iter;
      EXPECT_GE(y, b.Min.Y - eps) << iter;
      EXPECT_LE(y, b.Max.Y + eps) << iter;
    }
  }
}

TEST(PathVertsTest, OutlineDecodesEveryKindUnderTheTransform) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({4, 0});
    p.QuadTo({6, 1}, {8, 4});
    p.CubeTo({10, 6}, {12, 6}, {14, 4});  // the elevation of the quadratic (8,4) (11,7) (14,4)
    // End adds the gap (14,4) → (0,0), filled as a line.
  });
  f32::Affine2D t = f32::AffineId().Scale({}, {2, 2}).Offset({0.5f, -1});
  QuadSplitter s;
  BuiltVerts got = s.BuildVerts(data, t, true, 0);
  EXPECT_EQ(got.verts, (VertRange{0, s.Data().size()}));
  auto tr = [&](Point p) { return t.Transform(p); };
  std::vector<QuadSegment> want = {
      {tr({0, 0}), tr({2, 0}), tr({4, 0})},
      {tr({4, 0}), tr({6, 1}), tr({8, 4})},
      {tr({8, 4}), tr({11, 7}), tr({14, 4})},
      {tr({14, 4}), tr({7, 2}), tr({0, 0})},
  };
  EXPECT_EQ(Quads(s.Bytes(got.verts)), want);
  // The arch's top at y = 5.5 before the transform.
  EXPECT_EQ(got.bounds, (f32::Rectangle{tr({0, 0}), tr({14, 5.5f})}));
  // One contour: every vertex carries its largest y.
  for (size_t i = 0; i < got.verts.length / kVertStride; ++i) {
    EXPECT_EQ(VertexAt(s.Bytes(got.verts), i).MaxY(), tr({0, 7}).Y);
  }
}

TEST(PathVertsTest, FillMaxYPerContour) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({10, 5});
    p.LineTo({0, 3});
    p.MoveTo({20, 10});
    p.QuadTo({25, 30}, {30, 10});  // the control point is the highest
    p.MoveTo({0, 40});
    p.LineTo({1, 41});
  });
  QuadSplitter s;
  BuiltVerts got = s.BuildVerts(data, {}, true, 0);
  std::span<const std::byte> v = s.Bytes(got.verts);
  // Contours 1, 2 and 3: 3 + 2 + 2 quads (each closed by its gap).
  std::vector<float> want = {5, 5, 5, 30, 30, 41, 41};
  ASSERT_EQ(v.size(), want.size() * kQuadSize);
  for (size_t q = 0; q < want.size(); ++q) {
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(VertexAt(v, 4 * q + i).MaxY(), want[q]) << q;
  }
}

TEST(PathVertsTest, StrokeAndRangesAcrossBuilds) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.LineTo({10, 0});
  });
  QuadSplitter s;
  BuiltVerts fill = s.BuildVerts(data, {}, true, 0);
  std::vector<std::byte> fill_bytes(s.Bytes(fill.verts).begin(), s.Bytes(fill.verts).end());
  BuiltVerts stroke = s.BuildVerts(data, f32::AffineId().Offset({0.25f, 0}), true, 2);
  BuiltVerts none = s.BuildVerts(data, {}, false, 0);

  // Ranges are offsets: the first stays valid and unchanged while the buffer grows.
  EXPECT_EQ(fill.verts.offset, 0u);
  EXPECT_EQ(stroke.verts.offset, fill.verts.length);
  EXPECT_TRUE(std::ranges::equal(s.Bytes(fill.verts), fill_bytes));
  // The stroke is the capsule of radius 1 around the line, moved by a quarter pixel.
  EXPECT_NEAR(stroke.bounds.Min.X, -0.75f, 1e-5);
  EXPECT_NEAR(stroke.bounds.Min.Y, -1, 1e-5);
  EXPECT_NEAR(stroke.bounds.Max.X, 11.25f, 1e-5);
  EXPECT_NEAR(stroke.bounds.Max.Y, 1, 1e-5);
  for (size_t i = 0; i < stroke.verts.length / kVertStride; ++i) {
    EXPECT_NEAR(VertexAt(s.Bytes(stroke.verts), i).MaxY(), 1, 1e-5);
  }
  // Neither an outline nor a stroke: nothing, and bounds that round to nothing.
  EXPECT_TRUE(none.verts.Empty());
  EXPECT_TRUE(RoundOut(none.bounds).Empty());

  s.Reset();
  EXPECT_TRUE(s.Data().empty());
}

TEST(PathVertsTest, TrailingPartialRecordIsIgnored) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) {
    p.MoveTo({1, 1});
    p.CubeTo({8, 2}, {0, 9}, {4, 9});
  });
  for (float width : {0.0f, 1.5f}) {
    QuadSplitter a, b;
    std::vector<uint8_t> longer = data;
    longer.insert(longer.end(), 39, 0x7f);
    BuiltVerts x = a.BuildVerts(data, {}, true, width);
    BuiltVerts y = b.BuildVerts(longer, {}, true, width);
    EXPECT_TRUE(std::ranges::equal(a.Data(), b.Data())) << width;
    EXPECT_EQ(x.bounds, y.bounds);
  }
}

TEST(PathVertsDeathTest, UnsupportedCommand) {
  std::vector<uint8_t> data = RecordPathData([](Path& p) { p.LineTo({1, 0}); });
  std::vector<uint8_t> bad = data;
  bad.resize(bad.size() + scene::kRecordSize);
  bad[data.size() + 4] = 4;  // kind 4: no such segment
  QuadSplitter s;
  EXPECT_DEATH(s.BuildVerts(bad, {}, true, 0), "^unsupported scene command\n");
  EXPECT_DEATH(s.BuildVerts(bad, {}, false, 2), "^unsupported scene command\n");
}

TEST(PathVertsTest, DegenerateInputGivesFiniteVerticesOrEmptyBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<uint8_t> path = RecordPathData([](Path& p) {
    p.MoveTo({1, 1});
    p.QuadTo({1, 1}, {6, 2});
    p.QuadTo({9, 9}, {9, 9});
    p.CubeTo({9, 9}, {1, 8}, {1, 8});
    p.LineTo({1, 1});
  });
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    f32::Affine2D t;
  };
  const Case cases[] = {
      {"repeated points", path, {}},
      {"singular transform", path, f32::AffineId().Scale({}, {0, 3})},
      {"zero transform", path, f32::NewAffine2D(0, 0, 5, 0, 0, 5)},
      {"NaN transform", path, f32::NewAffine2D(nan, 0, 0, 0, 1, 0)},
      {"infinite transform", path, f32::NewAffine2D(inf, 0, 0, 0, 1, 0)},
      {"very large", RecordPathData([](Path& p) {
         p.MoveTo({-1e37f, 1e37f});
         p.QuadTo({1e37f, -1e37f}, {3e37f, 2e37f});
         p.CubeTo({-1e30f, 0}, {0, 1e30f}, {1, 1});
       }),
       {}},
      {"NaN point", RecordPathData([&](Path& p) {
         p.MoveTo({0, 0});
         p.QuadTo({nan, 1}, {4, 4});
       }),
       {}},
  };
  for (const Case& c : cases) {
    for (float width : {0.0f, 2.0f}) {
      QuadSplitter s;
      BuiltVerts got = s.BuildVerts(c.data, c.t, true, width);
      image::Rectangle bounds = RoundOut(got.bounds);
      bool finite = true;
      for (size_t i = 0; i < got.verts.length / kVertStride; ++i) {
        Vertex v = VertexAt(s.Bytes(got.verts), i);
        for (float f : {v.MaxY(), v.from.X, v.from.Y, v.ctrl.X, v.ctrl.Y, v.to.X, v.to.Y}) finite = finite && std::isfinite(f);
      }
      EXPECT_TRUE(finite || bounds.Empty()) << c.name << " width " << width << " bounds " << bounds.String();
    }
  }
}

// A curve with a NaN end or a control point that is not finite is undefined: its bounds are NaN
// (and round to nothing), whichever coordinate it is in.
TEST(PathVertsTest, UndefinedCurveGivesNaNBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    QuadSegment q;
    bool undefined;
  };
  const Case cases[] = {
      {"finite", {{0, 0}, {1, 3}, {2, 1}}, false},
      {"infinite end", {{0, 0}, {1, 3}, {inf, 1}}, false},  // unbounded, but defined
      {"NaN from x", {{nan, 0}, {1, 3}, {2, 1}}, true},
      {"NaN from y", {{0, nan}, {1, 3}, {2, 1}}, true},
      {"NaN to x", {{0, 0}, {1, 3}, {nan, 1}}, true},
      {"NaN to y", {{0, 0}, {1, 3}, {2, nan}}, true},
      {"infinite control x", {{0, 0}, {inf, 3}, {2, 1}}, true},
      {"infinite control y", {{0, 0}, {1, -inf}, {2, 1}}, true},
      {"NaN control", {{0, 0}, {nan, 3}, {2, 1}}, true},
  };
  for (const Case& c : cases) {
    QuadSplitter s;
    s.ResetBounds();
    s.SplitAndEncode(c.q);
    EXPECT_EQ(std::isnan(s.bounds().Min.X), c.undefined) << c.name;
    if (c.undefined) {
      EXPECT_TRUE(RoundOut(s.bounds()).Empty()) << c.name;
    }
  }
}

// Records need not join up: a segment starting away from where the one before it ended is
// transformed from its own start (and one starting on the same point gets the same vertex).
TEST(PathVertsTest, SegmentsThatDoNotJoinKeepTheirOwnStart) {
  std::vector<uint8_t> data;
  auto add = [&](const scene::Command& c) {
    const size_t at = data.size();
    data.resize(at + scene::kRecordSize);
    scene::EncodeCommand(std::span<uint8_t, scene::kCommandSize>(data.data() + at + 4, scene::kCommandSize), c);
  };
  add(scene::LineCommand({0, 0}, {4, 0}));
  add(scene::QuadCommand({5, 5}, {6, 8}, {8, 5}));            // apart from (4,0)
  add(scene::CubicCommand({8, 5}, {9, 7}, {11, 7}, {12, 5}));  // on (8,5)
  add(scene::LineCommand({-0.0f, 1}, {0, 0}));                // apart from (12,5)
  add(scene::LineCommand({0, 0}, {1, 1}));                    // on (0,0)
  const f32::Affine2D t = f32::AffineId().Scale({}, {2, 3}).Offset({0.5f, -1});
  QuadSplitter s;
  BuiltVerts got = s.BuildVerts(data, t, true, 0);
  std::vector<QuadSegment> quads = Quads(s.Bytes(got.verts));
  ASSERT_GE(quads.size(), 5u);
  auto tr = [&](Point p) { return t.Transform(p); };
  EXPECT_EQ(quads[0].From, tr({0, 0}));
  EXPECT_EQ(quads[0].To, tr({4, 0}));
  EXPECT_EQ(quads[1].From, tr({5, 5}));
  EXPECT_EQ(quads[1].To, tr({8, 5}));
  EXPECT_EQ(quads[2].From, tr({8, 5}));
  EXPECT_EQ(quads[quads.size() - 3].To, tr({12, 5}));
  EXPECT_EQ(quads[quads.size() - 2].From, tr({-0.0f, 1}));
  EXPECT_EQ(quads.back().From, tr({0, 0}));
  EXPECT_EQ(quads.back().To, tr({1, 1}));
}

TEST(PathVertsTest, RoundOut) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(RoundOut({{0.5f, -0.5f}, {2.25f, 3}}), image::Rect(0, -1, 3, 3));
  EXPECT_EQ(RoundOut({{nan, 0}, {1, 1}}), image::Rectangle{});
  EXPECT_EQ(RoundOut({{0, 0}, {inf, 1}}), image::Rectangle{});
  EXPECT_TRUE(RoundOut({{inf, inf}, {-inf, -inf}}).Empty());
  // Beyond int64: saturated, not undefined.
  image::Rectangle big = RoundOut({{-1e30f, 0}, {1e30f, 1}});
  EXPECT_EQ(big.Min.X, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(big.Max.X, std::numeric_limits<int64_t>::max());
}

// boundsForTransformedRect --------------------------------------------------------------------

TEST(TransformedRectTest, IdentityGivesNoVertices) {
  QuadSplitter s;
  TransformedRect got = s.BoundsForTransformedRect(image::Rect(0, 0, 10, 10), {});
  EXPECT_TRUE(got.verts.Empty());
  EXPECT_TRUE(s.Data().empty());
  EXPECT_EQ(got.bounds, image::Rect(0, 0, 10, 10));
  EXPECT_EQ(got.partial, f32::AffineId());
}

TEST(TransformedRectTest, QuarterTurn) {
  // Exactly a quarter turn: corners (0,0) (0,10) (−10,10) (−10,0).
  QuadSplitter s;
  TransformedRect got = s.BoundsForTransformedRect(image::Rect(0, 0, 10, 10), f32::NewAffine2D(0, -1, 0, 1, 0, 0));
  EXPECT_EQ(got.verts, (VertRange{0, 512}));
  EXPECT_EQ(got.bounds, image::Rect(-10, 0, 0, 10));
  std::vector<QuadSegment> want = {{{0, 0}, {0, 5}, {0, 10}},
                                   {{0, 10}, {-5, 10}, {-10, 10}},
                                   {{-10, 10}, {-10, 5}, {-10, 0}},
                                   {{-10, 0}, {-5, 0}, {0, 0}}};
  EXPECT_EQ(Quads(s.Bytes(got.verts)), want);
  for (size_t i = 0; i < 16; ++i) {
    Vertex v = VertexAt(s.Bytes(got.verts), i);
    EXPECT_EQ(v.MaxY(), 10);
  }
  // The partial transform takes the corners' places in the bounds' unit square back to the
  // rectangle's own unit square: c0 (1,0) → (0,0), c1 (1,1) → (1,0), c2 (0,1) → (1,1), c3 (0,0) → (0,1).
  const std::pair<Point, Point> maps[] = {{{1, 0}, {0, 0}}, {{1, 1}, {1, 0}}, {{0, 1}, {1, 1}}, {{0, 0}, {0, 1}}};
  for (auto [from, to] : maps) {
    Point p = got.partial.Transform(from);
    EXPECT_NEAR(p.X, to.X, 1e-6) << from.String();
    EXPECT_NEAR(p.Y, to.Y, 1e-6) << from.String();
  }
}

TEST(TransformedRectTest, RotationBoundsRoundOutward) {
  // The float rotation by π/2 leaves corners a hair off the axes (cos is −4.4e-8), which the
  // bounds round outward.
  QuadSplitter s;
  f32::Affine2D t = f32::AffineId().Rotate({}, std::numbers::pi_v<float> / 2).Offset({0.5f, 0.25f});
  image::Rectangle r = image::Rect(0, 0, 10, 10);
  TransformedRect got = s.BoundsForTransformedRect(r, t);
  EXPECT_EQ(got.verts.length, 512u);
  EXPECT_EQ(got.bounds, image::Rect(-10, 0, 1, 11));
  // Every corner inside the bounds; the partial transform maps each corner's unit place back.
  const Point corners[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Point unit[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  Point lo{1e9, 1e9}, hi{-1e9, -1e9};
  for (Point c : corners) {
    Point p = t.Transform(c);
    lo = {std::min(lo.X, p.X), std::min(lo.Y, p.Y)};
    hi = {std::max(hi.X, p.X), std::max(hi.Y, p.Y)};
  }
  for (int i = 0; i < 4; ++i) {
    Point p = t.Transform(corners[i]);
    EXPECT_TRUE(got.bounds.Min.X <= p.X && p.X <= got.bounds.Max.X && got.bounds.Min.Y <= p.Y && p.Y <= got.bounds.Max.Y);
    Point u{(p.X - lo.X) / (hi.X - lo.X), (p.Y - lo.Y) / (hi.Y - lo.Y)};
    Point back = got.partial.Transform(u);
    EXPECT_NEAR(back.X, unit[i].X, 1e-5);
    EXPECT_NEAR(back.Y, unit[i].Y, 1e-5);
  }
}

TEST(TransformedRectTest, DegenerateTransformsCoverNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const f32::Affine2D cases[] = {
      f32::AffineId().Scale({}, {0, 1}).Offset({5.5f, 0.5f}),  // flattened to a line
      f32::NewAffine2D(0, 0, 5.5f, 0, 0, 3.5f),                  // to a point
      f32::NewAffine2D(1, 1, 0, 1, 1, 0),                        // a parallelogram of no area
      f32::NewAffine2D(nan, 0, 0, 0, 1, 0),
      f32::AffineId().Scale({}, {1e38f, 1e38f}),  // out of the float range
  };
  for (const f32::Affine2D& t : cases) {
    QuadSplitter s;
    TransformedRect got = s.BoundsForTransformedRect(image::Rect(0, 0, 10, 10), t);
    EXPECT_EQ(got.bounds, image::Rectangle{}) << t.String();
    EXPECT_EQ(got.partial, f32::AffineId()) << t.String();
  }
}

// The path cache ------------------------------------------------------------------------------

using gputest::NullDevice;
using gputest::RecordingDevice;

OpCacheValue WithBounds(image::Rectangle r) {
  OpCacheValue v;
  v.bounds = r;
  return v;
}

OpCacheValue WithData(PathData d, image::Rectangle r = {}) {
  OpCacheValue v;
  v.data = std::move(d);
  v.bounds = r;
  return v;
}

OpKey Key(uint32_t pc, const f32::Affine2D& t = {}, float width = 0, bool outline = true) {
  OpKey k;
  k.outline = outline;
  k.strokeWidth = width;
  k.key = {1, pc, 1};
  return k.SetTransform(t);
}

TEST(OpKeyTest, ComparesByValue) {
  OpCache c;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  f32::Affine2D t = f32::AffineId().Scale({}, {2, 3});
  // Only the linear part counts.
  EXPECT_EQ(Key(8, t), Key(8, t.Offset({10.5f, -3})));
  EXPECT_NE(Key(8, t), Key(8));
  EXPECT_NE(Key(8), Key(9));
  EXPECT_NE(Key(8, {}, 1), Key(8, {}, 2));
  EXPECT_NE(Key(8, {}, 0, true), Key(8, {}, 0, false));
  // −0 is +0, and a NaN key finds itself (else it could never be looked up or removed).
  OpKey a = Key(8, f32::NewAffine2D(1, 0, 0, 0, 1, 0));
  OpKey b = Key(8, f32::NewAffine2D(1, -0.0f, 0, 0, 1, 0));
  EXPECT_EQ(a, b);
  OpKey n = Key(8, f32::NewAffine2D(nan, 0, 0, 0, 1, 0));
  EXPECT_EQ(n, n);
  c.Put(a, {});
  EXPECT_NE(c.Get(b), nullptr);
  c.Put(n, {});
  EXPECT_NE(c.Get(n), nullptr);
  EXPECT_EQ(c.Size(), 2u);
  c.Frame();
  c.Frame();
  EXPECT_EQ(c.Size(), 0u);
}

TEST(OpCacheTest, KeyDroppedForAFrameIsFreedAndItsSlotReused) {
  OpCache c;
  // Frame n: A and B.
  c.Put(Key(1), WithBounds(image::Rect(0, 0, 1, 1)));
  c.Put(Key(2), WithBounds(image::Rect(0, 0, 2, 2)));
  OpCacheValue* slot_a = c.Get(Key(1));
  c.Frame();
  // Frame n + 1: only B; A is freed at its end.
  ASSERT_NE(c.Get(Key(2)), nullptr);
  c.Frame();
  EXPECT_EQ(c.Get(Key(1)), nullptr);
  EXPECT_EQ(c.Size(), 1u);
  // The next new key takes A's slot.
  c.Put(Key(3), WithBounds(image::Rect(0, 0, 3, 3)));
  EXPECT_EQ(c.Get(Key(3)), slot_a);
  EXPECT_EQ(c.Get(Key(3))->bounds, image::Rect(0, 0, 3, 3));
  EXPECT_EQ(c.Get(Key(3))->key, Key(3));
  EXPECT_TRUE(c.Get(Key(3))->keep);
}

// The renderer's use of the cache over one frame: look every path up; build the vertices of the
// ones not there and store their bounds; then make buffers for entries without; then Frame.
struct FrameRig {
  NullDevice null;
  RecordingDevice dev{null};
  QuadSplitter verts;
  OpCache cache;
  std::vector<uint8_t> path = RecordPathData([](Path& p) {
    p.MoveTo({0, 0});
    p.QuadTo({10, 0}, {10, 10});
    p.LineTo({0, 10});
  });

  // Draws the frame; returns the buffers made and released.
  std::pair<int, int> Frame(const std::vector<std::pair<uint32_t, f32::Affine2D>>& uses) {
    dev.TakeCalls();
    verts.Reset();
    std::vector<std::pair<OpKey, BuiltVerts>> ops;
    for (const auto& [pc, t] : uses) {
      OpKey k = Key(pc, t);
      auto [linear, off] = t.Split();
      BuiltVerts b{};
      if (OpCacheValue* v = cache.Get(k)) {
        b.bounds = f32::FRect(v->bounds);
      } else {
        b = verts.BuildVerts(path, linear, true, 0);
        cache.Put(k, WithBounds(RoundOut(b.bounds)));
      }
      ops.emplace_back(k, b);
    }
    for (const auto& [k, b] : ops) {
      OpCacheValue* v = cache.Get(k);
      EXPECT_NE(v, nullptr);
      if (v != nullptr && !v->data) {
        OpCacheValue nv = WithData(BuildPath(dev, verts.Bytes(b.verts)), v->bounds);
        EXPECT_EQ(nv.data->ncurves, int(b.verts.length / kVertStride));
        cache.Put(k, std::move(nv));
      }
    }
    cache.Frame();
    int made = 0, released = 0;
    for (const std::string& call : dev.TakeCalls()) {
      made += call.starts_with("NewImmutableBuffer Vertices");
      released += call.starts_with("Release ");
      EXPECT_FALSE(call.ends_with("(again)")) << call;
    }
    return {made, released};
  }
};

TEST(OpCacheTest, ScriptedFramesMakeAndReleaseOneBufferPerKeyEnteringAndLeaving) {
  FrameRig rig;
  const f32::Affine2D id{};
  const f32::Affine2D moved = f32::AffineId().Offset({7.5f, 3});
  const f32::Affine2D scaled = f32::AffineId().Scale({}, {2, 2});
  struct Step {
    std::vector<std::pair<uint32_t, f32::Affine2D>> uses;
    int made, released, live;
  };
  const Step steps[] = {
      {{{1, id}, {2, id}}, 2, 0, 2},
      {{{1, id}, {2, id}, {3, id}}, 1, 0, 3},
      // Only the translation differs: the same entry, no new buffer.
      {{{1, moved}, {2, id}, {3, id}, {1, id}}, 0, 0, 3},
      {{{3, id}}, 0, 2, 1},
      // A different linear part is another entry.
      {{{3, id}, {3, scaled}}, 1, 0, 2},
      {{}, 0, 2, 0},
      // Two keys enter, both leave for a frame, one comes back into another slot than its old
      // one: the old slot, still naming it, must not evict it from the index.
      {{{4, id}, {5, id}}, 2, 0, 2},
      {{}, 0, 2, 0},
      {{{5, id}}, 1, 0, 1},
      {{{5, id}}, 0, 0, 1},
      {{{4, id}, {5, id}}, 1, 0, 2},
      {{{4, id}, {5, id}}, 0, 0, 2},
  };
  int n = 0;
  for (const Step& s : steps) {
    auto [made, released] = rig.Frame(s.uses);
    EXPECT_EQ(made, s.made) << "frame " << n;
    EXPECT_EQ(released, s.released) << "frame " << n;
    EXPECT_EQ(rig.dev.Live(), s.live) << "frame " << n;
    EXPECT_EQ(rig.cache.Size(), size_t(s.live)) << "frame " << n;
    ++n;
  }
  rig.cache.Release();
  EXPECT_EQ(rig.dev.Live(), 0);
  EXPECT_EQ(rig.cache.Size(), 0u);
}

TEST(OpCacheTest, PutOverAnEntryReleasesItsBuffer) {
  NullDevice null;
  RecordingDevice dev(null);
  OpCache c;
  std::byte quad[kQuadSize]{};
  c.Put(Key(1), WithData(BuildPath(dev, quad)));
  c.Put(Key(1), WithData(BuildPath(dev, quad)));
  EXPECT_EQ(dev.Live(), 1);
  {
    OpCache scoped;
    scoped.Put(Key(2), WithData(BuildPath(dev, quad)));
    EXPECT_EQ(dev.Live(), 2);
  }
  EXPECT_EQ(dev.Live(), 1);
}

TEST(BuildPathTest, BufferOfTheVertices) {
  NullDevice null;
  RecordingDevice dev(null);
  QuadSplitter s;
  s.ResetBounds();
  s.SplitAndEncode({{0, 0}, {2, 1}, {0, 2}});
  PathData p = BuildPath(dev, s.Data());
  EXPECT_EQ(p.ncurves, 8);
  ASSERT_NE(p.data, nullptr);
  std::vector<uint8_t> back(s.Data().size());
  ASSERT_TRUE(p.data->Download(back).has_value());
  EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span(back)), s.Data()));
  EXPECT_EQ(dev.Calls().front(), "NewImmutableBuffer Vertices 256 bytes -> #1");
  // No vertices, no buffer.
  PathData none = BuildPath(dev, {});
  EXPECT_EQ(none.ncurves, 0);
  EXPECT_EQ(none.data, nullptr);
}

TEST(BuildPathDeathTest, CreationFailureIsFatal) {
  NullDevice null;
  RecordingDevice dev(null);
  dev.SetCreationHook([](std::string_view) -> Status { return Fail("out of buffers"); });
  std::byte quad[kQuadSize]{};
  EXPECT_DEATH(BuildPath(dev, quad), "^out of buffers\n");
}

}  // namespace
}  // namespace teglo::gpu
