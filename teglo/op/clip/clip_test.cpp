// The path builder, clip pushes and the ready shapes.
#include "teglo/op/clip/clip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "teglo/base/le.h"
#include "teglo/op/reader.h"
#include "testing/child_process.h"

namespace teglo::op::clip {
namespace {

using f32::Point;
using scene::SegmentOp;

// The segment records of a spec's recording, read through a call as the renderer reads them.
std::vector<scene::Segment> SegmentsOf(const PathSpec& spec) {
  // The spec is added to a fresh list as a call. The reader follows the call into the recording,
  // so the first decoded operation is the Aux record itself.
  Ops frame;
  spec.spec.Add(frame);
  Reader r;
  r.Reset(frame);
  std::optional<EncodedOp> aux = r.Decode();
  // A spec whose recording yields no operation gives no segments.
  if (!aux) return {};
  EXPECT_EQ(aux->data[0], static_cast<uint8_t>(OpType::kAux));
  std::vector<scene::Segment> out;
  // Skips the Aux type byte; the rest is the run of 40-byte segment records.
  for (const scene::Segment& s : scene::Segments(aux->data.subspan(1))) out.push_back(s);
  return out;
}

std::vector<std::pair<uint32_t, SegmentOp>> Kinds(const PathSpec& spec) {
  std::vector<std::pair<uint32_t, SegmentOp>> out;
  for (const scene::Segment& s : SegmentsOf(spec)) out.emplace_back(s.contour, s.cmd.Op());
  return out;
}

// The operation types a list reads as.
std::vector<OpType> Types(const Ops& o) {
  // The reader follows calls, so a pushed path reads as Path then Aux, with no Call in between.
  Reader r;
  r.Reset(o);
  std::vector<OpType> out;
  while (std::optional<EncodedOp> e = r.Decode()) out.push_back(static_cast<OpType>(e->data[0]));
  return out;
}

std::vector<ClipOp> Clips(const Ops& o) {
  Reader r;
  r.Reset(o);
  std::vector<ClipOp> out;
  while (std::optional<EncodedOp> e = r.Decode()) {
    // Only Clip records are decoded; every other operation is skipped.
    if (e->data[0] == static_cast<uint8_t>(OpType::kClip)) out.push_back(ClipOp::Decode(e->data));
  }
  return out;
}

// With no segments and the pen still at the origin start, End writes no gap. The list holds only
// the macro operation and the Aux byte.
TEST(PathTest, EmptyPath) {
  Ops o;
  Path p;
  p.Begin(o);
  PathSpec spec = p.End();
  EXPECT_FALSE(spec.has_segments);
  EXPECT_EQ(spec.bounds, image::Rectangle{});
  EXPECT_EQ(spec.shape, Shape::kPath);
  // The recording holds only the Aux type byte.
  EXPECT_EQ(spec.spec.End().data - spec.spec.Start().data, 1u);
  EXPECT_EQ(o.Data().size(), kTypeMacroLen + 1);
  EXPECT_EQ(o.Data().back(), static_cast<uint8_t>(OpType::kAux));
  EXPECT_FALSE(o.InMulti());
}

// The pen and the contour start both begin at the origin. The first MoveTo therefore leaves the
// contour at 1, and both lines land in contour 1. End's gap runs from (2, 0) back to the start (0,
// 0).
TEST(PathTest, MovesGapsAndClose) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({0, 0});  // to the pen: nothing, not even a new contour
  p.LineTo({1, 0});
  p.MoveTo({1, 0});
  p.LineTo({2, 0});
  p.LineTo({2, 0});  // to the pen: nothing
  EXPECT_EQ(Kinds(p.End()), (std::vector<std::pair<uint32_t, SegmentOp>>{
                                {1, SegmentOp::kLine}, {1, SegmentOp::kLine}, {1, SegmentOp::kGap}}));

  // A triangle ended without Close gets a gap back to its start; with Close, a line and no gap.
  const Point a{10, 10}, b{20, 10}, c{15, 20};
  // Begin resets the contour to 1 and the pen to the origin, so the same Path object can build
  // another path.
  p.Begin(o);
  p.MoveTo(a);
  p.LineTo(b);
  p.LineTo(c);
  std::vector<scene::Segment> open = SegmentsOf(p.End());
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].contour, 2u);  // MoveTo started the second contour
  scene::Line gap = scene::DecodeGap(open[2].cmd);
  EXPECT_EQ(gap.From, c);
  EXPECT_EQ(gap.To, a);

  p.Begin(o);
  p.MoveTo(a);
  p.LineTo(b);
  p.LineTo(c);
  p.Close();
  std::vector<scene::Segment> closed = SegmentsOf(p.End());
  ASSERT_EQ(closed.size(), 3u);
  scene::Line back = scene::DecodeLine(closed[2].cmd);
  EXPECT_EQ(back.From, c);
  EXPECT_EQ(back.To, a);

  // Two contours: the gap closes the first for filling, Close numbers the next.
  p.Begin(o);
  // Trace: start (1, 1), lines to (5, 1) and (5, 5). Move writes the gap in contour 2, and contour
  // 3 starts at (15, 5). The line to (16, 6) and Close's line back are in contour 3. Contour 4's
  // line to (15, 7) gets End's gap back to (15, 5).
  p.MoveTo({1, 1});
  p.Line({4, 0});
  p.Line({0, 4});
  p.Move({10, 0});  // a gap to (1, 1), then contour 3 at (15, 5)
  p.Line({1, 1});
  p.Close();
  p.Line({0, 2});
  EXPECT_EQ(Kinds(p.End()), (std::vector<std::pair<uint32_t, SegmentOp>>{{2, SegmentOp::kLine},
                                                                         {2, SegmentOp::kLine},
                                                                         {2, SegmentOp::kGap},
                                                                         {3, SegmentOp::kLine},
                                                                         {3, SegmentOp::kLine},
                                                                         {4, SegmentOp::kLine},
                                                                         {4, SegmentOp::kGap}}));
}

// Every segment here has all its points on the pen (5, 5), the relative forms with zero deltas
// included, so all are dropped. The pen never leaves the start, so End writes no gap.
TEST(PathTest, DegenerateSegments) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({5, 5});
  p.QuadTo({5, 5}, {5, 5});
  p.CubeTo({5, 5}, {5, 5}, {5, 5});
  p.Quad({}, {});
  p.Cube({}, {}, {});
  EXPECT_EQ(Kinds(p.End()).size(), 0u);

  // The third segment is End's gap from (5, 6) back to the start (5, 5).
  p.Begin(o);
  p.MoveTo({5, 5});
  p.QuadTo({6, 9}, {5, 5});          // control off the pen, end on it: written
  p.CubeTo({5, 5}, {5, 5}, {5, 6});  // only the end moves: written
  std::vector<scene::Segment> segs = SegmentsOf(p.End());
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(scene::DecodeQuad(segs[0].cmd).Ctrl, Point(6, 9));
  EXPECT_EQ(scene::DecodeCubic(segs[1].cmd).To, Point(5, 6));
  EXPECT_EQ(segs[2].cmd.Op(), SegmentOp::kGap);
}

// Relative points are taken from the pen at each call. The quadratic goes from (10, 10) to (13,
// 10), and the cubic's second control point is (13, 10) + (2, 2).
TEST(PathTest, RelativeSegments) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({10, 10});
  p.Quad({1, 2}, {3, 0});
  p.Cube({1, 1}, {2, 2}, {3, 0});
  EXPECT_EQ(p.Pos(), Point(16, 10));
  std::vector<scene::Segment> segs = SegmentsOf(p.End());
  ASSERT_EQ(segs.size(), 3u);
  scene::Quad q = scene::DecodeQuad(segs[0].cmd);
  EXPECT_EQ(q.Ctrl, Point(11, 12));
  EXPECT_EQ(q.To, Point(13, 10));
  scene::Cubic c = scene::DecodeCubic(segs[1].cmd);
  EXPECT_EQ(c.From, Point(13, 10));
  EXPECT_EQ(c.Ctrl1, Point(15, 12));
}

// Without MoveTo the path starts at the origin. The control point (5, 10) lifts the box to y = 10
// although the curve stays lower.
TEST(PathTest, BoundsTakeInControlPointsAndWidenToIntegers) {
  Ops o;
  Path p;
  p.Begin(o);
  p.QuadTo({5, 10}, {10, 0});
  PathSpec q = p.End();
  EXPECT_TRUE(q.has_segments);
  EXPECT_EQ(q.bounds, image::Rect(0, 0, 10, 10));

  p.Begin(o);
  p.MoveTo({0.5f, 0.5f});
  p.LineTo({9.2f, 9.8f});
  EXPECT_EQ(p.End().bounds, image::Rect(0, 0, 10, 10));

  // Min x −7.1 floors to −8 and min y −2.25 floors to −3. Max y 4.5 ceils to 5, and max x is
  // exactly 4.
  p.Begin(o);
  p.MoveTo({-0.5f, -2.25f});
  p.CubeTo({-7.1f, 3}, {4, 4.5f}, {1, 1});
  EXPECT_EQ(p.End().bounds, image::Rect(-8, -3, 4, 5));

  // Far beyond 32 bits, the bounds saturate instead of wrapping.
  p.Begin(o);
  p.MoveTo({-1e20f, 0});
  p.LineTo({1e20f, 1});
  EXPECT_EQ(p.End().bounds, image::Rect(INT32_MIN, 0, INT32_MAX, 1));
}

TEST(PathTest, ArcsBecomeQuadratics) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({10, 0});
  // An angle of 0.4 is just over π/8 (about 0.3927), so it takes two quadratics. The 0.3 arc below
  // fits in one.
  p.ArcTo({0, 0}, {0, 0}, 0.4f);
  EXPECT_EQ(Kinds(p.End()), (std::vector<std::pair<uint32_t, SegmentOp>>{
                                {2, SegmentOp::kQuad}, {2, SegmentOp::kQuad}, {2, SegmentOp::kGap}}));
  p.Begin(o);
  p.MoveTo({10, 0});
  p.Arc({-10, 0}, {-10, 0}, 0.3f);
  EXPECT_EQ(Kinds(p.End()).size(), 2u);  // one quadratic and the gap
}

// Each build uses the same process-wide seed, so equal commands hash equal across lists and across
// reuse of the list a.
TEST(PathTest, EqualCommandsHashEqual) {
  auto build = [](Ops& o, float x) {
    Path p;
    p.Begin(o);
    p.MoveTo({1, 2});
    p.LineTo({x, 4});
    p.CubeTo({5, 6}, {7, 8}, {9, 1});
    return p.End().hash;
  };
  Ops a, b;
  uint64_t h = build(a, 3);
  EXPECT_EQ(build(b, 3), h);
  EXPECT_EQ(build(a, 3), h);
  EXPECT_NE(build(b, 3.5f), h);
  // Contour numbers are not part of the hash: the same commands in another contour hash equal.
  Path p;
  p.Begin(a);
  p.MoveTo({1, 2});
  p.LineTo({3, 4});
  uint64_t one = p.End().hash;
  p.Begin(a);
  p.MoveTo({1, 2});
  p.Close();
  p.LineTo({3, 4});
  EXPECT_EQ(p.End().hash, one);
}

// Each child is its own process with its own seed, so two runs printing the same path give
// different output.
TEST(PathTest, HashSeedDiffersBetweenRuns) {
  zorvik::testing::ChildOptions opts;
  opts.argv = {zorvik::testing::BinaryDir() + "/teglo/teglo_path_hash_child"};
  zorvik::testing::ChildResult first = zorvik::testing::RunChild(opts);
  zorvik::testing::ChildResult second = zorvik::testing::RunChild(opts);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(first.out.size(), 17u);
  EXPECT_NE(first.out, second.out);
}

// The plain write falls inside the recording, because the multi-part write is still open. The
// recording grows by 3 bytes past the two 40-byte records, and those bytes decode as no further
// segment.
TEST(PathTest, ReferenceWritesInsideAPathLeaveAPartialRecord) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({1, 1});
  p.LineTo({5, 1});
  p.LineTo({1, 1});                               // back at the start: End writes no gap
  o.Write1(kTypeInputLen + 2, io::event::Tag());  // not refused, and not a whole record
  PathSpec spec = p.End();
  EXPECT_EQ(spec.spec.End().data - spec.spec.Start().data, 1 + 2 * 40 + 3u);
  EXPECT_EQ(Kinds(spec),
            (std::vector<std::pair<uint32_t, SegmentOp>>{{2, SegmentOp::kLine}, {2, SegmentOp::kLine}}));
}

// Expected layout: Path (type plus 8-byte hash) at 0, Call (17 bytes) at 9, Stroke (type plus
// float) at 26, Clip (19 bytes) at 31, PopClip at 50.
TEST(ClipTest, PushWritesPathCallStrokeClip) {
  Ops o;
  Path p;
  p.Begin(o);
  p.MoveTo({1, 2});
  p.LineTo({8, 9});
  PathSpec spec = p.End();
  size_t before = o.Data().size();

  Stack s = Stroke{spec, 3}.Op().Push(o);
  s.Pop();
  std::span<const uint8_t> d = o.Data().subspan(before);
  ASSERT_EQ(d.size(), 9u + 17 + 5 + 19 + 1);
  EXPECT_EQ(d[0], static_cast<uint8_t>(OpType::kPath));
  EXPECT_EQ(le::U64(&d[1]), spec.hash);
  EXPECT_EQ(d[9], static_cast<uint8_t>(OpType::kCall));
  EXPECT_EQ(d[26], static_cast<uint8_t>(OpType::kStroke));
  EXPECT_EQ(le::F32(&d[27]), 3.0f);
  EXPECT_EQ(d[31], static_cast<uint8_t>(OpType::kClip));
  EXPECT_EQ(d[50], static_cast<uint8_t>(OpType::kPopClip));

  std::vector<ClipOp> clips = Clips(o);
  ASSERT_EQ(clips.size(), 1u);
  // The line's bounds are (1, 2)–(8, 9), grown by 2 on every side.
  EXPECT_EQ(clips[0].Bounds, image::Rect(-1, 0, 10, 11));  // 3 × 0.5 + 0.5 = 2 on every side
  EXPECT_FALSE(clips[0].Outline);
  EXPECT_EQ(clips[0].shape, Shape::kPath);
  EXPECT_EQ(Types(o), (std::vector<OpType>{OpType::kPath, OpType::kAux, OpType::kStroke, OpType::kClip,
                                           OpType::kPopClip}));
}

TEST(ClipTest, StrokeGrowthTruncates) {
  struct Case {
    float width;
    int64_t grow;
  };
  // Worked examples: 0.5 → 0.75 truncates to 0, 10 → 5.5 truncates to 5, and widths of 0 or −4
  // grow nothing. Each case pushes a filled rectangle from a fresh list.
  for (Case c : {Case{3, 2}, Case{2, 1}, Case{1, 1}, Case{0.5f, 0}, Case{0, 0}, Case{-4, 0}, Case{10, 5}}) {
    Ops o;
    (void)Op{Rect{image::Rect(10, 10, 20, 20)}.Path(), true, c.width}.Push(o);
    std::vector<ClipOp> clips = Clips(o);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].Bounds, image::Rect(10 - c.grow, 10 - c.grow, 20 + c.grow, 20 + c.grow)) << c.width;
  }
}

TEST(ClipTest, StrokedRectangleBecomesAPath) {
  Ops o;
  (void)Op{Rect{image::Rect(0, 0, 4, 3)}.Path(), false, 2}.Push(o);
  EXPECT_EQ(Types(o), (std::vector<OpType>{OpType::kPath, OpType::kAux, OpType::kStroke, OpType::kClip}));
  // The path's recording: four lines, the fourth written by Close.
  Reader r;
  r.Reset(o);
  // Skips the Path operation; the next one decoded is the Aux record the call leads to.
  r.Decode();
  std::optional<EncodedOp> aux = r.Decode();
  std::vector<std::pair<Point, Point>> lines;
  for (const scene::Segment& s : scene::Segments(aux->data.subspan(1))) {
    scene::Line l = scene::DecodeLine(s.cmd);
    lines.emplace_back(l.From, l.To);
  }
  std::vector<std::pair<Point, Point>> want = {
      {{0, 0}, {4, 0}}, {{4, 0}, {4, 3}}, {{4, 3}, {0, 3}}, {{0, 3}, {0, 0}}};
  EXPECT_EQ(lines, want);
  std::vector<ClipOp> clips = Clips(o);
  EXPECT_EQ(clips[0].shape, Shape::kPath);
  EXPECT_EQ(clips[0].Bounds, image::Rect(-1, -1, 5, 4));
}

// Neither shape records segments, so each push is just Clip and PopClip. The shape stays kRect.
TEST(ClipTest, RectanglesWriteOnlyTheClip) {
  Ops o;
  Stack s = Rect{image::Rect(1, 2, 30, 40)}.Push(o);
  s.Pop();
  Stack rr = RRect{image::Rect(5, 5, 50, 50)}.Push(o);  // all radii 0
  rr.Pop();
  EXPECT_EQ(Types(o),
            (std::vector<OpType>{OpType::kClip, OpType::kPopClip, OpType::kClip, OpType::kPopClip}));
  std::vector<ClipOp> clips = Clips(o);
  EXPECT_EQ(clips[0].Bounds, image::Rect(1, 2, 30, 40));
  EXPECT_TRUE(clips[0].Outline);
  EXPECT_EQ(clips[0].shape, Shape::kRect);
  EXPECT_EQ(clips[1].Bounds, image::Rect(5, 5, 50, 50));
  EXPECT_EQ(clips[1].shape, Shape::kRect);
  EXPECT_EQ(RRect{image::Rect(5, 5, 50, 50)}.Op(o).path.has_segments, false);
}

TEST(ClipTest, RoundedRectangle) {
  Ops o;
  // The top side runs from the NW radius (8) to 100 minus the NE radius (10) = 90. Each corner
  // cubic ends one radius down the next side: SE at (100 − 4, 50), SW at (0, 50 − 6), NW back at
  // (8, 0).
  RRect rr{image::Rect(0, 0, 100, 50), 4, 6, 8, 10};  // SE, SW, NW, NE
  PathSpec spec = rr.Path(o);
  EXPECT_EQ(spec.bounds, image::Rect(0, 0, 100, 50));
  std::vector<scene::Segment> segs = SegmentsOf(spec);
  ASSERT_EQ(segs.size(), 8u);  // four sides and four corners; back at the start, so no gap
  const float c = 0.44771525f;
  scene::Line top = scene::DecodeLine(segs[0].cmd);
  EXPECT_EQ(top.From, Point(8, 0));
  EXPECT_EQ(top.To, Point(90, 0));
  scene::Cubic ne = scene::DecodeCubic(segs[1].cmd);
  EXPECT_EQ(ne.Ctrl0, Point(100 - 10 * c, 0));
  EXPECT_EQ(ne.Ctrl1, Point(100, 10 * c));
  EXPECT_EQ(ne.To, Point(100, 10));
  EXPECT_EQ(scene::DecodeCubic(segs[3].cmd).To, Point(96, 50));  // SE
  EXPECT_EQ(scene::DecodeCubic(segs[5].cmd).To, Point(0, 44));   // SW
  EXPECT_EQ(scene::DecodeCubic(segs[7].cmd).To, Point(8, 0));    // NW
  Op op = UniformRRect(image::Rect(0, 0, 10, 10), 3).Op(o);
  EXPECT_TRUE(op.outline);
  EXPECT_TRUE(op.path.has_segments);
  EXPECT_EQ(op.path.shape, Shape::kPath);
  // Radii are not limited to half the box: with 8 on a 10-pixel box the top side runs backwards.
  std::vector<scene::Segment> big = SegmentsOf(UniformRRect(image::Rect(0, 0, 10, 10), 8).Path(o));
  EXPECT_EQ(scene::DecodeLine(big[0].cmd).From, Point(8, 0));
  EXPECT_EQ(scene::DecodeLine(big[0].cmd).To, Point(2, 0));
}

TEST(ClipTest, Ellipses) {
  Ops o;
  // A zero-width box returns an empty rectangle spec and writes nothing, not even a recording. A
  // zero-height box does the same.
  Ellipse flat{image::Rect(5, 0, 5, 10)};
  PathSpec empty = flat.Path(o);
  EXPECT_EQ(empty.shape, Shape::kRect);
  EXPECT_EQ(empty.bounds, image::Rectangle{});
  EXPECT_FALSE(empty.has_segments);
  EXPECT_TRUE(o.Data().empty());  // nothing written
  EXPECT_EQ(Ellipse{image::Rect(0, 3, 10, 3)}.Path(o).shape, Shape::kRect);

  // Four cubics start at the top middle (10, 0) and end back there, so End writes no gap.
  PathSpec e = Ellipse{image::Rect(0, 0, 20, 10)}.Path(o);
  EXPECT_EQ(e.shape, Shape::kEllipse);
  EXPECT_EQ(e.bounds, image::Rect(0, 0, 20, 10));
  std::vector<scene::Segment> segs = SegmentsOf(e);
  ASSERT_EQ(segs.size(), 4u);
  const float k = 0.5522848f;
  scene::Cubic first = scene::DecodeCubic(segs[0].cmd);
  EXPECT_EQ(first.From, Point(10, 0));
  EXPECT_EQ(first.Ctrl0, Point(10 + k * 10, 0));
  EXPECT_EQ(first.Ctrl1, Point(20, 5 - k * 5));
  EXPECT_EQ(first.To, Point(20, 5));
  EXPECT_EQ(scene::DecodeCubic(segs[3].cmd).To, Point(10, 0));

  Stack s = Ellipse{image::Rect(0, 0, 20, 10)}.Push(o);
  s.Pop();
  std::vector<ClipOp> clips = Clips(o);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].shape, Shape::kEllipse);
  EXPECT_TRUE(clips[0].Outline);
}

// The segments are recorded once by Path(o). Each push writes only a Path operation and a new call
// into that recording, so each read shows the same Aux.
TEST(ClipTest, ASpecPushesManyTimes) {
  Ops o;
  PathSpec spec = UniformRRect(image::Rect(0, 0, 10, 10), 2).Path(o);
  for (int i = 0; i < 3; ++i) {
    Stack s = Outline{spec}.Op().Push(o);
    s.Pop();
  }
  std::vector<OpType> want;
  for (int i = 0; i < 3; ++i) {
    want.insert(want.end(), {OpType::kPath, OpType::kAux, OpType::kClip, OpType::kPopClip});
  }
  EXPECT_EQ(Types(o), want);
}

}  // namespace
}  // namespace teglo::op::clip
