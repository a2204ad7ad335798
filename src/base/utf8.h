// UTF-8 helpers for text that comes from outside (devices, files, window titles): decoding with
// the replacement rune, validation, counting, and cuts that never split a sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvik::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid or truncated sequence
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only at the end of the text
};

// Decodes the sequence at s[pos]; overlong forms, surrogates and values past kMaxRune are invalid.
Decoded DecodeRune(std::string_view s, size_t pos = 0);
void AppendRune(std::string& out, char32_t r);
bool Valid(std::string_view s);
size_t RuneCount(std::string_view s);
// The longest prefix of at most max_runes runes (an invalid byte counts as one).
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
// The longest prefix of at most max_bytes bytes that does not end inside a valid sequence.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
// Each invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace zorvik::utf8
