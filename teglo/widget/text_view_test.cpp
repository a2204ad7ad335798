// The text view with the real shaper over the built-in DejaVu faces and ICU: queries before any
// layout, grapheme snapping, replacement, word moves, scrolling, masking, byte reading, the
// rune-to-byte map, caret geometry, right-to-left and mixed lines, and a steady frame.
#include "teglo/widget/text_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "teglo/base/utf8.h"
#include "teglo/widget/label.h"
#include "teglo/widget/text_view_testing.h"
#include "teglo/widget/widget_testing.h"
#include "testing/counting_alloc.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using widgettest::Ctx;
using widgettest::Material;
using widgettest::PaintsOf;
using TV = TextViewTesting;

using widgettest::kInk;
using widgettest::kSel;
constexpr image::NRGBA kCaret{1, 2, 3, 255};

// A source that edits its text for real, counting runes with the toolkit's decoder.
class EditSource final : public TextSource {
 public:
  // With max_read, each read hands out at most that many bytes.
  explicit EditSource(std::string s, size_t max_read = 0) : s_(std::move(s)), max_read_(max_read) {}
  bool Changed() override { return std::exchange(changed_, false); }
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (max_read_ > 0) buf = buf.first(std::min(buf.size(), max_read_));
    return StringSource(s_).ReadAt(buf, offset);
  }
  void ReplaceRunes(int64_t byte_offset, int64_t rune_count, std::string_view s) override {
    size_t end = static_cast<size_t>(byte_offset);
    for (int64_t i = 0; i < rune_count && end < s_.size(); ++i) end += utf8::DecodeRune(s_, end).size;
    s_.replace(static_cast<size_t>(byte_offset), end - static_cast<size_t>(byte_offset), s);
    changed_ = true;
  }
  int64_t Size() override { return static_cast<int64_t>(s_.size()); }
  const std::string& Text() const { return s_; }

 private:
  std::string s_;
  size_t max_read_;
  bool changed_ = false;
};

class TextViewTest : public ::testing::Test {
 protected:
  // Sets the text and lays it out within max (and min), at px pixels per dp.
  void Lay(std::string text, image::Point max = {400, 400}, image::Point min = {}, float px = 1,
           io::system::Locale locale = {"en", io::system::kLTR}) {
    src_ = std::make_unique<EditSource>(std::move(text));
    v_.SetSource(src_.get());
    Relayout(max, min, px, std::move(locale));
  }
  void Relayout(image::Point max = {400, 400}, image::Point min = {}, float px = 1,
                io::system::Locale locale = {"en", io::system::kLTR}) {
    ops_.Reset();
    v_.Layout(Ctx(ops_, max, min, px, std::move(locale)), &shaper_, font::Font{}, unit::Sp(16));
  }
  std::pair<int64_t, int64_t> Sel() const { return v_.Selection(); }
  text::Shaper shaper_ = widgettest::BuiltinShaper();
  op::Ops ops_;
  std::unique_ptr<EditSource> src_;
  TextView v_;
};

TEST_F(TextViewTest, QueriesBeforeAnyLayout) {
  StringSource src("hello");
  v_.SetSource(&src);
  EXPECT_EQ(v_.Len(), 5);
  v_.SetCaret(-5, 1000);
  EXPECT_EQ(Sel(), (std::pair<int64_t, int64_t>(0, 5)));
  EXPECT_EQ(v_.ByteOffset(3), 3);
  // One position per rune at the origin, no lines yet.
  EXPECT_EQ(TV::Index(v_).Positions().size(), 6u);
  EXPECT_TRUE(TV::Index(v_).Lines().empty());
}

TEST_F(TextViewTest, CombiningMarksAndCaretSnapping) {
  for (bool laid_out : {false, true}) {
    SCOPED_TRACE(laid_out ? "after layout" : "before layout");
    TextView v;
    StringSource src("e\u0301x");
    v.SetSource(&src);
    if (laid_out) v.Layout(Ctx(ops_, {400, 400}), &shaper_, font::Font{}, unit::Sp(16));
    EXPECT_EQ(v.Len(), 3);
    EXPECT_EQ(std::vector<int64_t>(TV::Graphemes(v).begin(), TV::Graphemes(v).end()),
              (std::vector<int64_t>{0, 2, 3}));
    v.MoveCaret(1, 1);
    EXPECT_EQ(v.Selection(), (std::pair<int64_t, int64_t>(2, 2)));
    v.SetCaret(0, 0);
    v.SetCaret(1, 1);
    EXPECT_EQ(v.Selection(), (std::pair<int64_t, int64_t>(2, 2)));
    v.MoveCaret(-1, 0);
    EXPECT_EQ(v.Selection(), (std::pair<int64_t, int64_t>(0, 2)));
    v.MoveCaret(5, -7);
    EXPECT_EQ(v.Selection(), (std::pair<int64_t, int64_t>(3, 0)));
  }
}

TEST_F(TextViewTest, ReplaceShiftsCarets) {
  struct {
    int64_t start, end;
    const char* with;
    int64_t caret, want_caret;
    int64_t want_inserted;
    const char* want_text;
  } cases[] = {
      {0, 5, "hi", 8, 5, 2, "hi world"},
      {0, 5, "hi", 3, 2, 2, "hi world"},
      {5, 0, "hi", 0, 0, 2, "hi world"},
      {6, 11, "there", 11, 11, 5, "hello there"},
      {6, 100, "", 11, 6, 0, "hello "},  // clamped end
      {2, 2, "\u00e9\u00e9", 4, 6, 2, "he\u00e9\u00e9llo world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_text);
    Lay("hello world");
    v_.SetCaret(c.caret, c.caret);
    EXPECT_EQ(v_.Replace(c.start, c.end, c.with), c.want_inserted);
    EXPECT_EQ(Sel(), (std::pair<int64_t, int64_t>(c.want_caret, c.want_caret)));
    EXPECT_EQ(src_->Text(), c.want_text);
    EXPECT_EQ(v_.Len(), static_cast<int64_t>(utf8::RuneCount(c.want_text)));
  }
}

TEST_F(TextViewTest, WordMoves) {
  struct {
    const char* text;
    int64_t from;
    int distance;
    int64_t want;
  } cases[] = {
      {"hello world", 2, 1, 5},  {"hello world", 5, 1, 11},     {"hello world", 11, -1, 6},
      {"hello world", 2, 2, 11}, {"hello world", 8, -2, 0},     {"  ab", 0, 1, 1},
      {"  ab", 4, -1, 2},        {"a\u00a0b c", 0, 1, 1},        // no-break space is white space
      {"a\tb", 3, -1, 2},        {"e\u0301e\u0301 x", 0, 1, 4},  // clusters are stepped whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " from " << c.from << " by " << c.distance);
    Lay(c.text);
    v_.SetCaret(c.from, c.from);
    v_.MoveWord(c.distance, SelectionAction::kClear);
    EXPECT_EQ(Sel(), (std::pair<int64_t, int64_t>(c.want, c.want)));
  }
  // Extending keeps the anchor.
  Lay("hello world");
  v_.SetCaret(2, 2);
  v_.MoveWord(1, SelectionAction::kExtend);
  EXPECT_EQ(Sel(), (std::pair<int64_t, int64_t>(5, 2)));
}

TEST_F(TextViewTest, ScrollBoundsOfAViewTallerThanItsText) {
  Lay("one line", {300, 200}, {0, 100});
  const image::Rectangle b = v_.ScrollBounds();
  EXPECT_EQ(v_.Dimensions().Size.Y, 100);
  EXPECT_EQ(b.Max.Y, v_.FullDimensions().Size.Y - 100);
  EXPECT_LT(b.Max.Y, 0);
  v_.ScrollAbs(0, 40);
  EXPECT_EQ(v_.ScrollOff(), (image::Point{0, 0}));
  // A text taller than its view scrolls up to its end and not beyond.
  Lay("1\n2\n3\n4\n5\n6\n7\n8", {300, 40});
  const int64_t max_y = v_.FullDimensions().Size.Y - 40;
  ASSERT_GT(max_y, 0);
  v_.ScrollRel(0, 10);
  EXPECT_EQ(v_.ScrollOff(), (image::Point{0, 10}));
  v_.ScrollRel(5, 100000);
  EXPECT_EQ(v_.ScrollOff(), (image::Point{0, max_y}));
  v_.ScrollRel(0, -100000);
  EXPECT_EQ(v_.ScrollOff(), (image::Point{0, 0}));
}

TEST_F(TextViewTest, MaskedTextKeepsTheRealOffsets) {
  v_.Mask = U'*';
  Lay("e\u0301b\ncd");
  const GlyphIndex& ix = TV::Index(v_);
  ASSERT_EQ(ix.Lines().size(), 2u);
  // Every glyph but the line feed's is the asterisk's.
  std::vector<text::Glyph> star = [&] {
    text::Shaper s = widgettest::BuiltinShaper();
    text::Parameters p;
    p.PxPerEm = Fixed::FromInt(16);
    p.MaxWidth = 400;
    s.LayoutString(p, "*");
    return std::vector<text::Glyph>{*s.NextGlyph()};
  }();
  int stars = 0;
  for (const auto& g : ix.Glyphs()) {
    if (g.Flags.Has(text::kFlagParagraphBreak)) continue;
    EXPECT_EQ(g.ID, star[0].ID);
    ++stars;
  }
  EXPECT_EQ(stars, 5);
  EXPECT_EQ(ix.Lines()[0].glyphs, 4);  // three asterisks and the line feed
  EXPECT_EQ(v_.Len(), 6);
  EXPECT_EQ(std::vector<int64_t>(TV::Graphemes(v_).begin(), TV::Graphemes(v_).end()),
            (std::vector<int64_t>{0, 2, 3, 4, 5, 6}));
  v_.SetCaret(1, 1);
  EXPECT_EQ(Sel(), (std::pair<int64_t, int64_t>(2, 2)));
  EXPECT_EQ(v_.ByteOffset(2), 3);
  std::string buf;
  v_.SetCaret(0, 3);
  EXPECT_EQ(v_.SelectedText(buf), "e\u0301b");
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{0, 0}));
}

// The mask reader yields a mask per character and keeps line feeds, also when the caller's buffer
// cuts a mask character.
TEST(MaskReader, MasksAcrossSmallBuffers) {
  const std::string want = "\u2022\u2022\n\u2022";
  for (size_t chunk : {1, 2, 4, 64}) {
    SCOPED_TRACE(chunk);
    io::BytesReader src("ab\nc");
    MaskReader m;
    m.Reset(&src, U'\u2022');
    std::string got;
    std::vector<uint8_t> buf(chunk);
    while (true) {
      auto n = m.Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(kEof));
        break;
      }
      ASSERT_GT(*n, 0u);
      got.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    EXPECT_EQ(got, want);
  }
  // A 4-byte buffer: the first mask and one byte of the second, then the rest of it.
  io::BytesReader src("ab\nc");
  MaskReader m;
  m.Reset(&src, U'\u2022');
  std::array<uint8_t, 4> b{};
  ASSERT_EQ(m.Read(b).value(), 4u);
  EXPECT_EQ(std::string(b.begin(), b.end()), want.substr(0, 4));
  ASSERT_EQ(m.Read(std::span(b).first(2)).value(), 2u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 2), want.substr(4, 2));
  // Invalid bytes are characters too, one mask each.
  io::BytesReader bad("\xff\xfe");
  m.Reset(&bad, U'*');
  EXPECT_EQ(m.Read(b).value(), 2u);
}

TEST_F(TextViewTest, BytesReadingAndSeeking) {
  Lay("h\u00e9llo");
  std::string buf;
  EXPECT_EQ(v_.Text(buf), "h\u00e9llo");
  EXPECT_EQ(buf.size(), 6u);
  StringSource ten("0123456789");
  v_.SetSource(&ten);
  EXPECT_EQ(v_.Seek(-3, 2), 7);
  std::array<uint8_t, 8> b{};
  auto n = v_.Read(b);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(*n)), "789");
  EXPECT_EQ(v_.Seek(0, 1), 10);
  EXPECT_TRUE(v_.Read(b).error().Is(kEof));
  EXPECT_EQ(v_.Seek(-4, 1), 6);
  EXPECT_EQ(v_.Seek(2, 0), 2);
  EXPECT_EQ(v_.Seek(5, 7), 2);  // an unknown whence leaves the cursor
  std::string out;
  auto w = v_.WriteTo([&](std::span<const uint8_t> s) -> Status {
    out.append(s.begin(), s.end());
    return {};
  });
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, 10);
  EXPECT_EQ(out, "0123456789");
  auto failing = v_.WriteTo([](std::span<const uint8_t>) -> Status { return Fail("disk full"); });
  EXPECT_EQ(failing.error().Text(), "disk full");
  // Runes at and before byte offsets, with invalid bytes one rune each.
  StringSource mixed("a\u00e9\xff\u20ac");
  v_.SetSource(&mixed);
  struct {
    int64_t off;
    char32_t at;
    int at_size;
    char32_t before;
    int before_size;
  } runes[] = {
      {0, U'a', 1, utf8::kRuneError, 0},
      {1, U'\u00e9', 2, U'a', 1},
      {3, utf8::kRuneError, 1, U'\u00e9', 2},
      {4, U'\u20ac', 3, utf8::kRuneError, 1},
      {2, utf8::kRuneError, 1, utf8::kRuneError, 1},
  };
  for (const auto& r : runes) {
    SCOPED_TRACE(r.off);
    auto at = v_.ReadRuneAt(r.off);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->rune, r.at);
    EXPECT_EQ(at->size, r.at_size);
    auto before = v_.ReadRuneBefore(r.off);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->rune, r.before);
    EXPECT_EQ(before->size, r.before_size);
  }
  EXPECT_TRUE(v_.ReadRuneAt(7).error().Is(kEof));
  EXPECT_EQ(v_.ReadRuneBefore(7)->rune, U'\u20ac');
}

TEST_F(TextViewTest, SparseRuneToByteMap) {
  Lay(std::string(300, 'x'));
  EXPECT_EQ(TV::RuneOffset(v_, 120), 120);
  EXPECT_EQ(TV::OffIndex(v_), (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {49, 49}, {99, 99}}));
  // A text of one-, two- and three-byte runes: every conversion agrees with a plain walk, in any
  // order, and from any stored entry.
  std::string text;
  std::vector<int64_t> offsets{0};
  for (int i = 0; i < 400; ++i) {
    text += i % 3 == 0 ? "a" : i % 3 == 1 ? "\u00e9" : "\u20ac";
    offsets.push_back(static_cast<int64_t>(text.size()));
  }
  Lay(text);
  for (int64_t r : {399, 3, 250, 49, 50, 400, 1000, -2, 151}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(v_.ByteOffset(r), offsets[static_cast<size_t>(std::clamp<int64_t>(r, 0, 400))]);
  }
  for (const auto& [runes, bytes] : TV::OffIndex(v_)) {
    EXPECT_TRUE(runes == 0 || runes % 50 == 49) << runes;
    EXPECT_EQ(bytes, offsets[static_cast<size_t>(runes)]);
  }
  // Invalid bytes are runes of one byte each, also where a chunk of the walk ends inside a
  // sequence, and a source that hands out a few bytes per read converts the same.
  std::string broken;
  for (int i = 0; i < 150; ++i) broken += i % 2 ? "a\xe2\x82\u20ac\xff" : "\xf0\x9f\x98\x80\xc3";
  std::vector<int64_t> at{0};
  for (size_t pos = 0; pos < broken.size();) {
    pos += utf8::DecodeRune(broken, pos).size;
    at.push_back(static_cast<int64_t>(pos));
  }
  const int64_t runes = static_cast<int64_t>(at.size()) - 1;
  for (size_t short_reads : {size_t{0}, size_t{3}}) {
    SCOPED_TRACE(short_reads);
    src_ = std::make_unique<EditSource>(broken, short_reads);
    v_.SetSource(src_.get());
    Relayout();
    ASSERT_EQ(v_.Len(), runes);
    for (int64_t r : {runes - 1, int64_t{0}, int64_t{97}, int64_t{250}, int64_t{251}, runes, int64_t{13}}) {
      EXPECT_EQ(v_.ByteOffset(r), at[static_cast<size_t>(r)]) << r;
    }
  }
  // A caret left past the end of a shorter new text converts to its length.
  StringSource shorter("abc");
  v_.SetSource(&shorter);
  EXPECT_EQ(TV::RuneOffset(v_, 200), 3);
}

TEST_F(TextViewTest, SingleLineCaretScrolling) {
  v_.SingleLine = true;
  Lay("a single line that is much wider than its view", {60, 30});
  EXPECT_EQ(v_.Dimensions().Size.X, 60);
  const int64_t full = v_.FullDimensions().Size.X;
  ASSERT_GT(full, 200);
  EXPECT_EQ(v_.ScrollBounds(), (image::Rectangle{{0, 0}, {full - 60, 0}}));
  // The caret just past the view's right edge: scrolled by exactly what shows its right edge.
  v_.SetCaret(20, 20);
  const Fixed x = TV::Index(v_).ClosestToRune(20).first.x;
  ASSERT_GT(x.Ceil(), 90);
  v_.ScrollToCaret();
  EXPECT_EQ(v_.ScrollOff(), (image::Point{x.Ceil() - 60, 0}));
  // A visible caret causes no scroll.
  v_.SetCaret(18, 18);
  v_.ScrollToCaret();
  EXPECT_EQ(v_.ScrollOff(), (image::Point{x.Ceil() - 60, 0}));
  // One to the left of the view scrolls to its left edge.
  v_.SetCaret(1, 1);
  v_.ScrollToCaret();
  EXPECT_EQ(v_.ScrollOff(), (image::Point{TV::Index(v_).ClosestToRune(1).first.x.Floor(), 0}));
  // The text end, and the wanted x of a single-line view: the width limit is the largest int,
  // which is -64 in 26.6.
  v_.MoveTextEnd(SelectionAction::kClear);
  const Fixed end_x = TV::Index(v_).ClosestToRune(v_.Len()).first.x;
  v_.ScrollToCaret();
  EXPECT_EQ(v_.ScrollOff(), (image::Point{full - 60, 0}));
  EXPECT_EQ(v_.CaretCoords().X, end_x.Float() - static_cast<float>(full - 60));
}

TEST_F(TextViewTest, CaretWidthAtTwoDensities) {
  for (auto [px, want_width] : {std::pair{1.0f, 2}, std::pair{4.0f, 4}}) {
    SCOPED_TRACE(px);
    Lay("ab", {400, 400}, {}, px);
    v_.SetCaret(1, 1);
    const CaretInfo ci = v_.CaretInfo();
    ops_.Reset();
    v_.PaintCaret(Ctx(ops_, {400, 400}, {}, px), Material(ops_, kCaret));
    auto paints = PaintsOf(ops_, kCaret);
    ASSERT_EQ(paints.size(), 1u);
    const image::Rectangle box = paints[0].Area();
    EXPECT_EQ(box.Dx(), want_width);
    EXPECT_EQ(box.Min.X + want_width / 2, ci.pos.X);
    EXPECT_EQ(box.Min.Y, std::max<int64_t>(ci.pos.Y - ci.ascent, 0));
    EXPECT_EQ(box.Max.Y, std::min<int64_t>(ci.pos.Y + ci.descent, v_.Dimensions().Size.Y));
  }
}

// Positions of the caret after stepping through the whole text by one grapheme at a time.
std::vector<int64_t> Walk(TextView& v, int dir) {
  std::vector<int64_t> out;
  for (int i = 0; i < 100; ++i) {
    v.MoveCaret(dir, dir);
    out.push_back(v.Selection().first);
    if (out.size() > 1 && out.back() == out[out.size() - 2]) break;
  }
  return out;
}

TEST_F(TextViewTest, RightToLeftAndMixedLines) {
  struct {
    const char* name;
    std::string text;
    io::system::TextDirection dir;
  } cases[] = {
      {"Hebrew", "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd", io::system::kRTL},
      {"Hebrew with points", "\u05e9\u05c1\u05dc\u05d5\u05b9\u05dd", io::system::kRTL},
      {"mixed in a left-to-right paragraph", "abc \u05d0\u05d1\u05d2 def", io::system::kLTR},
      {"mixed in a right-to-left paragraph", "\u05d0\u05d1 abc \u05d2\u05d3", io::system::kRTL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lay(c.text, {400, 400}, {}, 1, {c.dir == io::system::kRTL ? "he" : "en", c.dir});
    const int64_t len = v_.Len();
    ASSERT_EQ(len, static_cast<int64_t>(utf8::RuneCount(c.text)));
    std::set<int64_t> bounds(TV::Graphemes(v_).begin(), TV::Graphemes(v_).end());
    // Stepping forward and back lands on grapheme boundaries the index holds.
    v_.SetCaret(0, 0);
    for (int64_t r : Walk(v_, 1)) {
      EXPECT_TRUE(bounds.count(r)) << r;
      EXPECT_EQ(TV::Index(v_).ClosestToRune(r).first.runes, r);
    }
    EXPECT_EQ(v_.Selection().first, len);
    for (int64_t r : Walk(v_, -1)) EXPECT_TRUE(bounds.count(r)) << r;
    EXPECT_EQ(v_.Selection().first, 0);
    if (c.dir == io::system::kRTL) {
      // The line's right end is its start: a click right of it gives rune 0, left of it the end.
      const auto positions = TV::Index(v_).Positions();
      const auto [lo, hi] =
          std::minmax_element(positions.begin(), positions.end(),
                              [](const CombinedPos& a, const CombinedPos& b) { return a.x < b.x; });
      v_.MoveCoord({hi->x.Ceil() + 5, 8});
      EXPECT_EQ(v_.Selection().first, 0);
      v_.MoveCoord({lo->x.Floor() - 5, 8});
      EXPECT_EQ(v_.Selection().first, len);
    }
    // A click anywhere on the line lands on a position of the index at a boundary.
    const int64_t width = v_.FullDimensions().Size.X;
    for (int64_t x = -5; x <= width + 5; x += 3) {
      v_.MoveCoord({x, 8});
      const int64_t r = v_.Selection().first;
      EXPECT_TRUE(bounds.count(r)) << "x " << x << " rune " << r;
      bool held = false;
      for (const auto& p : TV::Index(v_).Positions()) held |= p.runes == r;
      EXPECT_TRUE(held) << r;
    }
  }
}

// The selection of a mixed line covers each run's glyphs: one region per direction change,
// each spanning the glyphs of its runs.
TEST_F(TextViewTest, SelectionRegionsMatchTheRuns) {
  Lay("abc \u05d0\u05d1\u05d2 def");
  const GlyphIndex& ix = TV::Index(v_);
  // The runs' extents from the glyphs.
  std::vector<std::pair<Fixed, Fixed>> runs;
  Fixed lo{INT32_MAX}, hi{INT32_MIN};
  for (const auto& g : ix.Glyphs()) {
    lo = std::min(lo, g.X);
    hi = std::max(hi, g.X + g.Advance);
    if (g.Flags.Has(text::kFlagRunBreak)) {
      runs.emplace_back(lo, hi);
      lo = Fixed{INT32_MAX};
      hi = Fixed{INT32_MIN};
    }
  }
  ASSERT_EQ(runs.size(), 3u);
  std::vector<Region> rs;
  v_.Regions(0, v_.Len(), rs);
  ASSERT_EQ(rs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rs[i].Bounds.Min.X, runs[i].first.Round());
    EXPECT_EQ(rs[i].Bounds.Max.X, runs[i].second.Round());
  }
  // Painted, the selection fills exactly those regions.
  v_.SetCaret(0, v_.Len());
  ops_.Reset();
  v_.PaintSelection(Ctx(ops_, {400, 400}), Material(ops_, kSel));
  auto paints = PaintsOf(ops_, kSel);
  ASSERT_EQ(paints.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(paints[i].Area(), rs[i].Bounds.Intersect({{0, 0}, v_.Dimensions().Size}));
}

TEST_F(TextViewTest, LineAndPageMoves) {
  // Lines of one letter, so columns line up.
  Lay("aaaa\naaaaaaaaa\naa\naaaaaaaaaaa");
  v_.SetCaret(2, 2);
  v_.MoveLines(1, SelectionAction::kClear);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{1, 2}));
  v_.MoveCaret(7, 7);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{1, 9}));
  // The wanted column survives the short line.
  v_.MoveLines(1, SelectionAction::kExtend);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{2, 2}));
  v_.MoveLines(1, SelectionAction::kExtend);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{3, 9}));
  EXPECT_EQ(v_.Selection(), (std::pair<int64_t, int64_t>(27, 14)));
  // After a line end the caret keeps to line ends.
  v_.MoveLineEnd(SelectionAction::kClear);
  EXPECT_EQ(v_.Selection(), (std::pair<int64_t, int64_t>(29, 29)));
  v_.MoveLines(-2, SelectionAction::kClear);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{1, 9}));
  v_.MoveLineStart(SelectionAction::kClear);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{1, 0}));
  v_.MoveLines(-7, SelectionAction::kClear);
  EXPECT_EQ(v_.CaretPos(), (ScreenPos{0, 0}));
  v_.SetCaret(18, 18);
  v_.MoveTextStart(SelectionAction::kExtend);
  EXPECT_EQ(v_.Selection(), (std::pair<int64_t, int64_t>(0, 18)));
  v_.MoveTextEnd(SelectionAction::kClear);
  EXPECT_EQ(v_.Selection(), (std::pair<int64_t, int64_t>(29, 29)));
  // A page is the view's height: from the top of a view two lines high, two lines down.
  Lay("1\n2\n3\n4\n5\n6", {200, 2 * 19 + 1});
  const int32_t line_step = TV::Index(v_).Lines()[1].y_off - TV::Index(v_).Lines()[0].y_off;
  Lay("1\n2\n3\n4\n5\n6", {200, 2 * line_step});
  v_.SetCaret(0, 0);
  v_.MovePages(1, SelectionAction::kClear);
  EXPECT_EQ(v_.CaretPos().line, 2);
  v_.MovePages(-5, SelectionAction::kClear);
  EXPECT_EQ(v_.CaretPos().line, 0);
}

TEST_F(TextViewTest, PaintingStaysInsideTheView) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\n";
  Lay(text, {120, 60});
  v_.ScrollRel(0, 100);
  v_.SetCaret(30, 80);
  ops_.Reset();
  const auto gtx = Ctx(ops_, {120, 60});
  v_.PaintSelection(gtx, Material(ops_, kSel));
  v_.PaintText(gtx, Material(ops_, kInk));
  v_.PaintCaret(gtx, Material(ops_, kCaret));
  const image::Rectangle view{{0, 0}, v_.Dimensions().Size};
  for (auto c : {kSel, kCaret}) {
    for (const auto& p : PaintsOf(ops_, c)) EXPECT_EQ(p.Area().Intersect(view), p.Area());
  }
  // Text batches: one per visible line, each at its first glyph; lines above were skipped.
  auto text_paints = PaintsOf(ops_, kInk);
  ASSERT_FALSE(text_paints.empty());
  EXPECT_LE(text_paints.size(), 6u);
  const GlyphIndex& ix = TV::Index(v_);
  for (const auto& p : text_paints) {
    bool found = false;
    for (const auto& l : ix.Lines()) found |= static_cast<float>(l.y_off - 100) == p.offset.Y;
    EXPECT_TRUE(found) << p.offset.Y;
    EXPECT_GE(p.offset.Y + 20, 0);
    EXPECT_LE(p.offset.Y - 20, 60);
  }
}

// Frames as a window runs them (the router reads each list), with a label beside the view.
TEST_F(TextViewTest, SteadyFrameAllocatesNothing) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "The quick brown fox jumps over the lazy dog. ";
  StringSource src(text);
  v_.SetSource(&src);
  v_.SetCaret(100, 400);
  const layout::SharedLocale locale({"en", io::system::kLTR});
  teglo::testing::FrameHarness h;
  auto frame = [&] {
    return h.Layout({300, 240}, {1, 1}, [&](layout::Context gtx) {
      gtx.Locale = locale;
      gtx.Constraints.Min = {};
      Label{.MaxLines = 1}.Layout(gtx, shaper_, font::Font{}, unit::Sp(16), "Notes",
                                  Material(*gtx.Ops, kInk));
      op::TransformStack t = op::Offset({0, 30}).Push(*gtx.Ops);
      gtx.Constraints.Max.Y -= 30;
      v_.Layout(gtx, &shaper_, font::Font{}, unit::Sp(16));
      v_.PaintSelection(gtx, Material(*gtx.Ops, kSel));
      v_.PaintText(gtx, Material(*gtx.Ops, kInk));
      v_.PaintCaret(gtx, Material(*gtx.Ops, kCaret));
      t.Pop();
      return v_.Dimensions();
    });
  };
  frame();
  frame();
  zorvik::testing::AllocCounter count;
  const layout::Dimensions d = frame();
  EXPECT_EQ(count.Allocations(), 0u);
  EXPECT_EQ(d.Size.Y, 210);  // the text is taller than the view
  EXPECT_LE(d.Size.X, 300);
  EXPECT_FALSE(PaintsOf(h.ops(), kInk).empty());
}

}  // namespace
}  // namespace teglo::widget
