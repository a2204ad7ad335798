// UTF-8 decoding for the toolkit's text: one U+FFFD per invalid byte, the same rule as the rest
// of the program, so that rune counts of a text agree everywhere (input-method ranges count
// runes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace teglo::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid or truncated sequence
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only at the end of the text
};

// Decodes the sequence at s[pos]; overlong forms, surrogates and values past kMaxRune are
// invalid, and each invalid byte decodes on its own as kRuneError.
Decoded DecodeRune(std::string_view s, size_t pos = 0);
// Appends r as UTF-8; surrogates and values past kMaxRune append U+FFFD.
void AppendRune(std::string& out, char32_t r);
// True when s holds no invalid byte.
bool Valid(std::string_view s);
// The number of runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// The last rune of s, by the same rule read backward: a byte that does not end a whole sequence
// is a rune of its own, so walking back agrees with walking forward. Size 0 for an empty s.
Decoded DecodeLastRune(std::string_view s);
// s with each invalid byte replaced by U+FFFD; s itself when it is valid.
std::string ToValid(std::string_view s);

}  // namespace teglo::utf8
