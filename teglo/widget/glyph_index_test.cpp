// The glyph index fed glyph records, since the shaper's glyph stream is its own input: the
// positions it makes, its queries and its highlight regions. The grapheme reader on real ICU.
#include "teglo/widget/glyph_index.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "teglo/widget/grapheme_reader.h"
#include "teglo/widget/text_source.h"

namespace teglo::widget {
namespace {

using text::Flags;
using text::Glyph;

constexpr int kAscent = 8, kDescent = 2, kLineHeight = 12;

Fixed Px(int v) { return Fixed::FromInt(v); }

// Lays out glyphs the way the shaper hands them out: runs of single-rune glyphs 10 px wide, a
// right-to-left run walked from its logical start (its rightmost glyph).
class Builder {
 public:
  // A run of n glyphs of one rune each.
  Builder& Run(int n, bool rtl = false) {
    for (int i = 0; i < n; ++i) {
      int x = rtl ? x_ + (n - 1 - i) * 10 : x_ + i * 10;
      Add(x, 10, 1, rtl ? text::kFlagTowardOrigin : Flags{});
    }
    x_ += n * 10;
    glyphs_.back().Flags |= text::kFlagRunBreak;
    return *this;
  }
  // One glyph standing for a cluster of `runes` runes.
  Builder& Cluster(int runes, int advance, bool rtl = false) {
    Add(x_, advance, runes, rtl ? text::kFlagTowardOrigin : Flags{});
    x_ += advance;
    glyphs_.back().Flags |= text::kFlagRunBreak;
    return *this;
  }
  // The truncator: one glyph standing for `hidden` runes.
  Builder& Truncator(int hidden) {
    Add(x_, 10, hidden, text::kFlagTruncator | text::kFlagRunBreak);
    x_ += 10;
    return *this;
  }
  // A line feed: a glyph without outline that ends the line and its paragraph.
  Builder& ParagraphBreak() {
    Add(x_, 0, 1, text::kFlagParagraphBreak | text::kFlagRunBreak);
    return EndLine();
  }
  Builder& EndLine() {
    glyphs_.back().Flags |= text::kFlagLineBreak | text::kFlagRunBreak;
    x_ = 0;
    y_ += kLineHeight;
    return *this;
  }
  std::vector<Glyph> Glyphs() const { return glyphs_; }

 private:
  void Add(int x, int advance, int runes, Flags flags) {
    glyphs_.push_back(Glyph{.X = Px(x),
                            .Y = y_,
                            .Advance = Px(advance),
                            .Ascent = Px(kAscent),
                            .Descent = Px(kDescent),
                            .Offset = {},
                            .Bounds = {},
                            .Runes = static_cast<uint32_t>(runes),
                            .Flags = flags | text::kFlagClusterBreak});
  }
  std::vector<Glyph> glyphs_;
  int x_ = 0;
  int32_t y_ = 10;
};

// (runes, line, col, x in 26.6, run) of every position.
struct P {
  int64_t runes;
  int line, col;
  int32_t x;
  int run = 0;
  friend bool operator==(const P&, const P&) = default;
};
std::ostream& operator<<(std::ostream& o, const P& p) {
  return o << "{" << p.runes << " " << p.line << ":" << p.col << " x" << p.x << " r" << p.run << "}";
}
P Brief(const CombinedPos& p) { return {p.runes, p.line_col.line, p.line_col.col, p.x.v, p.run_index}; }
std::vector<P> Brief(std::span<const CombinedPos> ps) {
  std::vector<P> out;
  for (const auto& p : ps) out.push_back(Brief(p));
  return out;
}

std::vector<image::Rectangle> Bounds(const std::vector<Region>& rs) {
  std::vector<image::Rectangle> out;
  for (const auto& r : rs) out.push_back(r.Bounds);
  return out;
}

// A line's region from x0 to x1 at the baseline of line n (ascent 8, descent 2).
image::Rectangle LineBox(int n, int x0, int x1) {
  int y = 10 + n * kLineHeight;
  return image::Rect(x0, y - kAscent, x1, y + kDescent);
}

constexpr image::Rectangle kAll = {{0, 0}, {1000, 1000}};

struct GlyphCase {
  const char* name;
  std::vector<Glyph> glyphs;
  std::function<void(const GlyphIndex&)> check;
};

std::vector<GlyphCase> GlyphCases() {
  return {
      {"empty index answers with the zero position",
       {},
       [](const GlyphIndex& ix) {
         auto [p, i] = ix.ClosestToRune(5);
         EXPECT_EQ(p, CombinedPos{});
         EXPECT_EQ(i, 0u);
         EXPECT_EQ(ix.ClosestToLineCol({2, 3}), CombinedPos{});
         EXPECT_EQ(ix.ClosestToXY(Px(30), 40), CombinedPos{});
         std::vector<Region> rs(3);
         ix.Locate(kAll, 0, 4, rs);
         EXPECT_TRUE(rs.empty());
       }},
      {"the first glyph makes the position of rune 0", Builder().Run(1).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_EQ(Brief(ix.Positions()), (std::vector<P>{{0, 0, 0, 0}, {1, 0, 1, 640}}));
         ASSERT_EQ(ix.Lines().size(), 1u);
         EXPECT_EQ(ix.Lines()[0], (LineInfo{Px(0), 10, Px(10), Px(kAscent), Px(kDescent), 1}));
       }},
      {"a ligature of three runes is split evenly", Builder().Run(1).Cluster(3, 30).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_EQ(Brief(ix.Positions()), (std::vector<P>{{0, 0, 0, 0},
                                                          {1, 0, 1, 640, 1},
                                                          {2, 0, 2, 640 + 640, 1},
                                                          {3, 0, 3, 640 + 1280, 1},
                                                          {4, 0, 4, 640 + 1920, 1}}));
       }},
      {"a right-to-left ligature is split from its right edge",
       Builder().Cluster(3, 30, true).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_EQ(Brief(ix.Positions()),
                   (std::vector<P>{{0, 0, 0, 1920}, {1, 0, 1, 1280}, {2, 0, 2, 640}, {3, 0, 3, 0}}));
         EXPECT_TRUE(ix.Positions()[1].toward_origin);
       }},
      {"a glyph in the middle of a cluster makes no position",
       [] {
         // Two glyphs for one cluster of two runes: the first has no cluster break.
         auto g = Builder().Cluster(2, 20).EndLine().Glyphs();
         Glyph first = g[0];
         first.Advance = Px(12);
         first.Runes = 0;
         first.Flags = Flags{};
         g[0].X = Px(12);
         g[0].Advance = Px(8);
         g.insert(g.begin(), first);
         return g;
       }(),
       [](const GlyphIndex& ix) {
         // The cluster's advance (12 + 8) is split over its two runes from the cluster's start, not
         // from its last glyph's dot.
         EXPECT_EQ(Brief(ix.Positions()), (std::vector<P>{{0, 0, 0, 0}, {1, 0, 1, 640}, {2, 0, 2, 1280}}));
         EXPECT_EQ(ix.Lines()[0].glyphs, 2);
       }},
      {"a truncator is one unit of all the runes it hides", Builder().Run(2).Truncator(12).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_TRUE(ix.Truncated());
         EXPECT_EQ(Brief(ix.Positions()),
                   (std::vector<P>{{0, 0, 0, 0}, {1, 0, 1, 640}, {2, 0, 2, 1280, 1}, {14, 0, 14, 1920, 1}}));
       }},
      {"a paragraph break counts its rune but no column",
       Builder().Run(2).ParagraphBreak().Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_FALSE(ix.Truncated());
         EXPECT_EQ(Brief(ix.Positions()), (std::vector<P>{{0, 0, 0, 0},
                                                          {1, 0, 1, 640},
                                                          {2, 0, 2, 1280, 1},
                                                          {3, 1, 0, 0},
                                                          {4, 1, 1, 640},
                                                          {5, 1, 2, 1280}}));
         ASSERT_EQ(ix.Lines().size(), 2u);
         EXPECT_EQ(ix.Lines()[1].y_off, 22);
         EXPECT_EQ(ix.Lines()[0].glyphs, 3);
       }},
      {"a soft wrap keeps its rune offset only at the next line's start",
       Builder().Run(2).EndLine().Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_EQ(
             Brief(ix.Positions()),
             (std::vector<P>{{0, 0, 0, 0}, {1, 0, 1, 640}, {2, 1, 0, 0}, {3, 1, 1, 640}, {4, 1, 2, 1280}}));
         EXPECT_EQ(ix.Positions()[2].y, 22);
       }},
      {"rune queries", Builder().Run(3).Run(2, true).EndLine().Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         // Rune 3 has two places where the runs meet; the query gives the first.
         auto [p3, i3] = ix.ClosestToRune(3);
         EXPECT_EQ(Brief(p3), (P{3, 0, 3, 1920, 0}));
         EXPECT_EQ(i3, 3u);
         EXPECT_EQ(Brief(ix.ClosestToRune(-4).first), (P{0, 0, 0, 0}));
         EXPECT_EQ(ix.ClosestToRune(-4).second, 0u);
         auto [last, li] = ix.ClosestToRune(1000);
         EXPECT_EQ(Brief(last), (P{7, 1, 2, 1280}));
         EXPECT_EQ(li, ix.Positions().size() - 1);
         auto [after, end] = ix.IncrementPosition(p3);
         EXPECT_FALSE(end);
         EXPECT_EQ(Brief(after), (P{3, 0, 3, 3200, 1}));
         auto [same, at_end] = ix.IncrementPosition(last);
         EXPECT_TRUE(at_end);
         EXPECT_EQ(same, last);
       }},
      {"line and column queries", Builder().Run(3).EndLine().Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_EQ(Brief(ix.ClosestToLineCol({0, 0})), (P{0, 0, 0, 0}));
         EXPECT_EQ(Brief(ix.ClosestToLineCol({0, 2})), (P{2, 0, 2, 1280}));
         EXPECT_EQ(Brief(ix.ClosestToLineCol({0, INT_MAX})), (P{2, 0, 2, 1280}));
         EXPECT_EQ(Brief(ix.ClosestToLineCol({1, 1})), (P{4, 1, 1, 640}));
         EXPECT_EQ(Brief(ix.ClosestToLineCol({7, 0})), (P{5, 1, 2, 1280}));
         EXPECT_EQ(Brief(ix.ClosestToLineCol({-1, 3})), (P{0, 0, 0, 0}));
       }},
      {"point queries", Builder().Run(3).EndLine().Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         EXPECT_EQ(Brief(ix.ClosestToXY(Px(100), 500)), (P{5, 1, 2, 1280}));       // below the text
         EXPECT_EQ(Brief(ix.ClosestToXY(Px(-50), 22)), (P{3, 1, 0, 0}));           // left of line 1
         EXPECT_EQ(Brief(ix.ClosestToXY(Px(14), 0)), (P{1, 0, 1, 640}));           // nearest x on line 0
         EXPECT_EQ(Brief(ix.ClosestToXY(Px(16), 12)), (P{2, 0, 2, 1280}));         // y at line 0's descent
         EXPECT_EQ(Brief(ix.ClosestToXY(Px(14), 13)), (P{4, 1, 1, 640}));          // just below it
         EXPECT_EQ(Brief(ix.ClosestToXY(Px(15), 0)), (P{1, 0, 1, 640}));           // a tie keeps the earlier
         EXPECT_EQ(Brief(ix.ClosestToXY(Fixed{640 + 31}, 0)), (P{1, 0, 1, 640}));  // within half a pixel
       }},
      {"a place within half a pixel ends the scan",
       [] {
         auto g = Builder().Run(2).Cluster(1, 1).EndLine().Glyphs();
         g[2].Advance = Fixed{40};
         return g;
       }(),
       [](const GlyphIndex& ix) {
         // Rune 3 (x 1320) would be nearer to 1305 than rune 2 (x 1280), but rune 2 is within 32.
         EXPECT_EQ(Brief(ix.ClosestToXY(Fixed{1305}, 0)), (P{2, 0, 2, 1280, 1}));
         EXPECT_EQ(Brief(ix.ClosestToXY(Fixed{1316}, 0)), (P{3, 0, 3, 1320, 1}));
       }},
      {"regions inside one run and empty ranges", Builder().Run(6).EndLine().Run(4).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         std::vector<Region> rs;
         ix.Locate(kAll, 4, 1, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(0, 10, 40)}));
         EXPECT_EQ(rs[0].Baseline, kDescent);
         ix.Locate(kAll, 8, 8, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(1, 20, 20)}));
         // An empty range on a line outside the viewport gives nothing.
         ix.Locate({{0, 13}, {100, 40}}, 2, 2, rs);
         EXPECT_TRUE(rs.empty());
       }},
      {"regions over lines, some outside the viewport",
       Builder()
           .Run(4)
           .EndLine()
           .Run(4)
           .EndLine()
           .Run(4)
           .EndLine()
           .Run(4)
           .EndLine()
           .Run(4)
           .EndLine()
           .Glyphs(),
       [](const GlyphIndex& ix) {
         std::vector<Region> rs;
         // Rune 2 on line 0 to rune 10 (line 2, column 2): the wrapped lines' last places are
         // their third glyphs' ends, the line's next rune starting the next line.
         ix.Locate(kAll, 2, 10, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(0, 20, 30), LineBox(1, 0, 40), LineBox(2, 0, 20)}));
         // Lines 0 and 4 outside a viewport showing 1 to 3 (line 3's top is below it too).
         image::Rectangle vp{{5, 13}, {100, 37}};
         ix.Locate(vp, 2, 18, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(1, 0, 40).Sub({5, 13}), LineBox(2, 0, 40).Sub({5, 13})}));
       }},
      {"regions over runs of both directions on one line",
       Builder().Run(3).Run(3, true).Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         std::vector<Region> rs;
         ix.Locate(kAll, 1, 7, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(0, 10, 30), LineBox(0, 30, 60), LineBox(0, 60, 70)}));
         // Within the right-to-left run alone: from rune 4 (x 50) to rune 5 (x 40).
         ix.Locate(kAll, 4, 5, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(0, 40, 50)}));
       }},
      {"consecutive runs of one direction merge", Builder().Run(2).Run(2).Run(2).EndLine().Glyphs(),
       [](const GlyphIndex& ix) {
         std::vector<Region> rs;
         ix.Locate(kAll, 1, 5, rs);
         EXPECT_EQ(Bounds(rs), (std::vector{LineBox(0, 10, 50)}));
       }},
  };
}

TEST(GlyphIndex, EdgeCases) {
  GlyphIndex ix;
  for (const GlyphCase& c : GlyphCases()) {
    SCOPED_TRACE(c.name);
    // One index for every case: Reset must leave nothing of the previous text.
    ix.Reset();
    for (const Glyph& g : c.glyphs) ix.Glyph(g);
    EXPECT_EQ(ix.Glyphs().size(), c.glyphs.size());
    c.check(ix);
  }
}

// A source that hands out at most `chunk` bytes per read.
class ChunkedSource final : public TextSource {
 public:
  ChunkedSource(std::string s, size_t chunk) : inner_(std::move(s)), chunk_(chunk) {}
  bool Changed() override { return false; }
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    return inner_.ReadAt(buf.subspan(0, std::min(buf.size(), chunk_)), offset);
  }
  void ReplaceRunes(int64_t, int64_t, std::string_view) override {}
  int64_t Size() override { return inner_.Size(); }

 private:
  StringSource inner_;
  size_t chunk_;
};

// Every list Graphemes returns until the empty one.
std::vector<std::vector<int64_t>> Paragraphs(GraphemeReader& r, TextSource& src) {
  r.SetSource(&src);
  std::vector<std::vector<int64_t>> out;
  for (auto b = r.Graphemes(); !b.empty(); b = r.Graphemes()) {
    out.emplace_back(b.begin(), b.end());
    if (out.size() > 10000) break;
  }
  return out;
}

using Lists = std::vector<std::vector<int64_t>>;

TEST(GraphemeReader, BoundariesPerParagraph) {
  struct {
    const char* name;
    std::string text;
    Lists want;
  } cases[] = {
      {"two paragraphs", "ab\ncd", {{0, 1, 2, 3}, {3, 4, 5}}},
      {"empty text", "", {}},
      {"text ending in a line feed", "a\n", {{0, 1, 2}}},
      {"a combining mark joins its base", "e\u0301x", {{0, 2, 3}}},
      {"CR LF is one cluster", "a\r\nb", {{0, 1, 3}, {3, 4}}},
      {"a family emoji of five runes", "\U0001F468\u200D\U0001F469\u200D\U0001F467!", {{0, 5, 6}}},
      {"regional indicators pair up", "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", {{0, 2, 4}}},
      {"Hebrew with a point", "\u05E9\u05C1\u05DC", {{0, 2, 3}}},
      {"each invalid byte is a rune",
       "a\xff\xfe\xe2\x82"
       "b",
       {{0, 1, 2, 3, 4, 5, 6}}},
  };
  GraphemeReader r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.text);
    EXPECT_EQ(Paragraphs(r, src), c.want);
    // Reads of one byte at a time split every multi-byte rune and give the same boundaries.
    ChunkedSource chunked(c.text, 1);
    EXPECT_EQ(Paragraphs(r, chunked), c.want);
  }
}

// A paragraph longer than the reader's buffer, with two-byte runes across every buffer edge.
TEST(GraphemeReader, LongParagraphAcrossBuffers) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\u00e9";
  text += "\nz";
  StringSource src(text);
  GraphemeReader r;
  Lists got = Paragraphs(r, src);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), 3002u);
  for (int64_t i = 0; i < 3002; ++i) ASSERT_EQ(got[0][static_cast<size_t>(i)], i);
  EXPECT_EQ(got[1], (std::vector<int64_t>{3001, 3002}));
}

}  // namespace
}  // namespace teglo::widget
