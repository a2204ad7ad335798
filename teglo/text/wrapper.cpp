/*
 * Prepare turns the shaped runs into per-position flags, a prefix sum of cluster advances and the
 * start of trailing white space, so the width of any span is one subtraction. Wrap then walks the
 * paragraph line by line. NextLineEnd picks the furthest allowed end that fits, and BuildLine cuts
 * the runs into pieces, shaping cuts that HarfBuzz flags again, and orders them visually. Grapheme
 * boundaries are computed only when the policy or a fallback needs them. Lines, pieces and ICU
 * iterators are reused across calls, so each Wrap overwrites the previous result.
 */
#include "teglo/text/wrapper.h"

#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <utility>

namespace teglo::text {
namespace {

// Bits of LineWrapper::flags_ at a rune position (a place between runes; n is the end).
constexpr uint8_t kBoundary = 1;   // a cluster boundary of the shaped runs: a place that can be cut
constexpr uint8_t kLine = 2;       // a line break opportunity
constexpr uint8_t kMandatory = 4;  // a line must end here (U+2028, vertical tab, form feed)
constexpr uint8_t kGrapheme = 8;   // a grapheme boundary

// Space and the ASCII controls 9 to 13 are matched by hand; above ASCII, ICU's White_Space
// property decides.
bool IsSpace(char32_t r) { return r == U' ' || (r >= 0x80 && u_isUWhiteSpace(static_cast<UChar32>(r))) || (r >= 9 && r <= 13); }

// The glyphs of clusters [from, to) of a run: a contiguous slice, at the front of a right-to-left
// run for its later runes.
std::pair<size_t, size_t> Slice(const ShapingOutput& run, int from, int to) {
  // Glyphs must be sorted by cluster, rising for left-to-right and falling for right-to-left, for
  // partition_point to work. Right-to-left clusters 5, 4, 3, 2 with from 3 and to 5 give [1, 3),
  // the glyphs of clusters 4 and 3.
  const auto& g = run.glyphs;
  if (run.direction == io::system::kRTL) {
    auto lo = std::partition_point(g.begin(), g.end(), [&](const ShapedGlyph& x) { return x.cluster_index >= to; });
    auto hi = std::partition_point(lo, g.end(), [&](const ShapedGlyph& x) { return x.cluster_index >= from; });
    return {static_cast<size_t>(lo - g.begin()), static_cast<size_t>(hi - g.begin())};
  }
  auto lo = std::partition_point(g.begin(), g.end(), [&](const ShapedGlyph& x) { return x.cluster_index < from; });
  auto hi = std::partition_point(lo, g.end(), [&](const ShapedGlyph& x) { return x.cluster_index < to; });
  return {static_cast<size_t>(lo - g.begin()), static_cast<size_t>(hi - g.begin())};
}

// Whether HarfBuzz marks cutting a run before the cluster starting at `at` unsafe: the pieces
// would shape differently on their own.
bool UnsafeCut(const ShapingOutput& run, int at) {
  // Only glyphs whose cluster is exactly `at` are checked, and bit 1 is HarfBuzz's unsafe-to-break
  // flag; a position with no glyph of its own is never unsafe.
  auto [lo, hi] = Slice(run, at, at + 1);
  for (size_t i = lo; i < hi; ++i) {
    if ((run.glyphs[i].flags & 1) != 0) return true;
  }
  return false;
}

}  // namespace

namespace internal {
void ToUtf16(std::span<const char32_t> text, int start, int end, std::u16string& out, std::vector<int>& map) {
  out.clear();
  map.clear();
  for (int i = start; i < end; ++i) {
    char32_t r = text[i];
    if (r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
    if (r > 0xFFFF) {
      // The high surrogate is 0xD800 + ((r − 0x10000) >> 10) folded into one constant: U+1F680
      // gives 0xD7C0 + 0x7D = 0xD83D, then 0xDC00 | 0x280 = 0xDE80.
      out += static_cast<char16_t>(0xD7C0 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 | (r & 0x3FF));
      // Both units of a pair map to rune i, an index into text and not relative to start.
      map.push_back(i);
    } else {
      out += static_cast<char16_t>(r);
    }
    map.push_back(i);
  }
  // This extra entry lets the iterator's final position, equal to the UTF-16 length, map to `end`.
  map.push_back(end);
}
}  // namespace internal

void LineWrapper::BreakIteratorDeleter::operator()(UBreakIterator* it) const { ubrk_close(it); }

LineWrapper::LineWrapper() = default;
LineWrapper::~LineWrapper() = default;

void LineWrapper::Prepare(std::span<const char32_t> paragraph, std::span<const ShapingOutput> runs) {
  const int n = static_cast<int>(paragraph.size());
  flags_.assign(static_cast<size_t>(n) + 1, 0);
  graphemes_ = false;
  // Cluster boundaries and the advance of each cluster, summed into prefix_.
  prefix_.assign(static_cast<size_t>(n) + 1, 0);
  // A run's first rune is marked as a boundary even when none of its glyphs names it as cluster.
  for (const ShapingOutput& run : runs) {
    if (run.runes.Offset <= n) flags_[run.runes.Offset] |= kBoundary;
    for (const ShapedGlyph& g : run.glyphs) {
      if (g.cluster_index < 0 || g.cluster_index >= n) continue;
      flags_[g.cluster_index] |= kBoundary;
      prefix_[g.cluster_index] += g.x_advance.v;
    }
  }
  flags_[n] |= kBoundary;
  int64_t sum = 0;
  // Exclusive prefix sum: advances of 640 at rune 0 and 320 at rune 2, with n = 3, give [0, 640,
  // 640, 960], so Width(0, 2) = 640.
  for (int i = 0; i <= n; ++i) {
    int64_t adv = prefix_[i];
    prefix_[i] = sum;
    sum += adv;
  }
  ws_start_.resize(static_cast<size_t>(n) + 1);
  ws_start_[0] = 0;
  // For "ab  c", positions 2 to 4 all get 2, where the spaces begin; a position after a non-space
  // rune holds itself.
  for (int i = 1; i <= n; ++i) ws_start_[i] = IsSpace(paragraph[i - 1]) ? ws_start_[i - 1] : i;
  if (n == 0) return;

  internal::ToUtf16(paragraph, 0, n, utf16_, utf16_to_rune_);
  std::string locale = config_->locale;
  std::replace(locale.begin(), locale.end(), '-', '_');
  UErrorCode err = U_ZERO_ERROR;
  // The iterator is reopened only when the locale changes; ICU locale IDs use underscores, hence
  // the replace above.
  if (!line_it_ || locale != line_locale_) {
    line_it_.reset(ubrk_open(UBRK_LINE, locale.c_str(), nullptr, 0, &err));
    line_locale_ = locale;
    if (U_FAILURE(err)) line_it_.reset();
    err = U_ZERO_ERROR;
  }
  if (!line_it_) return;  // no break opportunities: lines end only where the text does
  ubrk_setText(line_it_.get(), reinterpret_cast<const UChar*>(utf16_.data()), static_cast<int32_t>(utf16_.size()),
               &err);
  if (U_FAILURE(err)) return;
  // Position 0 from ubrk_first is skipped. Each later break, the text's end included, is mapped
  // back to a rune, and a hard rule status adds kMandatory.
  for (int32_t pos = ubrk_first(line_it_.get()); (pos = ubrk_next(line_it_.get())) != UBRK_DONE;) {
    int rune = utf16_to_rune_[static_cast<size_t>(pos)];
    uint8_t bits = kLine;
    int32_t status = ubrk_getRuleStatus(line_it_.get());
    if (status >= UBRK_LINE_HARD && status < UBRK_LINE_HARD_LIMIT) bits |= kMandatory;
    flags_[rune] |= bits;
  }
}

void LineWrapper::EnsureGraphemes() {
  if (graphemes_) return;
  graphemes_ = true;
  // graphemes_ is reset by each Prepare, so this runs at most once per paragraph; the text_ check
  // matters because an empty paragraph leaves utf16_ from the one before.
  if (utf16_.empty() || text_.empty()) return;
  UErrorCode err = U_ZERO_ERROR;
  if (!char_it_) {
    char_it_.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err));
    if (U_FAILURE(err)) {
      char_it_.reset();
      return;
    }
  }
  ubrk_setText(char_it_.get(), reinterpret_cast<const UChar*>(utf16_.data()), static_cast<int32_t>(utf16_.size()),
               &err);
  if (U_FAILURE(err)) return;
  for (int32_t pos = ubrk_first(char_it_.get()); (pos = ubrk_next(char_it_.get())) != UBRK_DONE;) {
    flags_[utf16_to_rune_[static_cast<size_t>(pos)]] |= kGrapheme;
  }
}

int LineWrapper::TrimEnd(int start, int end) const {
  // Clamped to start, then moved forward to a cluster boundary so widths are measured at a
  // cuttable place; with "ab  c", TrimEnd(0, 4) is 2.
  int w = std::max(start, ws_start_[end]);
  while (w < end && (flags_[w] & kBoundary) == 0) ++w;
  return w;
}

bool LineWrapper::Allowed(int pos, uint8_t mask) const {
  uint8_t f = flags_[pos];
  if ((f & kBoundary) == 0) return false;
  return pos == static_cast<int>(text_.size()) || (f & mask) != 0;
}

LineWrapper::LineEnd LineWrapper::NextLineEnd(int start) {
  const int n = static_cast<int>(text_.size());
  uint8_t mask = kLine;
  if (config_->policy == BreakPolicy::kAlways) {
    EnsureGraphemes();
    mask |= kGrapheme;
  }
  int last = -1, first_unfit = n;
  // Each allowed end is measured without its trailing white space; the scan stops at the first end
  // that does not fit, or right after taking a mandatory break.
  for (int e = start + 1; e <= n; ++e) {
    if (!Allowed(e, mask)) continue;
    if (Width(start, TrimEnd(start, e)) > limit_) {
      first_unfit = e;
      break;
    }
    last = e;
    if ((flags_[e] & kMandatory) != 0) break;
  }
  if (last >= 0) return {last, mask, false};
  // Not even the first unit fits.
  if (config_->policy != BreakPolicy::kWhenNecessary) return {first_unfit, mask, true};
  EnsureGraphemes();
  int first = -1;
  // The fallback uses grapheme boundaries inside the overlong unit; if even the first grapheme is
  // too wide, it is taken alone. Every end returned lies past start, so Wrap always advances.
  for (int g = start + 1; g < first_unfit; ++g) {
    if (!Allowed(g, kGrapheme)) continue;
    if (first < 0) first = g;
    if (Width(start, TrimEnd(start, g)) > limit_) break;
    last = g;
  }
  if (last >= 0) return {last, kGrapheme, false};
  return {first >= 0 ? first : first_unfit, kGrapheme, true};
}

int LineWrapper::PrevAllowed(int start, int end, uint8_t mask) const {
  for (int p = end - 1; p > start; --p) {
    if (Allowed(p, mask)) return p;
  }
  return -1;
}

int LineWrapper::TruncationCut(int start, int end) {
  // The room left once the truncator's advance is set aside; trailing white space counts only when
  // the trim is disabled.
  const int64_t room = limit_ - config_->truncator->advance.v;
  const bool trim = !config_->disable_trailing_whitespace_trim;
  auto fits = [&](int c) { return Width(start, trim ? TrimEnd(start, c) : c) <= room; };
  uint8_t mask = kLine;
  if (config_->policy == BreakPolicy::kAlways) {
    EnsureGraphemes();
    mask |= kGrapheme;
  }
  for (int c = end; c > start; --c) {
    if (Allowed(c, mask) && fits(c)) return c;
  }
  EnsureGraphemes();
  for (int c = end; c > start; --c) {
    if (Allowed(c, kGrapheme) && fits(c)) return c;
  }
  // When nothing fits before the truncator, the line holds the truncator alone.
  return start;
}

void LineWrapper::AddPiece(WrappedLine& line, const ShapingOutput& run, int from, int to) {
  if (line.runs.size() <= line.count) line.runs.resize(line.count + 1);
  WrappedRun& piece = line.runs[line.count++];
  piece.truncator = false;
  const int run_start = run.runes.Offset, run_end = run.runes.Offset + run.runes.Count;
  if (from == run_start && to == run_end) {
    piece.run = run;
    return;
  }
  // Run edges need no check. Only a cut inside the run at a flagged cluster is shaped again, with
  // the whole paragraph as text so the context around [from, to) is there.
  if ((from > run_start && UnsafeCut(run, from)) || (to < run_end && UnsafeCut(run, to))) {
    ShapingInput in;
    in.text = text_;
    in.run_start = from;
    in.run_end = to;
    in.direction = run.direction;
    in.level = run.level;
    in.face = run.face;
    in.size = run.size;
    in.script = run.script;
    in.language = run.language;
    shaper_->Shape(in, piece.run);
    return;
  }
  ShapingOutput& out = piece.run;
  auto [lo, hi] = Slice(run, from, to);
  out.glyphs.assign(run.glyphs.begin() + static_cast<ptrdiff_t>(lo), run.glyphs.begin() + static_cast<ptrdiff_t>(hi));
  out.advance = Fixed{};
  out.glyph_bounds = Bounds{};
  // A slice's advance and glyph bounds are summed again from its own glyphs, while line_bounds
  // stays the run's.
  for (size_t i = 0; i < out.glyphs.size(); ++i) {
    const ShapedGlyph& g = out.glyphs[i];
    out.advance += g.x_advance;
    Fixed top = g.y_bearing, bottom = g.y_bearing + g.height;
    if (i == 0 || top > out.glyph_bounds.ascent) out.glyph_bounds.ascent = top;
    if (i == 0 || bottom < out.glyph_bounds.descent) out.glyph_bounds.descent = bottom;
  }
  out.size = run.size;
  out.line_bounds = run.line_bounds;
  out.direction = run.direction;
  out.level = run.level;
  out.runes = Range{to - from, from};
  out.face = run.face;
  out.script = run.script;
  out.language = run.language;
}

int64_t LineWrapper::BuildLine(int start, int end, bool with_truncator) {
  // The slot at line_count_ is overwritten on each call until Wrap increments line_count_, so a
  // line can be rebuilt.
  if (lines_.size() <= line_count_) lines_.resize(line_count_ + 1);
  WrappedLine& line = lines_[line_count_];
  line.count = 0;
  if (text_.empty()) {
    if (!with_truncator) {
      // An empty paragraph's line holds its runs whole; under a truncator it holds only the
      // truncator.
      for (const ShapingOutput& run : runs_) AddPiece(line, run, 0, 0);
    }
  } else if (start < end) {
    // The runs overlapping [start, end), in logical order.
    auto first = std::partition_point(runs_.begin(), runs_.end(), [&](const ShapingOutput& r) {
      return r.runes.Offset + r.runes.Count <= start;
    });
    for (auto it = first; it != runs_.end() && it->runes.Offset < end; ++it) {
      int from = std::max(start, it->runes.Offset), to = std::min(end, it->runes.Offset + it->runes.Count);
      if (from < to) AddPiece(line, *it, from, to);
    }
  }

  // Trailing white space: zero advance when trimmed, else it keeps its advance but hangs.
  int64_t width = 0, hang = 0;
  const int ws = start < end ? TrimEnd(start, end) : end;
  const bool trim = !config_->disable_trailing_whitespace_trim;
  for (size_t i = 0; i < line.count; ++i) {
    ShapingOutput& run = line.runs[i].run;
    // With a truncator and the trim disabled, trailing white space is neither zeroed nor hung, so
    // it counts in the width.
    if (ws < end && run.runes.Offset + run.runes.Count > ws) {
      for (ShapedGlyph& g : run.glyphs) {
        if (g.cluster_index < ws) continue;
        if (trim) {
          run.advance -= g.x_advance;
          g.x_advance = Fixed{};
        } else if (!with_truncator) {
          hang += g.x_advance.v;
        }
      }
    }
    width += run.advance.v;
  }

  if (with_truncator) {
    if (line.runs.size() <= line.count) line.runs.resize(line.count + 1);
    WrappedRun& t = line.runs[line.count++];
    t.run = *config_->truncator;
    t.run.level = config_->paragraph_level;
    t.truncator = true;
    width += t.run.advance.v;
  }

  // Rule L2 over the runs' embedding levels.
  levels_.resize(line.count);
  visual_map_.resize(line.count);
  for (size_t i = 0; i < line.count; ++i) levels_[i] = line.runs[i].run.level;
  if (line.count > 0) {
    // visual_map_[v] is the logical index of the run shown at position v: levels 0, 1, 1 give 0,
    // 2, 1, so runs 1 and 2 get visual indexes 2 and 1.
    ubidi_reorderVisual(levels_.data(), static_cast<int32_t>(line.count), visual_map_.data());
    for (size_t v = 0; v < line.count; ++v) line.runs[static_cast<size_t>(visual_map_[v])].visual_index = static_cast<int>(v);
  }
  return width - hang;
}

LineWrapper::Result LineWrapper::Wrap(ShaperImpl& shaper, std::span<const char32_t> paragraph,
                                      std::span<const ShapingOutput> runs, int max_width, const WrapConfig& config) {
  shaper_ = &shaper;
  text_ = paragraph;
  runs_ = runs;
  config_ = &config;
  // Converts to 26.6 fixed point: 10 pixels becomes 640.
  limit_ = int64_t{max_width} * 64;
  line_count_ = 0;
  Prepare(paragraph, runs);

  const int n = static_cast<int>(paragraph.size());
  const bool limited = config.truncate_after_lines > 0 && config.truncator != nullptr;
  int truncated = 0;
  for (int start = 0;;) {
    // With truncate_after_lines 2, the line built while line_count_ is 1 is the last one allowed.
    bool last_allowed = limited && static_cast<int>(line_count_) + 1 >= config.truncate_after_lines;
    // An empty paragraph takes one forced line ending at 0; then start >= n ends the loop.
    LineEnd e = n == 0 ? LineEnd{0, kLine, true} : NextLineEnd(start);
    int64_t width = BuildLine(start, e.end, false);
    // Pieces shaped again can come out wider: step back to an earlier break while one exists.
    while (!e.forced && width > limit_) {
      int prev = PrevAllowed(start, e.end, e.mask);
      if (prev < 0) break;
      e.end = prev;
      width = BuildLine(start, e.end, false);
    }
    if (last_allowed && (e.end < n || config.text_continues)) {
      int cut = TruncationCut(start, e.end);
      BuildLine(start, cut, true);
      ++line_count_;
      // This counts every rune after the cut, including the cut part of this line; it is 0 when
      // all the text fits and only text_continues asked for the truncator.
      truncated = n - cut;
      break;
    }
    ++line_count_;
    start = e.end;
    if (start >= n) break;
  }
  return {std::span<const WrappedLine>(lines_.data(), line_count_), truncated};
}

}  // namespace teglo::text
