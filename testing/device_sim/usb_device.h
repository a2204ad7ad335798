// The device simulator's USB side: the companion app's end of a usbmux tunnel to its port 4445,
// as the server's USB tests need it. Written from the wire layout alone: its own framing (2-byte
// little-endian length, 1..32768 bytes), its own USB_HELLO / USB_AUTH builders, the two agreed
// transcript labels spelled out, and a check of the server's signature in USB_CHALLENGE before
// the device answers. Every receive takes a time limit.
//
//   device_sim::UsbDevice dev(tunnel_fd, paired, server_public_key);
//   ZORVIK_TRY(dev.Handshake());                   // hello, challenge check, auth, AUTH_OK
//   auto caps = dev.Receive(2s);                   // SERVER_CAPS, one frame
//   dev.Send(device_sim::wire::Key(30, 1));
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "testing/device_sim/kex_client.h"

namespace zorvik::device_sim {

class UsbDevice {
 public:
  // Takes ownership of the connected stream socket `fd`.
  UsbDevice(int fd, PairedDevice device, std::array<uint8_t, 32> server_public_key);
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // One message as one frame.
  Status Send(std::span<const uint8_t> message);
  // Bytes as they are (a bad frame header, half a frame).
  Status SendRaw(std::span<const uint8_t> bytes);
  // One frame's payload; kTimeout at the limit, kEof when the server closed the stream.
  Result<std::vector<uint8_t>> Receive(Duration limit = std::chrono::seconds(2));
  // True once the server has closed its end (within the limit), with nothing more sent.
  bool ClosedByServer(Duration limit = std::chrono::seconds(2));

  // USB_HELLO with a fresh client nonce.
  std::vector<uint8_t> Hello(uint8_t version = 11);
  // Checks USB_CHALLENGE: opcode, size and the server's signature over its transcript; keeps the
  // server nonce.
  Status ReadChallenge(std::span<const uint8_t> message);
  struct AuthOptions {
    std::span<const uint8_t> server_public_key;  // empty: the real one
    bool swap_nonces = false;
    std::span<const uint8_t> seed;  // empty: the device's own key
  };
  // USB_AUTH signed over the client transcript (or a corrupted one).
  Result<std::vector<uint8_t>> Auth(const AuthOptions& options);
  Result<std::vector<uint8_t>> Auth() { return Auth(AuthOptions{}); }

  // The whole handshake; an error when any step fails or the server answers otherwise.
  Status Handshake(Duration limit = std::chrono::seconds(2));
  void Close();

  const PairedDevice& device() const { return device_; }

 private:
  int fd_;
  PairedDevice device_;
  std::array<uint8_t, 32> server_pub_;
  std::array<uint8_t, 32> client_nonce_{};
  std::array<uint8_t, 32> server_nonce_{};
};

}  // namespace zorvik::device_sim
