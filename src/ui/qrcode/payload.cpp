// Identifiers, device keys and the pairing payload.
#include <array>
#include <nlohmann/json.hpp>
#include <ostream>
#include <streambuf>
#include <utility>

#include "src/base/base64.h"
#include "src/base/utf8.h"
#include "src/ui/qrcode/qrcode.h"

namespace zorvik::ui::qrcode {

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kDeviceIDBytes = 16;

// The record the payload is written from; its members become the JSON keys in this order. It
// holds copies of the seed and the tokens, so it wipes them when it goes.
struct PayloadV4 {
  PayloadV4() = default;
  PayloadV4(const PayloadV4&) = delete;
  PayloadV4& operator=(const PayloadV4&) = delete;
  ~PayloadV4() {
    for (std::string* s : {&SID, &N, &DID, &PK, &SPK, &IP}) WipeString(*s);
    for (std::string& t : TK) WipeString(t);
  }

  int V = 4;
  std::string SID;
  std::string N;
  std::string DID;
  std::string PK;
  std::string SPK;
  std::string IP;
  std::vector<std::string> TK;
};

// Appends to a string whose capacity the caller reserved for the whole output, so that writing
// never reallocates and leaves no stray copy of the secret in freed memory.
class ReservedStringBuf : public std::streambuf {
 public:
  explicit ReservedStringBuf(std::string& out) : out_(out) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    out_.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.append(s, static_cast<size_t>(n));
    return n;
  }

 private:
  std::string& out_;
};

// The longest text nlohmann can write for a string of n valid UTF-8 bytes: every byte a six-byte
// \u00XX escape, and the quotes.
size_t MaxStringJson(size_t n) { return 6 * n + 2; }

// Wipes every string inside j (keys are fixed names and hold nothing secret).
void WipeJsonStrings(Json& j) {
  if (j.is_string()) {
    WipeString(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& v : j) WipeJsonStrings(v);
  }
}

// The escapes the payload adds to JSON's own: characters that would let the text break out of an
// HTML or script context it is pasted into. Each appears only inside strings, since the keys and
// punctuation are plain ASCII without them.
std::string_view ExtraEscape(std::string_view s, size_t i, size_t* len) {
  *len = 1;
  switch (s[i]) {
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      break;
  }
  if (s.substr(i, 3) == "\xE2\x80\xA8") {
    *len = 3;
    return "\\u2028";
  }
  if (s.substr(i, 3) == "\xE2\x80\xA9") {
    *len = 3;
    return "\\u2029";
  }
  return {};
}

std::string AddExtraEscapes(std::string_view json) {
  size_t out_size = 0;
  for (size_t i = 0; i < json.size();) {
    size_t len = 0;
    std::string_view esc = ExtraEscape(json, i, &len);
    out_size += esc.empty() ? 1 : esc.size();
    i += len;
  }
  std::string out;
  out.reserve(out_size);
  for (size_t i = 0; i < json.size();) {
    size_t len = 0;
    std::string_view esc = ExtraEscape(json, i, &len);
    if (esc.empty()) {
      out.push_back(json[i]);
    } else {
      out.append(esc);
    }
    i += len;
  }
  return out;
}

Json ToJson(PayloadV4& p) {
  Json j = Json::object();
  j["v"] = p.V;
  j["sid"] = std::move(p.SID);
  j["n"] = std::move(p.N);
  j["did"] = std::move(p.DID);
  j["pk"] = std::move(p.PK);
  j["spk"] = std::move(p.SPK);
  j["ip"] = std::move(p.IP);
  if (!p.TK.empty()) {
    Json tk = Json::array();
    for (std::string& t : p.TK) tk.push_back(std::move(t));
    j["tk"] = std::move(tk);
  }
  return j;
}

}  // namespace

void WipeString(std::string& s) {
  // Growing to the capacity zero-fills the bytes past the end, so all the storage is ours to
  // overwrite without touching memory the string does not own.
  s.resize(s.capacity());
  crypto::Cleanse(s.data(), s.size());
  s.clear();
}

SecretText::SecretText(std::string&& text) : text_(std::move(text)) { WipeString(text); }

SecretText::SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.Wipe(); }

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    Wipe();
    text_ = std::move(o.text_);
    o.Wipe();
  }
  return *this;
}

void SecretText::Wipe() { WipeString(text_); }

Result<std::string> GenerateDeviceID(const RandomSource& random) {
  std::array<uint8_t, kDeviceIDBytes> raw{};
  if (auto st = random(raw); !st) return Fail(Wrap("generate device ID", st.error()));
  return Base64UrlEncode(raw);
}

Result<Ed25519KeyPair> GenerateEd25519KeyPair(const RandomSource& random) {
  crypto::Secret<crypto::kEd25519SeedSize> seed;
  if (auto st = random(seed.span()); !st) return Fail(Wrap("generate Ed25519 seed", st.error()));
  auto pub = crypto::Ed25519PublicKey(seed);
  if (!pub) return Fail(Wrap("derive Ed25519 public key", pub.error()));
  return Ed25519KeyPair{Base64UrlEncode(*pub), SecretText(Base64UrlEncode(seed))};
}

Result<SecretText> BuildPayloadV4(std::string_view server_id, std::string_view name,
                                  std::string_view device_id, std::string_view seed,
                                  std::string_view server_public_key, std::string_view ip,
                                  std::span<const std::string> hello_tokens) {
  // nlohmann refuses invalid UTF-8, so every text is repaired first: one U+FFFD per invalid byte.
  PayloadV4 p;
  p.SID = utf8::ToValid(server_id);
  p.N = utf8::ToValid(name);
  p.DID = utf8::ToValid(device_id);
  p.PK = utf8::ToValid(seed);
  p.SPK = utf8::ToValid(server_public_key);
  p.IP = utf8::ToValid(ip);
  p.TK.reserve(hello_tokens.size());
  for (const std::string& t : hello_tokens) p.TK.push_back(utf8::ToValid(t));

  size_t bound = 64;  // braces, keys, colons, commas and the version
  for (const std::string* s : {&p.SID, &p.N, &p.DID, &p.PK, &p.SPK, &p.IP})
    bound += MaxStringJson(s->size()) + 1;
  for (const std::string& t : p.TK) bound += MaxStringJson(t.size()) + 1;

  Json j = ToJson(p);
  std::string compact;
  compact.reserve(bound);
  try {
    ReservedStringBuf buf(compact);
    std::ostream os(&buf);
    os << j;  // no width set: compact, without spaces or a newline
  } catch (const Json::exception& e) {
    WipeJsonStrings(j);
    WipeString(compact);
    return Fail(Wrap("marshal QR v4 payload", Error(e.what())));
  }
  WipeJsonStrings(j);
  SecretText out(AddExtraEscapes(compact));
  WipeString(compact);
  return out;
}

}  // namespace zorvik::ui::qrcode
