// Paragraph line layout: line breaks, truncation, the trailing line feed, metrics and visual
// order, checked against HarfBuzz (advances, glyphs, font metrics) and ICU (line-break and
// grapheme boundaries) over the tests' private fonts.
#include <gtest/gtest.h>
#include <hb-ot.h>
#include <hb.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "teglo/font/builtin/builtin.h"
#include "teglo/text/document.h"
#include "teglo/text/shaper_impl.h"
#include "teglo/text/text_test_env.h"
#include "teglo/text/wrapper.h"

namespace teglo::text {
namespace {

using io::system::kLTR;
using io::system::kRTL;
using io::system::Locale;
using io::system::TextDirection;
using testing::Utf8;

// These tests lay out paragraphs through ShaperImpl and check each resulting Document against a
// reference that does not use the wrapper. FactsOf builds that reference: it shapes the same runs
// with HarfBuzz to get advance prefixes and cluster boundaries, and it asks ICU for line-break,
// mandatory and grapheme boundaries. CheckStructureInto walks every line and run of a Document. It
// checks permutation, positions, widths, rune counts, the line-feed glyph and the truncator, and
// returns the rune span each line shows. Each test then compares those spans with the Facts for
// its own rule. Facts are always built from the paragraph without its final line feed, while the
// layout receives the full text.
const Fixed kLayoutPpem = Fixed::FromInt(16);

// Unicode White_Space decides which trailing runes TrimEnd treats as trimmable, mirroring what the
// wrapper gives zero advance.
bool IsSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

// One run shaped by HarfBuzz directly: the paragraph as context, the run's face, size,
// direction, script and language.
struct HbRun {
  // Parallel to pos; each cluster is an index into the whole paragraph passed to HbShape, not into
  // the run.
  std::vector<hb_glyph_info_t> info;
  std::vector<hb_glyph_position_t> pos;
};

// The whole paragraph goes into the buffer as context, with only [start, end) as the item, so
// joining and kerning across the cut see their neighbours. The scale is the size's raw 26.6 value,
// so advances come back in the same units as Fixed.v. No features are passed.
HbRun HbShape(ShaperImpl& d, std::u32string_view text, int start, int end, const ShapingOutput& props) {
  hb_font_t* font = hb_font_create(d.FaceAt(props.face)->ShapingFace());
  hb_font_set_scale(font, props.size.v, props.size.v);
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(text.data()), static_cast<int>(text.size()),
                      static_cast<unsigned>(start), end - start);
  hb_buffer_set_direction(buf, props.direction == kRTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_set_script(buf, static_cast<hb_script_t>(props.script));
  // A null language leaves HarfBuzz to its default.
  if (props.language != nullptr) hb_buffer_set_language(buf, props.language);
  hb_shape(font, buf, nullptr, 0);
  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  // Copy the arrays out first: they belong to the buffer destroyed on the next line.
  HbRun r{{info, info + n}, {pos, pos + n}};
  hb_buffer_destroy(buf);
  hb_font_destroy(font);
  return r;
}

// What HarfBuzz and ICU say about a paragraph, independent of the wrapper: the runs as shaping
// splits them (copied), the advance of the clusters before each rune position, the line-break
// opportunities (and which are mandatory) and the grapheme boundaries.
struct Facts {
  std::u32string text;
  std::vector<ShapingOutput> runs;
  // Each prefix entry is the advance of everything before that rune position, so its size is
  // text.size() + 1.
  std::vector<int64_t> prefix;  // 26.6; meaningful at cluster boundaries
  // Each vector is indexed by position between runes, 0 through text.size() inclusive.
  std::vector<bool> cluster_boundary, line_break, mandatory, grapheme;

  // Valid only when both ends are cluster boundaries. For example, prefix[0] = 0 and prefix[3] =
  // 1500 give Width(0, 3) = 1500, about 23.4 px.
  int64_t Width(int from, int to) const { return prefix[to] - prefix[from]; }
  // Where the white space at the end of [from, to) starts.
  int TrimEnd(int from, int to) const {
    while (to > from && IsSpace(text[to - 1])) --to;
    // For "ab  " over [0, 4), the loop stops at 2.
    return to;
  }
  // Linear search by rune offset. A rune past every run, such as text.size(), falls back to the
  // last run.
  const ShapingOutput& RunAt(int rune) const {
    for (const ShapingOutput& r : runs) {
      if (rune >= r.runes.Offset && rune < r.runes.Offset + r.runes.Count) return r;
    }
    return runs.back();
  }
};

// ICU works on UTF-16, so the text is converted and map records, for every UTF-16 unit, the rune
// it belongs to. A supplementary character gets two map entries for the same rune. The high
// surrogate 0xD7C0 + (r >> 10) equals 0xD800 + ((r − 0x10000) >> 10).
void Boundaries(UBreakIteratorType type, const std::u32string& text, std::vector<bool>& out,
                std::vector<bool>* hard = nullptr) {
  std::u16string u16;
  std::vector<int> map;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t r = text[i];
    if (r > 0xFFFF) {
      u16 += static_cast<char16_t>(0xD7C0 + (r >> 10));
      u16 += static_cast<char16_t>(0xDC00 | (r & 0x3FF));
      map.push_back(static_cast<int>(i));
    } else {
      u16 += static_cast<char16_t>(r);
    }
    map.push_back(static_cast<int>(i));
  }
  // One extra entry so ICU's end offset u16.size() maps to text.size().
  map.push_back(static_cast<int>(text.size()));
  out.assign(text.size() + 1, false);
  if (hard != nullptr) hard->assign(text.size() + 1, false);
  UErrorCode err = U_ZERO_ERROR;
  UBreakIterator* it = ubrk_open(type, "en", reinterpret_cast<const UChar*>(u16.data()),
                                 static_cast<int32_t>(u16.size()), &err);
  // ASSERT_* can only return from a void function, which is why results leave through
  // out-parameters.
  ASSERT_TRUE(U_SUCCESS(err));
  // ubrk_first yields 0 and the last boundary is the text end, so out[0] and out[text.size()] are
  // both set.
  for (int32_t p = ubrk_first(it); p != UBRK_DONE; p = ubrk_next(it)) {
    out[map[p]] = true;
    // For the line iterator, a rule status in [UBRK_LINE_HARD, UBRK_LINE_HARD_LIMIT) marks a
    // mandatory break. The character iterator passes no hard vector.
    int32_t status = ubrk_getRuleStatus(it);
    if (hard != nullptr && status >= UBRK_LINE_HARD && status < UBRK_LINE_HARD_LIMIT) (*hard)[map[p]] = true;
  }
  ubrk_close(it);
}

Facts FactsOf(ShaperImpl& d, const std::u32string& text, const Locale& locale, const Parameters& p) {
  Facts f;
  f.text = text;
  // The font query must be set before ShapeText so the runs use the same faces the layout will
  // pick.
  d.SetQuery(p.Font);
  for (const ShapingOutput& o : d.ShapeText(p.PxPerEm, locale, text)) f.runs.push_back(o);
  f.prefix.assign(text.size() + 1, 0);
  f.cluster_boundary.assign(text.size() + 1, false);
  // The text end always counts as a boundary so Width(x, text.size()) is defined.
  f.cluster_boundary[text.size()] = true;
  for (const ShapingOutput& o : f.runs) {
    if (o.glyphs.empty()) continue;
    // Reshape with HbShape rather than reading o.glyphs, so the prefix comes from HarfBuzz's own
    // positions.
    HbRun hb = HbShape(d, text, o.runes.Offset, o.runes.Offset + o.runes.Count, o);
    for (size_t i = 0; i < hb.info.size(); ++i) {
      // First pass: each cluster's total advance is stored at its first rune. Clusters with
      // several glyphs add up.
      f.prefix[hb.info[i].cluster] += hb.pos[i].x_advance;
      f.cluster_boundary[hb.info[i].cluster] = true;
    }
  }
  // Exclusive prefix sum. For clusters at 0 (500) and 2 (300) in three runes, [500, 0, 300, 0]
  // becomes [0, 500, 500, 800]. A non-boundary position repeats the value of the boundary before
  // it.
  int64_t sum = 0;
  for (int64_t& v : f.prefix) {
    int64_t adv = v;
    v = sum;
    sum += adv;
  }
  Boundaries(UBRK_LINE, text, f.line_break, &f.mandatory);
  Boundaries(UBRK_CHARACTER, text, f.grapheme);
  return f;
}

struct LineSpan {
  int start = 0, end = 0;  // runes of the paragraph shown on the line
};

// The structure every layout must have, whatever its text; returns the runes each line shows.
// `text` is the paragraph after the line feed is dropped and the separators replaced.
void CheckStructureInto(ShaperImpl& d, const Facts& f, const Parameters& p, const Document& doc, int total_runes,
                        bool has_newline, const std::string& what, std::vector<LineSpan>& spans) {
  // Lines must tile the paragraph in order. start carries each line's first paragraph rune into
  // the next line.
  EXPECT_GE(doc.lines.size(), 1u) << what;
  // For each paragraph rune, the number of clusters that claim it. It must end at 1 for every
  // shown rune.
  std::vector<int> covered(f.text.size(), 0);
  // counted adds up every glyph rune_count, including the line-feed and truncator glyphs, to
  // compare with total_runes at the end.
  int start = 0, counted = 0;
  const bool trim = !p.DisableSpaceTrim;
  for (size_t li = 0; li < doc.lines.size(); ++li) {
    const Line& line = doc.lines[li];
    std::string lw = what + " line " + std::to_string(li);
    // The line direction follows the paragraph locale only: RTL gives kRTL, anything else gives
    // kLTR.
    EXPECT_EQ(line.direction, p.Locale.Direction == kRTL ? kRTL : kLTR) << lw;
    // Visual order: a permutation that agrees with each run's position, and X walks it.
    ASSERT_EQ(line.visual_order.size(), line.runs.size()) << lw;
    std::vector<int> seen(line.runs.size(), 0);
    Fixed x, width;
    // visual_order[v] is the logical index of the run drawn in slot v. Each run's x must equal the
    // sum of the advances of the runs to its left.
    for (size_t v = 0; v < line.visual_order.size(); ++v) {
      int i = line.visual_order[v];
      ASSERT_GE(i, 0);
      ASSERT_LT(i, static_cast<int>(line.runs.size()));
      ++seen[i];
      EXPECT_EQ(line.runs[i].visual_position, static_cast<int>(v)) << lw;
      EXPECT_EQ(line.runs[i].x, x) << lw << " run " << i;
      x += line.runs[i].advance;
    }
    // Every run appears exactly once, so visual_order is a permutation.
    for (int s : seen) EXPECT_EQ(s, 1) << lw;
    int runes = 0, shown = 0;
    for (size_t ri = 0; ri < line.runs.size(); ++ri) {
      const RunLayout& run = line.runs[ri];
      std::string rw = lw + " run " + std::to_string(ri);
      // Run rune offsets are relative to the line and contiguous in logical order, so the final
      // total must equal line.rune_count.
      EXPECT_EQ(run.runes.Offset, runes) << rw;
      EXPECT_EQ(run.ppem, p.PxPerEm) << rw;
      runes += run.runes.Count;
      width += run.advance;
      Fixed adv;
      for (const LayoutGlyph& g : run.glyphs) adv += g.x_advance;
      // A run's advance is the plain sum of its glyph advances, trimmed zero advances included.
      EXPECT_EQ(run.advance, adv) << rw;
      // The truncator's runes are hidden text, so they go into counted but never into covered.
      if (run.truncator) {
        EXPECT_EQ(li + 1, doc.lines.size()) << rw << ": only the last line is truncated";
        EXPECT_EQ(ri + 1, line.runs.size()) << rw << ": the truncator ends the line";
        for (const LayoutGlyph& g : run.glyphs) counted += g.rune_count;
        continue;
      }
      // Each cluster counted once, the newline glyph its one rune.
      int run_shown = 0;
      for (size_t gi = 0; gi < run.glyphs.size(); ++gi) {
        const LayoutGlyph& g = run.glyphs[gi];
        // A glyph with no glyph_count is the synthetic line-feed glyph. It sits at f.text.size()
        // because f.text excludes the feed.
        if (g.glyph_count == 0) {
          EXPECT_TRUE(has_newline) << rw;
          EXPECT_EQ(g.id, 0u) << rw;
          EXPECT_EQ(g.rune_count, 1) << rw;
          EXPECT_EQ(g.cluster_index, static_cast<int>(f.text.size())) << rw;
          // Read last: the end of a left-to-right run, the start of a right-to-left one.
          EXPECT_EQ(gi, run.direction == kRTL ? 0u : run.glyphs.size() - 1) << rw;
          counted += 1;
          continue;
        }
        // Several glyphs of one cluster share a cluster_index. Only the first one's rune_count is
        // counted.
        bool first_of_cluster = true;
        for (size_t k = 0; k < gi; ++k) {
          if (run.glyphs[k].cluster_index == g.cluster_index) first_of_cluster = false;
        }
        if (!first_of_cluster) continue;
        counted += g.rune_count;
        run_shown += g.rune_count;
        for (int r = g.cluster_index; r < g.cluster_index + g.rune_count; ++r) {
          ASSERT_GE(r, 0) << rw;
          ASSERT_LT(r, static_cast<int>(covered.size())) << rw;
          ++covered[r];
        }
      }
      shown += run_shown;
      // A run's rune count matches the runes its clusters show, except the last run of the last
      // line when a line feed is present, whose count also holds the feed.
      EXPECT_EQ(run_shown, run.runes.Count - (has_newline && li + 1 == doc.lines.size() &&
                                                      ri + 1 == line.runs.size()
                                                  ? 1
                                                  : 0))
          << rw;
    }
    EXPECT_EQ(line.width, width) << lw;
    EXPECT_EQ(line.rune_count, runes) << lw;

    // Cluster safety: each run holds HarfBuzz's glyphs of its own rune range in the paragraph,
    // trimmed trailing white space aside, which keeps its glyphs at zero advance.
    const LineSpan span{start, start + shown};
    const int ws = f.TrimEnd(span.start, span.end);
    for (size_t ri = 0; ri < line.runs.size(); ++ri) {
      const RunLayout& run = line.runs[ri];
      // A line that shows nothing, such as an empty paragraph or a lone line feed, has no range to
      // reshape.
      if (run.truncator || shown == 0) continue;
      int from = span.start + run.runes.Offset;
      int count = run.runes.Count;
      std::vector<LayoutGlyph> glyphs;
      for (const LayoutGlyph& g : run.glyphs) {
        if (g.glyph_count != 0) glyphs.push_back(g);
      }
      // Drop the feed rune from the range, since f.text does not contain it.
      if (static_cast<int>(glyphs.size()) != static_cast<int>(run.glyphs.size())) --count;
      std::string rw = lw + " run " + std::to_string(ri) + " \"" + Utf8(f.text.substr(from, count)) + "\"";
      // The line run takes direction, face, script and language from the shaping run holding its
      // first rune. A line run must therefore stay inside one shaping run.
      const ShapingOutput& props = f.RunAt(from);
      EXPECT_EQ(run.direction, props.direction) << rw;
      EXPECT_EQ(run.face, props.face) << rw;
      // Reshaping just this range with the paragraph as context is the reference. It must equal
      // the layout's glyphs even where the cut separated joined forms.
      HbRun hb = HbShape(d, f.text, from, from + count, props);
      ASSERT_EQ(glyphs.size(), hb.info.size()) << rw;
      for (size_t i = 0; i < glyphs.size(); ++i) {
        const LayoutGlyph& g = glyphs[i];
        // After shaping, HarfBuzz's codepoint field holds the glyph index, packed with face and
        // ppem the same way the layout does.
        EXPECT_EQ(g.id, PackGlyphID(static_cast<uint16_t>(props.face), p.PxPerEm, hb.info[i].codepoint))
            << rw << " glyph " << i;
        EXPECT_EQ(g.cluster_index, static_cast<int>(hb.info[i].cluster)) << rw << " glyph " << i;
        // Trimming applies to clusters at or after the start of the line's trailing white space,
        // and only when trimming is enabled. Their offsets must still match.
        bool trimmed = trim && g.cluster_index >= ws;
        EXPECT_EQ(g.x_advance.v, trimmed ? 0 : hb.pos[i].x_advance) << rw << " glyph " << i;
        EXPECT_EQ(g.x_offset.v, hb.pos[i].x_offset) << rw << " glyph " << i;
        EXPECT_EQ(g.y_offset.v, hb.pos[i].y_offset) << rw << " glyph " << i;
      }
    }
    spans.push_back(span);
    start = span.end;
  }
  // Runes after the last shown one sit behind a truncator and are not laid out, so only [0, start)
  // is checked.
  for (size_t r = 0; r < covered.size() && r < static_cast<size_t>(start); ++r) {
    EXPECT_EQ(covered[r], 1) << what << ": rune " << r << " in " << covered[r] << " clusters";
  }
  // Every input rune must be accounted for exactly once: shown, hidden behind the truncator, or
  // the line feed.
  EXPECT_EQ(counted, total_runes) << what << ": rune counts of the glyphs";
}

// A returning wrapper around CheckStructureInto, which has to be void to use ASSERT_*.
std::vector<LineSpan> CheckStructure(ShaperImpl& d, const Facts& f, const Parameters& p, const Document& doc,
                                     int total_runes, bool has_newline, const std::string& what) {
  std::vector<LineSpan> spans;
  CheckStructureInto(d, f, p, doc, total_runes, has_newline, what, spans);
  return spans;
}

// MaxWidth is in whole pixels. Checks compare it with 26.6 widths by multiplying by 64.
Parameters Params(int max_width, WrapPolicy policy = WrapPolicy::kHeuristically, Locale locale = {"en", kLTR}) {
  Parameters p;
  p.PxPerEm = kLayoutPpem;
  p.MaxWidth = max_width;
  p.WrapPolicy = policy;
  p.Locale = std::move(locale);
  return p;
}

class LayoutTest : public ::testing::Test {
 protected:
  // The text is taken by value because LayoutRunes rewrites separators in the string it gets, as
  // TrailingLineFeedAndSeparators shows.
  Document Layout(const Parameters& p, std::u32string text) { return d_.LayoutRunes(p, text); }

  // FactsOf and the layouts share this shaper, so face indices in reference and result agree.
  ShaperImpl d_{true, font::builtin::Collection()};
};

const char* PolicyName(WrapPolicy p) {
  switch (p) {
    case WrapPolicy::kHeuristically:
      return "heuristic";
    case WrapPolicy::kWords:
      return "words";
    case WrapPolicy::kGraphemes:
      return "graphemes";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

// The line breaks of a table of texts, widths and policies: every line ends where the policy
// allows, fits unless one unbreakable unit forced it, and could not have taken the next unit.
TEST_F(LayoutTest, LineBreaksFollowThePolicy) {
  struct Case {
    std::u32string text;
    int width;
    WrapPolicy policy;
    Locale locale;
    int min_lines;  // the case must really wrap
  };
  // Japanese is laid out left to right.
  const Locale en{"en", kLTR}, ar{"ar", kRTL}, ja{"ja", kLTR};
  const std::u32string prose =
      U"The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs, then rest.";
  const std::u32string longword = U"A supercalifragilisticexpialidocious word and more words";
  const std::u32string url = U"See https://example.com/a/very/long/path/to/some/resource?query=value&x=1 now";
  const std::u32string cjk = U"漢字かな交じり文の例です。日本語の文章は単語の間に空白がありません。";
  const std::u32string arabic = U"مرحبا بالعالم هذا نص عربي طويل للاختبار والتجربة";
  const std::u32string mixed = U"Hello שלום עולם 123 4567 world אבג abc 89 דהו end";
  const std::u32string marks = U"e\u0301te\u0301 cafe\u0301 re\u0301sume\u0301 nai\u0308ve a\u0301\u0302\u0303b";
  const std::u32string emoji = U"hi 👩\u200D👩\u200D👧\u200D👦 🚀🚀🚀 👍🏽👍🏽 🇫🇷 family";
  const std::u32string ligature = U"office affinity fluffy waffle";
  const std::u32string joined = U"العربية الجميلة";
  // min_lines are lower bounds that make sure a case really wraps. The last three cover an empty
  // text, spaces only, and a zero width that still has to show its one rune.
  std::vector<Case> cases = {
      {prose, 200, WrapPolicy::kHeuristically, en, 3},
      {prose, 200, WrapPolicy::kWords, en, 3},
      {prose, 200, WrapPolicy::kGraphemes, en, 3},
      {prose, 10000, WrapPolicy::kHeuristically, en, 1},
      {longword, 100, WrapPolicy::kHeuristically, en, 4},
      {longword, 100, WrapPolicy::kWords, en, 3},
      {longword, 100, WrapPolicy::kGraphemes, en, 4},
      {url, 120, WrapPolicy::kHeuristically, en, 3},
      {url, 120, WrapPolicy::kWords, en, 2},
      {cjk, 100, WrapPolicy::kHeuristically, ja, 4},
      {cjk, 100, WrapPolicy::kWords, ja, 4},
      {arabic, 120, WrapPolicy::kHeuristically, ar, 3},
      {arabic, 30, WrapPolicy::kGraphemes, ar, 6},
      {mixed, 90, WrapPolicy::kHeuristically, en, 4},
      {mixed, 90, WrapPolicy::kHeuristically, {"he", kRTL}, 4},
      {marks, 40, WrapPolicy::kGraphemes, en, 4},
      {marks, 60, WrapPolicy::kHeuristically, en, 3},
      {emoji, 40, WrapPolicy::kGraphemes, en, 4},
      {emoji, 60, WrapPolicy::kHeuristically, en, 4},
      {ligature, 20, WrapPolicy::kGraphemes, en, 6},
      {ligature, 20, WrapPolicy::kHeuristically, en, 6},
      {joined, 25, WrapPolicy::kGraphemes, ar, 4},
      {joined, 25, WrapPolicy::kHeuristically, ar, 4},
      {U"", 100, WrapPolicy::kHeuristically, en, 1},
      {U"    ", 10, WrapPolicy::kHeuristically, en, 1},
      {U"x", 0, WrapPolicy::kHeuristically, en, 1},
  };
  for (const Case& c : cases) {
    const std::string what = "\"" + Utf8(c.text) + "\" at " + std::to_string(c.width) + " " + PolicyName(c.policy) +
                             " " + c.locale.Language;
    SCOPED_TRACE(what);
    Parameters p = Params(c.width, c.policy, c.locale);
    Facts f = FactsOf(d_, c.text, c.locale, p);
    Document doc = Layout(p, c.text);
    std::vector<LineSpan> spans =
        CheckStructure(d_, f, p, doc, static_cast<int>(c.text.size()), false, what);
    ASSERT_GE(static_cast<int>(spans.size()), c.min_lines);
    // No MaxLines is set, so the lines must reach the end of the text.
    ASSERT_EQ(spans.back().end, static_cast<int>(c.text.size()));
    // Width in 26.6: 200 px gives 12800.
    const int64_t limit = int64_t{c.width} * 64;
    const int n = static_cast<int>(c.text.size());
    // An empty text has nothing to break. It must still give one line with one glyphless run.
    if (n == 0) {
      ASSERT_EQ(doc.lines[0].runs.size(), 1u);
      EXPECT_TRUE(doc.lines[0].runs[0].glyphs.empty());
      continue;
    }
    for (size_t li = 0; li < spans.size(); ++li) {
      const auto [s, e] = spans[li];
      std::string lw = "line " + std::to_string(li) + " \"" + Utf8(c.text.substr(s, e - s)) + "\"";
      ASSERT_LT(s, e) << lw << ": every line shows something";
      // A line may only end where a grapheme and a cluster both end.
      EXPECT_TRUE(f.grapheme[e]) << lw << ": no grapheme is split";
      EXPECT_TRUE(f.cluster_boundary[e]) << lw;
      // A mandatory break ends the line there.
      for (int m = s + 1; m < e; ++m) EXPECT_FALSE(f.mandatory[m]) << lw << " at " << m;
      // Breaks the policy could use inside the line: ICU line breaks for kWords, otherwise
      // grapheme boundaries that are also cluster boundaries.
      bool one_unit = true;  // no place inside where the policy could have broken
      for (int m = s + 1; m < e; ++m) {
        bool inside = c.policy == WrapPolicy::kWords ? f.line_break[m] : f.grapheme[m] && f.cluster_boundary[m];
        if (inside) one_unit = false;
      }
      // Only a line that the policy could not split may overflow the limit.
      if (doc.lines[li].width.v > limit) {
        EXPECT_TRUE(one_unit) << lw << ": too wide";
      }
      // Inside a word only when that word alone does not fit on a line.
      if (e < n && !f.line_break[e]) {
        EXPECT_NE(c.policy, WrapPolicy::kWords) << lw;
        if (c.policy == WrapPolicy::kHeuristically) {
          int ws = e, we = e;
          while (!f.line_break[ws]) --ws;
          while (!f.line_break[we]) ++we;
          EXPECT_GT(f.Width(ws, f.TrimEnd(ws, we)), limit) << lw << ": broke a word that fits a line";
        }
      }
      // Greedy: the next unit would not have fitted (or a mandatory break ended the line).
      if (e < n && !f.mandatory[e] && !one_unit) {
        int next = e + 1;
        // Finds the next end the policy could have used instead. Every candidate must be a cluster
        // boundary, and n is always allowed.
        auto allowed = [&](int m) {
          if (m == n) return true;
          if (!f.cluster_boundary[m]) return false;
          if (c.policy == WrapPolicy::kGraphemes) return static_cast<bool>(f.grapheme[m] || f.line_break[m]);
          // Once the heuristic has broken inside a word, the next unit is the next grapheme, not
          // the next word.
          if (c.policy == WrapPolicy::kHeuristically && !f.line_break[e]) return static_cast<bool>(f.grapheme[m]);
          return static_cast<bool>(f.line_break[m]);
        };
        while (!allowed(next)) ++next;
        // The line from s to that end, trailing spaces trimmed, must exceed the limit, or the
        // wrapper left room unused.
        EXPECT_GT(f.Width(s, f.TrimEnd(s, next)), limit) << lw << ": the next unit would have fitted";
      }
    }
  }
}

TEST_F(LayoutTest, TrailingWhiteSpaceIsTrimmedUnlessDisabled) {
  const std::u32string text = U"aaa bbb   ccc";
  // A width of 0 is only a placeholder. Facts depend on font and ppem, not on width.
  Parameters p = Params(0);
  Facts f = FactsOf(d_, text, p.Locale, p);
  // Room for "aaa bbb" but not for "aaa bbb   ccc".
  p.MaxWidth = static_cast<int>((f.Width(0, 7) + 63) / 64) + 1;
  Document trimmed = Layout(p, text);
  ASSERT_EQ(trimmed.lines.size(), 2u);
  // The three spaces count as runes of the first line, but their advance is trimmed, so the width
  // is that of "aaa bbb".
  EXPECT_EQ(trimmed.lines[0].rune_count, 10) << "the spaces stay on the line";
  EXPECT_EQ(trimmed.lines[0].width.v, f.Width(0, 7));
  CheckStructure(d_, f, p, trimmed, 13, false, "trimmed");

  p.DisableSpaceTrim = true;
  Document kept = Layout(p, text);
  ASSERT_EQ(kept.lines.size(), 2u);
  EXPECT_EQ(kept.lines[0].rune_count, 10);
  // Without trimming, the break falls in the same place, but the spaces keep their advance.
  EXPECT_EQ(kept.lines[0].width.v, f.Width(0, 10)) << "the spaces keep their advance and hang past the width";
  EXPECT_GT(kept.lines[0].width.v, int64_t{p.MaxWidth} * 64);
  CheckStructure(d_, f, p, kept, 13, false, "kept");
}

// Where a cut lands inside a run at a place HarfBuzz marks unsafe (Arabic joining, kerning), the
// pieces are shaped again with the paragraph as context: CheckStructure compares every run with
// HarfBuzz over its own range. Every cut of this case is such a place.
TEST_F(LayoutTest, CutsAtUnsafePlacesAreShapedAgain) {
  // One word of letters that all join: every cut separates two joined forms.
  const std::u32string text = U"سسسسسسسسسسسسسسسس";
  // 20 px under the grapheme policy forces cuts between the joined letters.
  Parameters p = Params(20, WrapPolicy::kGraphemes, {"ar", kRTL});
  Facts f = FactsOf(d_, text, p.Locale, p);
  ASSERT_EQ(f.runs.size(), 1u);
  int unsafe = 0;
  // Bit 0 of flags is what the test reads as "unsafe to cut" (HarfBuzz's unsafe-to-break flag).
  for (const ShapedGlyph& g : f.runs[0].glyphs) unsafe += (g.flags & 1) != 0 ? 1 : 0;
  ASSERT_GT(unsafe, 0) << "joined letters are unsafe to cut";
  Document doc = Layout(p, text);
  ASSERT_GE(doc.lines.size(), 3u);
  std::vector<LineSpan> spans = CheckStructure(d_, f, p, doc, static_cast<int>(text.size()), false, "joined");
  // Every cut except the text end must fall on a cluster whose glyph carries that bit.
  // CheckStructure has then already proved the reshaped pieces match.
  for (size_t i = 0; i + 1 < spans.size(); ++i) {
    bool flagged = false;
    for (const ShapedGlyph& g : f.runs[0].glyphs) {
      if (g.cluster_index == spans[i].end && (g.flags & 1) != 0) flagged = true;
    }
    EXPECT_TRUE(flagged) << "the cut at " << spans[i].end << " is unsafe";
  }
}

TEST_F(LayoutTest, VisualOrderAndPositionsInMixedLines) {
  struct Case {
    std::u32string text;
    Locale locale;
    // Words in the order they must appear from left to right.
    std::vector<std::u32string> left_to_right;
  };
  for (const Case& c : {
           // Digits in Hebrew in a left-to-right paragraph: levels 0, 1, 2, 1, 0.
           Case{U"abc אבג 123 דהו xyz", {"en", kLTR}, {U"abc", U"דהו", U"123", U"אבג", U"xyz"}},
           Case{U"שלום abc 12 עולם", {"he", kRTL}, {U"עולם", U"abc", U"12", U"שלום"}},
           Case{U"Hello שלום 4567 עולם", {"en", kLTR}, {U"Hello", U"עולם", U"4567", U"שלום"}},
       }) {
    SCOPED_TRACE(Utf8(c.text));
    // 10000 px keeps each case on one line, so only reordering is tested.
    Parameters p = Params(10000, WrapPolicy::kHeuristically, c.locale);
    Facts f = FactsOf(d_, c.text, c.locale, p);
    Document doc = Layout(p, c.text);
    CheckStructure(d_, f, p, doc, static_cast<int>(c.text.size()), false, Utf8(c.text));
    ASSERT_EQ(doc.lines.size(), 1u);
    const Line& line = doc.lines[0];
    // Mixed directions must split the line into more than two runs.
    EXPECT_GT(line.runs.size(), 2u);
    // The x of a rune: its run's X plus the advances before its cluster in the run.
    auto x_of = [&](int rune) {
      for (const RunLayout& run : line.runs) {
        Fixed x = run.x;
        for (const LayoutGlyph& g : run.glyphs) {
          if (rune >= g.cluster_index && rune < g.cluster_index + g.rune_count) return x.v;
          x += g.x_advance;
        }
      }
      ADD_FAILURE() << "rune " << rune << " not laid out";
      return 0;
    };
    // Starting at −1 lets a word at x = 0 pass.
    int32_t prev = -1;
    for (const std::u32string& word : c.left_to_right) {
      // Each word occurs only once in its text, so find locates the right one.
      size_t at = c.text.find(word);
      ASSERT_NE(at, std::u32string::npos);
      int32_t x = x_of(static_cast<int>(at));
      EXPECT_GT(x, prev) << Utf8(word) << " is not right of the word before it";
      prev = x;
    }
  }
  // Wrapped: each line reorders its own runs.
  const std::u32string text = U"abc אבג דהו 123 וזח abc def אבג 45 דהו";
  Parameters p = Params(60);
  Facts f = FactsOf(d_, text, p.Locale, p);
  Document doc = Layout(p, text);
  ASSERT_GE(doc.lines.size(), 3u);
  CheckStructure(d_, f, p, doc, static_cast<int>(text.size()), false, "wrapped mixed");
}

struct TruncationCase {
  std::u32string text;
  // max_lines is the MaxLines limit. An empty truncator means the default one.
  int max_lines;
  std::string truncator;
  Locale locale;
  bool force;
};

TEST_F(LayoutTest, TruncationShowsTheTruncatorAndCountsTheHiddenRunes) {
  const std::u32string four_lines = U"one two three four five six seven eight nine ten eleven twelve thirteen";
  const std::u32string hebrew = U"שלום עולם זה טקסט ארוך מאוד שצריך לקצר";
  // Counts right-to-left cuts whose truncator has several glyphs, so the read-last rule is really
  // tested on a reversed run.
  int rtl_cuts = 0;
  for (const TruncationCase& c : {
           TruncationCase{four_lines, 2, "", {"en", kLTR}, false},
           TruncationCase{four_lines, 2, "[more]", {"en", kLTR}, false},
           TruncationCase{four_lines, 1, "", {"en", kLTR}, false},
           TruncationCase{four_lines + U"\n", 2, "", {"en", kLTR}, false},
           TruncationCase{four_lines, 4, "", {"en", kLTR}, false},  // enough lines: nothing cut
           TruncationCase{hebrew, 2, "...", {"he", kRTL}, false},
           TruncationCase{U"Supercalifragilisticexpialidocious", 1, "", {"en", kLTR}, false},
           TruncationCase{U"short\n", 1, "", {"en", kLTR}, false},  // more text follows
           TruncationCase{U"short", 1, "", {"en", kLTR}, true},
           TruncationCase{U"\n", 1, "", {"en", kLTR}, false},
       }) {
    std::string what = Utf8(c.text) + " max " + std::to_string(c.max_lines) + " \"" + c.truncator + "\"";
    SCOPED_TRACE(what);
    Parameters p = Params(100, WrapPolicy::kHeuristically, c.locale);
    p.MaxLines = c.max_lines;
    p.Truncator = c.truncator;
    p.ForceTruncate = c.force;
    // The final line feed is stripped only for the Facts. The layout gets c.text unchanged.
    std::u32string para = c.text;
    bool newline = !para.empty() && para.back() == U'\n';
    if (newline) para.pop_back();
    Facts f = FactsOf(d_, para, c.locale, p);
    // The layout without a limit, for comparison.
    Parameters free = p;
    // The same layout without a line limit gives how many lines the text needs.
    free.MaxLines = 0;
    free.ForceTruncate = false;
    const size_t needed = Layout(free, c.text).lines.size();
    const bool more = c.force || newline;  // text follows this paragraph
    // Cut when the text needs more lines than allowed, or exactly as many while more text follows.
    // "short\n" at max 1 needs one line but has a line feed, so it is cut.
    const bool cut = needed > static_cast<size_t>(c.max_lines) || (more && static_cast<int>(needed) == c.max_lines);

    Document doc = Layout(p, c.text);
    const int total = static_cast<int>(c.text.size());
    // When cut, the line feed is counted in the truncator, so no line-feed glyph is expected.
    std::vector<LineSpan> spans = CheckStructure(d_, f, p, doc, total, newline && !cut, what);
    ASSERT_LE(static_cast<int>(doc.lines.size()), c.max_lines);
    const Line& last = doc.lines.back();
    const RunLayout& tail = last.runs.back();
    ASSERT_EQ(tail.truncator, cut);
    if (!cut) continue;
    EXPECT_EQ(static_cast<int>(doc.lines.size()), c.max_lines);
    // The second member is the end of the shown runes, named shown because it also counts the
    // runes before it.
    const auto [start, shown] = spans.back();
    // The truncator's glyphs are those of its text, and it stands for every rune not shown, the
    // line feed included.
    std::u32string t;
    // AppendRunes decodes the UTF-8 truncator. An empty one means U+2026.
    AppendRunes(t, c.truncator.empty() ? "\u2026" : c.truncator);
    // The truncator shaped alone gives the advance and glyph count the tail must have.
    Facts tf = FactsOf(d_, t, c.locale, p);
    EXPECT_EQ(tail.advance, tf.runs[0].advance);
    EXPECT_EQ(tail.glyphs.size(), tf.runs[0].glyphs.size());
    // The count includes the line feed, since total counts c.text. "\n" at max 1 has total 1,
    // shown 0, count 1.
    EXPECT_EQ(tail.runes.Count, total - shown);
    // The count sits on the glyph read last (the first of a right-to-left run): a reader adding
    // up the counts of the glyphs it has passed gets the whole text at the end.
    ASSERT_FALSE(tail.glyphs.empty());
    const size_t read_last = tail.direction == kRTL ? 0 : tail.glyphs.size() - 1;
    for (size_t i = 0; i < tail.glyphs.size(); ++i) {
      EXPECT_EQ(tail.glyphs[i].rune_count, i == read_last ? total - shown : 0) << "truncator glyph " << i;
    }
    // The last line's count covers its shown runes plus every hidden one.
    EXPECT_EQ(last.rune_count, total - start);
    EXPECT_LE(last.width.v, int64_t{p.MaxWidth} * 64) << "the truncator fits";
    // It ends the line in the paragraph's direction.
    const bool rtl = c.locale.Direction == kRTL;
    if (rtl && tail.glyphs.size() > 1) ++rtl_cuts;
    // The truncator takes the last visual slot in a left-to-right paragraph and slot 0 in a
    // right-to-left one.
    EXPECT_EQ(tail.visual_position, rtl ? 0 : static_cast<int>(last.runs.size()) - 1);
    // Cut back to the last line break that leaves room for the truncator; to a grapheme boundary
    // only when no line break does.
    const int64_t room = int64_t{p.MaxWidth} * 64 - tail.advance.v;
    const int n = static_cast<int>(para.size());
    EXPECT_TRUE(f.grapheme[shown]);
    // No later line break may leave room for the truncator: the cut kept as much as fits.
    for (int m = shown + 1; m <= n; ++m) {
      if (f.line_break[m]) {
        EXPECT_GT(f.Width(start, f.TrimEnd(start, m)), room) << "break at " << m << " fits too";
      }
    }
    // A cut inside a word is allowed only when no line break inside the shown part could have been
    // used.
    if (!f.line_break[shown]) {
      for (int m = start + 1; m < shown; ++m) {
        EXPECT_FALSE(f.line_break[m]) << "cut inside a word though the break at " << m << " leaves room";
      }
    }
  }
  EXPECT_EQ(rtl_cuts, 1) << "a right-to-left truncator of several glyphs was shown";
}

TEST_F(LayoutTest, TrailingLineFeedAndSeparators) {
  for (const Locale& locale : {Locale{"en", kLTR}, Locale{"he", kRTL}}) {
    for (const std::u32string& text : {std::u32string(U"Hello\n"), std::u32string(U"שלום\n"), std::u32string(U"\n")}) {
      SCOPED_TRACE(Utf8(text) + locale.Language);
      Parameters p = Params(1000, WrapPolicy::kHeuristically, locale);
      // The paragraph without its final line feed. For "\n" it is empty.
      std::u32string para = text.substr(0, text.size() - 1);
      Facts f = FactsOf(d_, para, locale, p);
      Document doc = Layout(p, text);
      // The total includes the line feed, and has_newline expects its glyph.
      CheckStructure(d_, f, p, doc, static_cast<int>(text.size()), true, Utf8(text));
      ASSERT_EQ(doc.lines.size(), 1u);
      const RunLayout& run = doc.lines[0].runs.back();
      // The feed is read last, so it is the first glyph of a right-to-left run and the last of a
      // left-to-right one.
      const LayoutGlyph& nl = run.direction == kRTL ? run.glyphs.front() : run.glyphs.back();
      EXPECT_EQ(nl.glyph_count, 0);
      EXPECT_EQ(nl.rune_count, 1);
      EXPECT_EQ(nl.cluster_index, static_cast<int>(para.size()));
      EXPECT_EQ(nl.x_advance.v, 0);
      EXPECT_EQ(doc.lines[0].rune_count, static_cast<int>(text.size()));
    }
  }
  // Paragraph separators inside lay out as spaces; U+2028, U+000B and U+000C stay (and end a
  // line, as Unicode line breaking asks).
  Parameters p = Params(1000);
  // \r, U+2029, U+0085, U+001C to U+001E and an inner \n are all rewritten in place to spaces, as
  // the next check shows.
  std::u32string text = U"a\rb\u2029c\u0085d\u001Ce\u001Df\u001Eg\nh";
  std::u32string runes = text;
  Document doc = d_.LayoutRunes(p, runes);
  EXPECT_EQ(runes, U"a b c d e f g h");
  Document spaces = Layout(p, U"a b c d e f g h");
  ASSERT_EQ(doc.lines.size(), 1u);
  ASSERT_EQ(spaces.lines.size(), 1u);
  // Same glyphs as the text written with spaces, so the rewrite happens before shaping.
  EXPECT_EQ(doc.lines[0].runs[0].glyphs, spaces.lines[0].runs[0].glyphs);
  // These stay in the runes and force a break after themselves, so the first line holds "ab" plus
  // the separator: 3 runes.
  for (char32_t kept : {U'\u2028', U'\u000B', U'\u000C'}) {
    std::u32string t = U"ab";
    t += kept;
    t += U"cd";
    std::u32string r = t;
    Document d = d_.LayoutRunes(p, r);
    EXPECT_EQ(r, t);
    ASSERT_EQ(d.lines.size(), 2u) << static_cast<uint32_t>(kept);
    EXPECT_EQ(d.lines[0].rune_count, 3);
  }
}

TEST_F(LayoutTest, EmptyParagraphIsOneLineWithOneEmptyRun) {
  Document doc = Layout(Params(100), U"");
  ASSERT_EQ(doc.lines.size(), 1u);
  ASSERT_EQ(doc.lines[0].runs.size(), 1u);
  EXPECT_TRUE(doc.lines[0].runs[0].glyphs.empty());
  EXPECT_EQ(doc.lines[0].rune_count, 0);
  // Ascent comes from the fonts even with no glyphs. The first baseline sits at the ascent rounded
  // up.
  EXPECT_GT(doc.lines[0].ascent.v, 0);
  EXPECT_EQ(doc.lines[0].y_offset, doc.lines[0].ascent.Ceil());
  EXPECT_EQ(doc.unread_rune_count, 0);
}

// Ascent and descent (line gap included) are the faces' own metrics; line heights follow
// LineHeight and the scale; baselines add the rounded line height; alignWidth is the widest line
// taken up to whole pixels, or MinWidth.
TEST_F(LayoutTest, Metrics) {
  // Reads a metric of the first face whose Typeface matches family, at the layout ppem, so the
  // value is 26.6 like Line's fields.
  auto metric = [&](const std::string& family, hb_ot_metrics_tag_t tag) {
    for (size_t i = 0; i < d_.NumFaces(); ++i) {
      if (d_.FaceMeta(static_cast<int>(i)).Typeface != family) continue;
      hb_font_t* font = hb_font_create(d_.FaceAt(static_cast<int>(i))->ShapingFace());
      hb_font_set_scale(font, kLayoutPpem.v, kLayoutPpem.v);
      hb_position_t v = 0;
      hb_ot_metrics_get_position(font, tag, &v);
      hb_font_destroy(font);
      return v;
    }
    ADD_FAILURE() << family << " not loaded";
    return 0;
  };
  const std::u32string latin = U"Some words to wrap over a few lines of text";
  Parameters p = Params(100);
  Document doc = Layout(p, latin);
  ASSERT_GE(doc.lines.size(), 3u);
  const int32_t asc = metric("DejaVu Sans", HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
  // The expected descent is line gap minus descender, the form Line.descent must match.
  const int32_t desc =
      metric("DejaVu Sans", HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP) - metric("DejaVu Sans", HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
  int max_width = 0;
  for (const Line& l : doc.lines) {
    EXPECT_EQ(l.ascent.v, asc);
    EXPECT_EQ(l.descent.v, desc);
    // Widest line in whole pixels, rounded up, for the align_width checks below.
    max_width = std::max(max_width, l.width.Ceil());
  }
  // A line with a CJK run takes the taller of both faces.
  Document mixed = Layout(Params(1000), U"abc 漢字");
  const int32_t cjk_asc = metric("WenQuanYi Micro Hei", HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
  const int32_t cjk_desc = metric("WenQuanYi Micro Hei", HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP) -
                           metric("WenQuanYi Micro Hei", HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
  EXPECT_EQ(mixed.lines[0].ascent.v, std::max(asc, cjk_asc));
  EXPECT_EQ(mixed.lines[0].descent.v, std::max(desc, cjk_desc));

  struct Case {
    Fixed line_height;
    float scale;
    int min_width;
  };
  // A zero line_height means the ppem and a zero scale means 1.2. For example, Fixed{1001} × 1.3
  // gives 1001 / 64 × 1.3 × 64 = 1301.3, truncated to 1301.
  for (const Case& c : {Case{Fixed{}, 0.0f, 0}, Case{Fixed{}, 1.5f, 300}, Case{Fixed::FromInt(20), 0.0f, 0},
                        Case{Fixed::FromInt(20), 1.0f, 50}, Case{Fixed{}, -1.0f, 0}, Case{Fixed{1001}, 1.3f, 0}}) {
    SCOPED_TRACE(std::to_string(c.line_height.v) + " x " + std::to_string(c.scale) + " min " + std::to_string(c.min_width));
    Parameters q = p;
    q.LineHeight = c.line_height;
    q.LineHeightScale = c.scale;
    q.MinWidth = c.min_width;
    Document d = Layout(q, latin);
    ASSERT_EQ(d.lines.size(), doc.lines.size());
    const Fixed h = c.line_height.v != 0 ? c.line_height : kLayoutPpem;
    const float s = c.scale == 0 ? 1.2f : c.scale;
    // Mirrors the float path: raw 26.6 to pixels, times the scale, back to 26.6, truncated toward
    // zero by the cast.
    const int32_t want = static_cast<int32_t>(static_cast<float>(h.v) * (1.0f / 64) * s * 64.0f);
    // Baselines start at the first ascent rounded up and step by the line height rounded to whole
    // pixels.
    int y = d.lines[0].ascent.Ceil();
    for (const Line& l : d.lines) {
      EXPECT_EQ(l.line_height.v, want);
      EXPECT_EQ(l.y_offset, y);
      y += Fixed{want}.Round();
    }
    // Same text and width as doc, so max_width applies to every case.
    EXPECT_EQ(d.align_width, std::max(c.min_width, max_width));
  }
  EXPECT_EQ(Layout(p, latin).lines[0].line_height.v, 1228) << "16 px × 1.2 = 1228.8, truncated";
  p.Alignment = Alignment::kMiddle;
  EXPECT_EQ(Layout(p, latin).alignment, Alignment::kMiddle);
}

TEST_F(LayoutTest, LayoutStringDecodesUtf8) {
  Parameters p = Params(100);
  // The invalid byte 0xFF must decode to U+FFFD, giving the same glyphs as the second text.
  Document a = d_.LayoutString(p, "Grüße aus Köln \xff!");
  Document b = Layout(p, U"Grüße aus Köln \uFFFD!");
  ASSERT_EQ(a.lines.size(), b.lines.size());
  for (size_t i = 0; i < a.lines.size(); ++i) {
    ASSERT_EQ(a.lines[i].runs.size(), b.lines[i].runs.size());
    for (size_t r = 0; r < a.lines[i].runs.size(); ++r) EXPECT_EQ(a.lines[i].runs[r].glyphs, b.lines[i].runs[r].glyphs);
  }
}

using LayoutDeathTest = LayoutTest;

TEST_F(LayoutDeathTest, FaceIndexAndPpemGuards) {
  ShapedGlyph g;
  EXPECT_DEATH(internal::ToLayoutGlyph(g, kLayoutPpem, 65536), "^face index out of bounds\n");
  EXPECT_DEATH(internal::ToLayoutGlyph(g, kLayoutPpem, -1), "^face index out of bounds\n");
  EXPECT_DEATH(internal::ToLayoutGlyph(g, Fixed{65536}, 0), "^ppem out of bounds\n");
  EXPECT_DEATH(internal::ToLayoutGlyph(g, Fixed{-1}, 0), "^ppem out of bounds\n");
  EXPECT_EQ(internal::ToLayoutGlyph(g, Fixed{65535}, 65535).id, PackGlyphID(65535, Fixed{65535}, 0));
  Parameters p = Params(100);
  // 1024 px is 65536 in 26.6, one past the limit, so LayoutString reaches the ppem check and dies.
  p.PxPerEm = Fixed::FromInt(1024);
  EXPECT_DEATH(d_.LayoutString(p, "a"), "^ppem out of bounds\n");
}

}  // namespace
}  // namespace teglo::text
