// The built-in fonts: the DejaVu faces the toolkit carries, so that window decorations and the
// settings theme draw text even where no system font can be found.
//
//   text::NewShaper(text::NoSystemFonts(), text::WithCollection(builtin::Regular()));
//
// The faces are parsed once per process, on first use, and are shared read-only afterwards; a
// built-in font that does not parse is a fatal stop ("failed to parse font: %v").
#pragma once

#include <span>

#include "teglo/font/font.h"

namespace teglo::font::builtin {

// The one regular face (DejaVu Sans).
std::span<const FontFace> Regular();

// The twelve faces, regular first: regular, italic, bold, bold italic, medium, medium italic,
// monospaced regular, bold, bold italic and italic, small caps and small caps italic. DejaVu has
// no medium and no small-caps faces: those four slots hold the regular and oblique faces again
// (the same parsed faces, so a shaper gives them the same face index).
std::span<const FontFace> Collection();

}  // namespace teglo::font::builtin
