// The IconVG decoder on hand-encoded bytes (numbers, colours, opcodes, errors), the arc
// conversion, and the FreeType rasteriser on paths of known shape.
#include "teglo/widget/iconvg/iconvg.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace teglo::widget::iconvg {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(std::initializer_list<uint8_t> body) {
  Bytes b = {0x89, 'I', 'V', 'G', 0x00};
  b.insert(b.end(), body);
  return b;
}

// To 1/1000, without a negative zero.
std::string Pt(f32::Point p) {
  auto r = [](float v) { return std::round(v * 1000) / 1000 + 0.0f; };
  return fmt::format("{:g},{:g}", r(p.X), r(p.Y));
}

// Writes every call as text.
class Recorder final : public Destination {
 public:
  explicit Recorder(float height = 64) : height_(height) {}
  std::vector<std::string> log;

  void Reset(const Metadata& m) override {
    log.push_back(fmt::format("box {} {}", Pt(m.ViewBox.Min), Pt(m.ViewBox.Max)));
  }
  float Height() const override { return height_; }
  Status StartPath(image::RGBA c, f32::Point p) override {
    log.push_back(fmt::format("start {:02x}{:02x}{:02x}{:02x} {}", c.R, c.G, c.B, c.A, Pt(p)));
    return {};
  }
  void MoveTo(f32::Point p) override { log.push_back("M " + Pt(p)); }
  void LineTo(f32::Point p) override { log.push_back("L " + Pt(p)); }
  void QuadTo(f32::Point c, f32::Point p) override { log.push_back("Q " + Pt(c) + " " + Pt(p)); }
  void CubeTo(f32::Point c0, f32::Point c1, f32::Point p) override {
    log.push_back("C " + Pt(c0) + " " + Pt(c1) + " " + Pt(p));
  }
  void ClosePath() override { log.push_back("z"); }
  Status EndPath() override {
    log.push_back("end");
    return {};
  }

 private:
  float height_;
};

std::vector<std::string> Transcript(const Bytes& data, float height = 64) {
  Recorder r(height);
  auto s = Decode(r, data);
  if (!s) r.log.push_back("error: " + s.error().Text());
  return r.log;
}

// The number forms: coordinates in one byte (whole numbers -64..63), two bytes (1/64 steps) and
// four (a float with its two low bits cleared); the drawing opcodes with their repeat counts,
// relative forms and the smooth curves' reflected control points.
TEST(IconVGTest, NumbersAndDrawingOpcodes) {
  const Bytes data = Header({
      0xc0, 0x00, 0xfe,                          // start at (-64, 63)
      0x01, 0x81, 0x87, 0x80, 0x80, 0x82,        // L ×2: (7.5, 0), (0, 1)
      0x00, 0x03, 0x00, 0x00, 0x3f, 0x80,        // L (0.5, 0)
      0x21, 0x82, 0x82, 0x7e, 0x7e,              // l ×2: +(1, 1), -(1, 1)
      0xe6, 0x94,                                // H 10
      0xe9, 0x7c,                                // v -2
      0x60, 0x80, 0x80, 0x84, 0x80,              // Q (0, 0) (2, 0)
      0x40, 0x88, 0x80,                          // T (4, 0): the control (0, 0) reflected about (2, 0)
      0x50, 0x84, 0x80,                          // t +(2, 0): the control (4, 0) reflected about (4, 0)
      0xa0, 0x80, 0x80, 0x82, 0x82, 0x84, 0x80,  // C (0,0) (1,1) (2,0)
      0x80, 0x86, 0x82, 0x88, 0x80,              // S (3,1) (4,0): first control (3,-1)
      0xe3, 0x82, 0x82,                          // z; m +(1, 1)
      0xe8, 0x90,                                // V 8
      0xe1,                                      // z; end
  });
  EXPECT_EQ(Transcript(data),
            (std::vector<std::string>{"box -32,-32 32,32", "start 000000ff -64,63", "L 7.5,0", "L 0,1",
                                      "L 0.5,0", "L 1.5,1", "L 0.5,0", "L 10,0", "L 10,-2", "Q 0,0 2,0",
                                      "Q 4,0 4,0", "Q 4,0 6,0", "C 0,0 1,1 2,0", "C 3,-1 3,1 4,0", "z",
                                      "M 5,1", "L 5,8", "z", "end"}));
}

// Colours: the one-byte forms (direct levels, greys, palette and register entries), the two-,
// three- and four-byte forms, blends, the selector and its increment.
TEST(IconVGTest, ColourRegisters) {
  const Bytes data = Header({
      0x80, 24,                                        // CREG[0] = level colour (0, ff, ff)
      0xc0, 0x80, 0x80, 0xe1,                          // path in CREG[0]
      0x88, 0x12, 0x34,                                // CREG[0] = 11223344
      0xc0, 0x80, 0x80, 0xe1, 0x90, 0x10, 0x20, 0x30,  // CREG[0] = 102030ff
      0xc0, 0x80, 0x80, 0xe1, 0xa0, 0x40, 0,    124,   // CREG[0] = blend of black and white, t = 64
      0xc0, 0x80, 0x80, 0xe1,
      0x05,                                // CSEL = 5
      0x87, 125,                           // CREG[5] = c0c0c0c0, CSEL = 6
      0x81, 126,                           // CREG[5] = 80808080 (CSEL - 1)
      0xc1, 0x80, 0x80, 0xe1,              // path in CREG[6 - 1]
      0x86, 0xc5,                          // CREG[0] = CREG[5]
      0x06, 0x00, 0xc0, 0x80, 0x80, 0xe1,  // CSEL 0: path in CREG[0]
      0x9f, 0x01, 0x02, 0x03, 0x04,        // CREG[0] = 01020304, CSEL = 1
      0xc1, 0x80, 0x80, 0xe1,              // CREG[0]
      0x80, 0x81,                          // CREG[1] = palette[1]
      0xc0, 0x80, 0x80, 0xe1,
  });
  std::vector<std::string> starts;
  for (const std::string& l : Transcript(data))
    if (l.starts_with("start") || l.starts_with("error")) starts.push_back(l);
  EXPECT_EQ(starts,
            (std::vector<std::string>{"start 00ffffff 0,0", "start 11223344 0,0", "start 102030ff 0,0",
                                      "start 404040ff 0,0", "start 80808080 0,0", "start 80808080 0,0",
                                      "start 01020304 0,0", "start 000000ff 0,0"}));
}

// The metadata: the view box and a suggested palette, read back as the encoder wrote them;
// the custom palette replaces the suggested one and seeds the colour registers.
TEST(IconVGTest, MetadataRoundTrip) {
  Encoder e;
  e.SetViewBox({{-1.5f, 0}, {100.25f, 20}});
  e.SetSuggestedPalette(std::vector<image::RGBA>{{10, 20, 30, 255}, {1, 2, 3, 4}});
  e.StartPath(0, {0, 0});
  e.LineTo({1, 0});
  e.ClosePathEndPath();
  const Bytes data = e.Bytes();
  auto m = DecodeMetadata(data);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->ViewBox, (f32::Rectangle{{-1.5f, 0}, {100.25f, 20}}));
  EXPECT_EQ(m->Palette[0], (image::RGBA{10, 20, 30, 255}));
  EXPECT_EQ(m->Palette[1], (image::RGBA{1, 2, 3, 4}));
  EXPECT_EQ(m->Palette[2], (image::RGBA{0, 0, 0, 255}));
  EXPECT_EQ(Transcript(data)[1], "start 0a141eff 0,0");
  Palette custom = DefaultPalette();
  custom[0] = {9, 9, 9, 9};
  Recorder r;
  ASSERT_TRUE(Decode(r, data, {.Palette = &custom}).has_value());
  EXPECT_EQ(r.log[1], "start 09090909 0,0");
}

TEST(IconVGTest, Errors) {
  auto box = [](float x0, float y0, float x1, float y1) {
    Encoder e;
    e.SetViewBox({{x0, y0}, {x1, y1}});
    return e.Bytes();
  };
  struct Case {
    const char* name;
    Bytes data;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", {}, "iconvg: invalid magic identifier"},
           {"bad magic", {0x89, 'I', 'V', 'X', 0}, "iconvg: invalid magic identifier"},
           {"no metadata count", {0x89, 'I', 'V', 'G'}, "iconvg: truncated metadata"},
           {"zero width view box", box(4, 0, 4, 10), "iconvg: invalid view box"},
           {"zero height view box", box(0, 3, 10, 3), "iconvg: invalid view box"},
           {"inverted view box", box(10, 0, 0, 10), "iconvg: invalid view box"},
           {"chunks out of order",
            {0x89, 'I', 'V', 'G', 0x04, 0x0a, 0x00, 0x80, 0x80, 0x82, 0x82, 0x0a, 0x00, 0x80, 0x80, 0x82,
             0x82},
            "iconvg: metadata chunks out of order"},
           {"unknown metadata",
            {0x89, 'I', 'V', 'G', 0x02, 0x02, 0x04},
            "iconvg: unsupported metadata identifier"},
           {"chunk length",
            {0x89, 'I', 'V', 'G', 0x02, 0x0c, 0x00, 0x80, 0x80, 0x82, 0x82},
            "iconvg: metadata chunk length mismatch"},
           {"palette of indirect colours",
            {0x89, 'I', 'V', 'G', 0x02, 0x06, 0x02, 0x01, 0x00, 0x80},
            "iconvg: invalid suggested palette"},
           {"path without end", Header({0xc0, 0x80, 0x80, 0x00, 0x82}), "iconvg: truncated instructions"},
           {"truncated coordinate", Header({0xc0, 0x80, 0x81}), "iconvg: truncated instructions"},
           {"gradient", Header({0x98, 0x03, 0x00, 0x80, 0x00, 0xc0, 0x80, 0x80, 0xe1}),
            "iconvg: gradient paint is not supported"},
           {"not premultiplied", Header({0x98, 0xff, 0x00, 0x00, 0x80, 0xc0, 0x80, 0x80, 0xe1}),
            "iconvg: invalid colour"},
           {"reserved styling opcode", Header({0xc8}), "iconvg: reserved styling opcode"},
           {"reserved drawing opcode", Header({0xc0, 0x80, 0x80, 0xe4}), "iconvg: reserved drawing opcode"},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> log = Transcript(c.data);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "error: " + c.want);
  }
}

// Paths outside the level of detail are read and skipped.
TEST(IconVGTest, LevelOfDetail) {
  const Bytes data = Header({0xc7, 0x00, 0x14,  // LOD [0, 10)
                             0xc0, 0x80, 0x80, 0x00, 0x82, 0x82, 0xe1});
  EXPECT_EQ(Transcript(data, 5).size(), 5u);  // box, start, L, z, end
  EXPECT_EQ(Transcript(data, 10).size(), 1u);
}

// An arc becomes cubics of at most a quarter turn that end on the ellipse and exactly at its end
// point; the sweep flag picks the side.
TEST(IconVGTest, ArcsBecomeCubics) {
  for (bool sweep : {true, false}) {
    Encoder e;
    e.StartPath(0, {-10, 0});
    e.ArcTo({10, 10}, 0, false, sweep, {10, 0});
    e.ClosePathEndPath();
    Recorder r;
    ASSERT_TRUE(Decode(r, e.Bytes()).has_value());
    std::vector<std::string> cubes;
    for (const auto& l : r.log)
      if (l.starts_with("C")) cubes.push_back(l);
    ASSERT_EQ(cubes.size(), 2u) << fmt::format("{}", fmt::join(r.log, " | "));
    EXPECT_TRUE(cubes[0].ends_with(sweep ? " 0,-10" : " 0,10")) << cubes[0];
    EXPECT_TRUE(cubes[1].ends_with(" 10,0")) << cubes[1];
  }
  // Radii too small to reach are scaled up; a radius of 0 is a line.
  Encoder e;
  e.StartPath(0, {0, 0});
  e.ArcTo({1, 1}, 0.25f, true, true, {20, 0});
  e.ArcTo({0, 5}, 0, false, false, {20, 20});
  e.ClosePathEndPath();
  Recorder r;
  ASSERT_TRUE(Decode(r, e.Bytes()).has_value());
  ASSERT_GE(r.log.size(), 4u);
  EXPECT_TRUE(r.log[r.log.size() - 4].ends_with(" 20,0")) << r.log[r.log.size() - 4];
  EXPECT_EQ(r.log[r.log.size() - 3], "L 20,20");
}

// Alpha of the rasterised image, as rows of '#' (255), '.' (0) and '+' (between).
std::vector<std::string> Rows(const image::RGBAImage& img) {
  std::vector<std::string> rows;
  const image::Rectangle b = img.Bounds();
  for (int64_t y = 0; y < b.Dy(); ++y) {
    std::string row;
    for (int64_t x = 0; x < b.Dx(); ++x) {
      const uint8_t a = img.At(x, y).A;
      row += a == 255 ? '#' : a == 0 ? '.' : '+';
    }
    rows.push_back(row);
  }
  return rows;
}

// Squares on whole pixels: a frame (an inner contour of opposite direction cuts the hole), and a
// second path that replaces the pixels it covers instead of blending over them.
TEST(IconVGTest, RasterizerFillsAndReplaces) {
  Encoder e;
  e.SetViewBox({{0, 0}, {8, 8}});
  e.SetCReg(0, {255, 0, 0, 255});
  e.StartPath(0, {1, 1});
  e.LineTo({7, 1});
  e.LineTo({7, 7});
  e.LineTo({1, 7});
  e.ClosePathMoveTo({3, 3});
  e.LineTo({3, 5});
  e.LineTo({5, 5});
  e.LineTo({5, 3});
  e.ClosePathEndPath();
  e.SetCReg(0, {0, 64, 0, 128});
  e.StartPath(0, {0, 0});
  e.LineTo({2, 0});
  e.LineTo({2, 2});
  e.LineTo({0, 2});
  e.ClosePathEndPath();
  image::RGBAImage img(image::Rect(0, 0, 16, 16));
  Rasterizer r(img);
  ASSERT_TRUE(Decode(r, e.Bytes()).has_value());
  // Every pixel by its place: the frame 2..14 less the hole 6..10, the translucent square 0..4.
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      image::RGBA wantc{};
      const bool frame = x >= 2 && x < 14 && y >= 2 && y < 14 && !(x >= 6 && x < 10 && y >= 6 && y < 10);
      if (frame) wantc = {255, 0, 0, 255};
      if (x < 4 && y < 4) wantc = {0, 64, 0, 128};
      EXPECT_EQ(img.At(x, y), wantc) << x << "," << y;
    }
  }
}

// The view box is mapped onto the whole image, whatever its aspect: a half-covering rectangle of
// a 2:1 box covers the left half of a 10 × 5 image.
TEST(IconVGTest, RasterizerMapsTheViewBox) {
  Encoder e;
  e.SetViewBox({{-20, 10}, {20, 30}});
  e.StartPath(0, {-20, 10});
  e.LineTo({0, 10});
  e.LineTo({0, 30});
  e.LineTo({-20, 30});
  e.ClosePathEndPath();
  image::RGBAImage img(image::Rect(0, 0, 10, 5));
  Rasterizer r(img);
  ASSERT_TRUE(Decode(r, e.Bytes()).has_value());
  EXPECT_EQ(Rows(img), (std::vector<std::string>(5, "#####.....")));
}

}  // namespace
}  // namespace teglo::widget::iconvg
