// Run shaping: bidi level runs, face and script splits, and every output checked against a direct
// hb_shape of the same run (the oracle), with the tests' private fonts.
#include "teglo/text/shaper_impl.h"

#include <gtest/gtest.h>
#include <hb.h>

#include <string>
#include <thread>
#include <vector>

#include "teglo/font/builtin/builtin.h"
#include "teglo/text/text_test_env.h"

namespace teglo::text {
namespace {

using io::system::kLTR;
using io::system::kRTL;
using io::system::Locale;
using testing::Utf8;

const Fixed kPpem = Fixed::FromInt(16);

struct Run {
  std::u32string text;
  int level;
  const char* family;  // nullptr: not checked
};

// The oracle: HarfBuzz over the same face, size, run, context, direction, script and language.
void ExpectSameAsHarfBuzz(ShaperImpl& d, std::u32string_view text, const ShapingOutput& o, const std::string& what) {
  ASSERT_GE(o.face, 0) << what;
  hb_font_t* font = hb_font_create(d.FaceAt(o.face)->ShapingFace());
  hb_font_set_scale(font, o.size.v, o.size.v);
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                      static_cast<unsigned>(o.runes.Offset), o.runes.Count);
  hb_buffer_set_direction(buf, o.direction == kRTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buf, static_cast<hb_script_t>(o.script));
  if (o.language != nullptr) hb_buffer_set_language(buf, o.language);
  hb_shape(font, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  ASSERT_EQ(o.glyphs.size(), n) << what;
  int32_t advance = 0;
  for (unsigned i = 0; i < n; ++i) {
    const ShapedGlyph& g = o.glyphs[i];
    EXPECT_EQ(g.glyph, info[i].codepoint) << what << " glyph " << i;
    EXPECT_EQ(g.cluster_index, static_cast<int>(info[i].cluster)) << what << " glyph " << i;
    EXPECT_EQ(g.x_advance.v, pos[i].x_advance) << what << " glyph " << i;
    EXPECT_EQ(g.y_advance.v, pos[i].y_advance) << what << " glyph " << i;
    EXPECT_EQ(g.x_offset.v, pos[i].x_offset) << what << " glyph " << i;
    EXPECT_EQ(g.y_offset.v, pos[i].y_offset) << what << " glyph " << i;
    hb_glyph_extents_t ext{};
    hb_font_get_glyph_extents(font, info[i].codepoint, &ext);
    EXPECT_EQ(g.width.v, ext.width) << what << " glyph " << i;
    EXPECT_EQ(g.y_bearing.v, ext.y_bearing) << what << " glyph " << i;
    advance += pos[i].x_advance;
  }
  EXPECT_EQ(o.advance.v, advance) << what;
  hb_font_extents_t fe{};
  hb_font_get_h_extents(font, &fe);
  EXPECT_EQ(o.line_bounds.ascent.v, fe.ascender) << what;
  EXPECT_EQ(o.line_bounds.descent.v, fe.descender) << what;
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
}

// Outputs in logical order, without gaps, with the levels and faces the case names, each equal to
// the oracle's shaping; every cluster's rune count adds up to the run.
void ExpectRuns(ShaperImpl& d, const std::u32string& text, const Locale& locale, const std::vector<Run>& want) {
  std::string what = Utf8(text);
  auto outs = d.ShapeText(kPpem, locale, text);
  ASSERT_EQ(outs.size(), want.size()) << what;
  int at = 0;
  for (size_t i = 0; i < outs.size(); ++i) {
    const ShapingOutput& o = outs[i];
    std::string run = what + " run " + std::to_string(i);
    EXPECT_EQ(o.runes.Offset, at) << run;
    EXPECT_EQ(text.substr(o.runes.Offset, o.runes.Count), want[i].text) << run;
    EXPECT_EQ(o.level, want[i].level) << run;
    EXPECT_EQ(o.direction, want[i].level % 2 == 1 ? kRTL : kLTR) << run;
    if (want[i].family != nullptr) {
      EXPECT_EQ(d.FaceMeta(o.face).Typeface, want[i].family) << run;
    }
    EXPECT_EQ(o.size, kPpem);
    ExpectSameAsHarfBuzz(d, text, o, run);
    // Each cluster's runes counted once: summed over the first glyph of each cluster.
    int runes = 0;
    for (size_t g = 0; g < o.glyphs.size(); ++g) {
      if (g == 0 || o.glyphs[g].cluster_index != o.glyphs[g - 1].cluster_index) runes += o.glyphs[g].rune_count;
    }
    EXPECT_EQ(runes, o.runes.Count) << run;
    at += o.runes.Count;
  }
  EXPECT_EQ(at, static_cast<int>(text.size())) << what;
}

class ShapeTextTest : public ::testing::Test {
 protected:
  ShaperImpl d_{true, font::builtin::Collection()};
};

TEST_F(ShapeTextTest, BidiLevelRunsInLogicalOrder) {
  const Locale ltr{"en", kLTR}, rtl{"he", kRTL};
  ExpectRuns(d_, U"Hello world", ltr, {{U"Hello world", 0, "DejaVu Sans"}});
  // Digits inside Hebrew in a left-to-right paragraph sit at level 2.
  ExpectRuns(d_, U"Hello שלום 123 עולם world", ltr,
             {{U"Hello ", 0, nullptr}, {U"שלום ", 1, nullptr}, {U"123", 2, nullptr}, {U" עולם", 1, nullptr},
              {U" world", 0, nullptr}});
  ExpectRuns(d_, U"abc مرحبا بالعالم def", ltr,
             {{U"abc ", 0, nullptr}, {U"مرحبا بالعالم", 1, nullptr}, {U" def", 0, nullptr}});
  ExpectRuns(d_, U"Latin עברית عربي", ltr,
             {{U"Latin ", 0, nullptr}, {U"עברית ", 1, nullptr}, {U"عربي", 1, nullptr}});
  // The first strong character sets the paragraph's level, whatever the locale says.
  ExpectRuns(d_, U"שלום abc", ltr, {{U"שלום ", 1, nullptr}, {U"abc", 2, nullptr}});
  ExpectRuns(d_, U"abc שלום", rtl, {{U"abc ", 0, nullptr}, {U"שלום", 1, nullptr}});
  // Without a strong character the locale's direction decides.
  ExpectRuns(d_, U"?! ...", rtl, {{U"?! ...", 1, nullptr}});
  ExpectRuns(d_, U"?! ...", ltr, {{U"?! ...", 0, nullptr}});
  ExpectRuns(d_, U"(123)", rtl, {{U"(", 1, nullptr}, {U"123", 2, nullptr}, {U")", 1, nullptr}});
}

TEST_F(ShapeTextTest, FaceSplitsAtFallbackRunes) {
  const Locale en{"en", kLTR};
  ExpectRuns(d_, U"ab漢字cd", en,
             {{U"ab", 0, "DejaVu Sans"}, {U"漢字", 0, "WenQuanYi Micro Hei"}, {U"cd", 0, "DejaVu Sans"}});
  ExpectRuns(d_, U"hi 🚀!", en,
             {{U"hi ", 0, "DejaVu Sans"}, {U"🚀", 0, "Noto Color Emoji"}, {U"!", 0, "DejaVu Sans"}});
  // A rune outside the basic plane, in a right-to-left paragraph.
  ExpectRuns(d_, U"שלום 🚀", {"he", kRTL},
             {{U"שלום ", 1, "DejaVu Sans"}, {U"🚀", 1, "Noto Color Emoji"}});
}

TEST_F(ShapeTextTest, ScriptSplits) {
  const Locale en{"en", kLTR};
  // A combining mark is Inherited, a script of its own: three runs.
  ExpectRuns(d_, U"e\u0301e", en, {{U"e", 0, nullptr}, {U"\u0301", 0, nullptr}, {U"e", 0, nullptr}});
  // Spaces and digits are Common and stay with the words.
  ExpectRuns(d_, U"Latin words 42 and more", en, {{U"Latin words 42 and more", 0, nullptr}});
  // Common runes at the start join the first script; after a change they stay behind.
  ExpectRuns(d_, U"12 abc 34 где", en, {{U"12 abc 34 ", 0, nullptr}, {U"где", 0, nullptr}});
  ExpectRuns(d_, U"αβγ abc", en, {{U"αβγ ", 0, nullptr}, {U"abc", 0, nullptr}});
  auto outs = d_.ShapeText(kPpem, en, std::u32string(U"12 abc 34 где"));
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].script, static_cast<uint32_t>(HB_SCRIPT_LATIN));
  EXPECT_EQ(outs[1].script, static_cast<uint32_t>(HB_SCRIPT_CYRILLIC));
  auto common = d_.ShapeText(kPpem, en, std::u32string(U"123 !"));
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0].script, static_cast<uint32_t>(HB_SCRIPT_COMMON));
}

TEST_F(ShapeTextTest, LanguageIsTheCanonicalTagAndClustersCountRunes) {
  std::u32string text = U"office ﬁ";
  auto outs = d_.ShapeText(kPpem, {"EN_us", kLTR}, text);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].language, hb_language_from_string("en-us", -1));
  ExpectSameAsHarfBuzz(d_, text, outs[0], "office");
  // Arabic joins across the whole run; a right-to-left run lists its glyphs left to right with
  // falling cluster indices.
  std::u32string arabic = U"مرحبا";
  auto ar = d_.ShapeText(kPpem, {"ar", kRTL}, arabic);
  ASSERT_EQ(ar.size(), 1u);
  ASSERT_FALSE(ar[0].glyphs.empty());
  EXPECT_EQ(ar[0].glyphs.front().cluster_index, 4);
  EXPECT_EQ(ar[0].glyphs.back().cluster_index, 0);
}

TEST_F(ShapeTextTest, EmptyTextIsOneEmptyRunWithTheFirstFace) {
  auto outs = d_.ShapeText(kPpem, {"en", kLTR}, std::u32string());
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].face, 0);
  EXPECT_TRUE(outs[0].glyphs.empty());
  EXPECT_EQ(outs[0].runes, (Range{0, 0}));
  EXPECT_GT(outs[0].line_bounds.ascent.v, 0);
  EXPECT_LT(outs[0].line_bounds.descent.v, 0);
  auto rtl = d_.ShapeText(kPpem, {"he", kRTL}, std::u32string());
  ASSERT_EQ(rtl.size(), 1u);
  EXPECT_EQ(rtl[0].direction, kRTL);
}

TEST(ShapeTextNoFacesTest, SyntheticOutputWhenNoFaceLoads) {
  ShaperImpl d(false, {});
  std::u32string text = U"ab שלום";
  auto outs = d.ShapeText(kPpem, {"en", kLTR}, text);
  ASSERT_EQ(outs.size(), 2u);  // still split by bidi level
  for (const ShapingOutput& o : outs) {
    EXPECT_EQ(o.face, -1);
    ASSERT_EQ(o.glyphs.size(), 1u);
    const ShapedGlyph& g = o.glyphs[0];
    EXPECT_EQ(g.width, kPpem);
    EXPECT_EQ(g.height, kPpem);
    EXPECT_EQ(g.x_advance, kPpem);
    EXPECT_EQ(g.y_advance, kPpem);
    EXPECT_EQ(g.x_bearing.v, 0);
    EXPECT_EQ(g.glyph, 0u);
    EXPECT_EQ(g.glyph_count, 1);
    EXPECT_EQ(g.cluster_index, o.runes.Offset);
    EXPECT_EQ(g.rune_count, o.runes.Count);
    EXPECT_EQ(o.advance, kPpem);
    EXPECT_EQ(o.line_bounds.ascent, kPpem);
    EXPECT_EQ(o.glyph_bounds.ascent, kPpem);
  }
  EXPECT_EQ(outs[0].runes, (Range{3, 0}));
  EXPECT_EQ(outs[1].runes, (Range{4, 3}));
  auto empty = d.ShapeText(kPpem, {}, std::u32string());
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].face, -1);
}

TEST_F(ShapeTextTest, ScratchIsReusedAndSizeFollowsThePpem) {
  std::u32string text = U"Wide text";
  auto small = d_.ShapeText(Fixed::FromInt(10), {}, text);
  int32_t small_advance = small[0].advance.v;
  auto big = d_.ShapeText(Fixed::FromInt(20), {}, text);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_NEAR(big[0].advance.v, 2 * small_advance, 20);
  ExpectSameAsHarfBuzz(d_, text, big[0], "20px");
}

TEST(ShapeTextThreadsTest, DriversOnSeveralThreadsShareFacesAndAgree) {
  // Each thread has its own driver; the built-in faces, the system index and the faces loaded
  // from it are shared.
  const std::u32string text = U"Hello שלום 漢字 🚀 мир";
  auto glyphs_of = [&](ShaperImpl& d) {
    std::vector<uint32_t> ids;
    for (const ShapingOutput& o : d.ShapeText(kPpem, {"en", kLTR}, text)) {
      ids.push_back(static_cast<uint32_t>(o.face));
      for (const ShapedGlyph& g : o.glyphs) ids.push_back(g.glyph);
    }
    return ids;
  };
  ShaperImpl reference(true, font::builtin::Collection());
  const std::vector<uint32_t> want = glyphs_of(reference);
  std::vector<std::vector<uint32_t>> got(4);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got) {
      threads.emplace_back([&g, &glyphs_of] {
        ShaperImpl d(true, font::builtin::Collection());
        for (int i = 0; i < 5; ++i) g = glyphs_of(d);
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace teglo::text
