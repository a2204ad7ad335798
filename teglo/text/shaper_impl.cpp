/*
 * Turns one paragraph of runes into shaped runs. ShapeText builds a single ShapingInput for the
 * whole paragraph, splits it by bidi level, then by resolved face, then by script, and shapes each
 * piece with HarfBuzz into a reused ShapingOutput. Faces enter faces_ through AddFace, either from
 * the collection at construction or from the font map's answers in ResolveFace. face_to_index_
 * keeps each parsed face at one index. Loading a face, or a query change the font map reports,
 * drops last_resolved_ so a stale answer is not reused.
 */
#include "teglo/text/shaper_impl.h"

#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "teglo/base/log.h"
#include "teglo/debug/debug.h"
#include "teglo/text/fontmap.h"
#include "teglo/text/quote.h"
#include "teglo/text/wrapper.h"

namespace teglo::text {
namespace {

using io::system::kLTR;
using io::system::kRTL;

// The text debug log: "[text] " lines while DAVIVARUVU holds "text".
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  // Returning before fmt::format means disabled logging never builds the string.
  if (!debug::Text()) return;
  LogLine("[text] " + fmt::format(format, std::forward<Args>(args)...));
}

// Positions from HarfBuzz are taken as they are, since each font's scale is set to the 26.6 size
// before shaping.
Fixed F(hb_position_t v) { return Fixed{v}; }

// ICU's script codes as HarfBuzz's ISO 15924 tags, converted once.
hb_script_t ScriptOf(UScriptCode code) {
  // The table is built on the first call and indexed by ICU script code, up to the largest code
  // this ICU reports; any code outside it maps to HB_SCRIPT_UNKNOWN.
  static const std::vector<hb_script_t> table = [] {
    std::vector<hb_script_t> t(static_cast<size_t>(u_getIntPropertyMaxValue(UCHAR_SCRIPT)) + 1);
    for (size_t c = 0; c < t.size(); ++c) {
      t[c] = hb_script_from_string(uscript_getShortName(static_cast<UScriptCode>(c)), -1);
    }
    return t;
  }();
  return code >= 0 && static_cast<size_t>(code) < table.size() ? table[code] : HB_SCRIPT_UNKNOWN;
}

UScriptCode RuneScript(char32_t r) {
  // ASCII letters are Latin and every other ASCII character is Common: no table look-up for
  // the most common runes.
  if (r < 0x80) return ((r | 0x20) >= 'a' && (r | 0x20) <= 'z') ? USCRIPT_LATIN : USCRIPT_COMMON;
  // A failed lookup counts as Unknown, which SplitByScript treats as a script of its own, not as
  // Common.
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(static_cast<UChar32>(r), &err);
  return U_FAILURE(err) ? USCRIPT_UNKNOWN : s;
}

}  // namespace

// The C destroy calls live here, so the header needs only forward declarations of these types.
void ShaperImpl::HbFontDeleter::operator()(hb_font_t* f) const { hb_font_destroy(f); }
void ShaperImpl::HbBufferDeleter::operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
void ShaperImpl::BidiDeleter::operator()(UBiDi* b) const { ubidi_close(b); }

// Collection faces get indices in collection order, so the first distinct face is index 0.
// SetQuery(Font{}) at the end gives ResolveFace a query (the default families) from the start.
ShaperImpl::ShaperImpl(bool system_fonts, std::span<const font::FontFace> collection)
    : font_map_(std::make_unique<internal::FontMap>(system_fonts)),
      buffer_(hb_buffer_create()),
      bidi_(ubidi_open()),
      wrapper_(std::make_unique<LineWrapper>()) {
  // The font map's scan messages are replayed into the text log.
  for (const std::string& line : font_map_->ScanLog()) Logf("{}", line);
  for (const font::FontFace& f : collection) {
    Load(f);
    default_faces_.push_back(f.Font.Typeface);
  }
  // HarfBuzz keeps its shaping plans per face itself: there is no font cache size to set.
  SetQuery(font::Font{});
}

ShaperImpl::~ShaperImpl() = default;

// Registering changes what the font map may answer, so the cached answer is dropped before the
// face gets its index.
void ShaperImpl::Load(const font::FontFace& f) {
  font_map_->Register(f.Face, font::DescriptionFromFont(f.Font));
  last_resolved_ = nullptr;
  AddFace(f.Face, f.Font);
}

// Faces are keyed by their parsed shaping face, so two FontFace values over one parsed face share
// an index and one hb_font_t. A new face's index is faces_.size() before the push, so indices stay
// dense, and nothing here removes a face.
int ShaperImpl::AddFace(const std::shared_ptr<const font::Face>& face, const font::Font& meta) {
  auto [it, inserted] = face_to_index_.try_emplace(face->ShapingFace(), static_cast<int>(faces_.size()));
  if (!inserted) return it->second;
  if (debug::Text()) {
    Logf("loaded face {}(style:{}, weight:{})", meta.Typeface, font::String(meta.Style),
         static_cast<int64_t>(meta.Weight));
  }
  FaceEntry e;
  e.face = face;
  e.font.reset(hb_font_create(face->ShapingFace()));
  e.meta = meta;
  faces_.push_back(std::move(e));
  // it->second already holds the new index, because try_emplace stored it before the push.
  return it->second;
}

// The font map's answer is compared by pointer with the last one, so a stretch of runes with the
// same answer skips AddFace's map lookup.
int ShaperImpl::ResolveFace(char32_t r) {
  const internal::ResolvedFace* resolved = font_map_->Resolve(r);
  if (resolved == nullptr) return -1;
  if (resolved != last_resolved_) {
    last_index_ = AddFace(resolved->face, font::FontFromDescription(resolved->description));
    last_resolved_ = resolved;
  }
  return last_index_;
}

void ShaperImpl::SetQuery(const font::Font& f) {
  std::span<const std::string> families = default_faces_;
  if (!f.Typeface.empty()) {
    auto parsed = parser_.Parse(f.Typeface);
    if (parsed) {
      families = *parsed;
    } else {
      Logf("Unable to parse typeface {}: {}", Quote(f.Typeface), parsed.error().Text());
    }
  }
  // The font map is never given an empty family list: with no default families and no usable
  // typeface it gets one empty name.
  static const std::string kEmpty;
  if (families.empty()) families = std::span<const std::string>(&kEmpty, 1);
  // Only style and weight go into the aspect; the family names travel in families.
  if (font_map_->SetQuery(families, font::DescriptionFromFont(font::Font{{}, f.Style, f.Weight}))) {
    last_resolved_ = nullptr;
  }
}

std::span<const ShapingOutput> ShaperImpl::ShapeText(Fixed ppem, const io::system::Locale& locale,
                                                     std::span<const char32_t> runes) {
  ShapingInput in;
  in.text = runes;
  in.run_start = 0;
  in.run_end = static_cast<int>(runes.size());
  in.direction = locale.Direction == kRTL ? kRTL : kLTR;
  in.level = in.direction == kRTL ? 1 : 0;
  in.size = ppem;
  if (!locale.Language.empty()) {
    in.language = hb_language_from_string(locale.Language.data(), static_cast<int>(locale.Language.size()));
  }
  // No split resolves a face for empty text, so face 0 is set here to give the empty run real line
  // metrics instead of the synthetic em box; with no faces it stays -1.
  if (runes.empty() && !faces_.empty()) in.face = 0;

  // The three passes alternate between two scratch vectors (bidi into 1, faces into 2, script back
  // into 1); each keeps the runs contiguous and in logical order.
  split_scratch1_.clear();
  SplitBidi(in, split_scratch1_);
  split_scratch2_.clear();
  SplitByFaces(split_scratch1_, split_scratch2_);
  split_scratch1_.clear();
  SplitByScript(split_scratch2_, split_scratch1_);

  // The outputs keep their glyph lists' capacity from call to call.
  if (out_scratch_.size() < split_scratch1_.size()) out_scratch_.resize(split_scratch1_.size());
  for (size_t i = 0; i < split_scratch1_.size(); ++i) Shape(split_scratch1_[i], out_scratch_[i]);
  return std::span<const ShapingOutput>(out_scratch_.data(), split_scratch1_.size());
}

// Set first so the early returns report the input's own level.
void ShaperImpl::SplitBidi(const ShapingInput& in, std::vector<ShapingInput>& out) {
  paragraph_level_ = in.level;
  if (in.run_start == in.run_end) {
    out.push_back(in);
    return;
  }
  // Without a right-to-left character or a directional control (all of them lie at U+0590 and
  // above) a left-to-right paragraph is one run at level 0.
  if (in.direction == kLTR && std::all_of(in.text.begin() + in.run_start, in.text.begin() + in.run_end,
                                          [](char32_t r) { return r < 0x590; })) {
    out.push_back(in);
    return;
  }
  // ICU works on UTF-16. utf16_to_rune_ maps UTF-16 positions back to rune indices, and it is read
  // at limit, which can equal the UTF-16 length, so it needs an entry for the end.
  internal::ToUtf16(in.text, in.run_start, in.run_end, utf16_, utf16_to_rune_);
  UErrorCode err = U_ZERO_ERROR;
  // The first strong character sets the paragraph's level; the input's direction is the fallback.
  ubidi_setPara(bidi_.get(), reinterpret_cast<const UChar*>(utf16_.data()), static_cast<int32_t>(utf16_.size()),
                in.direction == kRTL ? UBIDI_DEFAULT_RTL : UBIDI_DEFAULT_LTR, nullptr, &err);
  // If ICU fails, the whole range stays one run at the input's level.
  if (U_FAILURE(err)) {
    out.push_back(in);
    return;
  }
  paragraph_level_ = ubidi_getParaLevel(bidi_.get());
  int32_t length = static_cast<int32_t>(utf16_.size());
  for (int32_t pos = 0; pos < length;) {
    int32_t limit = length;
    UBiDiLevel level = 0;
    // Each call gives the end and level of the run starting at pos; the limit check stops the loop
    // if ICU makes no progress.
    ubidi_getLogicalRun(bidi_.get(), pos, &limit, &level);
    if (limit <= pos) break;
    ShapingInput run = in;
    run.run_start = utf16_to_rune_[pos];
    run.run_end = utf16_to_rune_[limit];
    run.level = level;
    // Odd levels are right to left: levels 1 and 3 are RTL, 2 is LTR.
    run.direction = (level & 1) != 0 ? kRTL : kLTR;
    out.push_back(run);
    pos = limit;
  }
}

// A new run starts wherever a rune resolves to a different face than the rune before it. With a
// Latin face 0 and a CJK face 1, "ab中" gives [0,2) on face 0 and [2,3) on face 1. Runes with no
// face get -1, which Shape turns into one em box.
void ShaperImpl::SplitByFaces(std::span<const ShapingInput> in, std::vector<ShapingInput>& out) {
  for (const ShapingInput& input : in) {
    if (input.run_start == input.run_end) {
      out.push_back(input);
      continue;
    }
    ShapingInput cur = input;
    cur.face = ResolveFace(input.text[input.run_start]);
    for (int i = input.run_start + 1; i < input.run_end; ++i) {
      int face = ResolveFace(input.text[i]);
      if (face == cur.face) continue;
      cur.run_end = i;
      out.push_back(cur);
      cur.run_start = i;
      cur.face = face;
    }
    cur.run_end = input.run_end;
    out.push_back(cur);
  }
}

// Example "(abc) αβ": '(' is Common and joins Latin at 'a'; ')' and the space stay Latin; 'α' at
// index 6 starts Greek. The result is [0,6) Latin and [6,8) Greek. A run of only Common runes gets
// Common's tag.
void ShaperImpl::SplitByScript(std::span<const ShapingInput> in, std::vector<ShapingInput>& out) {
  for (const ShapingInput& input : in) {
    if (input.run_start == input.run_end) {
      out.push_back(input);
      continue;
    }
    // The run's script is that of its first rune that is not Common; Common runes before it join
    // it, Common runes after a change stay with the run before them. Inherited runes (combining
    // marks) are a script of their own here.
    ShapingInput cur = input;
    UScriptCode current = USCRIPT_COMMON;
    bool found = false;  // whether the run has met a rune that is not Common
    for (int i = input.run_start; i < input.run_end; ++i) {
      UScriptCode s = RuneScript(input.text[i]);
      if (s == USCRIPT_COMMON || s == current) continue;
      if (found) {
        cur.run_end = i;
        cur.script = ScriptOf(current);
        out.push_back(cur);
        cur.run_start = i;
      }
      found = true;
      current = s;
    }
    cur.run_end = input.run_end;
    cur.script = ScriptOf(current);
    out.push_back(cur);
  }
}

// The full key is compared, so two glyphs that hash to one slot evict each other instead of
// returning wrong extents.
const ShaperImpl::Extents& ShaperImpl::GlyphExtents(FaceEntry& face, uint32_t glyph, Fixed size) {
  if (!face.extents) face.extents = std::make_unique<Extents[]>(kExtentsCache);
  uint64_t key = uint64_t{static_cast<uint32_t>(size.v)} << 32 | glyph;
  Extents& slot = face.extents[(glyph * 0x9E3779B1u ^ static_cast<uint32_t>(size.v)) % kExtentsCache];
  if (slot.key != key) {
    hb_glyph_extents_t ext{};
    hb_font_get_glyph_extents(face.font.get(), glyph, &ext);
    // An empty box from HarfBuzz falls back to the sbix image; if that also fails, the zero
    // extents are cached as they are.
    if (ext.width == 0 && ext.height == 0) {
      int32_t sbix[4];
      if (SbixExtents(face, glyph, size, sbix)) ext = {sbix[0], sbix[1], sbix[2], sbix[3]};
    }
    slot = Extents{key, F(ext.x_bearing), F(ext.y_bearing), F(ext.width), F(ext.height)};
  }
  return slot;
}

void ShaperImpl::Shape(const ShapingInput& in, ShapingOutput& out) {
  out.glyphs.clear();
  out.size = in.size;
  out.direction = in.direction;
  out.level = in.level;
  out.runes = Range{in.run_end - in.run_start, in.run_start};
  out.face = in.face;
  out.script = in.script;
  out.language = in.language;
  out.line_bounds = {};
  out.glyph_bounds = {};
  if (in.face < 0 || in.face >= static_cast<int>(faces_.size())) {
    // No face can be loaded at all: one box the size of the em stands for the whole run.
    out.face = -1;
    out.advance = in.size;
    ShapedGlyph g;
    g.width = g.height = g.x_advance = g.y_advance = in.size;
    g.cluster_index = in.run_start;
    g.rune_count = in.run_end - in.run_start;
    g.glyph_count = 1;
    out.glyphs.push_back(g);
    out.line_bounds.ascent = in.size;
    out.glyph_bounds.ascent = in.size;
    return;
  }

  hb_font_t* font = faces_[in.face].font.get();
  int scale_x = 0, scale_y = 0;
  hb_font_get_scale(font, &scale_x, &scale_y);
  // One hb_font_t serves runs of every size, so its scale is set to this run's size only when it
  // differs.
  if (scale_x != in.size.v || scale_y != in.size.v) hb_font_set_scale(font, in.size.v, in.size.v);

  hb_buffer_t* buf = buffer_.get();
  hb_buffer_clear_contents(buf);
  // The whole paragraph is added, with only [run_start, run_end) as the item range. HarfBuzz sees
  // the neighbours as context, and cluster values are rune indices in the paragraph.
  hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(in.text.data()), static_cast<int>(in.text.size()),
                      static_cast<unsigned>(in.run_start), in.run_end - in.run_start);
  hb_buffer_set_direction(buf, in.direction == kRTL ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  // A script of 0 is left unset, and hb_buffer_guess_segment_properties fills it, and any other
  // unset property, from the buffer's contents.
  if (in.script != 0) hb_buffer_set_script(buf, static_cast<hb_script_t>(in.script));
  if (in.language != nullptr) hb_buffer_set_language(buf, in.language);
  hb_buffer_guess_segment_properties(buf);
  hb_shape(font, buf, nullptr, 0);

  hb_font_extents_t fe{};
  hb_font_get_h_extents(font, &fe);
  out.line_bounds = Bounds{F(fe.ascender), F(fe.descender), F(fe.line_gap)};

  unsigned n = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
  out.glyphs.resize(n);
  Fixed advance;
  bool first_ink = true;
  FaceEntry& entry = faces_[in.face];
  for (unsigned i = 0; i < n; ++i) {
    ShapedGlyph& g = out.glyphs[i];
    const Extents& ext = GlyphExtents(entry, info[i].codepoint, in.size);
    g.width = ext.width;
    g.height = ext.height;
    g.x_bearing = ext.x_bearing;
    g.y_bearing = ext.y_bearing;
    g.x_advance = F(pos[i].x_advance);
    g.y_advance = F(pos[i].y_advance);
    g.x_offset = F(pos[i].x_offset);
    g.y_offset = F(pos[i].y_offset);
    g.cluster_index = static_cast<int>(info[i].cluster);
    g.glyph = info[i].codepoint;
    g.flags = hb_glyph_info_get_glyph_flags(&info[i]);
    advance += g.x_advance;
    Fixed top = g.y_bearing, bottom = g.y_bearing + g.height;
    // Y grows upward and height is negative, so a glyph with y_bearing 10 and height -14 spans
    // from 10 down to -4. The run keeps the highest top and the lowest bottom; with no glyphs both
    // stay zero.
    if (first_ink || top > out.glyph_bounds.ascent) out.glyph_bounds.ascent = top;
    if (first_ink || bottom < out.glyph_bounds.descent) out.glyph_bounds.descent = bottom;
    first_ink = false;
  }
  out.advance = advance;

  // Clusters: glyphs sharing a cluster value form one; its runes run up to the next larger
  // cluster value (the glyphs are in visual order, so that is the next cluster for a
  // left-to-right run and the previous one for a right-to-left run), or the run's end.
  bool rtl = in.direction == kRTL;
  // LTR example: clusters 0,0,2,3 with run_end 5 give rune counts 2,2,1,2 and glyph counts
  // 2,2,1,1. RTL example: clusters 3,2,0,0 give 5-3=2 for cluster 3, 3-2=1 for cluster 2, and
  // 2-0=2 for cluster 0.
  for (unsigned start = 0; start < n;) {
    unsigned end = start + 1;
    while (end < n && info[end].cluster == info[start].cluster) ++end;
    int next = in.run_end;
    if (!rtl && end < n) next = static_cast<int>(info[end].cluster);
    if (rtl && start > 0) next = static_cast<int>(info[start - 1].cluster);
    for (unsigned i = start; i < end; ++i) {
      out.glyphs[i].rune_count = next - static_cast<int>(info[start].cluster);
      out.glyphs[i].glyph_count = static_cast<int>(end - start);
    }
    start = end;
  }
}

}  // namespace teglo::text
