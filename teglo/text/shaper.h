// The toolkit's text service. A widget lays out a text (a string or a byte stream) with its
// Parameters, then pulls the positioned glyphs one by one:
//
//   Shaper shaper = NewShaper(WithCollection(faces), NoSystemFonts());
//   shaper.LayoutString(params, "Hello\nworld");
//   while (std::optional<Glyph> g = shaper.NextGlyph()) ...
//
// The text is split into paragraphs at line feeds; each paragraph is laid out once and kept in a
// cache of the last 1,000 paragraphs (keyed by its text and every parameter but the alignment),
// so steady text is only positioned again. A line limit applies across paragraphs: the last
// allowed line ends with the truncator, whose last glyph stands for every rune not shown.
//
// A Shaper is used by one thread at a time and has no lock. A default-constructed Shaper
// initialises itself on first use, with the system's fonts and no collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "teglo/font/font.h"
#include "teglo/io/stream.h"
#include "teglo/op/clip/clip.h"
#include "teglo/text/text.h"

namespace teglo::text {

class Shaper;

namespace internal {
// How many paragraphs the shaper laid out itself, cache misses only (for tests).
size_t ParagraphLayouts(const Shaper& s);
// How many bitmap glyph images the shaper decoded (for tests).
size_t BitmapDecodes(const Shaper& s);
}  // namespace internal

struct ShaperConfig {
  bool disable_system_fonts = false;
  std::vector<font::FontFace> collection;
};
using ShaperOption = std::function<void(ShaperConfig&)>;

// The shaper's faces, in order; their typefaces are the default families. A later
// WithCollection replaces an earlier one.
ShaperOption WithCollection(std::span<const font::FontFace> collection);
// No scan of the system's fonts: only the collection's faces.
ShaperOption NoSystemFonts();

class Shaper {
 public:
  Shaper();
  ~Shaper();
  Shaper(Shaper&&) noexcept;
  Shaper& operator=(Shaper&&) noexcept;

  // Lays out the text `r` yields, replacing the previous text; iteration starts again. A read
  // failure ends the text there. A null reader is the empty text.
  void Layout(const Parameters& params, io::Reader* r);
  void LayoutString(const Parameters& params, std::string_view text);
  // The next glyph of the current text; none at its end or before any layout.
  std::optional<Glyph> NextGlyph();

  // One clip path of the outlines of a run of glyphs NextGlyph gave, positioned from the run's
  // first glyph. Cached by the run's glyphs and relative positions (the last 1,000 runs): the
  // path lives in an operation list of the cache's own, which a frame's Call keeps alive.
  op::clip::PathSpec Shape(std::span<const Glyph> run);
  // A macro painting the run's bitmap glyphs (colour emoji), cached like Shape. Add it where the
  // text is drawn; with Shape's path filled it draws the whole run.
  op::CallOp Bitmaps(std::span<const Glyph> run);

 private:
  friend Shaper NewShaperWithOptions(std::span<const ShaperOption> options);
  friend size_t internal::ParagraphLayouts(const Shaper& s);
  friend size_t internal::BitmapDecodes(const Shaper& s);
  struct State;
  State& S();
  std::unique_ptr<State> s_;
};

// A shaper with the options applied in order; the system font scan, when wanted, runs here.
Shaper NewShaperWithOptions(std::span<const ShaperOption> options);
inline Shaper NewShaper() { return NewShaperWithOptions({}); }
template <class... Options>
  requires(sizeof...(Options) > 0)
Shaper NewShaper(Options&&... options) {
  const ShaperOption all[] = {ShaperOption(std::forward<Options>(options))...};
  return NewShaperWithOptions(all);
}

}  // namespace teglo::text
