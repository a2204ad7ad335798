// What must hold when the usbmux client reads whatever the daemon's socket delivers: messages of
// a 16-byte header and a property-list body (XML or binary), read one after the other as the
// listen loop does, with the bytes handed out in pieces. Shared by the fuzz target and the unit
// test that replays the checked-in corpus.
//
// Input layout: byte 0 picks the piece size (1 to 256 bytes); the rest is the stream.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "fuzz/piecewise_stream.h"
#include "src/usbmux/message.h"
#include "src/usbmux/usbmux.h"

namespace zorvik::fuzzcheck {

// An empty string when every property holds, otherwise what broke.
inline std::string CheckUsbmuxMessages(std::span<const uint8_t> input) {
  namespace mux = usbmux::internal;
  if (input.empty()) return "";
  const std::span<const uint8_t> data = input.subspan(1);
  PiecewiseStream stream(data, size_t{input[0]} + 1);
  for (;;) {
    const size_t start = stream.Consumed();
    auto msg = mux::ReadMessage(stream);
    if (msg) {
      // A message is its header and exactly the body the header announced.
      const size_t len = data[start] | size_t{data[start + 1]} << 8 | size_t{data[start + 2]} << 16 |
                         size_t{data[start + 3]} << 24;
      if (stream.Consumed() - start != len) return "a message took other than its announced length";
      // Reading the same body again gives the same fields.
      auto again = mux::DecodeMessage(data.subspan(start + usbmux::kHeaderSize, len - usbmux::kHeaderSize));
      if (!again || again->message_type != msg->message_type || again->device_id != msg->device_id ||
          again->number != msg->number || again->properties.serial_number != msg->properties.serial_number ||
          again->properties.connection_type != msg->properties.connection_type ||
          again->properties.device_id != msg->properties.device_id) {
        return "decoding the same body twice disagrees";
      }
      continue;
    }
    const Error& err = msg.error();
    if (err.Text().empty()) return "error without text";
    const size_t read = stream.Consumed() - start;
    if (err.Is(usbmux::kErrBodyTooLarge) || err.Is(usbmux::kErrShortMessage)) {
      // Refused on the header alone: not one byte of the body was read.
      if (read != usbmux::kHeaderSize) return "a refused header's body was read";
    }
    break;
  }
  return "";
}

}  // namespace zorvik::fuzzcheck
