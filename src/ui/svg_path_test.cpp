#include "src/ui/svg_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/ui/path_testing.h"

namespace zorvik::ui {
namespace {

using teglo::f32::Point;

SVGSeg M(float x, float y) { return {SVGSegOp::kMove, {Point{x, y}}}; }
SVGSeg L(float x, float y) { return {SVGSegOp::kLine, {Point{x, y}}}; }
SVGSeg Q(Point c, Point e) { return {SVGSegOp::kQuad, {c, e}}; }
SVGSeg C(Point c0, Point c1, Point e) { return {SVGSegOp::kCubic, {c0, c1, e}}; }
SVGSeg Z() { return {SVGSegOp::kClose, {}}; }

std::string Text(const std::vector<SVGSeg>& segs) {
  std::string out;
  for (const SVGSeg& s : segs) {
    out += static_cast<char>(s.Op);
    for (const Point& p : s.Pts) out += " " + p.String();
    out += "; ";
  }
  return out;
}

TEST(SVGPathTest, Parse) {
  struct Case {
    const char* d;
    std::vector<SVGSeg> want;
    // For a failure: the whole error text, or, for a bad number, the text before the
    // conversion's own, and the errno the conversion's failure carries.
    std::string error;
    int cause_errno = 0;
  };
  const Case cases[] = {
      {"", {}, ""},
      {" ,\t\r\n", {}, ""},
      // A move's further points are lines, relative after a relative move.
      {"M1 2 3 4", {M(1, 2), L(3, 4)}, ""},
      {"m1 2 3 4", {M(1, 2), L(4, 6)}, ""},
      {"M1 2 m1 1 2 2", {M(1, 2), M(2, 3), L(4, 5)}, ""},
      // Horizontal and vertical lines keep the other coordinate; a close returns the pen to the
      // subpath's start, where the next relative line begins.
      {"M1,2h3v4zl1 1", {M(1, 2), L(4, 2), L(4, 6), Z(), L(2, 3)}, ""},
      {"M1 2H5V7h-1v-2", {M(1, 2), L(5, 2), L(5, 7), L(4, 7), L(4, 5)}, ""},
      {"M0 0L10-5", {M(0, 0), L(10, -5)}, ""},
      {"M0 0 L1 1 2 2 3 3", {M(0, 0), L(1, 1), L(2, 2), L(3, 3)}, ""},
      {"M1 1 Q1 2 3 4 5 6 7 8", {M(1, 1), Q({1, 2}, {3, 4}), Q({5, 6}, {7, 8})}, ""},
      // Every point of a relative curve counts from the pen where the curve began.
      {"M1 1 q1 1 2 0 1 1 2 0", {M(1, 1), Q({2, 2}, {3, 1}), Q({4, 2}, {5, 1})}, ""},
      {"M1 1 C1 2 3 4 5 6", {M(1, 1), C({1, 2}, {3, 4}, {5, 6})}, ""},
      {"M1 1 c1 1 2 2 3 0", {M(1, 1), C({2, 2}, {3, 3}, {4, 1})}, ""},
      {"M+1 +2.5", {M(1, 2.5)}, ""},
      {"M.5 5. L1.5e2-2E-1 1e+1 -0", {M(0.5, 5), L(150, -0.2f), L(10, 0)}, ""},
      // Too small for a float: 0.
      {"M1e-50 -1e-60 L1 0.0000000000000000000000000000000000000000000000001", {M(0, 0), L(1, 0)}, ""},
      {"M3.4028235e38 1e-40", {M(3.4028235e38f, 1e-40f)}, ""},
      {"Z", {Z()}, ""},
      {"M1 2 Z 3 4", {}, "svg path: coordinates after close at 7", 0},
      {"1 2", {}, "svg path: coordinates before any command at 0", 0},
      {"  -1 2", {}, "svg path: coordinates before any command at 2", 0},
      {"M1 2 A 3", {}, "svg path: unsupported command 'A' at 5", 0},
      {"M1 2 s3 4", {}, "svg path: unsupported command 's' at 5", 0},
      {"M1 2\x01", {}, "svg path: unsupported command '\\x01' at 4", 0},
      {"M0 0L1.5.5 2", {}, "svg path: bad number at 5", EINVAL},
      {"M1", {}, "svg path: bad number at 2", EINVAL},
      {"M0 0 L", {}, "svg path: bad number at 6", EINVAL},
      {"M1e 2", {}, "svg path: bad number at 1", EINVAL},
      {"M1 2e+", {}, "svg path: bad number at 3", EINVAL},
      {"M. 2", {}, "svg path: bad number at 1", EINVAL},
      {"M+-1 2", {}, "svg path: bad number at 1", EINVAL},
      {"M1 1e39", {}, "svg path: bad number at 3", ERANGE},
      {"M-3.4028236e38 0", {}, "svg path: bad number at 1", ERANGE},
      {"M1 100000000000000000000000000000000000000000", {}, "svg path: bad number at 3", ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "d = \"" << c.d << "\"");
    Result<std::vector<SVGSeg>> r = ParseSVGPath(c.d);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(*r == c.want) << Text(*r) << "\nwant " << Text(c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << Text(*r);
    const Error& e = r.error();
    if (c.cause_errno == 0) {
      EXPECT_EQ(e.Text(), c.error);
      EXPECT_EQ(e.Cause(), nullptr);
      continue;
    }
    // The conversion's failure stays attached as the cause, and its text ends the message.
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ(e.Text(), c.error + ": " + e.Cause()->Text());
    EXPECT_EQ(e.Errno(), c.cause_errno);
  }
}

TEST(SVGPathTest, SpecMapsThroughTheTransform) {
  struct Case {
    const char* d;
    SVGTransform t;
    const char* drawing;
  };
  const Case cases[] = {
      // ((p + Offset) × Scale + Origin); the close draws the line back to the start.
      {"M1 2 L5 2 L5 6 Z", {.Scale = 2, .Origin = {10, 20}, .Offset = {1, 1}}, "M14,26 L22,26 L22,34 L14,26"},
      // A close right after the contour came back adds no line, only ends the contour: what
      // follows starts a contour of its own at the same point.
      {"M0 0 L4 0 L4 4 L0 0 Z L1 1", {}, "M0,0 L4,0 L4,4 L0,0 | M0,0 L1,1"},
      // A move onto the pen adds nothing: the contour goes on.
      {"M0 0 L4 0 M4 0 L4 4", {}, "M0,0 L4,0 L4,4"},
      {"M0 0 L4 0 M5 0 L5 4", {}, "M0,0 L4,0 | M5,0 L5,4"},
      {"M0 0 Q1 1 2 0 C3 1 4 1 5 0",
       {.Scale = 0.5, .Origin = {}, .Offset = {}},
       "M0,0 Q0.5,0.5 1,0 C1.5,0.5 2,0.5 2.5,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d);
    const std::vector<SVGSeg> segs = MustParseSVGPath(c.d);
    teglo::op::Ops ops;
    const teglo::op::clip::PathSpec spec = SVGPathSpec(ops, segs, c.t);
    EXPECT_EQ(testing::Describe(testing::DecodeSegs(teglo::op::clip::PathDataOf(spec))), c.drawing);
  }
}

TEST(SVGPathTest, LineCountOfACloseAtTheStart) {
  teglo::op::Ops ops;
  const std::vector<SVGSeg> segs = MustParseSVGPath("M0 0 L4 0 L4 4 L0 0 Z");
  int lines = 0;
  for (const testing::Seg& s : testing::DecodeSegs(teglo::op::clip::PathDataOf(SVGPathSpec(ops, segs, {}))))
    lines += s.op == teglo::scene::SegmentOp::kLine;
  EXPECT_EQ(lines, 3);
}

TEST(SVGPathDeathTest, MustParseStopsOnBadData) {
  EXPECT_DEATH((void)MustParseSVGPath("M1 2 A 3"),
               "ui: bad SVG path data: svg path: unsupported command 'A' at 5");
  EXPECT_DEATH((void)MustParseSVGPath("M1"), "ui: bad SVG path data: svg path: bad number at 2: ");
}

}  // namespace
}  // namespace zorvik::ui
