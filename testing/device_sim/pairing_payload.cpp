/*
 * Parses the pairing payload text with its own strict JSON reader into a tree of Value nodes, then
 * picks known keys out of the top-level object. Parser walks the text once with a single position,
 * recursing from ParseValue into ParseObject and ParseArray, and each error reports the byte
 * offset it reached. ReadPairingPayload reads each key through Member, StringMember and Key32,
 * stops at the first failure, and derives the device's public key from the seed it finds.
 */
#include "testing/device_sim/pairing_payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "src/base/base64.h"
#include "src/crypto/crypto.h"

namespace zorvik::device_sim {

namespace {

// Declared ahead so Value can hold a vector of Field before Field is defined.
struct Field;

// A parsed JSON value: just what the app's reader needs to tell the payload's types apart.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  // Left empty for fractions, exponents and integers of more than 18 digits, so 4.0 or 4e0 never
  // equals an integer.
  std::optional<int64_t> integer;  // set for a number written as a plain integer
  std::string text;
  std::vector<Value> items;
  // A named struct rather than a pair: a pair cannot hold Value before Value is complete.
  std::vector<Field> members;
};

struct Field {
  std::string key;
  Value value;
};

// A strict RFC 8259 reader over the whole text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The only entry point: one value at depth 0, then nothing but whitespace; for the text "{} x"
  // it fails at byte 3.
  Result<Value> Document() {
    auto v = ParseValue(0);
    if (!v) return v;
    SkipSpace();
    if (pos_ != s_.size()) return Err("text after the JSON value");
    return v;
  }

 private:
  // ParseValue refuses any depth above 32, and the top value is depth 0, so a value inside 33
  // nested arrays or objects is rejected.
  static constexpr int kMaxDepth = 32;

  std::unexpected<Error> Err(std::string_view what) const {
    return Fail(fmt::format("payload JSON: {} at byte {}", what, pos_));
  }

  // Only the four JSON whitespace characters are skipped; a form feed or vertical tab becomes an
  // unexpected character.
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Consumes the word only on an exact match at pos_; substr clamps at the end of the text, so a
  // short tail such as "tru" simply fails.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Chooses the kind from the first character after whitespace and tries literals before numbers;
  // anything else, such as a bare "nul", fails with the position still on its first byte.
  Result<Value> ParseValue(int depth) {
    if (depth > kMaxDepth) return Err("nesting too deep");
    SkipSpace();
    if (pos_ >= s_.size()) return Err("unexpected end");
    Value v;
    char c = s_[pos_];
    if (c == '{') return ParseObject(depth);
    if (c == '[') return ParseArray(depth);
    if (c == '"') {
      auto s = ParseString();
      if (!s) return std::unexpected(s.error());
      v.kind = Value::Kind::kString;
      v.text = std::move(*s);
      return v;
    }
    if (Literal("true")) {
      v.kind = Value::Kind::kBool;
      v.boolean = true;
      return v;
    }
    if (Literal("false")) {
      v.kind = Value::Kind::kBool;
      return v;
    }
    if (Literal("null")) return v;
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
    return Err("unexpected character");
  }

  // Follows the JSON number grammar: an optional minus, digits without a leading zero, then an
  // optional fraction and exponent, each needing at least one digit. "01" fails, while "-0" and
  // "1.5e+3" pass; n counts only the integer digits, so "-123" has n = 3.
  Result<Value> ParseNumber() {
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (s_[pos_] == '-') ++pos_;
    size_t int_start = pos_;
    size_t n = digits();
    if (n == 0) return Err("bad number");
    if (n > 1 && s_[int_start] == '0') return Err("leading zero in number");
    bool plain = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return Err("bad fraction");
      plain = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Err("bad exponent");
      plain = false;
    }
    Value v;
    v.kind = Value::Kind::kNumber;
    // Eighteen digits stay below the int64 limit, so stoll cannot overflow; a 19-digit integer
    // stays a number with no integer.
    if (plain && n <= 18) v.integer = std::stoll(std::string(s_.substr(start, pos_ - start)));
    return v;
  }

  // Reads exactly four hex digits of either case; "00e9" yields 0xE9.
  Result<unsigned> Hex4() {
    if (pos_ + 4 > s_.size()) return Err("short \\u escape");
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      u <<= 4;
      if (h >= '0' && h <= '9')
        u |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f')
        u |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        u |= static_cast<unsigned>(h - 'A' + 10);
      else
        return Err("bad \\u escape");
    }
    return u;
  }

  // Encodes a code point as one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98
  // 80.
  static void AppendUtf8(std::string& out, uint32_t r) {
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

  // The length of the well-formed UTF-8 sequence at pos_, or 0.
  size_t Utf8SequenceLength() const {
    auto b = [&](size_t i) { return static_cast<uint8_t>(s_[i]); };
    uint8_t c = b(pos_);
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    // Lead bytes C0, C1 and F5 and above never start a sequence. The narrowed second-byte ranges
    // reject overlong forms after E0 and F0, UTF-16 surrogates after ED, and code points past
    // 10FFFF after F4.
    if (c >= 0xC2 && c <= 0xDF)
      n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (pos_ + n > s_.size()) return 0;
    if (b(pos_ + 1) < lo || b(pos_ + 1) > hi) return 0;
    for (size_t i = 2; i < n; ++i) {
      if (b(pos_ + i) < 0x80 || b(pos_ + i) > 0xBF) return 0;
    }
    return n;
  }

  // Called with pos_ on the opening quote. Raw bytes below 0x20 are refused, raw bytes from 0x80
  // on must form one well-formed UTF-8 sequence and are copied unchanged, and escapes are decoded
  // into UTF-8.
  Result<std::string> ParseString() {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) return Err("unterminated string");
      auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return Err("control character in string");
      if (c >= 0x80) {
        size_t n = Utf8SequenceLength();
        if (n == 0) return Err("invalid UTF-8");
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) return Err("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto u = Hex4();
          if (!u) return std::unexpected(u.error());
          uint32_t r = *u;
          if (r >= 0xDC00 && r <= 0xDFFF) return Err("lone low surrogate");
          if (r >= 0xD800 && r <= 0xDBFF) {
            if (!Literal("\\u")) return Err("lone high surrogate");
            auto lo = Hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return Err("lone high surrogate");
            r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
          }
          AppendUtf8(out, r);
          break;
        }
        default:
          return Err("bad escape");
      }
    }
  }

  // Called on '['. An empty array needs only whitespace before ']', while a trailing comma as in
  // "[1,]" fails because ParseValue then meets ']'.
  Result<Value> ParseArray(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::kArray;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    while (true) {
      auto item = ParseValue(depth + 1);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      return Err("expected ',' or ']'");
    }
  }

  Result<Value> ParseObject(int depth) {
    ++pos_;
    Value v;
    v.kind = Value::Kind::kObject;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Err("expected a key");
      auto key = ParseString();
      if (!key) return std::unexpected(key.error());
      for (const auto& m : v.members) {
        if (m.key == *key) return Err("duplicate key \"" + *key + "\"");
      }
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Err("expected ':'");
      ++pos_;
      auto item = ParseValue(depth + 1);
      if (!item) return item;
      v.members.push_back(Field{std::move(*key), std::move(*item)});
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      return Err("expected ',' or '}'");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Returns the first member with that key, or null; the parser's duplicate check means there is at
// most one.
const Value* Member(const Value& obj, std::string_view key) {
  for (const auto& m : obj.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Result<std::string> StringMember(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  if (v == nullptr) return Fail(fmt::format("payload: no \"{}\"", key));
  if (v->kind != Value::Kind::kString) return Fail(fmt::format("payload: \"{}\" is not a string", key));
  return v->text;
}

// A decode error is wrapped with the key's name, and the decoded length must be exactly 32, which
// unpadded base64url writes as 43 characters.
Result<std::array<uint8_t, 32>> Key32(std::string_view key, const std::string& text) {
  auto raw = Base64UrlDecode(text);
  if (!raw) return Fail(Wrap(fmt::format("payload: \"{}\"", key), raw.error()));
  if (raw->size() != 32) return Fail(fmt::format("payload: \"{}\" holds {} bytes, not 32", key, raw->size()));
  std::array<uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace

// "v" is accepted only as a plain integer equal to 4; a value such as 4.0 leaves integer empty and
// fails the comparison.
Result<PairingPayload> ReadPairingPayload(std::string_view text) {
  ZORVIK_TRY_ASSIGN(Value doc, Parser(text).Document());
  if (doc.kind != Value::Kind::kObject) return Fail("payload: not a JSON object");

  const Value* v = Member(doc, "v");
  if (v == nullptr) return Fail("payload: no \"v\"");
  if (v->kind != Value::Kind::kNumber || v->integer != 4) return Fail("payload: \"v\" is not the number 4");

  PairingPayload p;
  ZORVIK_TRY_ASSIGN(p.server_id, StringMember(doc, "sid"));
  ZORVIK_TRY_ASSIGN(p.server_name, StringMember(doc, "n"));
  ZORVIK_TRY_ASSIGN(p.device.id, StringMember(doc, "did"));
  // An empty identifier is refused, though an empty "sid" or "n" passes.
  if (p.device.id.empty()) return Fail("payload: \"did\" is empty");
  ZORVIK_TRY_ASSIGN(std::string pk, StringMember(doc, "pk"));
  // "pk" carries the device's private seed; the public key is derived from it, not read from the
  // payload.
  ZORVIK_TRY_ASSIGN(p.device.seed, Key32("pk", pk));
  ZORVIK_TRY_ASSIGN(p.device.public_key, crypto::Ed25519PublicKey(p.device.seed));
  ZORVIK_TRY_ASSIGN(std::string spk, StringMember(doc, "spk"));
  ZORVIK_TRY_ASSIGN(p.server_public_key, Key32("spk", spk));
  ZORVIK_TRY_ASSIGN(p.address, StringMember(doc, "ip"));

  // A missing "tk" leaves tokens empty, as an empty array does; each entry must decode to 32
  // bytes, and the first bad one fails the whole payload.
  if (const Value* tk = Member(doc, "tk")) {
    if (tk->kind != Value::Kind::kArray) return Fail("payload: \"tk\" is not an array");
    for (const Value& t : tk->items) {
      if (t.kind != Value::Kind::kString) return Fail("payload: a token is not a string");
      ZORVIK_TRY_ASSIGN(auto token, Key32("tk", t.text));
      p.tokens.push_back(token);
    }
  }
  return p;
}

}  // namespace zorvik::device_sim
