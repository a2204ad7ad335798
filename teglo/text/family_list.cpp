/*
 * Turns a family-list text into names in two passes. A lexer walks the text as a chain of state
 * functions and appends string, comma and end tokens to the parser's buffer. Parse then checks
 * that names and commas alternate up to the end token. Bare names are trimmed of Unicode white
 * space; quoted names are unescaped and then trimmed. A lexer error ends the parse before the
 * grammar check.
 */
#include "teglo/text/family_list.h"

#include <unicode/uchar.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "teglo/base/utf8.h"

namespace teglo::text {
namespace {

// A value above any Unicode code point, so it cannot be confused with a decoded rune.
constexpr char32_t kEof = static_cast<char32_t>(-1);

bool IsWhiteSpace(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

// The first loop skips the leading white runes. The second keeps the end just after the last
// non-white rune, so text that is all white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s, start);
    if (!IsWhiteSpace(d.rune)) break;
    start += d.size;
  }
  size_t end = start;
  for (size_t pos = start; pos < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    pos += d.size;
    if (!IsWhiteSpace(d.rune)) end = pos;
  }
  return s.substr(start, end - start);
}

// The name inside quotes: a backslash escapes a backslash or the quote; white space around the
// name goes, white space inside it stays exactly.
Result<std::string> Unescape(std::string_view s, char quote) {
  std::string out;
  for (size_t pos = 0; pos < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, pos);
    if (d.rune != '\\') {
      out.append(s.substr(pos, d.size));
      pos += d.size;
      continue;
    }
    pos += d.size;
    utf8::Decoded e = utf8::DecodeRune(s, pos);
    // A backslash with nothing after it is kept as it is.
    if (e.size == 0) {
      out += '\\';
      break;
    }
    // Only a backslash or the active quote may follow. For example, \' inside double quotes fails.
    if (e.rune != '\\' && e.rune != static_cast<char32_t>(quote)) {
      return Fail(fmt::format("illegal escape sequence \\{}", s.substr(pos, e.size)));
    }
    out += static_cast<char>(e.rune);
    pos += e.size;
  }
  return std::string(TrimSpace(out));
}

}  // namespace

// Used in error messages; a name token prints its own value, as in "unexpected token b".
std::string FamilyListParser::Token::String() const {
  switch (kind) {
    case TokenKind::kStr:
      return value;
    case TokenKind::kComma:
      return ",";
    case TokenKind::kEOF:
      return "EOF";
  }
  return "unknown";
}

// A state machine over the text: each state takes the lexer and returns the next state, or none
// to stop.
struct FamilyListParser::Lexer {
  // A struct wraps the pointer because a function type cannot name itself as its return type.
  struct State {
    State (*fn)(Lexer&);
  };

  std::string_view input;  // the text not yet emitted
  size_t pos = 0;          // the scan's byte position inside input
  size_t width = 0;        // bytes of the last rune next returned
  std::vector<Token>* tokens = nullptr;
  std::optional<Error> err;

  // At the end it sets width to 0, so a Backup after the end does not move.
  char32_t Next() {
    if (pos >= input.size()) {
      width = 0;
      return kEof;
    }
    utf8::Decoded d = utf8::DecodeRune(input, pos);
    width = d.size;
    pos += d.size;
    return d.rune;
  }
  void Backup() { pos -= width; }
  void Ignore() {
    input.remove_prefix(pos);
    pos = 0;
  }
  // The scanned text is dropped; these tokens carry no value.
  void Emit(TokenKind kind) {
    Ignore();
    tokens->push_back(Token{kind, {}});
  }
  // On failure the input stays unconsumed and err is set; the caller must stop.
  template <class F>
  bool EmitProcessed(TokenKind kind, F transform) {
    Result<std::string> v = transform(input.substr(0, pos));
    if (!v) {
      err = std::move(v.error());
      return false;
    }
    tokens->push_back(Token{kind, std::move(*v)});
    Ignore();
    return true;
  }

  // White space is stepped over without Ignore, so it stays at the front of input and a bare name
  // later trims it away.
  static State LexText(Lexer& l) {
    while (true) {
      char32_t r = l.Next();
      if (r == kEof) {
        l.Emit(TokenKind::kEOF);
        return {nullptr};
      }
      if (IsWhiteSpace(r)) continue;
      switch (r) {
        case ',':
          l.Ignore();
          l.Emit(TokenKind::kComma);
          continue;
        case '"':
          l.Ignore();
          return {LexDquote};
        case '\'':
          l.Ignore();
          return {LexSquote};
        default:
          // The rune and any white space before it stay in input.
          return {LexBareStr};
      }
    }
  }

  // Runs to a comma or the end; quotes and backslashes here are part of the name. The comma is
  // backed up so that LexText emits it.
  static State LexBareStr(Lexer& l) {
    while (true) {
      char32_t r = l.Next();
      if (r == ',') l.Backup();
      if (r == ',' || r == kEof) {
        l.EmitProcessed(TokenKind::kStr, [](std::string_view s) -> Result<std::string> {
          return std::string(TrimSpace(s));
        });
        return {LexText};
      }
    }
  }

  // escaping flips on each backslash, so in "a\\" the second backslash is escaped and the quote
  // after it closes the name.
  static State LexQuote(Lexer& l, char mark) {
    bool escaping = false;
    while (true) {
      char32_t r = l.Next();
      if (r == kEof) break;
      if (r == static_cast<char32_t>(mark) && !escaping) {
        l.Backup();
        if (!l.EmitProcessed(TokenKind::kStr, [mark](std::string_view s) { return Unescape(s, mark); })) {
          return {nullptr};
        }
        l.Next();  // the closing mark
        l.Ignore();
        return {LexText};
      }
      // A backslash escapes the next rune unless it is itself escaped.
      escaping = r == '\\' && !escaping;
    }
    // Returning LexText lets it reach the end and emit EOF; Parse reports err before it reads any
    // token.
    l.err = Error(fmt::format("unexpected EOF while parsing {}-quoted family", mark));
    return {LexText};
  }
  static State LexDquote(Lexer& l) { return LexQuote(l, '"'); }
  static State LexSquote(Lexer& l) { return LexQuote(l, '\''); }

  // The token buffer is shared across Parse calls, so it is cleared here.
  void Run(std::string_view text) {
    input = text;
    pos = 0;
    tokens->clear();
    err.reset();
    for (State s{LexText}; s.fn != nullptr;) s = s.fn(*this);
  }
};

// Whenever err is unset, the last token is EOF, and each loop pass either fails or breaks on EOF.
// The indexing therefore never passes the end.
Result<std::span<const std::string>> FamilyListParser::Parse(std::string_view rule) {
  Lexer lexer;
  lexer.tokens = &tokens_;
  lexer.Run(rule);
  if (lexer.err) return Fail(std::move(*lexer.err));
  faces_.clear();
  size_t i = 0;
  while (true) {
    const Token& name = tokens_[i++];
    if (name.kind != TokenKind::kStr) return Fail(fmt::format("expected family name, got {}", name.String()));
    faces_.push_back(name.value);
    const Token& sep = tokens_[i++];
    if (sep.kind == TokenKind::kEOF) break;
    if (sep.kind != TokenKind::kComma) return Fail(fmt::format("unexpected token {}", sep.String()));
  }
  return std::span<const std::string>(faces_);
}

}  // namespace teglo::text
