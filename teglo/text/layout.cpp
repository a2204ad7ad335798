// Paragraph line layout: LayoutRunes of the shaping driver.
#include <algorithm>
#include <string_view>
#include <utility>

#include "teglo/base/fatal.h"
#include "teglo/base/saturate.h"
#include "teglo/text/document.h"
#include "teglo/text/shaper_impl.h"
#include "teglo/text/wrapper.h"

namespace teglo::text {
namespace {

using io::system::kLTR;
using io::system::kRTL;

bool IsParagraphSeparator(char32_t r) {
  switch (r) {
    case 0x0A:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

BreakPolicy PolicyOf(WrapPolicy p) {
  switch (p) {
    case WrapPolicy::kWords:
      return BreakPolicy::kNever;
    case WrapPolicy::kGraphemes:
      return BreakPolicy::kAlways;
    case WrapPolicy::kHeuristically:
      break;
  }
  return BreakPolicy::kWhenNecessary;
}

Line ToLine(std::span<const WrappedRun> runs, io::system::TextDirection dir) {
  Line line;
  if (runs.empty()) return line;
  line.runs.resize(runs.size());
  line.visual_order.resize(runs.size());
  int runes = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    const ShapingOutput& in = runs[i].run;
    RunLayout& out = line.runs[i];
    const int face_index = std::max(in.face, 0);
    out.glyphs.reserve(in.glyphs.size());
    for (const ShapedGlyph& g : in.glyphs) out.glyphs.push_back(internal::ToLayoutGlyph(g, in.size, face_index));
    out.visual_position = runs[i].visual_index;
    out.runes = Range{in.runes.Count, runes};
    out.advance = in.advance;
    out.ppem = in.size;
    out.direction = in.direction == kRTL ? kRTL : kLTR;
    out.face = in.face;
    line.visual_order[static_cast<size_t>(runs[i].visual_index)] = static_cast<int>(i);
    runes += in.runes.Count;
    line.width += in.advance;
    line.ascent = std::max(line.ascent, in.line_bounds.ascent);
    line.descent = std::max(line.descent, in.line_bounds.gap - in.line_bounds.descent);
    line.line_height = std::max(line.line_height, in.size);
  }
  Fixed x;
  for (int i : line.visual_order) {
    line.runs[static_cast<size_t>(i)].x = x;
    x += line.runs[static_cast<size_t>(i)].advance;
  }
  line.direction = dir;
  line.rune_count = runes;
  return line;
}

// The dropped line feed at rune `index`: a glyph of no width that is read last in either
// direction.
void InsertTrailingSyntheticNewline(Line& line, int index) {
  if (line.runs.empty()) return;
  RunLayout& run = line.runs.back();
  ++line.rune_count;
  ++run.runes.Count;
  LayoutGlyph g;
  g.cluster_index = index;
  g.rune_count = 1;
  if (run.direction == kRTL) {
    run.glyphs.insert(run.glyphs.begin(), g);
  } else {
    run.glyphs.push_back(g);
  }
}

// The truncator stands for every hidden rune; its glyph read last carries the count (the first
// glyph of a right-to-left run is read last), so that the counts read add up to the text.
void SetTruncatedCount(Line& line, int count) {
  if (line.runs.empty()) return;
  RunLayout& run = line.runs.back();
  line.rune_count += count - run.runes.Count;
  run.truncator = true;
  run.runes.Count = count;
  for (LayoutGlyph& g : run.glyphs) g.rune_count = 0;
  if (run.glyphs.empty()) return;
  (run.direction == kRTL ? run.glyphs.front() : run.glyphs.back()).rune_count = count;
}

}  // namespace

namespace internal {
LayoutGlyph ToLayoutGlyph(const ShapedGlyph& g, Fixed ppem, int face_index) {
  if (face_index < 0 || face_index > 0xFFFF) Fatal("face index out of bounds");
  if (ppem.v < 0 || ppem.v > 0xFFFF) Fatal("ppem out of bounds");
  LayoutGlyph out;
  out.id = PackGlyphID(static_cast<uint16_t>(face_index), ppem, g.glyph);
  out.cluster_index = g.cluster_index;
  out.glyph_count = g.glyph_count;
  out.rune_count = g.rune_count;
  out.x_advance = g.x_advance;
  out.y_advance = g.y_advance;
  out.x_offset = g.x_offset;
  out.y_offset = g.y_offset;
  out.bounds = FixedRect{{g.x_bearing, -g.y_bearing}, {g.x_bearing + g.width, -g.y_bearing - g.height}};
  return out;
}
}  // namespace internal

Document ShaperImpl::LayoutRunes(const Parameters& params, std::span<char32_t> runes) {
  // A line limit counts only when it is positive, also for the text that follows this paragraph.
  const bool limited = params.MaxLines > 0;
  bool has_newline = false;
  bool force_truncate = params.ForceTruncate;
  if (!runes.empty() && runes.back() == U'\n') {
    runes = runes.first(runes.size() - 1);
    has_newline = true;
    if (limited) force_truncate = true;
  }
  for (char32_t& r : runes) {
    if (IsParagraphSeparator(r)) r = U' ';
  }

  const io::system::TextDirection dir = params.Locale.Direction == kRTL ? kRTL : kLTR;
  WrapConfig config;
  config.direction = dir;
  config.truncate_after_lines = limited ? params.MaxLines : 0;
  config.text_continues = force_truncate;
  config.policy = PolicyOf(params.WrapPolicy);
  config.disable_trailing_whitespace_trim = params.DisableSpaceTrim;
  config.locale = params.Locale.Language;
  SetQuery(params.Font);
  if (limited) {
    std::u32string truncator;
    if (params.Truncator.empty()) {
      truncator = U"\u2026";
    } else {
      AppendRunes(truncator, params.Truncator);
    }
    auto outs = ShapeText(params.PxPerEm, params.Locale, truncator);
    // Only the first run: the truncator is one run at the end of the last line. Its clusters
    // count runes of its own text, which the line never refers to.
    truncator_ = outs.front();
    config.truncator = &truncator_;
  }
  std::span<const ShapingOutput> shaped = ShapeText(params.PxPerEm, params.Locale, runes);
  config.paragraph_level = paragraph_level_;
  LineWrapper::Result wrapped = wrapper_->Wrap(*this, runes, shaped, params.MaxWidth, config);

  int truncated = wrapped.truncated;
  const bool has_truncator =
      truncated >= 1 || (force_truncate && limited && static_cast<int>(wrapped.lines.size()) == params.MaxLines);
  if (has_truncator && has_newline) {
    ++truncated;
    has_newline = false;
  }

  Document doc;
  doc.lines.reserve(wrapped.lines.size());
  for (const WrappedLine& w : wrapped.lines) doc.lines.push_back(ToLine(w.Runs(), dir));
  Line& last = doc.lines.back();
  if (has_newline) InsertTrailingSyntheticNewline(last, static_cast<int>(runes.size()));
  if (has_truncator) SetTruncatedCount(last, truncated);

  Fixed h = params.LineHeight;
  if (h.v == 0) {
    for (const Line& l : doc.lines) h = std::max(h, l.line_height);
  }
  const float scale = params.LineHeightScale == 0 ? 1.2f : params.LineHeightScale;
  const Fixed line_height{SaturateCast<int32_t>(h.Float() * scale * 64.0f)};
  int y = 0;
  doc.align_width = params.MinWidth;
  for (size_t i = 0; i < doc.lines.size(); ++i) {
    Line& l = doc.lines[i];
    l.line_height = line_height;
    y = i == 0 ? l.ascent.Ceil() : y + l.line_height.Round();
    l.y_offset = y;
    doc.align_width = std::max(doc.align_width, l.width.Ceil());
  }
  doc.alignment = params.Alignment;
  doc.unread_rune_count = 0;
  return doc;
}

Document ShaperImpl::LayoutString(const Parameters& params, std::string_view text) {
  scratch_runes_.clear();
  AppendRunes(scratch_runes_, text);
  // LayoutRunes shapes the truncator into its own storage, so the buffer is not touched again.
  return LayoutRunes(params, scratch_runes_);
}

}  // namespace teglo::text
