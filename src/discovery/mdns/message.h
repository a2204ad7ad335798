// The DNS message codec of the mDNS responder and querier (RFC 1035 layout, RFC 6762 bits).
//
//   ZORVIK_TRY_ASSIGN(mdns::Message m, mdns::Parse(packet));   // outside bytes: bounded, checked
//   std::vector<uint8_t> out = mdns::Write(reply);             // names compressed
//
// Reading never leaves the span: compression pointers must point strictly backwards, labels
// hold at most 63 bytes and names at most 255, and section counts that the remaining bytes
// cannot hold are errors. Records of types the responder does not know keep their raw data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/net/udp_addr.h"

namespace zorvik::discovery::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeAny = 255;
inline constexpr uint16_t kClassIn = 1;

inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxName = 255;  // on the wire, the final zero byte included

// Header flags.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kFlagTruncated = 0x0200;

// A domain name as its labels, without the empty root label. Labels may hold any bytes
// (including dots); names compare ASCII case-insensitively.
struct Name {
  std::vector<std::string> labels;

  // "a.b.local." or "a.b.local" (no escapes: our own names only); errors for an empty label,
  // a label over 63 bytes or a name over 255.
  static Result<Name> FromText(std::string_view dotted);
  // The labels joined by "." with a trailing "." ("." for the root).
  std::string Text() const;
  // Bytes on the wire without compression.
  size_t WireLength() const;
  bool Equals(const Name& other) const;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;        // without the top bit
  bool unicast_response = false;    // the QU bit (top bit of the class)
};

struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
};

struct TxtData {
  std::vector<std::string> strings;  // written as one zero byte when empty
};

struct RawData {
  std::vector<uint8_t> bytes;
};

// A for an IPv4 address, AAAA for IPv6; PTR's data is a Name.
using RecordData = std::variant<RawData, Name, SrvData, TxtData, net::IpAddr>;

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;  // without the top bit
  bool cache_flush = false;   // the top bit of the class
  uint32_t ttl = 0;
  RecordData data;

  // Same name, type, class and data (TTL and cache-flush aside).
  bool SameData(const Record& other) const;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  uint8_t Opcode() const { return static_cast<uint8_t>((flags >> 11) & 0xF); }
  uint8_t Rcode() const { return static_cast<uint8_t>(flags & 0xF); }
};

Result<Message> Parse(std::span<const uint8_t> data);
// The message on the wire, names compressed against earlier ones. The record data must fit its
// type (an A record holds an IPv4 address, ...); a misfit is a programming error.
std::vector<uint8_t> Write(const Message& msg);

// The record's data as the DNS presentation text would show it, for logs and tests.
std::string DataText(const Record& r);

}  // namespace zorvik::discovery::mdns
