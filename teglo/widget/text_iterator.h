// The glyph walker shared by Label and the text view: decides for each glyph of a layout whether
// it lies inside a viewport, gathers the bounds of the visible glyphs and how far their ink
// reaches beyond them, counts lines and truncated runes, and paints glyphs in batches that end at
// a line break, at 32 glyphs or at the first glyph below the viewport.
//
//   TextIterator it{.viewport = {{0, 0}, max}, .material = material};
//   GlyphBatch batch;
//   while (auto g = shaper.NextGlyph())
//     if (!it.PaintGlyph(ops, shaper, *g, batch)) break;
//
// Coordinates are the text's (y down, whole-pixel baselines); painting places each batch
// relative to the viewport's corner.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "teglo/f32/f32.h"
#include "teglo/image/image.h"
#include "teglo/op/op.h"
#include "teglo/op/ops.h"
#include "teglo/text/text.h"

namespace teglo::text {
class Shaper;
}

namespace teglo::widget {

// The glyphs of one painted batch; lives on the caller's stack, so painting allocates nothing
// per glyph.
struct GlyphBatch {
  static constexpr size_t kCapacity = 32;
  std::array<text::Glyph, kCapacity> glyphs;
  size_t size = 0;

  std::span<const text::Glyph> View() const { return {glyphs.data(), size}; }
};

struct TextIterator {
  image::Rectangle viewport{};  // the area of interest, text coordinates
  int max_lines = 0;            // above 0: iteration ends at the paragraph break after the last line
  op::CallOp material{};        // the paint of every batch

  int64_t truncated = 0;       // runes the truncator stands for
  int lines_seen = 0;          // line breaks so far
  f32::Point line_off{};       // where the current batch starts, relative to viewport.Min
  image::Rectangle padding{};  // how far ink reaches beyond the glyph boxes (Min <= 0 <= Max)
  image::Rectangle bounds{};   // the visible glyphs' boxes
  bool visible = false;        // the last glyph lies inside the viewport
  bool first = false;          // a glyph has been processed
  int32_t baseline = 0;        // of the first glyph

  // Takes the glyph into account; true while it lies inside or before the viewport (not below)
  // and ok.
  bool ProcessGlyph(const text::Glyph& g, bool ok);
  // ProcessGlyph, then adds a visible glyph to the batch and paints the batch at a line break,
  // when full or when iteration ends here. Returns ProcessGlyph's answer.
  bool PaintGlyph(op::Ops& ops, text::Shaper& shaper, const text::Glyph& g, GlyphBatch& batch);
  // Paints what the batch holds (nothing when empty) and empties it.
  void Flush(op::Ops& ops, text::Shaper& shaper, GlyphBatch& batch) const;
};

}  // namespace teglo::widget
