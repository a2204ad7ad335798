/*
 * Frames usbmux messages: each is a 16-byte little-endian header (total length, version, message
 * type and tag) followed by a property list. EncodeMessage builds the list from a small dictionary
 * of strings and unsigned numbers and writes it as XML. ReadMessage reads a header, bounds the
 * length, reads the body, and DecodeMessage takes out the message type, device number, result
 * number and device properties. Missing keys keep their defaults, while keys of the wrong type are
 * decode errors.
 */
#include "src/usbmux/message.h"

#include <fmt/format.h>
#include <plist/plist.h>

#include <array>
#include <memory>

#include "src/base/unique_fd.h"
#include "src/usbmux/usbmux.h"

namespace zorvik::usbmux::internal {
namespace {

// Owns a whole property-list tree (a root node frees its children).
using PlistPtr = CHandle<void, plist_free>;

void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  // Least significant byte first: 0x00000110 is written as 10 01 00 00.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(std::span<const uint8_t> in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{in[at + i]} << (8 * i);
  return v;
}

Error DecodeError(std::string_view why) { return Wrap("usbmux decode", Error(std::string(why))); }

// The text of a string node; a node of another type is a decode error naming the key.
Result<std::string> StringOf(plist_t node, std::string_view key) {
  if (plist_get_node_type(node) != PLIST_STRING) {
    return Fail(DecodeError(fmt::format("key {} is not a string", key)));
  }
  // The pointer form: the copying accessor asserts that the text holds no NUL byte, and a
  // binary list can carry one, which would stop the whole program.
  uint64_t len = 0;
  const char* s = plist_get_string_ptr(node, &len);
  // A null pointer is read as an empty string.
  if (s == nullptr) return std::string();
  return std::string(s, len);
}

Result<uint64_t> UintOf(plist_t node, std::string_view key) {
  if (plist_get_node_type(node) != PLIST_UINT) {
    return Fail(DecodeError(fmt::format("key {} is not an integer", key)));
  }
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeMessage(uint32_t tag, const Dict& dict) {
  PlistPtr root(plist_new_dict());
  if (!root) return Fail("usbmux encode: out of memory");
  for (const auto& [key, value] : dict) {
    // A string value becomes a string node; every other value becomes an unsigned one.
    plist_t item = std::holds_alternative<std::string>(value)
                       ? plist_new_string(std::get<std::string>(value).c_str())
                       : plist_new_uint(std::get<uint64_t>(value));
    if (item == nullptr) return Fail("usbmux encode: out of memory");
    // The dictionary takes ownership of item, so root frees it, even when a later item fails and
    // the function returns early.
    plist_dict_set_item(root.get(), key.c_str(), item);
  }
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root.get(), &xml, &len);
  if (xml == nullptr) return Fail("usbmux encode: property list could not be written");
  // owned frees the XML buffer on every path out of the function.
  std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(xml, &plist_to_xml_free);

  std::vector<uint8_t> out(kHeaderSize + len);
  // The length field counts the header too, so a 300-byte XML body gives 316.
  PutU32(out, 0, static_cast<uint32_t>(kHeaderSize + len));
  PutU32(out, 4, kVersion);
  PutU32(out, 8, kTypePlist);
  PutU32(out, 12, tag);
  std::copy(xml, xml + len, out.begin() + kHeaderSize);
  return out;
}

Result<size_t> BodyLength(std::span<const uint8_t, 16> header) {
  const uint32_t length = GetU32(header, 0);
  // A length below the header's own size cannot describe a message.
  if (length < kHeaderSize) {
    return Fail(
        Error(kErrShortMessage, fmt::format("{}: {} < {}", kErrShortMessage.text, length, kHeaderSize)));
  }
  const size_t body = length - kHeaderSize;
  // Checked before ReadMessage allocates the body, so a large length field cannot force a large
  // allocation.
  if (body > kMaxBodySize) {
    return Fail(
        Error(kErrBodyTooLarge, fmt::format("{}: {} > {}", kErrBodyTooLarge.text, body, kMaxBodySize)));
  }
  return body;
}

Result<Message> DecodeMessage(std::span<const uint8_t> body) {
  plist_t raw = nullptr;
  // plist_from_memory accepts both XML and binary lists; when it fails, raw stays null.
  plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &raw);
  PlistPtr root(raw);
  if (!root) return Fail(DecodeError("not a property list"));
  if (plist_get_node_type(root.get()) != PLIST_DICT) return Fail(DecodeError("root is not a dictionary"));

  Message m;
  if (plist_t n = plist_dict_get_item(root.get(), "MessageType")) {
    m.message_type = ZORVIK_TRY(StringOf(n, "MessageType"));
  }
  if (plist_t n = plist_dict_get_item(root.get(), "DeviceID"))
    m.device_id = ZORVIK_TRY(UintOf(n, "DeviceID"));
  if (plist_t n = plist_dict_get_item(root.get(), "Number")) {
    // Number is read as unsigned and stored as signed.
    m.number = static_cast<int64_t>(ZORVIK_TRY(UintOf(n, "Number")));
  }
  if (plist_t props = plist_dict_get_item(root.get(), "Properties")) {
    if (plist_get_node_type(props) != PLIST_DICT)
      return Fail(DecodeError("key Properties is not a dictionary"));
    if (plist_t n = plist_dict_get_item(props, "SerialNumber")) {
      m.properties.serial_number = ZORVIK_TRY(StringOf(n, "SerialNumber"));
    }
    if (plist_t n = plist_dict_get_item(props, "ConnectionType")) {
      m.properties.connection_type = ZORVIK_TRY(StringOf(n, "ConnectionType"));
    }
    if (plist_t n = plist_dict_get_item(props, "DeviceID")) {
      m.properties.device_id = ZORVIK_TRY(UintOf(n, "DeviceID"));
    }
  }
  return m;
}

Result<Message> ReadMessage(net::Stream& stream) {
  std::array<uint8_t, kHeaderSize> header;
  ZORVIK_TRY(net::ReadFull(stream, header));
  const size_t len = ZORVIK_TRY(BodyLength(header));
  // The body is allocated only after BodyLength has bounded its size.
  std::vector<uint8_t> body(len);
  ZORVIK_TRY(net::ReadFull(stream, body));
  return DecodeMessage(body);
}

}  // namespace zorvik::usbmux::internal
