// How the server writes messages to a device, whatever carries them.
//
// Every device connection (a DTLS session, the USB framed writer, a test double) is a
// MessageWriter: one whole message per Write call, callable from several threads at once (the
// device's reading task, the capture task's tiles and broadcasts share one writer).
//
// Writers whose transport allows larger messages than a DTLS record also offer PayloadLimiter;
// callers that size their messages (the frame streamer) look for it with dynamic_cast:
//
//   size_t cap = kDefault;
//   if (auto* l = dynamic_cast<const PayloadLimiter*>(&writer)) cap = l->MaxMessagePayload();
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/net/stream.h"

namespace zorvik::protocol {

// Message bytes written, and the error that stopped the write, if any. A failed write still says
// how much of the message got through.
using WriteResult = net::WriteResult;

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual WriteResult Write(std::span<const uint8_t> message) = 0;
};

class PayloadLimiter {
 public:
  virtual ~PayloadLimiter() = default;
  // The largest message this writer carries.
  virtual size_t MaxMessagePayload() const = 0;
};

}  // namespace zorvik::protocol
