/*
 * Builds, checks, encodes and decodes whole D-Bus messages. Headers keeps one field per code in a
 * vector sorted by code, so encoding can write the fields straight from it; its typed getters give
 * nullptr when a field is absent or holds another type. Encoding validates first, writes the
 * 16-byte fixed part with a zero body length, then the field array and an 8-aligned body, and
 * patches the length in at byte 4. IsValid and CountFds run the same encoder into a counting sink.
 * Decoding reads the fixed part, grows its buffer only as bytes arrive, then decodes the fields,
 * validates, and decodes the body by the signature field.
 */
#include "ostrand/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ostrand/traits.h"

namespace ostrand {

using zorvik::Fail;
using zorvik::Result;
using zorvik::Status;

std::string_view TypeText(MessageType t) {
  switch (t) {
    case MessageType::kMethodCall:
      return "method call";
    case MessageType::kMethodReply:
      return "reply";
    case MessageType::kError:
      return "error";
    case MessageType::kSignal:
      return "signal";
    // Covers kInvalid and any out-of-range byte cast to MessageType during decoding.
    default:
      return "invalid";
  }
}

// ---- Headers ----

const Variant* Headers::Get(HeaderField f) const {
  // Linear scan; Set keeps one entry per code, so the first match is the only one.
  for (const auto& [code, v] : fields_) {
    if (code == f) return &v;
  }
  return nullptr;
}

void Headers::Set(HeaderField f, Variant v) {
  // lower_bound keeps fields_ sorted by code, which the encoder relies on to write fields in code
  // order. For example, with codes {1, 3, 8}, Set(5) inserts between 3 and 8, while Set(3)
  // replaces the existing value.
  auto it = std::lower_bound(fields_.begin(), fields_.end(), f,
                             [](const auto& e, HeaderField x) { return e.first < x; });
  if (it != fields_.end() && it->first == f) {
    it->second = std::move(v);
  } else {
    fields_.emplace(it, f, std::move(v));
  }
}

void Headers::Remove(HeaderField f) {
  std::erase_if(fields_, [f](const auto& e) { return e.first == f; });
}

const std::string* Headers::String(HeaderField f) const {
  const Variant* v = Get(f);
  // A field stored with another content type reads as absent here, the same as a missing field.
  return v ? v->Content().If<std::string>() : nullptr;
}

const ObjectPath* Headers::Path() const {
  const Variant* v = Get(HeaderField::kPath);
  return v ? v->Content().If<ObjectPath>() : nullptr;
}

const Signature* Headers::Sig() const {
  const Variant* v = Get(HeaderField::kSignature);
  return v ? v->Content().If<Signature>() : nullptr;
}

std::optional<uint32_t> Headers::Uint32(HeaderField f) const {
  const Variant* v = Get(f);
  if (v == nullptr) return std::nullopt;
  if (const uint32_t* u = v->Content().If<uint32_t>()) return *u;
  return std::nullopt;
}

// ---- building ----

Message Message::MethodCall(ObjectPath path, std::string_view interface, std::string_view member) {
  Message m;
  m.type = MessageType::kMethodCall;
  // Path and member are always set, even an empty member, which ValidateHeader later rejects.
  // Interface is set only when nonempty.
  m.headers.Set(HeaderField::kPath, MakeVariant(path));
  if (!interface.empty()) m.headers.Set(HeaderField::kInterface, MakeVariant(std::string(interface)));
  m.headers.Set(HeaderField::kMember, MakeVariant(std::string(member)));
  return m;
}

Message Message::Signal(ObjectPath path, std::string_view interface, std::string_view member) {
  // A signal carries the same fields as a call; only the type changes. ValidateHeader requires an
  // interface for signals, so one built with an empty interface fails when encoded.
  Message m = MethodCall(std::move(path), interface, member);
  m.type = MessageType::kSignal;
  return m;
}

Message Message::Reply(uint32_t reply_serial) {
  Message m;
  m.type = MessageType::kMethodReply;
  m.headers.Set(HeaderField::kReplySerial, MakeVariant(reply_serial));
  return m;
}

Message Message::ErrorReply(uint32_t reply_serial, std::string_view error_name) {
  Message m;
  m.type = MessageType::kError;
  m.headers.Set(HeaderField::kErrorName, MakeVariant(std::string(error_name)));
  m.headers.Set(HeaderField::kReplySerial, MakeVariant(reply_serial));
  return m;
}

Status Message::SetBody(std::vector<Value> values) {
  // The signature is computed before the body is replaced. A failure, such as a signature over 255
  // bytes, therefore leaves both the body and the headers unchanged.
  if (values.empty()) {
    headers.Remove(HeaderField::kSignature);
  } else {
    Signature s = ZORVIK_TRY(SignatureOfValues(values));
    headers.Set(HeaderField::kSignature, MakeVariant(s));
  }
  body = std::move(values);
  return {};
}

// ---- validity ----

namespace {

template <class T>
bool HoldsExactly(const Variant& v) {
  // Both the stored C++ type and the variant's own signature must agree with T's.
  return v.Content().Is<T>() && v.Sig().View() == Traits<T>::kSig.View();
}

bool FieldTypeOk(HeaderField f, const Variant& v) {
  switch (f) {
    case HeaderField::kPath:
      return HoldsExactly<ObjectPath>(v);
    case HeaderField::kInterface:
    case HeaderField::kMember:
    case HeaderField::kErrorName:
    case HeaderField::kDestination:
    case HeaderField::kSender:
      return HoldsExactly<std::string>(v);
    case HeaderField::kReplySerial:
    case HeaderField::kUnixFds:
      return HoldsExactly<uint32_t>(v);
    case HeaderField::kSignature:
      return HoldsExactly<Signature>(v);
  }
  // Reached only for codes outside the enum, which ValidateHeader has already rejected before
  // calling this.
  return false;
}

}  // namespace

Status Message::ValidateHeader() const {
  // The three defined flags are bits 1, 2 and 4, so any value above 7 sets an undefined bit.
  if (flags > 7) return Fail(MakeInvalidMessageError("invalid flags"));
  auto t = static_cast<uint8_t>(type);
  if (t == 0 || t > 4) return Fail(MakeInvalidMessageError("invalid message type"));
  for (const auto& [code, v] : headers.fields()) {
    auto c = static_cast<uint8_t>(code);
    // Field codes are 1 to 9; decoding stores any byte, so unknown codes are caught here.
    if (c == 0 || c > 9) return Fail(MakeInvalidMessageError("invalid header"));
    if (!FieldTypeOk(code, v)) return Fail(MakeInvalidMessageError("invalid type of header field"));
  }
  // Required fields, in the order of the field codes.
  static constexpr std::array<std::pair<HeaderField, uint8_t>, 5> kRequired = {{
      {HeaderField::kPath, (1 << 1) | (1 << 4)},
      {HeaderField::kInterface, 1 << 4},
      {HeaderField::kMember, (1 << 1) | (1 << 4)},
      {HeaderField::kErrorName, 1 << 3},
      {HeaderField::kReplySerial, (1 << 2) | (1 << 3)},
  }};
  // Each mask has bit t set for the message types that need the field. For example, kPath's
  // (1<<1)|(1<<4) = 18 covers method calls (1) and signals (4). A reply (t=2, bit 4) matches only
  // kReplySerial's mask 12, so a reply needs just that field.
  for (const auto& [field, types] : kRequired) {
    if ((types & (1 << t)) != 0 && !headers.Has(field)) {
      return Fail(MakeInvalidMessageError("missing required header"));
    }
  }
  // Names are checked only when present; the loop above has already rejected fields of the wrong
  // type.
  if (const ObjectPath* p = headers.Path(); p && !p->IsValid()) {
    return Fail(MakeInvalidMessageError("invalid path name"));
  }
  if (const std::string* s = headers.String(HeaderField::kInterface); s && !IsValidInterfaceName(*s)) {
    return Fail(MakeInvalidMessageError("invalid interface name"));
  }
  if (const std::string* s = headers.String(HeaderField::kMember); s && !IsValidMemberName(*s)) {
    return Fail(MakeInvalidMessageError("invalid member name"));
  }
  // Error names follow the same rules as interface names.
  if (const std::string* s = headers.String(HeaderField::kErrorName); s && !IsValidInterfaceName(*s)) {
    return Fail(MakeInvalidMessageError("invalid error name"));
  }
  // The check only fires for a nonempty body; an empty body with a signature field is allowed.
  if (!body.empty() && !headers.Has(HeaderField::kSignature)) {
    return Fail(MakeInvalidMessageError("missing signature"));
  }
  return {};
}

// ---- encoding ----

namespace {

class StringWriter final : public ByteWriter {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}
  // Appends to a string the caller owns, which must outlive the writer.
  Status Write(std::string_view b) override {
    out_->append(b);
    return {};
  }

 private:
  std::string* out_;
};

Status EncodeInto(const Message& m, ByteOrder order, ByteSink& sink, std::vector<int>* fds) {
  // Validation and the byte-order check run before anything reaches the sink. Later failures (body
  // encoding, length) leave the bytes already written in the sink.
  ZORVIK_TRY(m.ValidateHeader());
  if (order != ByteOrder::kLittle && order != ByteOrder::kBig) {
    return Fail("dbus: invalid byte order");
  }
  // The message may be appended after earlier bytes; the body length is patched at start + 4.
  size_t start = sink.Size();
  Encoder enc(sink, order, 0, fds);
  // The fixed part; the body length is put in once the body is written.
  ZORVIK_TRY(enc.EncodeOne("y", Value(static_cast<uint8_t>(order)), 0));
  ZORVIK_TRY(enc.EncodeOne("y", Value(static_cast<uint8_t>(m.type)), 0));
  ZORVIK_TRY(enc.EncodeOne("y", Value(m.flags), 0));
  ZORVIK_TRY(enc.EncodeOne("y", Value(kProtocolVersion), 0));
  // A placeholder for the body length, overwritten once the body size is known.
  ZORVIK_TRY(enc.EncodeOne("u", Value(uint32_t{0}), 0));
  ZORVIK_TRY(enc.EncodeOne("u", Value(m.Serial()), 0));
  // The header fields, "a(yv)", written straight from the table.
  Encoder::ArrayMark fields = enc.BeginArray(8);
  for (const auto& [code, v] : m.headers.fields()) {
    enc.Pad(8);
    ZORVIK_TRY(enc.EncodeOne("y", Value(static_cast<uint8_t>(code)), 1));
    ZORVIK_TRY(enc.EncodeOne("v", Value(v), 1));
  }
  enc.EndArray(fields);
  // The body starts at a multiple of 8, so its own alignment base lines up with the message's.
  size_t pad = (8 - enc.pos() % 8) % 8;
  sink.AppendZeros(pad);
  size_t body_start = sink.Size();
  // A signature field without a body still encodes, against the empty body.
  if (!m.body.empty() || m.headers.Sig() != nullptr) {
    const Signature* s = m.headers.Sig();
    Encoder body(sink, order, 0, fds);
    ZORVIK_TRY(body.EncodeAs(s ? *s : Signature(), m.body));
  }
  size_t body_len = sink.Size() - body_start;
  // The limit is checked on the finished bytes, header and padding included.
  if (sink.Size() - start > kMaxMessageLength) {
    return Fail(MakeInvalidMessageError("message is too long"));
  }
  // The value fits in 32 bits, since the whole message is at most kMaxMessageLength bytes.
  uint32_t bl = static_cast<uint32_t>(body_len);
  // Overwrite copies raw host bytes, so they are swapped only when the wire order differs from the
  // host's.
  if ((order == ByteOrder::kLittle) != (std::endian::native == std::endian::little)) {
    bl = __builtin_bswap32(bl);
  }
  sink.Overwrite(start + 4, &bl, 4);
  return {};
}

}  // namespace

Status Message::IsValid() const {
  CountingSink sink;
  std::vector<int> fds;
  // Encodes into a sink that only counts, so validity costs a full encode but no buffer.
  return EncodeInto(*this, ByteOrder::kLittle, sink, &fds);
}

Result<uint32_t> Message::CountFds() const {
  // An empty body carries no descriptors; otherwise only the body is encoded, and the descriptors
  // it collects are counted.
  if (body.empty()) return 0u;
  CountingSink sink;
  std::vector<int> fds;
  Encoder enc(sink, ByteOrder::kLittle, 0, &fds);
  ZORVIK_TRY(enc.Encode(body));
  return static_cast<uint32_t>(fds.size());
}

Result<EncodedMessage> Message::Encode(ByteOrder order) const {
  EncodedMessage out;
  BufferSink sink(&out.bytes);
  ZORVIK_TRY(EncodeInto(*this, order, sink, &out.fds));
  return out;
}

Result<std::vector<int>> Message::EncodeToWithFds(ByteWriter& w, ByteOrder order) const {
  // The whole message is encoded in memory first, so an encoding failure writes nothing to w.
  EncodedMessage e = ZORVIK_TRY(Encode(order));
  ZORVIK_TRY(w.Write(e.bytes));
  return std::move(e.fds);
}

Status Message::EncodeTo(ByteWriter& w, ByteOrder order) const {
  ZORVIK_TRY(EncodeToWithFds(w, order));
  return {};
}

// ---- decoding ----

uint64_t FixedHeader::TotalLength() const {
  // The lengths are summed in 64 bits. For example, fields_length 53 pads to 56, giving 16 + 56 +
  // body_length.
  return 16 + ((uint64_t{fields_length} + 7) & ~uint64_t{7}) + body_length;
}

Result<FixedHeader> ParseFixedHeader(std::span<const uint8_t, 16> b) {
  FixedHeader h;
  if (b[0] == 'l') {
    h.order = ByteOrder::kLittle;
  } else if (b[0] == 'B') {
    h.order = ByteOrder::kBig;
  } else {
    return Fail(MakeFramingError("invalid byte order"));
  }
  h.type = b[1];
  h.flags = b[2];
  h.version = b[3];
  // Assembles the value in the message's byte order, whatever the host's order is.
  auto u32 = [&](size_t at) {
    uint32_t v = h.order == ByteOrder::kLittle ? uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 |
                                                     uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24
                                               : uint32_t{b[at + 3]} | uint32_t{b[at + 2]} << 8 |
                                                     uint32_t{b[at + 1]} << 16 | uint32_t{b[at]} << 24;
    return v;
  };
  h.body_length = u32(4);
  h.serial = u32(8);
  h.fields_length = u32(12);
  // The limit is applied here, before any reader sizes a buffer from these lengths.
  if (uint64_t{h.fields_length} + h.body_length + 16 > kMaxMessageLength) {
    return Fail(MakeFramingError("message is too long"));
  }
  return h;
}

namespace {

// Fills buf from the stream; a short stream is "unexpected EOF", or kEof when nothing came and
// clean_eof allows it.
Status ReadFull(ByteSource& in, std::span<uint8_t> buf, bool clean_eof) {
  size_t got = 0;
  while (got < buf.size()) {
    size_t n = ZORVIK_TRY(in.Read(buf.subspan(got)));
    // A read of zero bytes means the stream has ended.
    if (n == 0) {
      if (got == 0 && clean_eof) return Fail(zorvik::Error(zorvik::kEof));
      return Fail(zorvik::Error(kUnexpectedEof));
    }
    got += n;
  }
  return {};
}

}  // namespace

Result<Message> DecodeMessageBytes(std::span<const uint8_t> bytes, std::span<const UnixFd> fds) {
  // The byte order is checked before the 16-byte length, so a short input with a bad first byte
  // reports a framing error rather than EOF.
  if (bytes.size() < 1) return Fail(MakeFormatError("unexpected EOF"));
  if (bytes[0] != 'l' && bytes[0] != 'B') return Fail(MakeFramingError("invalid byte order"));
  if (bytes.size() < 16) return Fail(MakeFormatError("unexpected EOF"));
  FixedHeader h = ZORVIK_TRY(ParseFixedHeader(bytes.first<16>()));
  // Only a shortfall is rejected; bytes past TotalLength are not read.
  if (bytes.size() < h.TotalLength()) return Fail(MakeFormatError("unexpected EOF"));
  Message m;
  m.type = static_cast<MessageType>(h.type);
  m.flags = h.flags;
  m.SetSerial(h.serial);

  // The header fields, "a(yv)" after their length at position 12.
  size_t fields_end = 16 + size_t{h.fields_length};
  // The decoder sees only the field array. Its offset starts at 16 so that alignment counts from
  // the message start.
  Decoder dec(bytes.first(fields_end), h.order, 0, {});
  dec.set_offset(16);
  // Each field takes at least 8 bytes; there are at most 9 kinds.
  m.headers.Reserve(std::min<size_t>(h.fields_length / 8 + 1, 9));
  while (dec.offset() < fields_end) {
    ZORVIK_TRY(dec.Align(8));
    Value code = ZORVIK_TRY(dec.DecodeOne("y", 1));
    Value v = ZORVIK_TRY(dec.DecodeOne("v", 2));
    // A repeated code replaces the earlier value through Set.
    m.headers.Set(static_cast<HeaderField>(code.Get<uint8_t>()), std::move(v.Get<Variant>()));
  }
  // Validation runs before the body is touched, so the body is decoded only with a checked
  // signature.
  ZORVIK_TRY(m.ValidateHeader());

  // This is 16 plus the fields padded to 8, where the encoder put the body.
  size_t body_start = static_cast<size_t>(h.TotalLength() - h.body_length);
  const Signature* s = m.headers.Sig();
  // An absent or empty signature leaves the body empty.
  if (s != nullptr && !s->Empty()) {
    Decoder body(bytes.subspan(body_start, h.body_length), h.order, 0, fds);
    m.body = ZORVIK_TRY(body.Decode(*s));
  }
  return m;
}

Result<Message> DecodeMessageWithFds(ByteSource& in, std::span<const UnixFd> fds) {
  std::array<uint8_t, 16> head;
  // The first byte is read alone with clean_eof set, so a stream that ends between messages gives
  // kEof rather than unexpected EOF.
  ZORVIK_TRY(ReadFull(in, std::span(head).first(1), true));
  if (head[0] != 'l' && head[0] != 'B') return Fail(MakeFramingError("invalid byte order"));
  ZORVIK_TRY(ReadFull(in, std::span(head).subspan(1), false));
  FixedHeader h = ZORVIK_TRY(ParseFixedHeader(head));
  // The buffer grows with the bytes that actually arrive, never with what the lengths claim. Each
  // step is zeroed before the read fills it, so a step stays near what one read brings: it starts
  // small (most messages are short, and a header that claims megabytes over a stream that ends
  // early should not cost a 64 KiB buffer) and doubles while reads keep filling it.
  size_t total = static_cast<size_t>(h.TotalLength());
  std::vector<uint8_t> all(head.begin(), head.end());
  constexpr size_t kFirstChunk = 4 << 10;
  constexpr size_t kMaxChunk = 64 << 10;
  size_t chunk = kFirstChunk;
  while (all.size() < total) {
    // For example, with a total of 20000 bytes, 16 already held and full reads, the steps are 4096
    // and 8192 (reaching 12304), then the remaining 7696.
    size_t want = std::min(chunk, total - all.size());
    size_t at = all.size();
    all.resize(at + want);
    size_t n = ZORVIK_TRY(in.Read(std::span(all).subspan(at, want)));
    if (n == 0) return Fail(zorvik::Error(kUnexpectedEof));
    // Trims the buffer to what actually came. A short read keeps the step size, and only a full
    // one doubles it.
    all.resize(at + n);
    if (n == want) chunk = std::min(chunk * 2, kMaxChunk);
  }
  // The buffer now holds exactly TotalLength bytes.
  return DecodeMessageBytes(all, fds);
}

Result<Message> DecodeMessage(ByteSource& in) { return DecodeMessageWithFds(in, {}); }

// ---- text form ----

std::string HeaderText(const Message& m, HeaderField f) {
  const std::string* s = m.headers.String(f);
  return s != nullptr ? *s : std::string();
}

std::string Message::String() const {
  // Runs a full encode through IsValid, so a message that could not be sent prints as "<invalid>".
  if (!IsValid()) return "<invalid>";
  std::string out(TypeText(type));
  if (const std::string* s = headers.String(HeaderField::kSender)) out += " from " + *s;
  if (const std::string* s = headers.String(HeaderField::kDestination)) out += " to " + *s;
  // The serial is always printed; the other parts appear only when their fields are present.
  out += fmt::format(" serial {}", serial_);
  if (auto r = headers.Uint32(HeaderField::kReplySerial)) out += fmt::format(" reply_serial {}", *r);
  if (auto r = headers.Uint32(HeaderField::kUnixFds)) out += fmt::format(" unixfds {}", *r);
  if (const ObjectPath* p = headers.Path()) out += " path " + p->String();
  if (const std::string* s = headers.String(HeaderField::kInterface)) out += " interface " + *s;
  if (const std::string* s = headers.String(HeaderField::kErrorName)) out += " error " + *s;
  if (const std::string* s = headers.String(HeaderField::kMember)) out += " member " + *s;
  if (!body.empty()) {
    // Each body value goes on its own line, indented by two spaces.
    out += "\n";
    for (size_t i = 0; i < body.size(); ++i) {
      if (i > 0) out += "\n";
      out += "  " + ValueText(body[i]);
    }
  }
  return out;
}

}  // namespace ostrand
