/*
 * Turns text into positioned glyphs and caches the costly steps. LayoutText splits the text, taken
 * from a string or a reader, into paragraphs that keep their line feeds. It lays each one out
 * through a cache keyed by the text and the layout parameters, shares a line limit among them and
 * gives every line its baseline. Next then walks lines, runs and glyphs one glyph per call,
 * working out X from running advances and the line's alignment and setting break flags. Shape and
 * Bitmaps turn a run into a clip path or a bitmap macro through per-run caches.
 */
#include "teglo/text/shaper.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "teglo/base/utf8.h"
#include "teglo/text/document.h"
#include "teglo/text/lru.h"
#include "teglo/text/shaper_impl.h"

namespace teglo::text {
namespace {

// A laid-out paragraph is found again by its text (the line feed included) and every parameter
// that changes its lines. The alignment is applied while iterating, so it is no part of the key.
struct LayoutKey {
  Fixed ppem;
  int max_width = 0, min_width = 0, max_lines = 0;
  std::string str;
  std::string truncator;
  io::system::Locale locale;
  font::Font font;
  bool force_truncate = false;
  WrapPolicy wrap_policy = WrapPolicy::kHeuristically;
  Fixed line_height;
  float line_height_scale = 0;
  bool disable_space_trim = false;
  // Equality compares the whole locale and font, the hash only some of their fields; keys that
  // compare equal still hash alike, which is all the cache needs.
  friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};

struct LayoutKeyHash {
  size_t operator()(const LayoutKey& k) const {
    uint64_t h = 0x9E3779B97F4A7C15u;
    // Each word is folded in by xor, multiply and shift-xor, so the order of the mix calls changes
    // the hash.
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 0xBF58476D1CE4E5B9u; h ^= h >> 31; };
    mix(std::hash<std::string_view>{}(k.str));
    mix(std::hash<std::string_view>{}(k.truncator));
    mix(std::hash<std::string_view>{}(k.locale.Language));
    mix(std::hash<std::string_view>{}(k.font.Typeface));
    mix(static_cast<uint32_t>(k.ppem.v));
    // Two 32-bit fields share one word: max width 300 and min width 100 become 100 << 32 | 300.
    mix(static_cast<uint32_t>(k.max_width) | uint64_t{static_cast<uint32_t>(k.min_width)} << 32);
    mix(static_cast<uint32_t>(k.max_lines) | uint64_t{static_cast<uint32_t>(k.line_height.v)} << 32);
    // Equal floats hash alike: 0 and -0 compare equal, so both hash as 0.
    mix(k.line_height_scale == 0 ? 0 : std::bit_cast<uint32_t>(k.line_height_scale));
    // Bit layout: direction in bits 0-7, style 8-15, weight 16-31, wrap policy 32-39, force
    // truncate bit 40, space trim bit 41.
    mix(uint64_t{k.locale.Direction.value} | uint64_t{static_cast<uint8_t>(k.font.Style)} << 8 |
        uint64_t{static_cast<uint16_t>(k.font.Weight)} << 16 | uint64_t{static_cast<uint8_t>(k.wrap_policy)} << 32 |
        uint64_t{k.force_truncate} << 40 | uint64_t{k.disable_space_trim} << 41);
    return static_cast<size_t>(h);
  }
};

constexpr size_t kReadBuffer = 4096;

// The byte stream of a text, read through one reused buffer.
class BufferedReader {
 public:
  void Reset(io::Reader* r) {
    r_ = r;
    pos_ = end_ = 0;
    // With no reader the stream counts as failed, so Fill returns false without calling Read.
    failed_ = r == nullptr;
  }
  // Appends bytes up to and including the next line feed; false when the stream failed or ended
  // before one.
  bool ReadParagraph(std::string& out) {
    for (;;) {
      if (pos_ == end_ && !Fill()) return false;
      const uint8_t* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', end_ - pos_);
      // The count includes the line feed: with "ab\ncd" buffered, 3 bytes are taken and "cd" waits
      // for the next call. With no line feed the whole rest is appended and the loop refills, so a
      // paragraph may span several reads.
      size_t n = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - start) + 1 : end_ - pos_;
      out.append(reinterpret_cast<const char*>(start), n);
      pos_ += n;
      if (nl != nullptr) return true;
    }
  }
  // Whether one more byte can be read; the byte stays unread.
  bool Peek() { return pos_ < end_ || Fill(); }
  // Every byte the stream still yields.
  void ReadRest(std::string& out) {
    while (pos_ < end_ || Fill()) {
      out.append(reinterpret_cast<const char*>(buf_.data() + pos_), end_ - pos_);
      pos_ = end_;
    }
  }

 private:
  // On a failed or ended stream, bytes already appended stay in out; LayoutText still lays them
  // out as a last paragraph.
  bool Fill() {
    if (failed_) return false;
    if (buf_.empty()) buf_.resize(kReadBuffer);
    Result<size_t> n = r_->Read(buf_);
    // An error ends the text, as the end of the stream does; so does a reader that breaks its
    // word and returns nothing.
    if (!n || *n == 0) {
      failed_ = true;
      return false;
    }
    pos_ = 0;
    // A count larger than the buffer is cut to its size, so end_ never passes the buffer.
    end_ = std::min(*n, buf_.size());
    return true;
  }

  io::Reader* r_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  // Starts failed, so every read returns nothing until Reset is given a reader.
  bool failed_ = true;
};

}  // namespace

struct Shaper::State {
  ShaperConfig config;
  std::unique_ptr<ShaperImpl> impl;
  LRU<LayoutKey, std::shared_ptr<const Document>, LayoutKeyHash> layout_cache;
  BufferedReader reader;
  std::string paragraph, rest;
  std::u32string runes;
  // One reused key: its strings keep their capacity between lookups, and Put stores a copy of it.
  LayoutKey probe;
  size_t paragraph_layouts = 0;  // cache misses, for tests
  struct CachedPath {
    // The ops the spec was recorded into are held with it, for as long as the cache entry lives.
    std::shared_ptr<op::Ops> ops;
    op::clip::PathSpec spec;
  };
  GlyphLRU<CachedPath> path_cache;
  struct CachedMacro {
    std::shared_ptr<op::Ops> ops;
    op::CallOp call;
  };
  GlyphLRU<CachedMacro> bitmap_cache;

  // The current text: its lines point into the paragraphs' shared documents, kept alive here.
  struct TextLine {
    const Line* line;
    int y_offset;
  };
  std::vector<std::shared_ptr<const Document>> paragraphs;
  std::vector<TextLine> lines;
  Alignment alignment = Alignment::kStart;
  int align_width = 0;
  int unread_rune_count = 0;

  // The iteration.
  size_t line = 0, run = 0, glyph = 0;
  Fixed advance;
  // The alignment offset of the current line, worked out once per line.
  size_t aligned_line = SIZE_MAX;
  Fixed line_align;
  bool done = false;
  bool paragraph_break = false;  // the glyph before stood for a line feed
  Glyph paragraph_start;         // the caret place after a final line feed

  // Idempotent: the implementation is built once, from the config as it stands at the first call.
  void Init() {
    if (impl) return;
    impl = std::make_unique<ShaperImpl>(!config.disable_system_fonts, config.collection);
  }
  std::shared_ptr<const Document> LayoutParagraph(std::string_view text, const Parameters& p);
  void Append(const std::shared_ptr<const Document>& doc);
  void LayoutText(Parameters p, io::Reader* r, std::string_view str, bool from_reader);
  std::optional<Glyph> Next();
};

std::shared_ptr<const Document> Shaper::State::LayoutParagraph(std::string_view text, const Parameters& p) {
  LayoutKey& k = probe;
  k.ppem = p.PxPerEm;
  k.max_width = p.MaxWidth;
  k.min_width = p.MinWidth;
  k.max_lines = p.MaxLines;
  k.str.assign(text);
  k.truncator.assign(p.Truncator);
  k.locale.Language.assign(p.Locale.Language);
  k.locale.Direction = p.Locale.Direction;
  k.font.Typeface.assign(p.Font.Typeface);
  k.font.Style = p.Font.Style;
  k.font.Weight = p.Font.Weight;
  k.force_truncate = p.ForceTruncate;
  k.wrap_policy = p.WrapPolicy;
  k.line_height = p.LineHeight;
  k.line_height_scale = p.LineHeightScale;
  k.disable_space_trim = p.DisableSpaceTrim;
  // A hit returns the shared document; only a miss decodes the UTF-8 into runes and counts a
  // layout.
  if (std::shared_ptr<const Document>* hit = layout_cache.Get(k)) return *hit;
  runes.clear();
  AppendRunes(runes, text);
  ++paragraph_layouts;
  auto doc = std::make_shared<const Document>(impl->LayoutRunes(p, runes));
  // Evicting an older document from the cache does not free it while a text's paragraphs still
  // hold it.
  layout_cache.Put(k, doc);
  return doc;
}

void Shaper::State::Append(const std::shared_ptr<const Document>& doc) {
  paragraphs.push_back(doc);
  // The lines point into doc, which paragraphs keeps alive until the next layout clears both.
  for (const Line& l : doc->lines) lines.push_back({&l, 0});
  // The widest paragraph sets the alignment width for all lines of the text.
  align_width = std::max(align_width, doc->align_width);
}

void Shaper::State::LayoutText(Parameters p, io::Reader* r, std::string_view str, bool from_reader) {
  Init();
  // The size follows the platform's scale: a size a glyph identifier cannot hold is clamped
  // rather than stopping the program.
  p.PxPerEm.v = std::clamp(p.PxPerEm.v, 0, 0xFFFF);
  line = run = glyph = 0;
  aligned_line = SIZE_MAX;
  advance = Fixed{};
  done = false;
  paragraph_break = false;
  paragraphs.clear();
  lines.clear();
  align_width = 0;
  unread_rune_count = 0;
  alignment = p.Alignment;

  // No reader, or an empty string: one empty paragraph, so the text has a line for the caret.
  if (from_reader ? r == nullptr : str.empty()) {
    p.ForceTruncate = false;
    Append(LayoutParagraph({}, p));
  } else {
    const int max_lines = p.MaxLines;
    reader.Reset(r);
    size_t at = 0;
    for (bool text_done = false; !text_done;) {
      std::string_view para;
      if (from_reader) {
        paragraph.clear();
        // The text ends when no line feed is found or no byte follows one: "a\n" gives one
        // paragraph and no empty one after it.
        text_done = !reader.ReadParagraph(paragraph) || !reader.Peek();
        para = paragraph;
      } else {
        size_t nl = str.find('\n', at);
        size_t end = nl == std::string_view::npos ? str.size() : nl + 1;
        para = str.substr(at, end - at);
        at = end;
        text_done = at == str.size();
      }
      // An empty paragraph is laid out only as the first, as when a reader yields nothing at all.
      if (para.empty() && !lines.empty()) continue;
      p.ForceTruncate = !text_done && max_lines > 0;
      std::shared_ptr<const Document> doc = LayoutParagraph(para, p);
      if (max_lines > 0) {
        const int count = static_cast<int>(doc->lines.size());
        // The limit is shared out: with 3 lines and a first paragraph of 2, the next is laid out
        // with MaxLines 1.
        if (count == p.MaxLines) {
          // The limit is used up: the truncator stands for the rest of the text as well.
          if (!text_done) {
            if (from_reader) {
              rest.clear();
              reader.ReadRest(rest);
              // The unread runes are counted so that the truncator's last glyph can account for
              // them in its Runes.
              unread_rune_count = static_cast<int>(utf8::RuneCount(rest));
            } else {
              unread_rune_count = static_cast<int>(utf8::RuneCount(str.substr(at)));
            }
          }
          text_done = true;
        } else {
          p.MaxLines -= count;
        }
      }
      Append(doc);
    }
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = *lines[i].line;
    // The first baseline is the ceiling of the first line's ascent, and each next adds its rounded
    // line height: ascent 11.3 and heights 15.6 give 12, 28, 44.
    lines[i].y_offset = i == 0 ? l.ascent.Ceil() : lines[i - 1].y_offset + l.line_height.Round();
  }
}

std::optional<Glyph> Shaper::State::Next() {
  if (done) return std::nullopt;
  for (;;) {
    if (line >= lines.size()) {
      // A line feed at the very end yields one more glyph, the caret place at the start of the
      // next line.
      if (paragraph_break) {
        paragraph_break = false;
        return paragraph_start;
      }
      return std::nullopt;
    }
    const Line& l = *lines[line].line;
    if (run >= l.runs.size()) {
      ++line;
      run = glyph = 0;
      advance = Fixed{};
      continue;
    }
    if (aligned_line != line) {
      line_align = Align(alignment, l.direction, l.width, align_width);
      aligned_line = line;
    }
    const Fixed align = line_align;
    const int32_t y = lines[line].y_offset;
    const RunLayout& r = l.runs[run];
    // Only the empty text has an empty first run; its one glyph ends the iteration.
    if (line == 0 && run == 0 && r.glyphs.empty()) {
      // The empty text: one glyph, the caret's place.
      done = true;
      Glyph g;
      g.X = align;
      g.Y = y;
      g.Ascent = l.ascent;
      g.Descent = l.descent;
      g.Flags = kFlagLineBreak | kFlagRunBreak | kFlagClusterBreak;
      return g;
    }
    if (glyph < r.glyphs.size()) {
      // Backward runs emit their glyphs from the last stored to the first, each at the run advance
      // minus the advances emitted so far: with run advance 30 and stored advances 10 and 20, the
      // last glyph lands at 10 and the first at 0.
      const bool rtl = r.direction.Progression() == io::system::TextProgression::kTowardOrigin;
      const size_t n = r.glyphs.size();
      const LayoutGlyph& lg = r.glyphs[rtl ? n - 1 - glyph : glyph];
      Fixed offset;
      if (rtl) {
        advance += lg.x_advance;
        offset = r.advance - advance;
      } else {
        offset = advance;
        advance += lg.x_advance;
      }
      Glyph g;
      g.ID = lg.id;
      g.X = offset + align + r.x;
      g.Y = y;
      g.Advance = lg.x_advance;
      g.Ascent = l.ascent;
      g.Descent = l.descent;
      g.Offset = {lg.x_offset, lg.y_offset};
      g.Bounds = lg.bounds;
      g.Runes = static_cast<uint32_t>(lg.rune_count);
      g.Flags = r.truncator ? kFlagTruncator : Flags{};
      ++glyph;
      const bool end_of_run = glyph == n;
      bool end_of_text = false;
      if (end_of_run) {
        g.Flags |= kFlagRunBreak;
        if (run + 1 == l.runs.size()) {
          g.Flags |= kFlagLineBreak;
          end_of_text = line + 1 == lines.size();
        }
      }
      // Worked out after glyph moved on, so it compares with the next glyph in emission order;
      // end_of_run is tested first, so the index never passes the end.
      const bool end_of_cluster =
          end_of_run || r.glyphs[rtl ? n - 1 - glyph : glyph].cluster_index != lg.cluster_index;
      // A truncator run counts as one cluster: only its last glyph carries runes, its own plus the
      // text it hides.
      if (r.truncator) {
        if (end_of_run) {
          g.Flags |= kFlagClusterBreak;
          g.Runes = static_cast<uint32_t>(lg.rune_count) + static_cast<uint32_t>(unread_rune_count);
        } else {
          g.Runes = 0;
        }
      } else if (end_of_cluster) {
        g.Flags |= kFlagClusterBreak;
      } else {
        // Runes go on a cluster's last glyph only, so summing Runes over all glyphs counts each
        // rune once.
        g.Runes = 0;
      }
      if (rtl) g.Flags |= kFlagTowardOrigin;
      if (paragraph_break) {
        g.Flags |= kFlagParagraphStart;
        paragraph_break = false;
      }
      // A layout glyph with no glyph count is taken for a line feed: it marks a paragraph break
      // and flags the next glyph emitted as a paragraph start.
      if (lg.glyph_count == 0) {
        g.Flags |= kFlagParagraphBreak;
        paragraph_break = true;
        if (end_of_text) {
          paragraph_start = Glyph{};
          paragraph_start.X = Align(alignment, l.direction, Fixed{}, align_width);
          paragraph_start.Y = g.Y + l.line_height.Round();
          paragraph_start.Ascent = g.Ascent;
          paragraph_start.Descent = g.Descent;
          paragraph_start.Flags = kFlagLineBreak | kFlagRunBreak | kFlagClusterBreak | kFlagParagraphStart;
        }
      }
      return g;
    }
    ++run;
    glyph = 0;
    advance = Fixed{};
  }
}

uint32_t NextGlyphCacheSeed() {
  // Relaxed order is enough, as only the counter's value is shared. The step is odd, so 0, which
  // Hash takes for no seed yet, returns only after 2^32 calls; the first two seeds are 0xE88177E3
  // and 0xD102EFC6.
  static std::atomic<uint32_t> counter{0};
  constexpr uint32_t kStep = 0xE88177E3u;
  return counter.fetch_add(kStep, std::memory_order_relaxed) + kStep;
}

ShaperOption WithCollection(std::span<const font::FontFace> collection) {
  // The collection is copied into the option, so the span need not outlive it.
  return [c = std::vector<font::FontFace>(collection.begin(), collection.end())](ShaperConfig& config) {
    config.collection = c;
  };
}

ShaperOption NoSystemFonts() {
  return [](ShaperConfig& config) { config.disable_system_fonts = true; };
}

Shaper::Shaper() = default;
Shaper::~Shaper() = default;
Shaper::Shaper(Shaper&&) noexcept = default;
Shaper& Shaper::operator=(Shaper&&) noexcept = default;

Shaper::State& Shaper::S() {
  // The state is created on first use, so a moved-from Shaper starts over with an empty one.
  if (!s_) s_ = std::make_unique<State>();
  return *s_;
}

Shaper NewShaperWithOptions(std::span<const ShaperOption> options) {
  Shaper s;
  Shaper::State& st = s.S();
  // Options are applied before Init, so the implementation sees the final config.
  for (const ShaperOption& o : options) o(st.config);
  st.Init();
  return s;
}

void Shaper::Layout(const Parameters& params, io::Reader* r) { S().LayoutText(params, r, {}, true); }

void Shaper::LayoutString(const Parameters& params, std::string_view text) {
  S().LayoutText(params, nullptr, text, false);
}

// No state means nothing laid out, so no glyph; NextGlyph never creates state.
std::optional<Glyph> Shaper::NextGlyph() { return s_ ? s_->Next() : std::nullopt; }

op::clip::PathSpec Shaper::Shape(std::span<const Glyph> run) {
  State& s = S();
  // A Shaper made without NewShaperWithOptions has no implementation until here.
  s.Init();
  const uint64_t hash = s.path_cache.Hash(run);
  // The cache keys on positions relative to the first glyph, so the same run at another X hits and
  // gets the same spec.
  if (State::CachedPath* hit = s.path_cache.Get(hash, run)) return hit->spec;
  auto ops = std::make_shared<op::Ops>();
  op::clip::PathSpec spec = s.impl->Shape(*ops, run);
  s.path_cache.Put(hash, run, {std::move(ops), spec});
  return spec;
}

op::CallOp Shaper::Bitmaps(std::span<const Glyph> run) {
  State& s = S();
  s.Init();
  const uint64_t hash = s.bitmap_cache.Hash(run);
  // As in Shape, a hit needs the same glyph identifiers, relative positions and offsets, not just
  // the same hash.
  if (State::CachedMacro* hit = s.bitmap_cache.Get(hash, run)) return hit->call;
  auto ops = std::make_shared<op::Ops>();
  op::CallOp call = s.impl->Bitmaps(*ops, run);
  s.bitmap_cache.Put(hash, run, {std::move(ops), call});
  return call;
}

namespace internal {
// Both counters read 0 on a Shaper whose state or implementation was never created.
size_t BitmapDecodes(const Shaper& s) { return s.s_ && s.s_->impl ? s.s_->impl->BitmapDecodes() : 0; }
size_t ParagraphLayouts(const Shaper& s) { return s.s_ ? s.s_->paragraph_layouts : 0; }
}  // namespace internal

}  // namespace teglo::text
