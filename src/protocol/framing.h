// Length-prefixed framing of device messages over a byte stream (the USB link).
//
// A frame is a 2-byte little-endian length, 1 to kMaxFrameSize, followed by that many bytes of
// one message. FramedWriter is the MessageWriter of a USB device: each Write is one frame, sent
// with one gathered write under a mutex so that frames from several threads never interleave.
// FramedReadLoop reads frames and hands each payload to a dispatch function until the stream
// ends, a frame is bad, the device stays silent too long, or dispatch says stop.
//
//   auto writer = std::make_shared<FramedWriter>(stream);
//   FramedReadLoop(*stream, [&](std::vector<uint8_t> msg) { return Dispatch(*writer, msg); });
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "src/base/clock.h"
#include "src/net/stream.h"
#include "src/protocol/message_writer.h"

namespace zorvik::protocol {

inline constexpr size_t kMaxFrameSize = 32768;
inline constexpr size_t kFrameHeaderSize = 2;

struct FramingOptions {
  // How long one frame write may take before the link is given up.
  Duration write_timeout = std::chrono::seconds(2);
  // How long the read loop waits for the next frame.
  Duration idle_timeout = std::chrono::seconds(10);
};

class FramedWriter final : public MessageWriter, public PayloadLimiter {
 public:
  // The write-deadline and close abilities are taken from the stream when it has them.
  explicit FramedWriter(std::shared_ptr<net::Stream> stream, FramingOptions options = {});

  // Frames and writes one message of 1 to kMaxFrameSize bytes; anything else is refused with
  // nothing written. A failed write closes the stream. The count is of message bytes, not
  // counting the header.
  WriteResult Write(std::span<const uint8_t> message) override;
  size_t MaxMessagePayload() const override { return kMaxFrameSize; }

 private:
  std::shared_ptr<net::Stream> stream_;
  net::WriteDeadliner* deadliner_;  // into *stream_, or nullptr
  net::Closer* closer_;             // into *stream_, or nullptr
  Duration write_timeout_;
  std::mutex write_mu_;
};

// Reads frames from `stream` until it ends or fails, a frame header is bad, no frame arrives
// within the idle limit, or `dispatch` returns false. Each payload is a buffer of its own.
// Returning is how the caller learns the connection is over.
void FramedReadLoop(net::Stream& stream, const std::function<bool(std::vector<uint8_t>)>& dispatch,
                    FramingOptions options = {});

// Reads one frame, for a handshake that waits for one message at a time. The caller sets any
// read deadline.
Result<std::vector<uint8_t>> ReadOneFrame(net::Stream& stream);

}  // namespace zorvik::protocol
