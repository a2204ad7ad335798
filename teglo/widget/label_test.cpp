// Label with the real shaper over the built-in DejaVu faces: the size of an empty text, painting
// that stops below the constraints, ink overhang widening the clip, a line limit with its
// truncator, and long lines painted in batches.
#include "teglo/widget/label.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "teglo/base/utf8.h"
#include "teglo/widget/widget_testing.h"

namespace teglo::widget {
namespace {

using widgettest::Ctx;
using widgettest::Material;
using widgettest::PaintsOf;

using widgettest::kInk;

class LabelTest : public ::testing::Test {
 protected:
  std::pair<layout::Dimensions, TextInfo> Lay(const Label& l, std::string_view text, image::Point max,
                                              image::Point min = {}) {
    ops_.Reset();
    return l.LayoutDetailed(Ctx(ops_, max, min), shaper_, font::Font{}, unit::Sp(16), text,
                            Material(ops_, kInk));
  }
  // The glyphs of text laid out as a label within max_width would be, from a shaper of its own.
  std::vector<text::Glyph> Glyphs(std::string_view text, int max_width, int max_lines = 0) {
    text::Shaper s = widgettest::BuiltinShaper();
    text::Parameters p;
    p.PxPerEm = text::Fixed::FromInt(16);
    p.MaxWidth = max_width;
    p.MaxLines = max_lines;
    p.Locale = {"en", io::system::kLTR};
    s.LayoutString(p, text);
    std::vector<text::Glyph> out;
    while (auto g = s.NextGlyph()) out.push_back(*g);
    return out;
  }

  text::Shaper shaper_ = widgettest::BuiltinShaper();
  op::Ops ops_;
};

TEST_F(LabelTest, EmptyTextHasTheHeightOfOneLine) {
  const text::Glyph line = Glyphs("", 300)[0];
  auto [dims, info] = Lay(Label{}, "", {300, 300}, {50, 0});
  EXPECT_EQ(dims.Size, (image::Point{50, line.Ascent.Ceil() + line.Descent.Ceil()}));
  EXPECT_EQ(dims.Baseline, line.Descent.Ceil());
  EXPECT_EQ(info.Truncated, 0);
}

TEST_F(LabelTest, SizeAndBaselineOfOneLine) {
  const std::vector<text::Glyph> gs = Glyphs("Hello", 300);
  auto [dims, info] = Lay(Label{}, "Hello", {300, 300});
  const text::Glyph& last = gs.back();
  EXPECT_EQ(dims.Size, (image::Point{(last.X + last.Advance).Ceil() - gs[0].X.Floor(),
                                     gs[0].Ascent.Ceil() + gs[0].Descent.Ceil()}));
  EXPECT_EQ(dims.Baseline, gs[0].Descent.Ceil());
  auto paints = PaintsOf(ops_, kInk);
  ASSERT_EQ(paints.size(), 1u);
  EXPECT_EQ(paints[0].offset, (f32::Point{gs[0].X.Float(), static_cast<float>(gs[0].Y)}));
}

TEST_F(LabelTest, PaintingStopsBelowTheConstraints) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\n";
  const std::vector<text::Glyph> gs = Glyphs(text, 300);
  // The first glyph whose box starts below the constraints ends the walk.
  size_t stop = 0;
  while (stop < gs.size() && int64_t{gs[stop].Y} - gs[stop].Ascent.Ceil() <= 50) ++stop;
  ASSERT_LT(stop, gs.size());
  auto [dims, info] = Lay(Label{}, text, {300, 50});
  EXPECT_EQ(dims.Size.Y, 50);
  // The label's shaper was left just after that glyph.
  size_t left = 0;
  while (shaper_.NextGlyph()) ++left;
  EXPECT_EQ(left, gs.size() - stop - 1);
  for (const auto& p : PaintsOf(ops_, kInk)) EXPECT_LE(p.offset.Y - 16, 50.0f);
}

TEST_F(LabelTest, InkOverhangWidensTheClip) {
  struct {
    const char* text;
    image::Rectangle clip;
  } cases[] = {
      {"O", {{0, 0}, {200, 100}}},
      // The tilde and diaeresis over the O reach 1.8 px above the line's ascent: 2 whole pixels.
      {"\u1E4E", {{0, -2}, {200, 100}}},
      // A lone combining acute hangs 5.1 px left of its dot at the line's start.
      {"\u0301O", {{-6, 0}, {200, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Lay(Label{}, c.text, {200, 100});
    auto paints = PaintsOf(ops_, kInk);
    ASSERT_FALSE(paints.empty());
    for (const auto& p : paints) EXPECT_EQ(p.clips.front(), c.clip);
  }
}

TEST_F(LabelTest, LineLimitWithTruncator) {
  // Five paragraphs, two lines: "first", then "second" ended by the truncator, which stands for
  // the second's line feed and the three lines after it.
  const std::string text = "first\nsecond\nthird\nfourth\nfifth";
  auto [dims, info] = Lay(Label{.MaxLines = 2}, text, {300, 300});
  EXPECT_EQ(info.Truncated, 1 + static_cast<int64_t>(utf8::RuneCount("third\nfourth\nfifth")));
  std::set<float> lines;
  for (const auto& p : PaintsOf(ops_, kInk)) lines.insert(p.offset.Y);
  EXPECT_EQ(lines.size(), 2u);
  const std::vector<text::Glyph> gs = Glyphs(text, 300, 2);
  EXPECT_TRUE(gs.back().Flags.Has(text::kFlagTruncator));
  EXPECT_EQ(dims.Size.Y, int64_t{gs.back().Y} + gs.back().Descent.Ceil() - (gs[0].Y - gs[0].Ascent.Ceil()));

  // One paragraph wrapped into five lines: the runes shown and the runes cut add up to the text.
  const std::string para = "one two three four five six seven eight nine ten eleven twelve";
  const std::vector<text::Glyph> wrapped = Glyphs(para, 80);
  std::set<int32_t> ys;
  for (const auto& g : wrapped) ys.insert(g.Y);
  ASSERT_GE(ys.size(), 5u);
  auto [d2, info2] = Lay(Label{.MaxLines = 2, .Truncator = "..."}, para, {80, 300});
  const std::vector<text::Glyph> cut = Glyphs(para, 80, 2);
  int64_t shown = 0;
  for (const auto& g : cut)
    if (!g.Flags.Has(text::kFlagTruncator)) shown += g.Runes;
  EXPECT_GT(info2.Truncated, 0);
  EXPECT_EQ(shown + info2.Truncated, static_cast<int64_t>(utf8::RuneCount(para)));
  lines.clear();
  for (const auto& p : PaintsOf(ops_, kInk)) lines.insert(p.offset.Y);
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(LabelTest, LongLinesArePaintedInBatchesAtTheirFirstGlyphs) {
  std::string text;
  for (int i = 0; i < 80; ++i) text += static_cast<char>('a' + i % 26);
  const std::vector<text::Glyph> gs = Glyphs(text, 5000);
  ASSERT_EQ(gs.size(), 80u);
  Lay(Label{}, text, {5000, 100});
  auto paints = PaintsOf(ops_, kInk);
  ASSERT_EQ(paints.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(paints[i].offset, (f32::Point{gs[i * 32].X.Float(), static_cast<float>(gs[i * 32].Y)}));
  }
}

}  // namespace
}  // namespace teglo::widget
