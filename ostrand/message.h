// One D-Bus message: type, flags, header fields, body and serial; its rules of validity, and the
// whole-message encoder and decoder with the size limit.
//
//   ostrand::Message m = ostrand::Message::MethodCall(path, "org.example.Iface", "Do");
//   m.body = ostrand::MakeBody(std::string("x"), uint32_t{5});
//   m.headers.Set(ostrand::HeaderField::kSignature, ...);   // or SetBodyWithSignature
//   auto bytes = m.Encode(ostrand::ByteOrder::kLittle);
//
// Decoding errors of the invalid-message kind (InvalidMessageError) mean the message may be
// dropped and the stream read on, unless IsFramingError(err): then the stream has lost its place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrand/errors.h"
#include "ostrand/signature.h"
#include "ostrand/value.h"
#include "ostrand/wire.h"
#include "src/base/error.h"

namespace ostrand {

enum class MessageType : uint8_t {
  kInvalid = 0,
  kMethodCall = 1,
  kMethodReply = 2,
  kError = 3,
  kSignal = 4,
};
// "method call", "reply", "error", "signal", "invalid".
std::string_view TypeText(MessageType t);

inline constexpr uint8_t kFlagNoReplyExpected = 1;
inline constexpr uint8_t kFlagNoAutoStart = 2;
inline constexpr uint8_t kFlagAllowInteractiveAuthorization = 4;

enum class HeaderField : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
  kUnixFds = 9,
};

inline constexpr uint8_t kProtocolVersion = 1;
// The largest whole message, header and body together.
inline constexpr uint64_t kMaxMessageLength = 134217728;

// The header fields of a message, at most one per code, kept in code order.
class Headers {
 public:
  const Variant* Get(HeaderField f) const;
  void Set(HeaderField f, Variant v);
  void Remove(HeaderField f);
  bool Has(HeaderField f) const { return Get(f) != nullptr; }
  size_t size() const { return fields_.size(); }
  void Reserve(size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<HeaderField, Variant>>& fields() const { return fields_; }

  // The field's value when it has that type, else nullptr / nullopt.
  const std::string* String(HeaderField f) const;
  const ObjectPath* Path() const;
  const Signature* Sig() const;
  std::optional<uint32_t> Uint32(HeaderField f) const;

 private:
  std::vector<std::pair<HeaderField, Variant>> fields_;
};

// The fixed 16 bytes that begin every message, as a reader finds the message's length.
struct FixedHeader {
  ByteOrder order = ByteOrder::kLittle;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint8_t version = 0;
  uint32_t body_length = 0;
  uint32_t serial = 0;
  uint32_t fields_length = 0;  // the header-field array, without its padding
  // The whole message: 16 bytes, the fields padded to 8, the body.
  uint64_t TotalLength() const;
};

// Reads the first 16 bytes: "invalid byte order" and "message is too long" are framing errors.
zorvik::Result<FixedHeader> ParseFixedHeader(std::span<const uint8_t, 16> bytes);

struct EncodedMessage {
  std::string bytes;
  std::vector<int> fds;  // descriptors of the body in body order (borrowed from its UnixFds)
};

class Message {
 public:
  MessageType type = MessageType::kInvalid;
  uint8_t flags = 0;
  Headers headers;
  std::vector<Value> body;

  uint32_t Serial() const { return serial_; }
  void SetSerial(uint32_t s) { serial_ = s; }

  // Helpers that build the common kinds (the signature field follows the body).
  static Message MethodCall(ObjectPath path, std::string_view interface, std::string_view member);
  static Message Signal(ObjectPath path, std::string_view interface, std::string_view member);
  static Message Reply(uint32_t reply_serial);
  static Message ErrorReply(uint32_t reply_serial, std::string_view error_name);
  // Sets the body and its signature field (absent for an empty body). A body whose signature
  // would pass 255 bytes fails with the SignatureError "too long".
  zorvik::Status SetBody(std::vector<Value> values);

  // The rules of validity, first failure wins (InvalidMessageError).
  zorvik::Status ValidateHeader() const;
  // Whether the message could be written (encodes it little-endian and throws the bytes away).
  zorvik::Status IsValid() const;
  // How many descriptors the body carries.
  zorvik::Result<uint32_t> CountFds() const;

  zorvik::Result<EncodedMessage> Encode(ByteOrder order) const;
  zorvik::Result<std::vector<int>> EncodeToWithFds(ByteWriter& w, ByteOrder order) const;
  zorvik::Status EncodeTo(ByteWriter& w, ByteOrder order) const;

  // For logs: "<invalid>" or "method call from :1.2 serial 3 path /a member Ping" and the body.
  std::string String() const;

 private:
  uint32_t serial_ = 0;
};

// Reads one whole message from the stream; descriptors resolve indexes in the body. A clean end
// of stream before the first byte is kEof.
zorvik::Result<Message> DecodeMessageWithFds(ByteSource& in, std::span<const UnixFd> fds);
zorvik::Result<Message> DecodeMessage(ByteSource& in);
// One whole message already in memory (exactly its bytes).
zorvik::Result<Message> DecodeMessageBytes(std::span<const uint8_t> bytes, std::span<const UnixFd> fds);

// The text of a string header field; empty when the message has none.
std::string HeaderText(const Message& m, HeaderField f);

}  // namespace ostrand
