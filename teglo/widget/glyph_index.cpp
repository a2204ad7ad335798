/*
 * Builds, from shaped glyphs fed one at a time through Glyph, a list of caret positions (rune
 * offset, pixel place, line and column, run and direction) and one LineInfo per finished line.
 * Positions are only appended and the offset and line only grow, so the list stays sorted by rune
 * offset and by line and column; the binary searches in the Closest lookups rely on that order.
 * Locate combines those lookups with IncrementPosition to turn a rune range into selection
 * rectangles. Reset clears everything before another text is fed.
 */
#include "teglo/widget/glyph_index.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace teglo::widget {
namespace {

using text::Flags;

// Larger than any x, so the first glyph of a line always sets the line's minimum.
constexpr Fixed kLineMinStart{0x7FFFFFFF};

// a × i as the 32-bit value a 26.6 measure is.
Fixed Times(Fixed a, int64_t i) {
  // The product is taken in 64 bits and cut to 32 bits through an unsigned cast, which wraps
  // instead of overflowing a signed int.
  return Fixed{static_cast<int32_t>(static_cast<uint32_t>(int64_t{a.v} * i))};
}

int64_t Distance(Fixed a, Fixed b) { return std::abs(int64_t{a.v} - int64_t{b.v}); }

}  // namespace

void GlyphIndex::Reset() {
  glyphs_.clear();
  positions_.clear();
  lines_.clear();
  current_line_min_ = {};
  current_line_max_ = {};
  current_line_glyphs_ = 0;
  pos_ = {};
  cluster_advance_ = {};
  truncated_ = false;
  mid_cluster_ = false;
}

void GlyphIndex::InsertPosition(const CombinedPos& p) {
  // A soft wrap yields the same rune offset at the end of one line and the start of the next:
  // only the second stays. Two places of one offset on a line (where runs of opposite direction
  // meet) are both kept.
  if (!positions_.empty()) {
    CombinedPos& last = positions_.back();
    // A wrap after rune 10 gives (10, y 20) and then (10, y 40), and the second replaces the
    // first. An equal offset at the same x and y is collapsed the same way.
    if (last.runes == p.runes && (last.y != p.y || last.x == p.x)) {
      last = p;
      return;
    }
  }
  positions_.push_back(p);
}

void GlyphIndex::Glyph(const text::Glyph& g) {
  glyphs_.push_back(g);
  ++current_line_glyphs_;
  // Reset leaves the minimum at 0, which would stick as the first line's x_off, so the first glyph
  // restores the sentinel.
  if (positions_.empty()) {
    current_line_min_ = kLineMinStart;
    current_line_max_ = {};
  }
  current_line_min_ = std::min(current_line_min_, g.X);
  current_line_max_ = std::max(current_line_max_, g.X + g.Advance);

  const bool toward_origin = g.Flags.Has(text::kFlagTowardOrigin);
  const bool paragraph_break = g.Flags.Has(text::kFlagParagraphBreak);
  // inside marks the last glyph of a cluster that carries runes; only at that glyph are per-rune
  // positions added.
  const bool inside = g.Flags.Has(text::kFlagClusterBreak) && !paragraph_break && g.Runes > 0;
  pos_.toward_origin = toward_origin;
  // The first glyph of a cluster records the cluster's leading edge: its right side in a run
  // toward the origin, its left side otherwise.
  if (!mid_cluster_) {
    pos_.x = toward_origin ? g.X + g.Advance : g.X;
    pos_.y = g.Y;
    pos_.ascent = g.Ascent;
    pos_.descent = g.Descent;
    InsertPosition(pos_);
  }
  mid_cluster_ = !g.Flags.Has(text::kFlagClusterBreak);
  // A paragraph break's runes move the offset without positions of their own and without a column
  // step, and the cluster width starts over with this glyph's advance.
  if (paragraph_break) {
    cluster_advance_ = {};
    pos_.runes += g.Runes;
  }
  cluster_advance_ += g.Advance;
  if (inside) {
    pos_.y = g.Y;
    pos_.ascent = g.Ascent;
    pos_.descent = g.Descent;
    const Fixed width = cluster_advance_;
    int64_t count = g.Runes;
    int64_t runes_per_position = 1;
    if (g.Flags.Has(text::kFlagTruncator)) {
      // The truncator stands for all the runes it hides as one unit.
      count = 1;
      runes_per_position = g.Runes;
      truncated_ = true;
    }
    // The step uses integer division in 26.6 units. A left-to-right cluster 768 wide (12 px),
    // starting at 3200 with 3 runes, gets positions at 3456, 3712 and 3968. With a width of 100
    // and 3 runes, the step is 33 and the last position falls 1 short of the end.
    const Fixed step{static_cast<int32_t>(width.v / count)};
    // The cluster spans `width` from its visual start: in a right-to-left run that is this last
    // glyph's dot, in a left-to-right one the dot of its first glyph, which lies the earlier
    // glyphs' advances before this one.
    const Fixed start = toward_origin ? g.X : g.X + g.Advance - width;
    for (int64_t i = 1; i <= count; ++i) {
      pos_.x = toward_origin ? start + width - Times(step, i) : start + Times(step, i);
      pos_.runes += runes_per_position;
      pos_.line_col.col += static_cast<int>(runes_per_position);
      InsertPosition(pos_);
    }
    cluster_advance_ = {};
  }
  if (g.Flags.Has(text::kFlagRunBreak)) ++pos_.run_index;
  if (g.Flags.Has(text::kFlagLineBreak)) {
    // The line's ascent and descent are those of its last position, and y_off is the line-breaking
    // glyph's y.
    const CombinedPos last = positions_.empty() ? CombinedPos{} : positions_.back();
    LineInfo line{.x_off = current_line_min_,
                  .y_off = g.Y,
                  .width = current_line_max_ - current_line_min_,
                  .ascent = last.ascent,
                  .descent = last.descent,
                  .glyphs = current_line_glyphs_};
    lines_.push_back(line);
    ++pos_.line_col.line;
    pos_.line_col.col = 0;
    pos_.run_index = 0;
    current_line_min_ = kLineMinStart;
    current_line_max_ = {};
    current_line_glyphs_ = 0;
  }
}

// Returns the first position holding exactly rune, else the last one before it, or the first
// position when rune precedes all. For offsets 0, 3, 3, 7, rune 3 gives index 1, rune 5 gives
// index 2 and rune 9 gives index 3.
std::pair<CombinedPos, size_t> GlyphIndex::ClosestToRune(int64_t rune) const {
  if (positions_.empty()) return {CombinedPos{}, 0};
  auto it = std::partition_point(positions_.begin(), positions_.end(),
                                 [&](const CombinedPos& p) { return p.runes < rune; });
  size_t i = static_cast<size_t>(it - positions_.begin());
  if (i > 0) --i;
  for (size_t j = i; j < positions_.size() && positions_[j].runes <= rune; ++j) {
    if (positions_[j].runes == rune) return {positions_[j], j};
  }
  return {positions_[i], i};
}

CombinedPos GlyphIndex::ClosestToLineCol(ScreenPos lc) const {
  if (positions_.empty()) return {};
  // Finds the first position at or after lc, then steps back one and checks the next, which
  // prefers an exact match and otherwise yields the last position before lc. Column INT_MAX thus
  // gives a line's last position, and column 0 its first.
  auto it = std::partition_point(positions_.begin(), positions_.end(), [&](const CombinedPos& p) {
    return !(p.line_col.line > lc.line || (p.line_col.line == lc.line && p.line_col.col >= lc.col));
  });
  size_t i = static_cast<size_t>(it - positions_.begin());
  if (i > 0) --i;
  if (i + 1 < positions_.size() && positions_[i + 1].line_col == lc) return positions_[i + 1];
  return positions_[i];
}

CombinedPos GlyphIndex::ClosestToXY(Fixed x, int32_t y) const {
  if (positions_.empty()) return {};
  auto it = std::partition_point(positions_.begin(), positions_.end(),
                                 [&](const CombinedPos& p) { return int64_t{p.y} + p.descent.Round() < y; });
  if (it == positions_.end()) return positions_.back();
  const int line = it->line_col.line;
  CombinedPos closest = *it;
  int64_t closest_dist = Distance(x, it->x);
  for (++it; it != positions_.end() && it->line_col.line == line; ++it) {
    int64_t d = Distance(x, it->x);
    // Within half a pixel there is nothing better to look for.
    if (d < 32) return *it;
    if (d < closest_dist) {
      closest = *it;
      closest_dist = d;
    }
  }
  return closest;
}

std::pair<CombinedPos, bool> GlyphIndex::IncrementPosition(const CombinedPos& pos) const {
  auto [candidate, i] = ClosestToRune(pos.runes);
  while (candidate != pos && i + 1 < positions_.size()) candidate = positions_[++i];
  if (i + 1 < positions_.size()) return {positions_[i + 1], false};
  return {candidate, true};
}

Region GlyphIndex::MakeRegion(const LineInfo& line, int32_t y, Fixed start, Fixed end) {
  if (start > end) std::swap(start, end);
  // The bounds run from the ascent above the baseline y to the descent below it, and Baseline is
  // that descent, measured up from the bottom.
  const int32_t descent = line.descent.Floor();
  return Region{
      .Bounds = {{start.Round(), int64_t{y} - line.ascent.Ceil()}, {end.Round(), int64_t{y} + descent}},
      .Baseline = descent};
}

void GlyphIndex::Locate(image::Rectangle viewport, int64_t start, int64_t end,
                        std::vector<Region>& out) const {
  out.clear();
  if (start > end) std::swap(start, end);
  const CombinedPos caret_start = ClosestToRune(start).first;
  const CombinedPos caret_end = ClosestToRune(end).first;
  const int first_line = caret_start.line_col.line, last_line = caret_end.line_col.line;
  for (int line = first_line; line <= last_line && line >= 0 && static_cast<size_t>(line) < lines_.size();
       ++line) {
    const LineInfo& info = lines_[static_cast<size_t>(line)];
    const CombinedPos line_start = ClosestToLineCol({line, 0});
    // Lines wholly above the viewport are skipped, and the first line found wholly below it ends
    // the loop.
    if (int64_t{line_start.y} + line_start.descent.Ceil() < viewport.Min.Y) continue;
    if (int64_t{line_start.y} - line_start.ascent.Ceil() > viewport.Max.Y) break;
    const int32_t y = line_start.y;
    auto add = [&](Fixed from, Fixed to) { out.push_back(MakeRegion(info, y, from, to)); };
    if (line != first_line && line != last_line) {
      add(info.x_off, info.x_off + info.width);
      continue;
    }
    CombinedPos sel_start = line == first_line ? caret_start : line_start;
    const CombinedPos sel_end = line == last_line ? caret_end : ClosestToLineCol({line, INT_MAX});
    // Walk the line run by run from sel_start: runes of one direction in a row make one region,
    // and each change of direction starts the next.
    for (bool line_done = false; !line_done;) {
      const Fixed start_x = sel_start.x;
      if (sel_start.run_index == sel_end.run_index) {
        add(start_x, sel_end.x);
        break;
      }
      const bool direction = sel_start.toward_origin;
      CombinedPos cur = sel_start;
      while (true) {
        auto [next, at_end] = IncrementPosition(cur);
        if (at_end) {
          add(start_x, next.x);
          line_done = true;
          break;
        }
        if (next.run_index == cur.run_index) {
          cur = next;
          continue;
        }
        if (next.toward_origin != direction) {
          add(start_x, cur.x);
          sel_start = next;  // the walk starts again in the new run
          break;
        }
        if (next.run_index == sel_end.run_index) {
          add(start_x, sel_end.x);
          line_done = true;
          break;
        }
        cur = next;
      }
    }
  }
  // Regions are returned relative to the viewport's top left.
  for (Region& r : out) r.Bounds = r.Bounds.Sub(viewport.Min);
}

}  // namespace teglo::widget
