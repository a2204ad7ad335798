// The plain records through which text is asked for and handed out: the Parameters of a layout,
// the wrap policies and alignments, and the laid-out glyph record Glyph with its GlyphID and its
// Flags. The shaping driver, line layout, the caches and the public Shaper pass these between
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "teglo/font/font.h"
#include "teglo/io/system.h"
#include "teglo/text/fixed.h"

namespace teglo::text {

enum class WrapPolicy : uint8_t {
  kHeuristically = 0,  // break inside a word only when a word alone does not fit
  kWords = 1,          // never break inside a word
  kGraphemes = 2,      // break at any grapheme boundary
};

enum class Alignment : uint8_t { kStart = 0, kEnd = 1, kMiddle = 2 };

// Appends the runes of a UTF-8 text; each invalid byte becomes one U+FFFD, so rune counts agree
// with the rest of the program.
void AppendRunes(std::u32string& out, std::string_view utf8);

// "Start", "End", "Middle"; any other value is a fatal stop ("invalid Alignment").
std::string_view String(Alignment a);

// The offset of a line of `width` inside `max_width` whole pixels. A right-to-left direction
// swaps Start and End; Middle halves the free space, truncating toward zero; 32-bit arithmetic.
// An alignment outside the three is a fatal stop ("unknown alignment %v").
Fixed Align(Alignment a, io::system::TextDirection dir, Fixed width, int max_width);

struct Parameters {
  font::Font Font;
  text::Alignment Alignment = text::Alignment::kStart;
  Fixed PxPerEm;                   // font size in pixels per em
  int MaxLines = 0;                // lines of the whole text; 0 or less: no limit
  std::string Truncator;           // shown where text is cut off; empty means "…"
  text::WrapPolicy WrapPolicy = text::WrapPolicy::kHeuristically;
  int MinWidth = 0;                // pixels: the smallest width alignment works against
  int MaxWidth = 0;                // pixels: the width lines are wrapped to
  io::system::Locale Locale;       // shaping language and paragraph direction
  float LineHeightScale = 0;       // 0 means 1.2
  Fixed LineHeight;                // 0 means the text size
  bool ForceTruncate = false;      // internal: more text follows this paragraph under a line limit
  bool DisableSpaceTrim = false;   // keep trailing white space on wrapped lines
  friend bool operator==(const Parameters&, const Parameters&) = default;
};

// A glyph at a size in a face of one shaper: the face index in bits 48 to 63, the size (26.6
// pixels per em) in bits 32 to 47 and the font's glyph number in bits 0 to 31.
using GlyphID = uint64_t;

struct GlyphIDParts {
  uint16_t face = 0;
  Fixed ppem;  // 0 ... 65535
  uint32_t glyph = 0;
  friend constexpr bool operator==(GlyphIDParts, GlyphIDParts) = default;
};

constexpr GlyphID PackGlyphID(uint16_t face, Fixed ppem, uint32_t glyph) {
  return uint64_t{face} << 48 | uint64_t{static_cast<uint16_t>(ppem.v)} << 32 | glyph;
}
constexpr GlyphIDParts UnpackGlyphID(GlyphID id) {
  return {static_cast<uint16_t>(id >> 48), Fixed{static_cast<int32_t>((id >> 32) & 0xFFFF)},
          static_cast<uint32_t>(id)};
}

struct Flags {
  uint16_t value = 0;

  constexpr bool Has(Flags f) const { return (value & f.value) == f.value; }
  friend constexpr Flags operator|(Flags a, Flags b) { return {static_cast<uint16_t>(a.value | b.value)}; }
  constexpr Flags& operator|=(Flags b) { return *this = *this | b; }
  friend constexpr bool operator==(Flags, Flags) = default;
  // Seven places, each the bit's letter or "_": "S" paragraph start, "P" paragraph break, "T"
  // toward origin, "L" line break, "R" run break, "C" cluster break, "…" truncator.
  std::string String() const;
};

inline constexpr Flags kFlagTowardOrigin{1};     // glyphs of a right-to-left run
inline constexpr Flags kFlagLineBreak{2};        // the last glyph of a line
inline constexpr Flags kFlagRunBreak{4};         // the last glyph of a run
inline constexpr Flags kFlagClusterBreak{8};     // the last glyph of a cluster
inline constexpr Flags kFlagParagraphBreak{16};  // the glyph standing for a paragraph's line feed
inline constexpr Flags kFlagParagraphStart{32};  // the first glyph after a paragraph break
inline constexpr Flags kFlagTruncator{64};       // glyphs of the truncator

// One laid-out glyph.
struct Glyph {
  GlyphID ID = 0;
  Fixed X;            // the glyph's dot from the left edge of the text box
  int32_t Y = 0;      // whole pixels: the baseline of its line from the top of the text
  Fixed Advance;
  Fixed Ascent;       // the line's ascent
  Fixed Descent;      // the line's descent, positive, line gap included
  FixedPoint Offset;  // the shaping engine's offset of the glyph
  FixedRect Bounds;   // ink bounds relative to the dot, y growing downward
  // Runes the glyph stands for, non-zero only on the last glyph of a cluster. 32 bits: a
  // truncator's last glyph carries every hidden rune, which can pass 65,535.
  uint32_t Runes = 0;
  text::Flags Flags;
  friend bool operator==(const Glyph&, const Glyph&) = default;
};

}  // namespace teglo::text
