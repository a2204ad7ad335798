/*
 * Builds each server-to-device message as a fresh byte vector: an opcode byte, then fixed fields
 * with multi-byte integers stored low byte first, then strings as a length byte followed by the
 * bytes. Strings longer than 255 bytes go through Truncate, which backs the cut off so it never
 * lands inside a UTF-8 sequence, and PutString writes the length after that cut. The two USB
 * transcripts are plain concatenations of a label and fixed-size fields, built with PutAll. The
 * static asserts at the end tie the transcript and challenge layouts to the size constants.
 */
#include "src/protocol/messages.h"

#include <algorithm>

#include "src/protocol/wire.h"

namespace zorvik::protocol {
namespace {

// The length byte cannot overflow because Truncate returns at most kMaxWireString (255) bytes. A
// 300-byte string goes out as 255 followed by its first 255 bytes.
void PutString(std::vector<uint8_t>& out, std::string_view s) {
  const std::string_view cut = Truncate(s, kMaxWireString);
  out.push_back(static_cast<uint8_t>(cut.size()));
  out.insert(out.end(), cut.begin(), cut.end());
}

// Appends each span in argument order through a comma fold. The transcripts depend on that order,
// since swapping two nonces changes the signed bytes.
template <class... Spans>
void PutAll(std::vector<uint8_t>& out, const Spans&... parts) {
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
}

}  // namespace

std::string_view Truncate(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // A continuation byte has the bit pattern 10xxxxxx. Any other byte starts a sequence, so cutting
  // just before it splits nothing.
  const auto continuation = [&](size_t i) { return (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; };
  // Checks s[max] first, which exists because s is longer than max. Example: 253 ASCII bytes then
  // a euro sign E2 82 AC put 0xAC at 255 and 0x82 at 254, both continuations, and 0xE2 at 253, so
  // the first 253 bytes are returned. Four positions suffice because a UTF-8 sequence has at most
  // three continuation bytes.
  for (size_t end = max; end + 3 >= max; --end) {
    if (!continuation(end)) return s.substr(0, end);
    // Stops before end would wrap below zero when max is under 3.
    if (end == 0) break;
  }
  return s.substr(0, max);  // four continuation bytes in a row: not UTF-8 anyway
}

std::vector<uint8_t> EncodeServerCaps(uint8_t gamepad, std::string_view os) {
  std::vector<uint8_t> out;
  // 3 is the opcode, the gamepad byte and the string's length byte.
  out.reserve(3 + std::min(os.size(), kMaxWireString));
  out.push_back(kOpcodeServerCaps);
  out.push_back(gamepad);
  PutString(out, os);
  return out;
}

std::vector<uint8_t> EncodeActiveWindow(std::string_view title, std::string_view app_id,
                                        std::string_view version, std::string_view os) {
  std::vector<uint8_t> out;
  // 5 is the opcode plus one length byte for each of the four strings, each of which is cut on its
  // own.
  out.reserve(5 + std::min(title.size(), kMaxWireString) + std::min(app_id.size(), kMaxWireString) +
              std::min(version.size(), kMaxWireString) + std::min(os.size(), kMaxWireString));
  out.push_back(kOpcodeActiveWindow);
  PutString(out, title);
  PutString(out, app_id);
  PutString(out, version);
  PutString(out, os);
  return out;
}

std::vector<uint8_t> EncodeFrameEnd(uint16_t frame_seq, std::span<const FrameTile> tiles) {
  // Sized once and filled in place: the streamer sends one of these per frame.
  std::vector<uint8_t> out(5 + kFrameTileLen * tiles.size());
  uint8_t* p = out.data();
  *p++ = kOpcodeFrameEnd;
  // StoreU16 writes the low byte first and returns the position after the two bytes it wrote, so
  // the header and tiles are laid down back to back.
  p = wire::StoreU16(p, frame_seq);
  p = wire::StoreU16(p, static_cast<uint16_t>(tiles.size()));
  for (const FrameTile& t : tiles) {
    *p++ = t.level;
    p = wire::StoreU16(p, t.tile_x);
    p = wire::StoreU16(p, t.tile_y);
  }
  return out;
}

std::vector<uint8_t> EncodePong(uint64_t timestamp) {
  std::vector<uint8_t> out;
  out.reserve(9);
  out.push_back(kOpcodePong);
  // Low byte first. PONG echoes the timestamp read from PING byte for byte.
  wire::PutU64(out, timestamp);
  return out;
}

std::vector<uint8_t> EncodeError(uint8_t rejected_opcode) { return {kOpcodeError, rejected_opcode}; }

std::vector<uint8_t> EncodeWatchAck(uint8_t stream_id, uint16_t seq) {
  // seq goes low byte first, the same order as the other 16-bit fields.
  return {kOpcodeWatchAck, stream_id, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
}

std::vector<uint8_t> EncodeUsbChallenge(std::span<const uint8_t, kUsbNonceSize> nonce,
                                        std::span<const uint8_t, kUsbSigSize> sig) {
  std::vector<uint8_t> out;
  out.reserve(kUsbChallengeSize);
  out.push_back(kOpcodeUsbChallenge);
  PutAll(out, nonce, sig);
  return out;
}

std::vector<uint8_t> EncodeUsbAuthOk() { return {kOpcodeUsbAuthOk}; }

std::vector<uint8_t> UsbServerTranscript(std::span<const uint8_t, kUsbNonceSize> client_nonce,
                                         std::span<const uint8_t, kUsbNonceSize> server_nonce) {
  std::vector<uint8_t> out;
  out.reserve(kUsbServerTranscriptSize);
  PutAll(out, kUsbServerLabel, client_nonce, server_nonce);
  return out;
}

std::vector<uint8_t> UsbClientTranscript(std::span<const uint8_t, kUsbNonceSize> client_nonce,
                                         std::span<const uint8_t, kUsbNonceSize> server_nonce,
                                         std::span<const uint8_t, kUsbDeviceIdSize> device_id,
                                         std::span<const uint8_t, kUsbServerPubSize> server_pub) {
  std::vector<uint8_t> out;
  out.reserve(kUsbClientTranscriptSize);
  PutAll(out, kUsbClientLabel, client_nonce, server_nonce, device_id, server_pub);
  return out;
}

// These hold the layouts to the constants: 21 + 2 × 32 = 85, 21 + 2 × 32 + 16 + 32 = 133, and 1 +
// 32 + 64 = 97. Changing a size constant without the matching layout fails the build.
static_assert(kUsbServerLabel.size() == 21 && kUsbClientLabel.size() == 21);
static_assert(kUsbServerLabel.size() + 2 * kUsbNonceSize == kUsbServerTranscriptSize);
static_assert(kUsbClientLabel.size() + 2 * kUsbNonceSize + kUsbDeviceIdSize + kUsbServerPubSize ==
              kUsbClientTranscriptSize);
static_assert(1 + kUsbNonceSize + kUsbSigSize == kUsbChallengeSize);

}  // namespace zorvik::protocol
