// A laid-out paragraph: its lines, each with its runs in logical order and their visual order,
// each run with its glyphs and the metrics the glyph iteration of the public shaper needs. A
// document owns its lists; it is what the paragraph cache keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "teglo/io/system.h"
#include "teglo/text/fixed.h"
#include "teglo/text/shaper_impl.h"
#include "teglo/text/text.h"

namespace teglo::text {

struct LayoutGlyph {
  GlyphID id = 0;
  int cluster_index = 0;  // rune index, in the paragraph, of the cluster's first rune
  int glyph_count = 0;    // glyphs in the cluster; 0 only for the synthetic newline glyph
  int rune_count = 0;     // runes in the cluster
  Fixed x_advance, y_advance;
  Fixed x_offset, y_offset;
  FixedRect bounds;  // ink relative to the dot, y growing downward
  friend bool operator==(const LayoutGlyph&, const LayoutGlyph&) = default;
};

struct RunLayout {
  int visual_position = 0;          // the run's place in the line's visual order
  Fixed x;                          // the run's left edge from the line's left edge
  std::vector<LayoutGlyph> glyphs;  // left to right, as the engine orders them
  Range runes;                      // Offset counts from the start of the line
  Fixed advance;
  Fixed ppem;
  io::system::TextDirection direction;  // kRTL for a right-to-left run, else kLTR
  int face = -1;                        // the driver's face index; -1: none
  bool truncator = false;               // the run is the truncation marker
};

struct Line {
  std::vector<RunLayout> runs;  // logical order
  std::vector<int> visual_order;  // visual_order[v]: index in runs of the run shown v-th from the left
  Fixed width, ascent, descent, line_height;
  io::system::TextDirection direction;  // the paragraph's
  int rune_count = 0;                   // runes the line stands for, a truncation's hidden runes included
  int y_offset = 0;                     // whole pixels: the baseline's distance from the top of the text
};

struct Document {
  std::vector<Line> lines;
  text::Alignment alignment = text::Alignment::kStart;
  int align_width = 0;        // whole pixels: the width alignment works against
  int unread_rune_count = 0;  // runes after the last laid-out paragraph cut off by the line limit
};

namespace internal {
// One shaped glyph as a laid-out glyph of a run at `ppem` in face `face_index`. A face index or a
// ppem outside 0 ... 65535 cannot be packed into a GlyphID: fatal stops ("face index out of
// bounds", "ppem out of bounds").
LayoutGlyph ToLayoutGlyph(const ShapedGlyph& g, Fixed ppem, int face_index);
}  // namespace internal

}  // namespace teglo::text
