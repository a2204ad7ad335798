// The shaping driver behind the public text shaper: it owns a font map (the system's fonts and
// the faces given to it), keeps the faces that glyph identifiers refer to (a face's position in
// that list is its face index, for the driver's life), sets the font query of each layout, and
// shapes a paragraph of runes into runs split by bidi level, face and script.
//
//   ShaperImpl d(/*system_fonts=*/false, font::builtin::Collection());
//   d.SetQuery(params.Font);
//   for (const ShapingOutput& run : d.ShapeText(params.PxPerEm, params.Locale, runes)) ...
//
// HarfBuzz shapes with each font's scale set to the 26.6 size, so every position comes out in
// 26.6 pixels; ICU gives the bidi level runs and the scripts. A driver is used by one thread at
// a time; it has no lock. Parsed faces are shared with other drivers, its HarfBuzz fonts, buffer
// and bidi object are its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "teglo/font/font.h"
#include "teglo/io/system.h"
#include "teglo/text/family_list.h"
#include "teglo/text/fixed.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/ops.h"
#include "teglo/text/text.h"

struct hb_font_t;
struct hb_buffer_t;
struct hb_language_impl_t;
struct UBiDi;

namespace teglo::text {

struct Document;
class LineWrapper;

namespace internal {
class FontMap;
struct ResolvedFace;
}  // namespace internal

// HarfBuzz's language handle (hb_language_t): interned, compared by identity; null when unset.
using Language = const hb_language_impl_t*;

// Runes [Offset, Offset + Count) of a paragraph.
struct Range {
  int Count = 0;
  int Offset = 0;
  friend constexpr bool operator==(Range, Range) = default;
};

// One glyph as the shaping engine placed it, in 26.6 pixels. Offsets and bearings follow the
// font's axes (y up): y_bearing is the top of the ink above the baseline and height is negative.
struct ShapedGlyph {
  Fixed width, height;
  Fixed x_bearing, y_bearing;
  Fixed x_advance, y_advance;
  Fixed x_offset, y_offset;
  int cluster_index = 0;  // rune index, in the paragraph, of the cluster's first rune
  int rune_count = 0;     // runes in the glyph's cluster
  int glyph_count = 0;    // glyphs in the glyph's cluster
  uint32_t glyph = 0;     // the font's glyph number
  // HarfBuzz's glyph flags: bit 0 unsafe to break before this glyph's cluster (the text must be
  // shaped again when cut there), bit 1 unsafe to concatenate.
  uint32_t flags = 0;
};

// Font-wide or ink extents of a run: ascent above the baseline (positive), descent below it
// (negative, as the font tables have it) and the line gap.
struct Bounds {
  Fixed ascent, descent, gap;
};

// One run to shape: a range of a paragraph whose other runes are the context (Arabic joining and
// the like look across a run's ends).
struct ShapingInput {
  std::span<const char32_t> text;  // the whole paragraph
  int run_start = 0, run_end = 0;  // the runes to shape
  io::system::TextDirection direction;
  uint8_t level = 0;    // the ICU embedding level of the run
  int face = -1;        // the driver's face index; -1: no face (the synthetic output)
  Fixed size;           // pixels per em
  uint32_t script = 0;  // ISO 15924 tag as HarfBuzz has it (hb_script_t); 0: unset
  Language language = nullptr;
};

// One shaped run.
struct ShapingOutput {
  std::vector<ShapedGlyph> glyphs;  // left to right, as the engine orders them
  Fixed advance;                    // the sum of the x advances
  Fixed size;
  Bounds line_bounds;   // the face's ascender, descender and line gap at this size
  Bounds glyph_bounds;  // the ink of these glyphs (gap 0)
  io::system::TextDirection direction;
  uint8_t level = 0;  // the ICU embedding level of the run: rule L2 reorders lines by it
  Range runes;
  int face = -1;
  uint32_t script = 0;
  Language language = nullptr;
};

class ShaperImpl {
 public:
  // system_fonts: use the system's fonts (scanned once per process); collection: faces loaded in
  // order, whose typefaces become the default families.
  ShaperImpl(bool system_fonts, std::span<const font::FontFace> collection);
  ~ShaperImpl();
  ShaperImpl(const ShaperImpl&) = delete;
  ShaperImpl& operator=(const ShaperImpl&) = delete;

  // Registers a face with the font map and gives it a face index (a face already known keeps its
  // index).
  void Load(const font::FontFace& f);
  // The face index for r under the current query; -1 only when no face at all can be loaded.
  int ResolveFace(char32_t r);
  // The families (the Typeface in the family-list grammar, else the default families) and the
  // aspect that ResolveFace answers for. A Typeface that does not parse is logged and the default
  // families are used.
  void SetQuery(const font::Font& f);

  // One output per run, in logical order, covering the runes without gaps; valid until the next
  // ShapeText. Empty text gives one empty run with the first known face.
  std::span<const ShapingOutput> ShapeText(Fixed ppem, const io::system::Locale& locale,
                                           std::span<const char32_t> runes);
  // Shapes one run; an input without a face gives the synthetic one-glyph output.
  void Shape(const ShapingInput& in, ShapingOutput& out);
  // The embedding level of the paragraph of the last ShapeText (its first strong character's
  // direction, else the locale's).
  uint8_t ParagraphLevel() const { return paragraph_level_; }

  // Lays out one paragraph: a final line feed is dropped and stands as a glyph of its own at the
  // end, the other paragraph separators in `runes` become spaces (in place), the runs are wrapped
  // to MaxWidth and cut at MaxLines, and the lines get their metrics and offsets.
  Document LayoutRunes(const Parameters& params, std::span<char32_t> runes);
  // LayoutRunes of a UTF-8 text (one U+FFFD per invalid byte), through a reused rune buffer.
  Document LayoutString(const Parameters& params, std::string_view text);

  // One clip path of the outlines of a run of laid-out glyphs, recorded into o: positions in
  // pixels from the run's first glyph, y growing downward. Glyphs drawn from colour bitmaps,
  // glyphs without an outline and glyphs of unknown faces add nothing.
  op::clip::PathSpec Shape(op::Ops& o, std::span<const Glyph> run);
  // Whether a glyph of face `face` is drawn from a colour bitmap (CBDT or sbix).
  bool IsBitmapGlyph(int face, uint32_t glyph);
  // A recorded macro, in o, that paints the bitmap glyphs of a run: each image translated to its
  // glyph's place from the run's first glyph, clipped to itself and scaled to the glyph's box.
  // Each glyph's image is decoded once (the last 1,000 are kept); one that does not decode draws
  // nothing.
  op::CallOp Bitmaps(op::Ops& o, std::span<const Glyph> run);
  // Images decoded so far (for tests).
  size_t BitmapDecodes() const { return bitmap_decodes_; }

  // The faces known so far, by face index.
  size_t NumFaces() const { return faces_.size(); }
  const std::shared_ptr<const font::Face>& FaceAt(int index) const { return faces_[index].face; }
  const font::Font& FaceMeta(int index) const { return faces_[index].meta; }
  // The driver's HarfBuzz font over face `index`; its scale is that of the last shaping.
  hb_font_t* HbFont(int index) const { return faces_[index].font.get(); }
  // The default families: the Typeface of each collection face, duplicates included.
  std::span<const std::string> DefaultFaces() const { return default_faces_; }

 private:
  struct HbFontDeleter {
    void operator()(hb_font_t* f) const;
  };
  struct HbBufferDeleter {
    void operator()(hb_buffer_t* b) const;
  };
  struct BidiDeleter {
    void operator()(UBiDi* b) const;
  };
  // Glyph extents by glyph and size, direct-mapped: asking HarfBuzz costs about as much as
  // shaping the glyph, and text repeats its glyphs.
  struct Extents {
    uint64_t key = ~uint64_t{0};  // size << 32 | glyph
    Fixed x_bearing, y_bearing, width, height;
  };
  static constexpr size_t kExtentsCache = 1024;
  struct FaceEntry {
    std::shared_ptr<const font::Face> face;
    std::unique_ptr<hb_font_t, HbFontDeleter> font;
    font::Font meta;
    std::unique_ptr<Extents[]> extents;  // kExtentsCache entries, made on first use
    // At the face's own scale (font units, y up), for outlines; made on first use.
    std::unique_ptr<hb_font_t, HbFontDeleter> unit_font;
    int8_t has_bitmaps = -1;  // whether the face carries CBDT bitmaps; -1: not asked yet
    std::shared_ptr<const void> sbix;  // the face's sbix table (an hb_blob_t), when it has one
    int8_t has_sbix = -1;
  };
  hb_font_t* UnitFont(FaceEntry& e);
  // The face's sbix table, empty when it has none (looked up once).
  std::span<const uint8_t> SbixTable(FaceEntry& e);
  // Extents of a glyph from its sbix image (x bearing, y bearing, width, height in 26.6 at size):
  // HarfBuzz measures only PNG strikes. False when the glyph has no image whose size reads.
  bool SbixExtents(FaceEntry& e, uint32_t glyph, Fixed size, int32_t out[4]);
  const Extents& GlyphExtents(FaceEntry& face, uint32_t glyph, Fixed size);

  int AddFace(const std::shared_ptr<const font::Face>& face, const font::Font& meta);
  void SplitBidi(const ShapingInput& in, std::vector<ShapingInput>& out);
  void SplitByFaces(std::span<const ShapingInput> in, std::vector<ShapingInput>& out);
  void SplitByScript(std::span<const ShapingInput> in, std::vector<ShapingInput>& out);

  std::unique_ptr<internal::FontMap> font_map_;
  std::vector<FaceEntry> faces_;
  std::unordered_map<const void*, int> face_to_index_;  // by parsed font (hb_face_t)
  std::vector<std::string> default_faces_;
  FamilyListParser parser_;
  std::unique_ptr<hb_buffer_t, HbBufferDeleter> buffer_;
  std::unique_ptr<UBiDi, BidiDeleter> bidi_;
  // The last answer of the font map and its face index: neighbouring runes mostly share a face.
  const internal::ResolvedFace* last_resolved_ = nullptr;
  int last_index_ = -1;
  // Scratch reused by every call.
  std::vector<ShapingInput> split_scratch1_, split_scratch2_;
  std::vector<ShapingOutput> out_scratch_;
  uint8_t paragraph_level_ = 0;
  std::unique_ptr<LineWrapper> wrapper_;
  ShapingOutput truncator_;  // the shaped truncator of the layout in progress
  std::u32string scratch_runes_;
  struct BitmapCache;  // bitmaps.cpp
  struct BitmapCacheDeleter {
    void operator()(BitmapCache* c) const;
  };
  std::unique_ptr<BitmapCache, BitmapCacheDeleter> bitmap_cache_;
  size_t bitmap_decodes_ = 0;
  // One glyph's outline while it is drawn: per segment its kind (0 move, 1 line, 2 quadratic,
  // 3 cubic) and six coordinates, in font units.
  std::vector<float> outline_;
  std::u16string utf16_;
  std::vector<int> utf16_to_rune_;
};

}  // namespace teglo::text
