// The public text shaper: paragraphs, the line limit across them, glyph iteration with its flags
// and rune counts, reading from a byte stream, and the paragraph cache. Real HarfBuzz, ICU and
// fontconfig over the tests' private fonts.
#include "teglo/text/shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "teglo/base/utf8.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/text/lru.h"
#include "teglo/text/text_test_env.h"

namespace teglo::text {
namespace {

using io::system::kLTR;
using io::system::kRTL;
using io::system::Locale;

Parameters ShaperParams(int max_width = 1000, Locale locale = {"en", kLTR}) {
  Parameters p;
  p.PxPerEm = Fixed::FromInt(16);
  p.MaxWidth = max_width;
  p.Locale = std::move(locale);
  return p;
}

std::vector<Glyph> All(Shaper& s) {
  std::vector<Glyph> out;
  while (std::optional<Glyph> g = s.NextGlyph()) {
    out.push_back(*g);
    if (out.size() > 1000000) break;
  }
  return out;
}

uint64_t RuneSum(const std::vector<Glyph>& gs) {
  uint64_t n = 0;
  for (const Glyph& g : gs) n += g.Runes;
  return n;
}

std::string FlagsOf(const std::vector<Glyph>& gs) {
  std::string out;
  for (const Glyph& g : gs) out += g.Flags.String() + " ";
  return out;
}

class ShaperTest : public ::testing::Test {
 protected:
  Shaper s_ = NewShaper(WithCollection(font::builtin::Collection()));
};

TEST_F(ShaperTest, NoTextLaidOutYieldsNothing) {
  Shaper zero;
  EXPECT_FALSE(zero.NextGlyph());
  EXPECT_FALSE(s_.NextGlyph());
}

TEST_F(ShaperTest, EmptyTextIsOneGlyphAtTheAlignedStart) {
  for (Alignment a : {Alignment::kStart, Alignment::kEnd, Alignment::kMiddle}) {
    Parameters p = ShaperParams();
    p.Alignment = a;
    p.MinWidth = 101;
    s_.LayoutString(p, "");
    std::vector<Glyph> gs = All(s_);
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(gs[0].Flags.value, 14);
    EXPECT_EQ(gs[0].X, Align(a, kLTR, Fixed{}, 101));
    EXPECT_GT(gs[0].Y, 0);
    EXPECT_GT(gs[0].Ascent.v, 0);
    EXPECT_EQ(gs[0].Runes, 0u);
    // A null reader is the empty text too.
    s_.Layout(p, nullptr);
    EXPECT_EQ(All(s_), gs);
  }
}

TEST_F(ShaperTest, FinalLineFeedYieldsItsGlyphAndTheCaretPlaceBelow) {
  s_.LayoutString(ShaperParams(), "ab\n");
  std::vector<Glyph> gs = All(s_);
  ASSERT_EQ(gs.size(), 4u) << FlagsOf(gs);
  EXPECT_EQ(gs[0].Flags.String(), "_____C_");
  EXPECT_EQ(gs[1].Flags.String(), "_____C_");
  EXPECT_EQ(gs[2].Flags.String(), "_P_LRC_");
  EXPECT_EQ(gs[2].Runes, 1u);
  EXPECT_EQ(gs[2].X, gs[1].X + gs[1].Advance);
  EXPECT_EQ(gs[3].Flags.value, 46);
  EXPECT_EQ(gs[3].X.v, 0);
  EXPECT_GT(gs[3].Y, gs[2].Y);
  EXPECT_EQ(gs[3].Runes, 0u);
  EXPECT_EQ(RuneSum(gs), 3u);
}

TEST_F(ShaperTest, ParagraphsAndTheirStarts) {
  s_.LayoutString(ShaperParams(), "ab\ncd\n\nef");
  std::vector<Glyph> gs = All(s_);
  // a b ⏎ c d ⏎ ⏎ e f
  ASSERT_EQ(gs.size(), 9u) << FlagsOf(gs);
  EXPECT_EQ(gs[3].Flags.String(), "S____C_");
  EXPECT_EQ(gs[6].Flags.String(), "SP_LRC_") << "an empty paragraph: its line feed starts and ends it";
  EXPECT_EQ(gs[7].Flags.String(), "S____C_");
  EXPECT_EQ(gs[8].Flags.String(), "___LRC_");
  // Each paragraph a line lower, by the rounded line height.
  EXPECT_LT(gs[0].Y, gs[3].Y);
  EXPECT_LT(gs[3].Y, gs[6].Y);
  EXPECT_LT(gs[6].Y, gs[7].Y);
  EXPECT_EQ(gs[3].Y - gs[0].Y, gs[7].Y - gs[6].Y);
  EXPECT_EQ(RuneSum(gs), 9u);
}

TEST_F(ShaperTest, LineLimitAcrossParagraphs) {
  Parameters p = ShaperParams(80);
  p.MaxLines = 1;
  const std::string text = "one two three four\nsecond paragraph";
  s_.LayoutString(p, text);
  std::vector<Glyph> gs = All(s_);
  ASSERT_FALSE(gs.empty());
  for (const Glyph& g : gs) EXPECT_EQ(g.Y, gs[0].Y) << "one line only";
  const Glyph& last = gs.back();
  EXPECT_TRUE(last.Flags.Has(kFlagTruncator));
  EXPECT_TRUE(last.Flags.Has(kFlagLineBreak));
  // The truncator's last glyph stands for the first paragraph's hidden runes, its line feed and
  // the whole second paragraph.
  uint64_t shown = RuneSum(gs) - last.Runes;
  EXPECT_EQ(last.Runes, utf8::RuneCount(text) - shown);
  EXPECT_GT(last.Runes, utf8::RuneCount("\nsecond paragraph"));
  EXPECT_EQ(RuneSum(gs), utf8::RuneCount(text));

  // Two lines allowed: the first paragraph takes one, the second is cut to the other.
  p.MaxLines = 2;
  p.MaxWidth = 1000;
  s_.LayoutString(p, "first\nsecond\nthird\nfourth");
  gs = All(s_);
  EXPECT_EQ(RuneSum(gs), 25u);
  EXPECT_TRUE(gs.back().Flags.Has(kFlagTruncator));
  EXPECT_EQ(gs.back().Runes, 1u + 12u) << "the second's line feed and \"third\\nfourth\"";
}

TEST_F(ShaperTest, AlignmentOfLines) {
  // A right-to-left line with Start is pushed to the right edge of the box.
  Parameters p = ShaperParams(1000, {"he", kRTL});
  p.MinWidth = 300;
  s_.LayoutString(p, "שלום");
  std::vector<Glyph> gs = All(s_);
  ASSERT_FALSE(gs.empty());
  Fixed right;
  for (const Glyph& g : gs) {
    right = std::max(right, g.X + g.Advance);
    EXPECT_TRUE(g.Flags.Has(kFlagTowardOrigin));
  }
  EXPECT_EQ(right.v, 300 * 64);
  // The first glyph read is the rightmost one.
  EXPECT_EQ((gs[0].X + gs[0].Advance).v, 300 * 64);

  // Middle: half the free space, truncated toward zero; End with MinWidth: against MinWidth.
  for (Alignment a : {Alignment::kMiddle, Alignment::kEnd}) {
    Parameters q = ShaperParams(60);
    q.Alignment = a;
    q.MinWidth = 301;
    s_.LayoutString(q, "aaa bb c\nxyz");
    gs = All(s_);
    // Per line: the first glyph's X is the line's offset, and the last glyph ends at offset + width.
    int32_t line_y = -1;
    Fixed first_x;
    for (size_t i = 0; i < gs.size(); ++i) {
      if (gs[i].Y != line_y) {
        line_y = gs[i].Y;
        first_x = gs[i].X;
      }
      if (gs[i].Flags.Has(kFlagLineBreak)) {
        Fixed width = gs[i].X + gs[i].Advance - first_x;
        Fixed want = Align(a, kLTR, width, 301);
        EXPECT_EQ(first_x, want) << String(a) << " glyph " << i;
        if (a == Alignment::kEnd) {
          EXPECT_EQ((gs[i].X + gs[i].Advance).v, 301 * 64);
        } else {
          EXPECT_EQ(first_x.v, (301 * 64 - width.v) / 2);
        }
      }
    }
  }
}

// Over one table of texts, the rune counts of the glyphs add up to the text's runes, line feeds,
// hidden runes and invalid bytes included.
TEST_F(ShaperTest, RuneCountsAddUpToTheText) {
  struct Case {
    std::string text;
    int max_lines;
    Locale locale;
  };
  for (const Case& c : {
           Case{"Plain text that wraps over a few lines at this width.", 0, {"en", kLTR}},
           Case{"one\ntwo\n\nthree\n", 0, {"en", kLTR}},
           Case{"שלום עולם, מה שלומך היום?", 0, {"he", kRTL}},
           Case{"mixed שלום 123 עולם text 🚀 漢字 e\xCC\x81", 0, {"en", kLTR}},
           Case{"cut after two lines of a long enough text that needs four or more\nand more", 2, {"en", kLTR}},
           Case{"קצר מאוד אבל ארוך מספיק כדי להיחתך בשורה הראשונה", 1, {"he", kRTL}},
           Case{"invalid \xFF\xFE bytes \xE2\x82 and \xC0\xAF\n\xED\xA0\x80", 0, {"en", kLTR}},
           Case{"ends\n", 1, {"en", kLTR}},
       }) {
    SCOPED_TRACE(c.text);
    Parameters p = ShaperParams(120, c.locale);
    p.MaxLines = c.max_lines;
    s_.LayoutString(p, c.text);
    std::vector<Glyph> gs = All(s_);
    EXPECT_EQ(RuneSum(gs), utf8::RuneCount(c.text));
    // Non-zero only on the last glyph of a cluster.
    for (const Glyph& g : gs) {
      if (g.Runes != 0) {
        EXPECT_TRUE(g.Flags.Has(kFlagClusterBreak));
      }
    }
  }
}

// A truncator hiding more than 65,535 runes keeps the count whole.
TEST_F(ShaperTest, HugeTruncationKeepsItsCount) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "word ";
  Parameters p = ShaperParams(200);
  p.MaxLines = 1;
  s_.LayoutString(p, text);
  std::vector<Glyph> gs = All(s_);
  EXPECT_EQ(RuneSum(gs), 100000u);
  EXPECT_GT(gs.back().Runes, 65535u);
}

TEST_F(ShaperTest, SizesPastAGlyphIdentifierAreClamped) {
  Parameters p = ShaperParams();
  p.PxPerEm = Fixed::FromInt(4000);
  s_.LayoutString(p, "a");
  std::vector<Glyph> gs = All(s_);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(UnpackGlyphID(gs[0].ID).ppem.v, 0xFFFF);
  p.PxPerEm = Fixed{-64};
  s_.LayoutString(p, "a");
  gs = All(s_);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(UnpackGlyphID(gs[0].ID).ppem.v, 0);
}

// Readers: whole, one byte at a time, and one that fails in the middle of a paragraph.
class ChunkReader : public io::Reader {
 public:
  ChunkReader(std::string bytes, size_t chunk, size_t fail_at = std::string::npos)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= fail_at_) return Fail("read failed");
    if (pos_ >= bytes_.size()) return Fail(Error(kEof));
    size_t n = std::min({chunk_, buf.size(), bytes_.size() - pos_, fail_at_ - pos_});
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_, fail_at_, pos_ = 0;
};

TEST_F(ShaperTest, ReaderGivesTheSameGlyphsAsTheString) {
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "line " + std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
  for (const std::string& text : {std::string("ab\ncd\n"), std::string("one\n\ntwo"), std::string("x"), long_text,
                                  std::string("שלום\n🚀 e\xCC\x81\xFF")}) {
    SCOPED_TRACE(text.substr(0, 40));
    for (int max_lines : {0, 3}) {
      Parameters p = ShaperParams(150);
      p.MaxLines = max_lines;
      s_.LayoutString(p, text);
      std::vector<Glyph> want = All(s_);
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
        ChunkReader r(text, chunk);
        s_.Layout(p, &r);
        EXPECT_EQ(All(s_), want) << "chunk " << chunk << " max lines " << max_lines;
      }
    }
  }
  // A failure ends the text where it happens.
  const std::string text = "first paragraph\nsecond paragraph\nthird";
  for (size_t fail_at : {size_t{5}, size_t{16}, size_t{17}, size_t{25}}) {
    s_.LayoutString(ShaperParams(), text.substr(0, fail_at));
    std::vector<Glyph> want = All(s_);
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      ChunkReader r(text, chunk, fail_at);
      s_.Layout(ShaperParams(), &r);
      EXPECT_EQ(All(s_), want) << "fail at " << fail_at << " chunk " << chunk;
    }
  }
}

TEST_F(ShaperTest, ParagraphCacheIsSharedAcrossAlignments) {
  Shaper s = NewShaper(NoSystemFonts(), WithCollection(font::builtin::Regular()));
  Parameters p = ShaperParams(100);
  p.MinWidth = 500;
  s.LayoutString(p, "cached paragraph\nand another");
  EXPECT_EQ(internal::ParagraphLayouts(s), 2u);
  std::vector<Glyph> start = All(s);
  p.Alignment = Alignment::kEnd;
  s.LayoutString(p, "cached paragraph\nand another");
  EXPECT_EQ(internal::ParagraphLayouts(s), 2u) << "alignment is applied while iterating";
  std::vector<Glyph> end = All(s);
  ASSERT_EQ(start.size(), end.size());
  EXPECT_NE(start[0].X, end[0].X);
  // Parameters that change the lines are part of the key.
  p.DisableSpaceTrim = true;
  s.LayoutString(p, "cached paragraph\nand another");
  EXPECT_EQ(internal::ParagraphLayouts(s), 4u);
  p.MaxWidth = 99;
  s.LayoutString(p, "cached paragraph\n");
  EXPECT_EQ(internal::ParagraphLayouts(s), 5u);
}

TEST(LRUTest, EvictsTheLeastRecentAndGetRefreshes) {
  LRU<int, std::string> cache;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(cache.Get(i), nullptr);
    cache.Put(i, std::to_string(i));
  }
  EXPECT_EQ(cache.Size(), 1000u);
  ASSERT_NE(cache.Get(0), nullptr);  // 0 is now the most recent; 1 the least
  EXPECT_EQ(*cache.Get(0), "0");
  cache.Put(1000, "1000");
  EXPECT_EQ(cache.Size(), 1000u);
  EXPECT_EQ(cache.Get(1), nullptr) << "the least recent entry was evicted";
  ASSERT_NE(cache.Get(0), nullptr);
  ASSERT_NE(cache.Get(2), nullptr);
  cache.Put(1001, "1001");
  EXPECT_EQ(cache.Get(3), nullptr);
  // Put under a present key replaces its value.
  cache.Put(2, "two");
  EXPECT_EQ(*cache.Get(2), "two");
  EXPECT_EQ(cache.Size(), 1000u);
}

}  // namespace
}  // namespace teglo::text
