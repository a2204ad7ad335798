// The usbmux daemon's message format: internal to the client, open to its tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/error.h"
#include "src/net/stream.h"

namespace zorvik::usbmux::internal {

// A request dictionary: keys in order, each a text or an integer.
using Value = std::variant<std::string, uint64_t>;
using Dict = std::vector<std::pair<std::string, Value>>;

// The keys of a received dictionary the client reads; absent keys read as empty or zero.
struct Message {
  std::string message_type;
  uint64_t device_id = 0;
  int64_t number = 0;
  struct Properties {
    std::string serial_number;
    std::string connection_type;
    uint64_t device_id = 0;
  } properties;
};

// The dictionary as an XML property list behind its 16-byte header.
Result<std::vector<uint8_t>> EncodeMessage(uint32_t tag, const Dict& dict);
// The body length a header announces, or kErrShortMessage / kErrBodyTooLarge with the numbers.
Result<size_t> BodyLength(std::span<const uint8_t, 16> header);
// A property list in any encoding libplist reads, whose root is a dictionary.
Result<Message> DecodeMessage(std::span<const uint8_t> body);
// One whole message; an oversized body is refused before any of it is read.
Result<Message> ReadMessage(net::Stream& stream);

}  // namespace zorvik::usbmux::internal
