// The geometry, unit and colour values of the toolkit, as one table of cases.
#include "teglo/f32/f32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "teglo/f32/byteslice.h"
#include "teglo/f32/color.h"
#include "teglo/unit/unit.h"

namespace teglo::f32 {
namespace {

using Numbers = std::vector<double>;
using Value = std::variant<Numbers, std::string>;

// Every result is flattened to doubles so that one tolerance check compares any row.
Numbers P(Point p) { return {p.X, p.Y}; }
Numbers P(image::Point p) { return {static_cast<double>(p.X), static_cast<double>(p.Y)}; }
Numbers R(image::Rectangle r) { return {double(r.Min.X), double(r.Min.Y), double(r.Max.X), double(r.Max.Y)}; }
Numbers R(Rectangle r) { return {r.Min.X, r.Min.Y, r.Max.X, r.Max.Y}; }
Numbers C(image::NRGBA c) { return {double(c.R), double(c.G), double(c.B), double(c.A)}; }
Numbers C(image::RGBA c) { return {double(c.R), double(c.G), double(c.B), double(c.A)}; }
Numbers C(RGBA c) { return {c.R, c.G, c.B, c.A}; }
Numbers E(const Affine2D& t) {
  auto e = t.Elems();
  return Numbers(e.begin(), e.end());
}

Affine2D Translate(float x, float y) { return Affine2D().Offset({x, y}); }

// The sRGB encoding as written out: the power in double precision with the exponent 0.41666.
float Encode(float x) {
  // Expected bytes are computed here independently: 0 and below give 0, under the threshold the
  // 12.92 slope, below 1 the power curve, and 1 or more clamps to 1.
  if (x <= 0) return 0;
  if (x < 0.0031308f) return 12.92f * x;
  if (x < 1) return 1.055f * static_cast<float>(std::pow(static_cast<double>(x), 0.41666)) - 0.055f;
  return 1;
}

struct Row {
  const char* name;
  std::function<Value()> got;
  Value want;
  // Zero makes EXPECT_NEAR demand exact equality.
  double tol = 0;
};

TEST(GeometryUnitsColoursTest, Table) {
  // Captured by the lambdas that need a metric; m0 is the all-zero one.
  const unit::Metric m15{1.5f, 1.5f};
  const unit::Metric m0{};
  const Row rows[] = {
      // Transforms.
      {"zero transform is the identity",
       [] {
         // All-zero fields map (3,4) to itself.
         return P(Affine2D().Transform({3, 4}));
       },
       Numbers{3, 4}},
      {"NewAffine2D maps",
       [] {
         // 2·1 + 0·1 + 1 = 3 and 0·1 + 3·1 + 5 = 8.
         return P(NewAffine2D(2, 0, 1, 0, 3, 5).Transform({1, 1}));
       },
       Numbers{3, 8}},
      {"NewAffine2D elems", [] { return E(NewAffine2D(2, 0.5f, 1, -1, 3, 5)); },
       Numbers{2, 0.5, 1, -1, 3, 5}},
      {"AffineId", [] { return E(AffineId()); }, Numbers{1, 0, 0, 0, 1, 0}},
      {"invert a translation", [] { return E(Translate(5, -2).Invert()); }, Numbers{1, 0, -5, 0, 1, 2}},
      {"invert a translation keeps a b d e exactly 0",
       [] { return Numbers{Translate(5, -2).Invert() == Translate(-5, 2) ? 1.0 : 0.0}; }, Numbers{1}},
      {"invert a general transform",
       [] {
         // A round trip through the inverse; the tolerance absorbs float rounding of the division
         // by the determinant 9.
         return P(NewAffine2D(2, 1, 3, -1, 4, 5)
                      .Invert()
                      .Transform(NewAffine2D(2, 1, 3, -1, 4, 5).Transform({7, -2})));
       },
       Numbers{7, -2}, 1e-5},
      {"translation then scale",
       [] {
         // Mul applies its argument first: (1,1) scales to (2,2), then moves to (3,2).
         return P(Translate(1, 0).Mul(Affine2D().Scale({}, {2, 2})).Transform({1, 1}));
       },
       Numbers{3, 2}},
      {"scale then translation",
       [] {
         // Here the translation comes first, giving (2,1), then the scale gives (4,2).
         return P(Affine2D().Scale({}, {2, 2}).Mul(Translate(1, 0)).Transform({1, 1}));
       },
       Numbers{4, 2}},
      {"scale about a point",
       [] {
         // Relative to (10,10) the point is (1,1), scaled to (2,3), moved back to (12,13).
         return P(Affine2D().Scale({10, 10}, {2, 3}).Transform({11, 11}));
       },
       Numbers{12, 13}},
      {"rotate about a point",
       [] {
         // (1,0) from the centre turns a quarter to (0,1), giving (10,11). In float, cos of π/2 is
         // only nearly 0, hence the tolerance.
         return P(Affine2D().Rotate({10, 10}, std::numbers::pi_v<float> / 2).Transform({11, 10}));
       },
       Numbers{10, 11}, 1e-5},
      {"shear after a translation",
       [] {
         // tan(π/4) is 1, so y gains the x of the translated origin (2,0).
         return P(Translate(2, 0).Shear({}, 0, std::numbers::pi_v<float> / 4).Transform({0, 0}));
       },
       Numbers{2, 2}, 1e-6},
      {"split",
       [] {
         // The linear part keeps sx 2 and sy 3 with zero offset, and the offset comes back as
         // (7,-4).
         auto [t, off] = NewAffine2D(2, 0, 7, 0, 3, -4).Split();
         Numbers n = E(t);
         n.push_back(off.X);
         n.push_back(off.Y);
         return n;
       },
       Numbers{2, 0, 0, 0, 3, 0, 7, -4}},
      // Points and rectangles.
      {"point round halves away from zero", [] { return P(Pt(2.5f, -2.5f).Round()); }, Numbers{3, -3}},
      {"point arithmetic",
       [] {
         // (1,2)+(3,4) = (4,6), minus (1,1) = (3,5), times 2 = (6,10), over 4 = (1.5,2.5).
         return P(Pt(1, 2).Add({3, 4}).Sub({1, 1}).Mul(2).Div(4));
       },
       Numbers{1.5, 2.5}},
      {"rectangle round covers it",
       [] {
         // Min is floored and Max ceiled, so the integer rectangle covers the float one.
         return R(Rectangle{{0.2f, 0.8f}, {3.1f, 4.0f}}.Round());
       },
       Numbers{0, 0, 4, 4}},
      {"rectangle round of negatives",
       [] {
         // Flooring moves negative mins away from zero: -0.5 to -1 and -1.5 to -2. Max -0.2 rounds
         // up to 0.
         return R(Rectangle{{-0.5f, -1.5f}, {-0.2f, 2}}.Round());
       },
       Numbers{-1, -2, 0, 2}},
      {"touching rectangles intersect to zero",
       [] {
         // The shared edge x = 10 has zero width, so the result is the zero rectangle.
         return R(Rectangle{{0, 0}, {10, 10}}.Intersect({{10, 0}, {20, 10}}));
       },
       Numbers{0, 0, 0, 0}},
      {"intersect",
       [] {
         // The max of the mins is (5,0) and the min of the maxes is (10,8).
         return R(Rectangle{{0, 0}, {10, 10}}.Intersect({{5, -5}, {20, 8}}));
       },
       Numbers{5, 0, 10, 8}},
      {"union with an empty rectangle",
       [] {
         // A width of 5 to 5 makes the receiver empty, so the other rectangle comes back
         // unchanged.
         return R(Rectangle{{5, 5}, {5, 9}}.Union({{1, 2}, {3, 4}}));
       },
       Numbers{1, 2, 3, 4}},
      {"union",
       [] {
         // The mins are (0,-1) and the maxes are (3,1).
         return R(Rectangle{{0, 0}, {1, 1}}.Union({{2, -1}, {3, 0.5f}}));
       },
       Numbers{0, -1, 3, 1}},
      {"canon",
       [] {
         // Only X is out of order, so 5 and 2 swap while Y stays 1 to 7.
         return R(Rectangle{{5, 1}, {2, 7}}.Canon());
       },
       Numbers{2, 1, 5, 7}},
      {"size",
       [] {
         return P(Rectangle{{1, 2}, {4, 8}}.Size());
       },
       Numbers{3, 6}},
      {"FRect", [] { return R(FRect(image::Rect(-1, 2, 3, 4))); }, Numbers{-1, 2, 3, 4}},
      // Units.
      {"Dp rounds halves away from zero",
       [m15] {
         // At 1.5 per dp, 1.5 is expected to become 2, -1.5 to become -2, and 0.45 to become 0.
         return Numbers{double(m15.Dp(unit::Dp(1))), double(m15.Dp(unit::Dp(-1))),
                        double(m15.Dp(unit::Dp(0.3f)))};
       },
       Numbers{2, -2, 0}},
      {"metric 0 counts as 1",
       [m0] {
         // A zero metric is expected to leave 7 unchanged for both Dp and Sp.
         return Numbers{double(m0.Dp(unit::Dp(7))), double(m0.Sp(unit::Sp(7)))};
       },
       Numbers{7, 7}},
      {"negative metric is used as it is",
       [] {
         // The expected -6 is 3·-2, with no clamping of the sign.
         return Numbers{double(unit::Metric{-2, 1}.Dp(unit::Dp(3)))};
       },
       Numbers{-6}},
      {"Sp",
       [] {
         // 3·2.5 = 7.5 is expected to come out as 8.
         return Numbers{double(unit::Metric{1, 2.5f}.Sp(unit::Sp(3)))};
       },
       Numbers{8}},
      {"unit conversions",
       [m0] {
         unit::Metric m{2, 4};
         // With the metric {2, 4}, the expected values are 3·2/4, 3·4/2, 5/2 and 5/4. The zero
         // metric expects 5 unchanged.
         return Numbers{m.DpToSp(unit::Dp(3)).V, m.SpToDp(unit::Sp(3)).V, m.PxToDp(5).V, m.PxToSp(5).V,
                        m0.PxToDp(5).V};
       },
       Numbers{1.5, 6, 2.5, 1.25, 5}},
      // Colours: linear to sRGB.
      {"SRGB of transparent",
       [] {
         return C(RGBA{0, 0, 0, 0}.SRGB());
       },
       Numbers{0, 0, 0, 0}},
      {"SRGB of white",
       [] {
         return C(RGBA{1, 1, 1, 1}.SRGB());
       },
       Numbers{255, 255, 255, 255}},
      {"SRGB of half white",
       [] {
         // Alpha 0.5·255 = 127.5 is expected as 128. The colour of 255 treats the channels as
         // premultiplied: 0.5 / 0.5 = 1.
         return C(RGBA{0.5f, 0.5f, 0.5f, 0.5f}.SRGB());
       },
       Numbers{255, 255, 255, 128}},
      {"SRGB of mid grey",
       [] {
         // Expected bytes follow the local Encode, scaled by 255 and rounded by adding 0.5 before
         // truncation.
         return C(RGBA{0.2f, 0.2f, 0.2f, 1}.SRGB());
       },
       Numbers{double(uint8_t(Encode(0.2f) * 255 + 0.5f)), double(uint8_t(Encode(0.2f) * 255 + 0.5f)),
               double(uint8_t(Encode(0.2f) * 255 + 0.5f)), 255}},
      {"LinearToSRGB on both sides of each threshold",
       [] {
         // -1 and 0 land at 0 and 2 clamps to 1. In Encode, 0.003 takes the linear slope, while
         // 0.0031308 itself is not below the threshold and takes the power branch.
         return Numbers{LinearToSRGB(-1),   LinearToSRGB(0), LinearToSRGB(0.003f), LinearToSRGB(0.0031308f),
                        LinearToSRGB(0.5f), LinearToSRGB(1), LinearToSRGB(2)};
       },
       Numbers{0, 0, Encode(0.003f), Encode(0.0031308f), Encode(0.5f), 1, 1}},
      // Colours: sRGB to linear.
      {"LinearFromSRGB of white",
       [] {
         return C(LinearFromSRGB({255, 255, 255, 255}));
       },
       Numbers{1, 1, 1, 1}},
      {"LinearFromSRGB of transparent red",
       [] {
         // Alpha 0 is expected to zero every channel, even with red at 255.
         return C(LinearFromSRGB({255, 0, 0, 0}));
       },
       Numbers{0, 0, 0, 0}},
      {"LinearFromSRGB premultiplies",
       [] {
         // 51/255 = 0.2, so red 1·0.2 and alpha 0.2 are expected, within 1e-7.
         return C(LinearFromSRGB({255, 0, 0, 51}));
       },
       Numbers{0.2f, 0, 0, 0.2f}, 1e-7},
      {"NRGBAToLinearRGBA of opaque keeps the bytes",
       [] {
         // At alpha 255 the expected bytes equal the input bytes.
         return C(NRGBAToLinearRGBA({128, 128, 128, 255}));
       },
       Numbers{128, 128, 128, 255}},
      {"NRGBAToLinearRGBA of translucent",
       [] {
         // Red decodes to 1.0, is weighted by 128/255 and is stored as a byte: 128.5 truncates to
         // 128. Green uses the table value for 128 the same way.
         return C(NRGBAToLinearRGBA({255, 128, 0, 128}));
       },
       Numbers{double(uint8_t(1.0f * (128.0f / 255) * 255 + 0.5f)),
               double(uint8_t(SRGB8ToLinear(128) * (128.0f / 255) * 255 + 0.5f)), 0, 128}},
      {"FadeSRGBPixel keeps a pixel at full opacity, edges included",
       [] {
         return C(FadeSRGBPixel({128, 64, 0, 128}, 255));
       },
       Numbers{128, 64, 0, 128}},
      {"FadeSRGBPixel applies the opacity in linear light",
       [] {
         return C(FadeSRGBPixel({200, 0, 255, 255}, 128));
       },
       // sRGB(0.5776 x 128/255) = 0.5748 -> 147; sRGB(128/255) = 0.7366 -> 188.
       Numbers{147, 0, 188, 128}},
      {"FadeSRGBPixel of an edge pixel keeps its coverage",
       [] {
         return C(FadeSRGBPixel({100, 0, 0, 100}, 128));
       },
       // The straight colour is 255: sRGB(128/255) = 0.7366, x 100/255 x 255 = 73.7 -> 74; alpha 50.2 -> 50.
       Numbers{74, 0, 0, 50}},
      {"FadeSRGBPixel of a transparent pixel",
       [] {
         return C(FadeSRGBPixel({0, 0, 0, 0}, 128));
       },
       Numbers{0, 0, 0, 0}},
      {"luminance",
       [] {
         return Numbers{RGBA{1, 0, 0, 1}.Luminance(), RGBA{0, 1, 0, 1}.Luminance()};
       },
       Numbers{0.2126f, 0.7152f}},
      {"opaque",
       [] {
         return C(RGBA{0.1f, 0.2f, 0.3f, 0.4f}.Opaque());
       },
       Numbers{0.1f, 0.2f, 0.3f, 1}},
      // Tints.
      {"MulAlpha rounds down",
       [] {
         // Only alpha is expected to change, from 255 to 128.
         return C(MulAlpha({10, 20, 30, 255}, 128));
       },
       Numbers{10, 20, 30, 128}},
      {"hovered transparent",
       [] {
         return C(Hovered({0, 0, 0, 0}));
       },
       Numbers{136, 136, 136, 68}},
      {"hovered white darkens",
       [] {
         return C(Hovered({255, 255, 255, 255}));
       },
       Numbers{223, 223, 223, 255}},
      {"hovered black lightens",
       [] {
         return C(Hovered({0, 0, 0, 255}));
       },
       Numbers{31, 31, 31, 255}},
      {"disabled white", [] { return C(Disabled({255, 255, 255, 255})); }, Numbers{255, 255, 255, 160}},
      {"disabled red", [] { return C(Disabled({255, 0, 0, 255})); }, Numbers{116, 37, 37, 160}},
      // Text forms.
      {"point text", [] { return Pt(1.5f, 2).String(); }, std::string("(1.5,2)")},
      {"point text is the shortest round trip without exponent", [] { return Pt(0.1f, -3e-7f).String(); },
       std::string("(0.1,-0.0000003)")},
      {"identity text", [] { return Affine2D().String(); }, std::string("[[1 0 0] [0 1 0]]")},
      {"transform text", [] { return NewAffine2D(1234567, 0.5f, -2, 1e-7f, 3, 0).String(); },
       std::string("[[1.23457e+06 0.5 -2] [1e-07 3 0]]")},
      {"rectangle text", [] { return Rectangle{{0, 0}, {10, 5}}.String(); }, std::string("(0,0)-(10,5)")},
  };
  // Strings compare exactly, and number lists compare element by element within tol.
  for (const Row& row : rows) {
    // Labels every failure in this iteration with the row's name.
    SCOPED_TRACE(row.name);
    Value got = row.got();
    // Checking the alternative first keeps std::get below from throwing. A failing ASSERT ends the
    // whole test, so later rows do not run.
    ASSERT_EQ(got.index(), row.want.index());
    if (const auto* s = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*s, std::get<std::string>(row.want));
      continue;
    }
    const Numbers& g = std::get<Numbers>(got);
    const Numbers& w = std::get<Numbers>(row.want);
    // Unequal lengths would index past the shorter list, so they end the test.
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], w[i], row.tol) << "component " << i;
  }
}

TEST(ColourTest, SRGBTableIsTheDecodingFormula) {
  for (int i = 0; i < 256; ++i) {
    double v = i / 255.0;
    // The decoding formula in double precision, rounded once to float. EXPECT_EQ requires the
    // table to hold exactly this value.
    float want = static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    EXPECT_EQ(SRGB8ToLinear(static_cast<uint8_t>(i)), want) << i;
  }
  // Both ends are exact: 0/12.92 is 0 and 1 to any power is 1.
  EXPECT_EQ(SRGB8ToLinear(0), 0.0f);
  EXPECT_EQ(SRGB8ToLinear(255), 1.0f);
}

TEST(ColourTest, EncodingInvertsTheTableWithinOneStep) {
  // Both directions together: every byte survives decoding and encoding again to within one step
  // (the encoding's exponent 0.41666 is not exactly 1/2.4).
  for (int i = 0; i < 256; ++i) {
    auto b = static_cast<uint8_t>(i);
    // Alpha 255 keeps the opacity from affecting the colour on the way there and back.
    image::NRGBA back = LinearFromSRGB({b, b, b, 255}).SRGB();
    EXPECT_LE(std::abs(int{back.R} - i), 1) << i;
    EXPECT_EQ(back.A, 255);
  }
}

TEST(ByteSliceTest, ViewsTheStorage) {
  // The expectations rely on little-endian storage, where 0x04030201 occupies bytes 1, 2, 3 and 4.
  const std::vector<uint32_t> words = {0x04030201, 0x08070605};
  std::span<const uint8_t> bytes = Slice(std::span<const uint32_t>(words));
  ASSERT_EQ(bytes.size(), 8u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
  // Reading the bytes back as words gives two again, the second unchanged.
  std::span<const uint32_t> back = Uint32(bytes);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1], 0x08070605u);
}

}  // namespace
}  // namespace teglo::f32
