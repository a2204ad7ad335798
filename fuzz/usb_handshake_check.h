// What must hold for the USB handshake whatever a device sends, in both directions: the server's
// UsbHandshake reads USB_HELLO and USB_AUTH from a scripted stream, and the device simulator
// reads the server's USB_CHALLENGE and USB_AUTH_OK from what the server wrote. Shared by the fuzz
// target and the unit test that replays the checked-in corpus.
//
// The subject runs with a real configuration store (one paired device). The stream serves the
// script's steps one by one as the server reads:
//   0 len bytes…              the input's own bytes
//   1 [version]               the simulator's USB_HELLO as one frame (version 11 unless bit 4
//                             of the opcode asks for the next byte)
//   2 n (pos xor)×n           the simulator's USB_AUTH over the challenge the server wrote, as
//                             one frame, then n byte flips (positions count the frame header)
//   3 size                    later reads hand out at most size % 16 + 1 bytes
// At the end of the script the stream ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/input.h"
#include "fuzz/paired_config.h"
#include "src/net/stream.h"
#include "src/protocol/command.h"
#include "src/protocol/messages.h"
#include "src/server/usb_link.h"
#include "testing/device_sim/usb_device.h"

namespace zorvik::fuzzcheck {

namespace usbcheck {

inline std::vector<uint8_t> Framed(std::span<const uint8_t> payload) {
  std::vector<uint8_t> f{static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The device's end of the tunnel, driven by the script as the server reads.
class ScriptedDevice final : public net::Stream {
 public:
  ScriptedDevice(std::span<const uint8_t> script, device_sim::UsbDevice& sim) : in_(script), sim_(sim) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (pending_.empty()) {
      if (in_.Done()) return Fail(Error(kEof));
      if (auto st = NextStep(); !st) return Fail(st.error());
    }
    const size_t n = std::min({buf.size(), piece_, pending_.size()});
    std::copy_n(pending_.begin(), n, buf.begin());
    delivered_.insert(delivered_.end(), pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  net::WriteResult Write(net::ConstBytes data) override {
    written_.insert(written_.end(), data.begin(), data.end());
    return {data.size(), std::nullopt};
  }

  const std::vector<uint8_t>& written() const { return written_; }
  // Every byte the server read, in order.
  const std::vector<uint8_t>& delivered() const { return delivered_; }
  // Steps served so far, by kind: 'r' raw, 'h' the simulator's own hello, 'H' another version,
  // 'a' its auth as signed, 'A' a corrupted one; piece sizes are not listed.
  const std::string& served() const { return served_; }
  bool challenge_checked() const { return challenge_checked_; }

 private:
  Status NextStep() {
    const uint8_t op = in_.Byte();
    switch (op & 3) {
      case 0: {
        auto bytes = in_.Take(in_.Byte());
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        served_ += 'r';
        break;
      }
      case 1: {
        const uint8_t version = (op & 0x10) != 0 ? in_.Byte() : protocol::kCurrentProtocolVersion;
        const auto frame = Framed(sim_.Hello(version));
        pending_.insert(pending_.end(), frame.begin(), frame.end());
        auth_.reset();  // a new client nonce: the next auth signs another transcript
        served_ += version == protocol::kCurrentProtocolVersion ? 'h' : 'H';
        break;
      }
      case 2: {
        // The device answers only a challenge whose signature it could check; otherwise it
        // signs over what it has, which the server must refuse. The server writes its first
        // frame once, so it is read once.
        if (!challenge_read_ && written_.size() >= 2) {
          const size_t len = written_[0] | size_t{written_[1]} << 8;
          if (written_.size() >= 2 + len) {
            challenge_read_ = true;
            challenge_checked_ = sim_.ReadChallenge(std::span(written_).subspan(2, len)).has_value();
            auth_.reset();  // the server nonce the simulator signs over has changed
          }
        }
        // Ed25519 signatures are deterministic: until the nonces change, the simulator's auth
        // is the same bytes, and a long script of auths (each a frame the server may swallow
        // as the payload of an oversized one) costs one signature, not one per step.
        if (!auth_) {
          ZORVIK_TRY_ASSIGN(auto auth, sim_.Auth());
          auth_ = std::move(auth);
        }
        auto frame = Framed(*auth_);
        const auto original = frame;
        const uint8_t flips = in_.Byte() % 4;
        for (uint8_t i = 0; i < flips; ++i) {
          const size_t pos = in_.Byte() % frame.size();
          frame[pos] ^= in_.Byte();
        }
        pending_.insert(pending_.end(), frame.begin(), frame.end());
        served_ += frame == original ? 'a' : 'A';
        break;
      }
      default:
        piece_ = in_.Byte() % 16 + 1;
        break;
    }
    return {};
  }

  Input in_;
  device_sim::UsbDevice& sim_;
  std::deque<uint8_t> pending_;
  size_t piece_ = 1 << 16;
  std::vector<uint8_t> written_;
  std::vector<uint8_t> delivered_;
  std::string served_;
  bool challenge_read_ = false;
  bool challenge_checked_ = false;
  std::optional<std::vector<uint8_t>> auth_;  // the simulator's auth over the current nonces
};

// The frames the server wrote, or nullopt when the bytes are not whole frames.
inline std::optional<std::vector<std::vector<uint8_t>>> SplitFrames(std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> frames;
  size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < 2) return std::nullopt;
    const size_t len = bytes[off] | size_t{bytes[off + 1]} << 8;
    if (len == 0 || bytes.size() - off - 2 < len) return std::nullopt;
    frames.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(off + 2),
                        bytes.begin() + static_cast<ptrdiff_t>(off + 2 + len));
    off += 2 + len;
  }
  return frames;
}

}  // namespace usbcheck

// An empty string when every property holds, otherwise what broke.
inline std::string CheckUsbHandshake(PairedConfig& paired, std::span<const uint8_t> data) {
  // The simulator never touches a descriptor here: it only builds and reads messages.
  device_sim::UsbDevice sim(-1, paired.device(), paired.server_public());
  auto stream = std::make_shared<usbcheck::ScriptedDevice>(data, sim);
  auto authed = server::UsbHandshake(paired.manager(), stream);

  auto frames = usbcheck::SplitFrames(stream->written());
  if (!frames) return "the server wrote something other than whole frames";
  const std::string& served = stream->served();
  if (frames->size() > 2) return "the server wrote more than a challenge and AUTH_OK";
  if (!frames->empty()) {
    const auto& challenge = frames->front();
    if (challenge.size() != 97 || challenge[0] != protocol::kOpcodeUsbChallenge) {
      return "the server's first message is not a USB_CHALLENGE";
    }
    // It answers a well-formed hello and is signed by the server's key over that hello's nonce.
    auto read = usbcheck::SplitFrames(
        std::span(stream->delivered()).first(std::min<size_t>(36, stream->delivered().size())));
    if (!read || read->size() != 1 || read->front().size() != protocol::kUsbHelloSize ||
        read->front()[0] != protocol::kOpcodeUsbHello ||
        read->front()[1] != protocol::kCurrentProtocolVersion) {
      return "a challenge answered something other than a USB_HELLO";
    }
    const auto transcript =
        protocol::UsbServerTranscript(std::span(read->front()).subspan<2, protocol::kUsbNonceSize>(),
                                      std::span(challenge).subspan<1, protocol::kUsbNonceSize>());
    if (!crypto::Ed25519Verify(paired.server_public(), transcript, std::span(challenge).subspan(33, 64))) {
      return "the server's challenge signature does not verify";
    }
  }
  if (authed.has_value() != (frames->size() == 2)) return "AUTH_OK and the handshake's result disagree";
  if (authed) {
    if (frames->at(1) != std::vector<uint8_t>{protocol::kOpcodeUsbAuthOk})
      return "second message is not AUTH_OK";
    if (authed->device_id != paired.device().id) return "authenticated as another device";
    if (!authed->writer) return "no writer for the authenticated connection";
    // Only the device's own auth, over a challenge it checked, gets through.
    if (served.size() < 2 || served.back() != 'a' || !stream->challenge_checked()) {
      return "a handshake the device did not sign was accepted (" + served + ")";
    }
  } else if (served == "ha" && stream->challenge_checked()) {
    // Nothing but the device's own hello and auth, whole: the handshake must succeed.
    return "the paired device's own handshake was refused";
  }
  return "";
}

}  // namespace zorvik::fuzzcheck
