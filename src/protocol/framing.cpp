/*
 * Frames device messages over the USB byte stream as a 2-byte little-endian length followed by the
 * message. FramedWriter sends the header and message together in one gathered write under its
 * mutex, and closes the stream when a write fails. FramedReadLoop reads frames one by one and
 * passes each payload to the caller's dispatch function. ReadOneFrame reads a single frame with
 * the same length checks, for handshakes. The writer and the loop each set a deadline before every
 * frame when the stream supports one; if setting it fails, they log a warning and carry on without
 * it.
 */
#include "src/protocol/framing.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "src/logging/log.h"
#include "src/protocol/command.h"

namespace zorvik::protocol {
namespace {

constexpr std::string_view kUsb = "usb";

// Low byte first. Write checks the length before calling this, so it is between 1 and 32768 and
// fits in 16 bits: 32768 becomes {0x00, 0x80}.
std::array<uint8_t, kFrameHeaderSize> Header(size_t len) {
  return {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8)};
}

// Reverses Header: {0x00, 0x80} gives 32768. Any value up to 65535 can come back, so every caller
// checks the result against kMaxFrameSize.
size_t HeaderLength(const std::array<uint8_t, kFrameHeaderSize>& h) {
  return size_t{h[0]} | size_t{h[1]} << 8;
}

}  // namespace

// The two pointers point into *stream_, and stream_ owns it, so they stay valid for the writer's
// whole life. They are null when the stream lacks that ability.
FramedWriter::FramedWriter(std::shared_ptr<net::Stream> stream, FramingOptions options)
    : stream_(std::move(stream)),
      deadliner_(dynamic_cast<net::WriteDeadliner*>(stream_.get())),
      closer_(dynamic_cast<net::Closer*>(stream_.get())),
      write_timeout_(options.write_timeout) {}

WriteResult FramedWriter::Write(std::span<const uint8_t> message) {
  // Both refusals happen before anything is sent, so the stream stays in step and n is 0.
  if (message.empty()) return {0, Error("framing: zero-length frame")};
  if (message.size() > kMaxFrameSize) {
    return {0, Error(fmt::format("framing: frame size {} exceeds max {}", message.size(), kMaxFrameSize))};
  }
  // Reading message[0] is within bounds because empty messages were refused above.
  if (message[0] == kOpcodeScreenConfig)
    log::Debug("framing: write SCREEN_CONFIG", {{"len", message.size()}});

  // Header and message go out in one gathered write: no copy, no allocation per frame.
  const auto header = Header(message.size());
  const net::ConstBytes parts[2] = {header, message};
  net::WriteResult written;
  {
    // The deadline and the gathered write are both done under the lock. Another thread can't
    // replace this frame's deadline partway through, and two frames never interleave on the wire.
    std::lock_guard lock(write_mu_);
    if (deadliner_ != nullptr) {
      if (auto st = deadliner_->SetWriteDeadline(std::chrono::steady_clock::now() + write_timeout_); !st) {
        log::Warn("framing: failed to set write deadline", {{"transport", kUsb}, {"error", st.error()}});
      }
    }
    written = stream_->WriteGather(parts);
  }
  // written.n includes the 2 header bytes, so they are subtracted. 32770 bytes written reports
  // 32768, and a write that stopped inside the header reports 0.
  WriteResult result{written.n > kFrameHeaderSize ? written.n - kFrameHeaderSize : 0, std::move(written.err)};
  if (!result.ok()) {
    // A frame cut short leaves the stream out of step with the device: it cannot carry on.
    log::Warn("framing: write failed, closing the connection",
              {{"transport", kUsb},
               {"error", *result.err},
               {"opcode", fmt::format("0x{:02X}", message[0])},
               {"len", message.size()}});
    // Close's own result is dropped; the caller gets the write error.
    if (closer_ != nullptr) (void)closer_->Close();
  }
  return result;
}

void FramedReadLoop(net::Stream& stream, const std::function<bool(std::vector<uint8_t>)>& dispatch,
                    FramingOptions options) {
  // The read deadline is set once per frame, before the header is read, and is not set again for
  // the payload. So a whole frame must arrive within idle_timeout.
  auto* deadliner = dynamic_cast<net::ReadDeadliner*>(&stream);
  for (;;) {
    if (deadliner != nullptr) {
      if (auto st = deadliner->SetReadDeadline(std::chrono::steady_clock::now() + options.idle_timeout);
          !st) {
        log::Warn("framing: failed to set read deadline", {{"transport", kUsb}, {"error", st.error()}});
      }
    }
    std::array<uint8_t, kFrameHeaderSize> header;
    if (auto st = net::ReadFull(stream, header); !st) {
      const Error& err = st.error();
      // When the peer hangs up between frames or partway through a header, the loop ends without
      // logging.
      if (err.Is(kEof) || err.Is(net::kUnexpectedEof)) return;
      if (err.Is(kTimeout)) {
        log::Info("device idle timeout, disconnecting",
                  {{"transport", kUsb}, {"timeout", options.idle_timeout}});
      } else {
        log::Warn("framing: header read error", {{"error", err}});
      }
      return;
    }
    const size_t len = HeaderLength(header);
    // A bad length can't be skipped, because there is no way to find the next frame boundary, so
    // the loop ends.
    if (len == 0) {
      log::Warn("framing: zero-length frame, closing connection");
      return;
    }
    if (len > kMaxFrameSize) {
      log::Warn("framing: frame size exceeds max, closing connection",
                {{"size", len}, {"max", kMaxFrameSize}});
      return;
    }
    // Each frame gets a new buffer, which is moved into dispatch, so dispatch owns it.
    std::vector<uint8_t> payload(len);
    if (auto st = net::ReadFull(stream, payload); !st) {
      // A payload cut short by EOF ends the loop quietly. Any other error, including a deadline
      // timeout, is logged as a warning.
      if (!st.error().Is(kEof) && !st.error().Is(net::kUnexpectedEof)) {
        log::Warn("framing: payload read error", {{"error", st.error()}});
      }
      return;
    }
    if (!dispatch(std::move(payload))) return;
  }
}

// ReadOneFrame sets no deadline. Its errors name which part failed ("frame header: ...", "frame
// payload: ...").
Result<std::vector<uint8_t>> ReadOneFrame(net::Stream& stream) {
  std::array<uint8_t, kFrameHeaderSize> header;
  ZORVIK_TRY_WRAP("frame header", net::ReadFull(stream, header));
  const size_t len = HeaderLength(header);
  if (len == 0 || len > kMaxFrameSize) return Fail(fmt::format("invalid frame size: {}", len));
  std::vector<uint8_t> payload(len);
  ZORVIK_TRY_WRAP("frame payload", net::ReadFull(stream, payload));
  return payload;
}

}  // namespace zorvik::protocol
