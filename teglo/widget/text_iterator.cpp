/*
 * Implements the glyph walk. ProcessGlyph counts lines, widens the ink padding, records the first
 * baseline and grows the visible bounds for one glyph, then says whether the walk may go on.
 * PaintGlyph builds on it: it gathers visible glyphs into the caller's batch and flushes the batch
 * at a line break, when it is full or when the walk ends. Flush paints a batch as an outline clip
 * filled with the material, plus any bitmap glyphs, shifted to where the batch starts.
 */
#include "teglo/widget/text_iterator.h"

#include <algorithm>

#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/text/shaper.h"

namespace teglo::widget {

bool TextIterator::ProcessGlyph(const text::Glyph& g, bool ok) {
  if (max_lines > 0) {
    // With a line limit, the last glyph that carries these flags sets how many runes count as
    // truncated.
    if (g.Flags.Has(text::kFlagTruncator | text::kFlagClusterBreak)) truncated = g.Runes;
    if (g.Flags.Has(text::kFlagLineBreak)) ++lines_seen;
    // Once max_lines line breaks have been seen, a paragraph break ends the walk before that glyph
    // is measured or painted.
    if (lines_seen == max_lines && g.Flags.Has(text::kFlagParagraphBreak)) return false;
  }
  // Ink beyond the logical box: the bounds are relative to the dot, y down.
  padding.Min.X = std::min<int64_t>(padding.Min.X, g.Bounds.Min.X.Floor());
  // Padding starts at zero and only moves outward, so it keeps Min <= 0 <= Max. Ink right of the
  // advance or below the descent raises Max, and ink left of the dot or above the ascent lowers
  // Min.
  padding.Max.X = std::max<int64_t>(padding.Max.X, (g.Bounds.Max.X - g.Advance).Ceil());
  padding.Min.Y = std::min<int64_t>(padding.Min.Y, (g.Bounds.Min.Y + g.Ascent).Floor());
  padding.Max.Y = std::max<int64_t>(padding.Max.Y, (g.Bounds.Max.Y - g.Descent).Ceil());

  const image::Rectangle box{{g.X.Floor(), int64_t{g.Y} - g.Ascent.Ceil()},
                             {(g.X + g.Advance).Ceil(), int64_t{g.Y} + g.Descent.Ceil()}};
  // The first glyph seeds bounds and baseline even when it lies outside the viewport.
  if (!first) {
    first = true;
    baseline = g.Y;
    bounds = box;
  }
  const bool above = box.Max.Y < viewport.Min.Y;
  const bool below = box.Min.Y > viewport.Max.Y;
  const bool left = box.Max.X < viewport.Min.X;
  const bool right = box.Min.X > viewport.Max.X;
  visible = !above && !below && !left && !right;
  if (visible) {
    // Grown per coordinate, so an empty box (a glyph without advance) still counts.
    bounds.Min.X = std::min(bounds.Min.X, box.Min.X);
    bounds.Min.Y = std::min(bounds.Min.Y, box.Min.Y);
    bounds.Max.X = std::max(bounds.Max.X, box.Max.X);
    bounds.Max.Y = std::max(bounds.Max.Y, box.Max.Y);
  }
  // Only a glyph below the viewport stops the walk. Glyphs above it or beside it do not, because a
  // later line may still be visible.
  return ok && !below;
}

bool TextIterator::PaintGlyph(op::Ops& ops, text::Shaper& shaper, const text::Glyph& g, GlyphBatch& batch) {
  const bool r = ProcessGlyph(g, true);
  if (visible) {
    if (batch.size == 0) {
      // The batch is placed by its first glyph's pen position, in viewport-relative pixels.
      line_off = {g.X.Float() - static_cast<float>(viewport.Min.X),
                  static_cast<float>(int64_t{g.Y} - viewport.Min.Y)};
    }
    batch.glyphs[batch.size++] = g;
  }
  // Batches never span a line break, so the single offset taken from the first glyph holds for the
  // whole batch.
  if (g.Flags.Has(text::kFlagLineBreak) || batch.size == GlyphBatch::kCapacity || !r)
    Flush(ops, shaper, batch);
  return r;
}

void TextIterator::Flush(op::Ops& ops, text::Shaper& shaper, GlyphBatch& batch) const {
  if (batch.size == 0) return;
  op::TransformStack t = op::Affine(f32::AffineId().Offset(line_off)).Push(ops);
  op::clip::Stack c = op::clip::Outline{shaper.Shape(batch.View())}.Op().Push(ops);
  material.Add(ops);
  op::paint::PaintOp{}.Add(ops);
  c.Pop();
  op::CallOp bitmaps = shaper.Bitmaps(batch.View());
  if (bitmaps.List() != nullptr) bitmaps.Add(ops);
  t.Pop();
  batch.size = 0;
}

}  // namespace teglo::widget
