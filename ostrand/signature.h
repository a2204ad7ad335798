// D-Bus type signatures: the validated Signature type, ParseSignature, the rules for object
// paths, interface names and member names, and the signature walker the marshaller uses.
//
// A Signature holds a sequence of complete types of at most 255 bytes, nesting at most 32 levels
// of arrays, structs and dict entries each. It is made only by ParseSignature, by SignatureOf of a
// typed value (checked when the program is compiled) or of a dynamic value (checked at run time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrand/errors.h"
#include "src/base/error.h"

namespace ostrand {

inline constexpr size_t kMaxSignatureLength = 255;
inline constexpr int kMaxNesting = 32;

namespace sig {

enum class Reason : uint8_t {
  kOk,
  kEmpty,           // "empty signature"
  kTooDeep,         // "container nesting too deep"
  kUnmatchedParen,  // "unmatched ')'"
  kUnmatchedBrace,  // "unmatched '{'"
  kEmptyDict,       // "empty dict"
  kTooManyInDict,   // "too many types in dict"
  kInvalidChar,     // "invalid type character"
  kEmptyStruct,     // "empty struct"
  kTooLong,         // "too long"
};

const char* ReasonText(Reason r);

// Result of checking one complete type at [begin, end) of a text. On success `rest` is where the
// type ends; on failure [sig_begin, sig_end) is the part of the text that failed.
struct Check {
  Reason reason = Reason::kOk;
  size_t rest = 0;
  size_t sig_begin = 0;
  size_t sig_end = 0;
};

constexpr bool IsBasicCode(char c) {
  switch (c) {
    case 'b':
    case 'd':
    case 'g':
    case 'h':
    case 'i':
    case 'n':
    case 'o':
    case 'q':
    case 's':
    case 't':
    case 'u':
    case 'v':
    case 'x':
    case 'y':
      return true;
    default:
      return false;
  }
}

constexpr Check Fail(Reason r, size_t b, size_t e) { return Check{r, 0, b, e}; }

// Finds the character closing the bracket at s[pos], counting open/close from pos; npos if none.
constexpr size_t Matching(std::string_view s, size_t pos, size_t end, char open, char close) {
  int count = 0;
  for (size_t i = pos; i < end; ++i) {
    if (s[i] == open) ++count;
    if (s[i] == close) {
      --count;
      if (count == 0) return i;
    }
  }
  return std::string_view::npos;
}

// One complete type at the start of s[begin, end), with the depths of the enclosing containers.
constexpr Check ValidSingle(std::string_view s, size_t begin, size_t end, int array_depth, int struct_depth,
                            int dict_depth) {
  if (begin >= end) return Fail(Reason::kEmpty, begin, end);
  if (array_depth > kMaxNesting || struct_depth > kMaxNesting || dict_depth > kMaxNesting) {
    return Fail(Reason::kTooDeep, begin, end);
  }
  char c = s[begin];
  if (c == '(') {
    size_t close = Matching(s, begin, end, '(', ')');
    if (close == std::string_view::npos) return Fail(Reason::kUnmatchedParen, begin, end);
    // An empty struct would make arrays whose elements take no bytes.
    if (close == begin + 1) return Fail(Reason::kEmptyStruct, begin, end);
    size_t pos = begin + 1;
    while (pos < close) {
      Check r = ValidSingle(s, pos, close, array_depth, struct_depth + 1, dict_depth);
      if (r.reason != Reason::kOk) return r;
      pos = r.rest;
    }
    return Check{Reason::kOk, close + 1, 0, 0};
  }
  if (c == 'a') {
    if (begin + 1 < end && s[begin + 1] == '{') {
      size_t close = Matching(s, begin + 1, end, '{', '}');
      if (close == std::string_view::npos) return Fail(Reason::kUnmatchedBrace, begin, end);
      size_t ib = begin + 2;
      if (ib == close) return Fail(Reason::kEmptyDict, ib, close);
      Check k = ValidSingle(s, ib, ib + 1, array_depth + 1, struct_depth, dict_depth + 1);
      if (k.reason != Reason::kOk) return k;
      Check v = ValidSingle(s, ib + 1, close, array_depth + 1, struct_depth, dict_depth + 1);
      if (v.reason != Reason::kOk) return v;
      if (v.rest != close) return Fail(Reason::kTooManyInDict, ib, close);
      return Check{Reason::kOk, close + 1, 0, 0};
    }
    return ValidSingle(s, begin + 1, end, array_depth + 1, struct_depth, dict_depth);
  }
  if (IsBasicCode(c)) return Check{Reason::kOk, begin + 1, 0, 0};
  return Fail(Reason::kInvalidChar, begin, end);
}

// The whole text as a sequence of complete types, each with fresh depths.
constexpr Check ValidSequence(std::string_view s) {
  if (s.size() > kMaxSignatureLength) return Fail(Reason::kTooLong, 0, s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    Check r = ValidSingle(s, pos, s.size(), 0, 0, 0);
    if (r.reason != Reason::kOk) return r;
    pos = r.rest;
  }
  return Check{Reason::kOk, s.size(), 0, 0};
}

// Exactly one complete type.
constexpr bool IsSingleType(std::string_view s) {
  if (s.empty() || s.size() > kMaxSignatureLength) return false;
  Check r = ValidSingle(s, 0, s.size(), 0, 0, 0);
  return r.reason == Reason::kOk && r.rest == s.size();
}

// End of the complete type that starts at pos of an already validated signature.
constexpr size_t TypeEnd(std::string_view s, size_t pos) {
  char c = s[pos];
  if (c == '(') return Matching(s, pos, s.size(), '(', ')') + 1;
  if (c == 'a') {
    if (pos + 1 < s.size() && s[pos + 1] == '{') return Matching(s, pos + 1, s.size(), '{', '}') + 1;
    return TypeEnd(s, pos + 1);
  }
  return pos + 1;
}

// Alignment of the type that begins with c on the wire.
constexpr size_t Alignment(char c) {
  switch (c) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 4;
  }
}

// Fixed wire size of one element of a single complete type, padding not counted; 0 when the
// type has no fixed size.
size_t FixedSize(std::string_view type);

}  // namespace sig

class Signature {
 public:
  Signature() = default;
  bool Empty() const { return str_.empty(); }
  const std::string& String() const { return str_; }
  std::string_view View() const { return str_; }
  size_t size() const { return str_.size(); }
  friend bool operator==(const Signature&, const Signature&) = default;
  friend auto operator<=>(const Signature&, const Signature&) = default;

  // For the library's own code: a text already known to be a valid signature. Checked all the
  // same (a wrong one is a programming error), so no Signature ever holds an invalid text.
  static Signature Trusted(std::string s) {
    ZORVIK_CHECK(sig::ValidSequence(s).reason == sig::Reason::kOk, "not a valid signature");
    Signature sig;
    sig.str_ = std::move(s);
    return sig;
  }

 private:
  std::string str_;
};

// Validates text as a sequence of complete types. The empty text gives the empty signature.
zorvik::Result<Signature> ParseSignature(std::string_view text);

// Object path: "/" or "/" followed by non-empty elements of [A-Za-z0-9_] separated by "/".
bool IsValidObjectPath(std::string_view s);
// Interface (and error) name: at most 255 bytes, two or more "."-separated elements of
// [A-Za-z0-9_], none empty or beginning with a digit.
bool IsValidInterfaceName(std::string_view s);
// Member name: at most 255 bytes of [A-Za-z0-9_], not beginning with a digit.
bool IsValidMemberName(std::string_view s);

}  // namespace ostrand
