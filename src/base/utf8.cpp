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
  // Valid stretches are copied whole: texts are mostly valid, often long (whole files), and
  // mostly ASCII, which needs no decoding at all.
  std::string out;
  out.reserve(s.size());
  size_t kept = 0;  // where the valid bytes not yet copied begin
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      out.append(s.substr(kept, i - kept));
      AppendRune(out, kRuneError);
      kept = i + 1;
    }
    i += d.size;
  }
  out.append(s.substr(kept));
  return out;
}

}  // namespace zorvik::utf8
