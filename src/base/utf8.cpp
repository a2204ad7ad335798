#include "src/base/utf8.h"

namespace zorvik::utf8 {

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < max_runes; ++n) i += DecodeRune(s, i).size;
  return s.substr(0, i);
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t step = DecodeRune(s, i).size;
    if (i + step > max_bytes) break;
    i += step;
  }
  return s.substr(0, i);
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace zorvik::utf8
