/*
 * Holds the run-time parts of the signature rules: readable texts for each failure reason, the
 * fixed wire size of a complete type, ParseSignature, and the checks for object paths, interface
 * names and member names. ParseSignature runs the header's constexpr validator and turns a failing
 * Check into a SignatureError that quotes only the slice that failed. FixedSize walks struct
 * members with TypeEnd, so it expects a type that has already been validated.
 */
#include "ostrand/signature.h"

namespace ostrand {

namespace sig {

const char* ReasonText(Reason r) {
  switch (r) {
    case Reason::kOk:
      return "ok";
    case Reason::kEmpty:
      return "empty signature";
    case Reason::kTooDeep:
      return "container nesting too deep";
    case Reason::kUnmatchedParen:
      return "unmatched ')'";
    case Reason::kUnmatchedBrace:
      return "unmatched '{'";
    case Reason::kEmptyDict:
      return "empty dict";
    case Reason::kTooManyInDict:
      return "too many types in dict";
    case Reason::kInvalidChar:
      return "invalid type character";
    case Reason::kEmptyStruct:
      return "empty struct";
    case Reason::kTooLong:
      return "too long";
  }
  // Reached only for a value outside the enumerators, since every named Reason returns above.
  return "invalid";
}

// Needs a non-empty, valid type. Recurses into struct members, and any member without a fixed size
// makes the whole struct 0: "(iy)" gives 4 + 1 = 5 (padding not counted), while "(is)" gives 0.
size_t FixedSize(std::string_view type) {
  switch (type[0]) {
    case 'y':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'h':
    case 'i':
    case 'u':
      return 4;
    case 'd':
    case 't':
    case 'x':
      return 8;
    case '(': {
      size_t total = 0;
      size_t pos = 1;
      // end is the index of the closing ')', so the member loop stops just before it.
      size_t end = type.size() - 1;
      while (pos < end) {
        size_t next = TypeEnd(type, pos);
        size_t f = FixedSize(type.substr(pos, next - pos));
        if (f == 0) return 0;
        total += f;
        pos = next;
      }
      return total;
    }
    default:
      return 0;
  }
}

}  // namespace sig

zorvik::Result<Signature> ParseSignature(std::string_view text) {
  // Validating the empty text would also succeed, since the loop below never runs; it simply
  // yields the empty Signature.
  if (text.empty()) return Signature();
  sig::Check r = sig::ValidSequence(text);
  if (r.reason != sig::Reason::kOk) {
    // Only [sig_begin, sig_end) is quoted, e.g. "sii" for "a{sii}", not the whole text.
    return zorvik::Fail(MakeSignatureError(std::string(text.substr(r.sig_begin, r.sig_end - r.sig_begin)),
                                           sig::ReasonText(r.reason)));
  }
  return Signature::Trusted(std::string(text));
}

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidObjectPath(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  if (s == "/") return true;
  // Refusing a trailing slash here means the split loop never meets an empty last element; a
  // doubled slash gives slash == start and fails inside the loop.
  if (s.back() == '/') return false;
  size_t start = 1;
  while (start <= s.size()) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash == start) return false;
    for (size_t i = start; i < slash; ++i) {
      if (!IsNameChar(s[i])) return false;
    }
    start = slash + 1;
  }
  return true;
}

bool IsValidInterfaceName(std::string_view s) {
  if (s.empty() || s.size() > 255 || s[0] == '.') return false;
  int elements = 0;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    // dot == start is tested first, so s[start] is read only for a non-empty element; a trailing
    // dot leaves start == size, which fails here too.
    if (dot == start || IsDigit(s[start])) return false;
    for (size_t i = start; i < dot; ++i) {
      if (!IsNameChar(s[i])) return false;
    }
    ++elements;
    start = dot + 1;
  }
  // A single element such as "a" passes every loop check and is refused only here.
  return elements >= 2;
}

bool IsValidMemberName(std::string_view s) {
  if (s.empty() || s.size() > 255 || IsDigit(s[0])) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace ostrand
