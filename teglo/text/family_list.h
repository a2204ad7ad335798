// The typeface family-list grammar: a Typeface text is a comma-separated list of family names,
// each bare ("DejaVu Sans") or quoted with double or single quotes ("'Noto Sans', serif"); inside
// quotes a backslash escapes a backslash or the quote itself. Names are passed on exactly, with no
// case folding; generic names (serif, monospace) mean nothing here and are left to the font map.
//
// A FamilyListParser belongs to one shaper and keeps its buffers between calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/base/error.h"

namespace teglo::text {

class FamilyListParser {
 public:
  // The family names of rule, or the grammar's error: "unexpected EOF while parsing %s-quoted
  // family", "illegal escape sequence \%c", "expected family name, got %s", "unexpected token %s".
  // The names are valid until the next Parse.
  Result<std::span<const std::string>> Parse(std::string_view rule);

 private:
  enum class TokenKind : uint8_t { kStr = 0, kComma = 1, kEOF = 2 };
  struct Token {
    TokenKind kind;
    std::string value;  // names only
    std::string String() const;
  };
  struct Lexer;

  std::vector<Token> tokens_;
  std::vector<std::string> faces_;
};

}  // namespace teglo::text
