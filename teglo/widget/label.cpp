/*
 * Lays out a label: the shaper receives the text and parameters taken from the context's
 * constraints and units, a TextIterator paints the shaped glyphs into a recorded macro, and the
 * macro is replayed under a clip widened by the ink's overhang. The result is the constrained
 * size, a baseline measured from the bottom, and whether the text was truncated. The shaper must
 * finish LayoutString before its glyphs are read.
 */
#include "teglo/widget/label.h"

#include <algorithm>
#include <limits>

#include "teglo/io/semantic.h"
#include "teglo/op/clip/clip.h"
#include "teglo/text/shaper.h"
#include "teglo/widget/text_iterator.h"

namespace teglo::widget {

namespace internal {
text::Fixed PxFixed(int64_t px) { return text::Fixed::FromInt(static_cast<int32_t>(px)); }
// Saturates rather than wraps, so an unbounded maximum constraint above the int range becomes the
// int maximum.
int ClampToInt(int64_t v) {
  return static_cast<int>(
      std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}
}  // namespace internal

std::pair<layout::Dimensions, TextInfo> Label::LayoutDetailed(const layout::Context& gtx, text::Shaper& lt,
                                                              const font::Font& font, unit::Sp size,
                                                              std::string_view txt,
                                                              op::CallOp text_material) const {
  const layout::Constraints cs = gtx.Constraints;
  text::Parameters params{.Font = font,
                          .Alignment = Alignment,
                          .PxPerEm = internal::PxFixed(gtx.Sp(size)),
                          .MaxLines = MaxLines,
                          .Truncator = Truncator,
                          .WrapPolicy = WrapPolicy,
                          .MinWidth = internal::ClampToInt(cs.Min.X),
                          .MaxWidth = internal::ClampToInt(cs.Max.X),
                          .Locale = gtx.Locale.Get(),
                          .LineHeightScale = LineHeightScale,
                          .LineHeight = internal::PxFixed(gtx.Sp(LineHeight))};
  // Must come before NextGlyph, which reads the glyphs of this layout.
  lt.LayoutString(params, txt);
  op::Ops& ops = *gtx.Ops;
  // The glyphs are recorded first because the clip depends on it.padding, which is only known once
  // every glyph has been painted.
  op::MacroOp m = op::Record(ops);
  TextIterator it{.viewport = {{0, 0}, cs.Max}, .max_lines = MaxLines, .material = text_material};
  io::semantic::LabelOp{txt}.Add(ops);
  GlyphBatch batch;
  while (std::optional<text::Glyph> g = lt.NextGlyph()) {
    if (!it.PaintGlyph(ops, lt, *g, batch)) break;
  }
  // Writes out glyphs still held in the batch when the loop ends.
  it.Flush(ops, lt, batch);
  op::CallOp call = m.Stop();
  // The clip reaches as far as the ink overhangs, so a tall accent is not cut, and no further.
  op::clip::Stack c = op::clip::Rect{{it.padding.Min, cs.Max.Add(it.padding.Max)}}.Push(ops);
  call.Add(ops);
  layout::Dimensions dims{.Size = cs.Constrain(it.bounds.Size())};
  // Counted from the bottom edge: a size of 40 with it.baseline 30 gives 10.
  dims.Baseline = dims.Size.Y - it.baseline;
  // Popped only after the call is added, so the replayed glyphs are drawn inside the clip.
  c.Pop();
  return {dims, TextInfo{it.truncated}};
}

}  // namespace teglo::widget
