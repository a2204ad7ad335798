/*
 * Decodes and encodes UTF-8 under one rule. DecodeRune judges a sequence by its lead byte and
 * rejects a bad one byte by byte. Valid, RuneCount, DecodeLastRune and ToValid all walk the text
 * through it, so they agree on where each rune starts. A well-formed encoded U+FFFD decodes to
 * kRuneError with size 3, and they tell it apart from an invalid byte by that size.
 */
#include "teglo/base/utf8.h"

#include <cstdint>

namespace teglo::utf8 {

Decoded DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t left = s.size() - pos;
  // cont(i) is false past the end, so a truncated sequence fails as one invalid byte and its
  // remaining bytes are decoded later on their own.
  auto cont = [&](size_t i) { return i < left && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms, so the two-byte range begins at 0xC2; C3 A9
  // gives (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1)) return {kRuneError, 1};
    uint8_t c1 = b(1);
    // After E0 a second byte below A0 is overlong, and after ED one above 9F would encode a
    // surrogate.
    if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 > 0x9F)) return {kRuneError, 1};
    if (!cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1)) return {kRuneError, 1};
    uint8_t c1 = b(1);
    // After F0 a second byte below 90 is overlong, and after F4 one above 8F passes kMaxRune.
    if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 > 0x8F)) return {kRuneError, 1};
    if (!cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                                  (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Size 0 comes only at the end, so each step advances.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).size;
  return n;
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t n = s.size();
  // A sequence has at most four bytes, so the walk back stops at the fourth byte from the end.
  const size_t lim = n > 4 ? n - 4 : 0;
  size_t start = n - 1;
  while (start > lim && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  const Decoded d = DecodeRune(s, start);
  // If the sequence found there does not end exactly at the end, as with an ASCII byte followed by
  // a stray 0x80, the last byte counts as one invalid rune.
  if (d.size != n - start) return {kRuneError, 1};
  return d;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

}  // namespace teglo::utf8
