/*
 * Names the Style and Weight values and converts between Font and Description, where a named
 * weight's class is 400 plus its offset.
 */
#include "teglo/font/font.h"

#include "teglo/base/fatal.h"

namespace teglo::font {

// The switch has no default case: a value outside the enumerators, such as static_cast<Style>(2),
// leaves the switch and stops the program.
std::string_view String(Style s) {
  switch (s) {
    case Style::kRegular:
      return "Regular";
    case Style::kItalic:
      return "Italic";
  }
  Fatal("invalid Style");
}

std::string_view String(Weight w) {
  switch (w) {
    case Weight::kThin:
      return "Thin";
    case Weight::kExtraLight:
      return "ExtraLight";
    case Weight::kLight:
      return "Light";
    case Weight::kNormal:
      return "Normal";
    case Weight::kMedium:
      return "Medium";
    case Weight::kSemiBold:
      return "SemiBold";
    case Weight::kBold:
      return "Bold";
    case Weight::kExtraBold:
      return "ExtraBold";
    case Weight::kBlack:
      return "Black";
  }
  Fatal("invalid Weight");
}

namespace {

// True for exactly the nine Weight offsets: the multiples of 100 from -300 to 500.
bool Named(int64_t w) { return w >= -300 && w <= 500 && w % 100 == 0; }

}  // namespace

Font FontFromDescription(const Description& d) {
  Font f;
  f.Typeface = d.family;
  f.Style = d.italic ? Style::kItalic : Style::kRegular;
  // Only the nine exact classes have names; a fractional or in-between class is Normal.
  float w = d.weight;
  // The range and integer checks run before the casts. 700 gives 300, Bold; 450 gives 50, which
  // fails Named; 700.5 fails the integer check. Both of the last two stay Normal.
  if (w >= 100 && w <= 900 && static_cast<float>(static_cast<int>(w)) == w) {
    int64_t v = static_cast<int64_t>(w) - 400;
    if (Named(v)) f.Weight = static_cast<Weight>(v);
  }
  return f;
}

Description DescriptionFromFont(const Font& f) {
  Description d;
  d.family = f.Typeface;
  d.italic = f.Style == Style::kItalic;
  int64_t w = static_cast<int64_t>(f.Weight);
  d.weight = Named(w) ? static_cast<float>(400 + w) : 400.0f;
  d.stretch = 0;
  return d;
}

}  // namespace teglo::font
