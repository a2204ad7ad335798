// The messages the server sends to a device, and the two transcripts signed during the USB
// authentication.
//
// Each encoder returns a new byte string holding exactly one message, ready to go out as one
// DTLS record or one USB frame. None of them fails. SCREEN_CONFIG and SCREEN_TILE belong to the
// frame streamer and are built there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "src/protocol/command.h"

namespace zorvik::protocol {

inline constexpr size_t kWatchAckLen = 4;
inline constexpr size_t kUsbChallengeSize = 97;
inline constexpr size_t kScreenConfigLen = 10;
inline constexpr size_t kScreenTileHeaderLen = 15;
inline constexpr uint8_t kEncodingJpeg = 1;
inline constexpr uint8_t kEncodingLz4 = 2;
// One FRAME_END lists at most this many tiles; a frame with more sends several FRAME_ENDs.
inline constexpr size_t kMaxFrameEndTiles = 239;
// The longest string a length byte can announce.
inline constexpr size_t kMaxWireString = 255;

// The labels that open the two USB transcripts, agreed with the device app (21 ASCII bytes).
inline constexpr std::string_view kUsbServerLabel = "ZORVIK_USB_SERVER_V01";
inline constexpr std::string_view kUsbClientLabel = "ZORVIK_USB_CLIENT_V01";
inline constexpr size_t kUsbServerTranscriptSize = 85;
inline constexpr size_t kUsbClientTranscriptSize = 133;
inline constexpr size_t kUsbServerPubSize = 32;

// The first bytes of s, at most max of them, cut where no UTF-8 sequence is split: the cut is the
// first of the positions max, max-1, max-2, max-3 whose byte is not a continuation byte (max
// itself when all four are).
std::string_view Truncate(std::string_view s, size_t max);

std::vector<uint8_t> EncodeServerCaps(uint8_t gamepad, std::string_view os);
std::vector<uint8_t> EncodeActiveWindow(std::string_view title, std::string_view app_id,
                                        std::string_view version, std::string_view os);
// Writes whatever list it is given; callers split frames into runs of kMaxFrameEndTiles.
std::vector<uint8_t> EncodeFrameEnd(uint16_t frame_seq, std::span<const FrameTile> tiles);
std::vector<uint8_t> EncodePong(uint64_t timestamp);
std::vector<uint8_t> EncodeError(uint8_t rejected_opcode);
std::vector<uint8_t> EncodeWatchAck(uint8_t stream_id, uint16_t seq);
std::vector<uint8_t> EncodeUsbChallenge(std::span<const uint8_t, kUsbNonceSize> nonce,
                                        std::span<const uint8_t, kUsbSigSize> sig);
std::vector<uint8_t> EncodeUsbAuthOk();

// server label, client nonce, server nonce: signed by the server, sent in USB_CHALLENGE.
std::vector<uint8_t> UsbServerTranscript(std::span<const uint8_t, kUsbNonceSize> client_nonce,
                                         std::span<const uint8_t, kUsbNonceSize> server_nonce);
// client label, client nonce, server nonce, device id (raw), server public key: signed by the
// device, its signature arrives in USB_AUTH.
std::vector<uint8_t> UsbClientTranscript(std::span<const uint8_t, kUsbNonceSize> client_nonce,
                                         std::span<const uint8_t, kUsbNonceSize> server_nonce,
                                         std::span<const uint8_t, kUsbDeviceIdSize> device_id,
                                         std::span<const uint8_t, kUsbServerPubSize> server_pub);

}  // namespace zorvik::protocol
