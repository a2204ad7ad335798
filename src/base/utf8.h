// UTF-8 helpers for text that comes from outside (devices, files, window titles): decoding with
// the replacement rune, validation, counting, and cuts that never split a sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "teglo/base/utf8.h"

namespace zorvik::utf8 {

// Decoding is the toolkit's, so that the program and its windows count the runes of a text alike.
using teglo::utf8::AppendRune;
using teglo::utf8::Decoded;
using teglo::utf8::DecodeRune;
using teglo::utf8::kMaxRune;
using teglo::utf8::kRuneError;
using teglo::utf8::RuneCount;
using teglo::utf8::Valid;

// The longest prefix of at most max_runes runes (an invalid byte counts as one).
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
// The longest prefix of at most max_bytes bytes that does not end inside a valid sequence.
std::string_view TruncateBytes(std::string_view s, size_t max_bytes);
// Each invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace zorvik::utf8
