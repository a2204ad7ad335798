/*
 * Supports the text records: decoding UTF-8 into a rune string, naming and applying alignments,
 * and spelling Flags as one letter or "_" per bit.
 */
#include "teglo/text/text.h"

#include <string>

#include <fmt/format.h>

#include "teglo/base/fatal.h"
#include "teglo/base/utf8.h"

namespace teglo::text {

void AppendRunes(std::u32string& out, std::string_view utf8) {
  for (size_t pos = 0; pos < utf8.size();) {
    utf8::Decoded d = utf8::DecodeRune(utf8, pos);
    out += d.rune;
    pos += d.size;
  }
}

std::string_view String(Alignment a) {
  switch (a) {
    case Alignment::kStart:
      return "Start";
    case Alignment::kEnd:
      return "End";
    case Alignment::kMiddle:
      return "Middle";
  }
  Fatal("invalid Alignment");
}

Fixed Align(Alignment a, io::system::TextDirection dir, Fixed width, int max_width) {
  if (dir.Progression() == io::system::TextProgression::kTowardOrigin) {
    if (a == Alignment::kStart) {
      a = Alignment::kEnd;
    } else if (a == Alignment::kEnd) {
      a = Alignment::kStart;
    }
  }
  // Wrapping 32-bit arithmetic, as the fixed-point values themselves.
  int32_t space = static_cast<int32_t>(static_cast<uint32_t>(max_width) * 64u - static_cast<uint32_t>(width.v));
  switch (a) {
    case Alignment::kStart:
      return Fixed{0};
    case Alignment::kEnd:
      return Fixed{space};
    case Alignment::kMiddle:
      // A line wider than the box makes space negative, so Middle and End shift it left of the
      // box.
      return Fixed{space / 2};
  }
  Fatal(fmt::format("unknown alignment {}", static_cast<int>(a)));
}

std::string Flags::String() const {
  struct Place {
    Flags flag;
    const char* letter;
  };
  static constexpr Place kPlaces[] = {
      {kFlagParagraphStart, "S"}, {kFlagParagraphBreak, "P"}, {kFlagTowardOrigin, "T"}, {kFlagLineBreak, "L"},
      {kFlagRunBreak, "R"},       {kFlagClusterBreak, "C"},   {kFlagTruncator, "…"},
  };
  std::string s;
  // Letters follow the order of kPlaces, so value 46 (32|8|4|2) reads "S__LRC_".
  for (const Place& p : kPlaces) s += Has(p.flag) ? p.letter : "_";
  return s;
}

}  // namespace teglo::text
