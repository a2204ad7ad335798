// The glyph index of a laid-out text: a searchable map between the three ways the text engine
// names a place in a text — a rune offset, a line and column, and a pixel position — built from
// the shaper's glyph stream. It records every glyph, every caret position (a place between runes
// where a caret may stand) and the metrics of every line, answers "the position closest to" a
// rune, a line and column or a point, steps from one position to the next, and computes the
// highlight rectangles of a rune range across lines and across runs of either direction.
//
//   GlyphIndex index;
//   index.Reset();
//   while (auto g = shaper.NextGlyph()) index.Glyph(*g);
//   auto [pos, i] = index.ClosestToRune(7);
//
// Positions are kept in reading order: within a line their rune offsets never decrease, and lines
// follow each other, so every query but the horizontal scan of one line is a bisection. The lists
// keep their storage across Reset, so relaying out a text of the same size allocates nothing.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "teglo/image/image.h"
#include "teglo/text/fixed.h"
#include "teglo/text/text.h"

namespace teglo::widget {

using text::Fixed;

// A line and a column (runes from the line's start), both from 0.
struct ScreenPos {
  int line = 0;
  int col = 0;
  friend constexpr bool operator==(ScreenPos, ScreenPos) = default;
};

// One caret position.
struct CombinedPos {
  int64_t runes = 0;  // rune offset from the start of the text
  ScreenPos line_col{};
  Fixed x{};       // the caret's x
  int32_t y = 0;   // the baseline of the position's line, whole pixels from the text's top
  Fixed ascent{};  // the line's, at this position
  Fixed descent{};
  int run_index = 0;           // the glyph run on the line, 0 at each line start
  bool toward_origin = false;  // in a right-to-left run
  friend constexpr bool operator==(const CombinedPos&, const CombinedPos&) = default;
};

// One laid-out line.
struct LineInfo {
  Fixed x_off{};      // the smallest glyph x on the line
  int32_t y_off = 0;  // the line's baseline
  Fixed width{};      // the largest glyph x + advance minus x_off
  Fixed ascent{};
  Fixed descent{};
  int glyphs = 0;  // glyphs on the line
  friend constexpr bool operator==(const LineInfo&, const LineInfo&) = default;
};

// A highlight rectangle: its bounds in pixels and the distance from its bottom edge up to the
// line's baseline.
struct Region {
  image::Rectangle Bounds{};
  int64_t Baseline = 0;
  friend constexpr bool operator==(const Region&, const Region&) = default;
};

class GlyphIndex {
 public:
  // Empties the lists (keeping their storage) and zeroes the rest.
  void Reset();
  // Indexes the next glyph of the layout.
  void Glyph(const text::Glyph& g);

  // The position of rune offset `rune` (an offset past the end: the last position; a negative
  // one: the first), with its index in Positions(). An empty index gives the zero position and 0.
  std::pair<CombinedPos, size_t> ClosestToRune(int64_t rune) const;
  // The position at the line and column; a column past the line's end gives its last position, a
  // line past the end the last position, a negative line the first.
  CombinedPos ClosestToLineCol(ScreenPos lc) const;
  // The position nearest the point: the first line whose descent reaches y (the last line below
  // the text), and on it the position whose x is nearest.
  CombinedPos ClosestToXY(Fixed x, int32_t y) const;
  // The position after pos, and whether pos was the last one (then pos itself comes back).
  std::pair<CombinedPos, bool> IncrementPosition(const CombinedPos& pos) const;
  // The highlight regions of the runes between start and end (in either order) whose lines meet
  // the viewport, relative to the viewport's corner, written into `out` (its storage reused).
  void Locate(image::Rectangle viewport, int64_t start, int64_t end, std::vector<Region>& out) const;
  // The region of line from x start to x end (in either order) at baseline y.
  static Region MakeRegion(const LineInfo& line, int32_t y, Fixed start, Fixed end);

  // Whether a truncator glyph was indexed.
  bool Truncated() const { return truncated_; }
  std::span<const text::Glyph> Glyphs() const { return glyphs_; }
  std::span<const CombinedPos> Positions() const { return positions_; }
  std::span<const LineInfo> Lines() const { return lines_; }

 private:
  void InsertPosition(const CombinedPos& p);

  std::vector<text::Glyph> glyphs_;
  std::vector<CombinedPos> positions_;
  std::vector<LineInfo> lines_;
  Fixed current_line_min_{};
  Fixed current_line_max_{};
  int current_line_glyphs_ = 0;
  CombinedPos pos_;
  Fixed cluster_advance_{};
  bool truncated_ = false;
  bool mid_cluster_ = false;
};

}  // namespace teglo::widget
