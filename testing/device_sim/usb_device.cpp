/*
 * Device end of a framed stream: every message travels as a 2-byte little-endian length followed
 * by its payload. SendRaw writes the bytes in full, and ReadExact reads them under a single
 * deadline. The handshake helpers share the nonces and must run in order. Hello draws the client
 * nonce, ReadChallenge verifies the server's signature over both nonces and keeps the server's,
 * and Auth signs a transcript with both. Handshake chains them with the sends and receives.
 */
#include "testing/device_sim/usb_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "src/base/base64.h"
#include "src/crypto/crypto.h"

namespace zorvik::device_sim {
namespace {

// The labels agreed with the server, byte for byte.
constexpr std::string_view kServerLabel = "ZORVIK_USB_SERVER_V01";
constexpr std::string_view kClientLabel = "ZORVIK_USB_CLIENT_V01";
constexpr uint8_t kHello = 33, kChallenge = 34, kAuth = 23, kAuthOk = 24;

void Append(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}
void Append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

UsbDevice::UsbDevice(int fd, PairedDevice device, std::array<uint8_t, 32> server_public_key)
    : fd_(fd), device_(std::move(device)), server_pub_(server_public_key) {}

UsbDevice::~UsbDevice() { Close(); }

void UsbDevice::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UsbDevice::SendRaw(std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    // Short writes loop until every byte is out.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "usb device: send");
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status UsbDevice::Send(std::span<const uint8_t> message) {
  // Low byte first: a 300-byte message gets the header 0x2C 0x01.
  std::vector<uint8_t> frame{static_cast<uint8_t>(message.size()), static_cast<uint8_t>(message.size() >> 8)};
  Append(frame, message);
  return SendRaw(frame);
}

namespace {

Status ReadExact(int fd, uint8_t* p, size_t n, SteadyTime until) {
  while (n > 0) {
    // The remainder is recomputed on each pass, so interrupted polls and partial reads all share
    // the caller's single deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return Fail(Wrap("usb device: receive", Error(kTimeout)));
    pollfd pfd{fd, POLLIN, 0};
    // The extra millisecond keeps a truncated sub-millisecond remainder from becoming a
    // zero-timeout poll that spins.
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno != EINTR) return FailErrno(errno, "usb device: poll");
    // A poll timeout or EINTR loops back to the deadline check, which ends the wait.
    if (r <= 0) continue;
    const ssize_t got = ::read(fd, p, n);
    if (got == 0) return Fail(kEof);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A reset is reported like a zero-byte read, so callers test for kEof alone.
      if (errno == ECONNRESET) return Fail(kEof);
      return FailErrno(errno, "usb device: read");
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> UsbDevice::Receive(Duration limit) {
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  uint8_t h[2];
  ZORVIK_TRY(ReadExact(fd_, h, 2, until));
  const size_t len = size_t{h[0]} | size_t{h[1]} << 8;
  // Zero or more than 32768 is refused before allocating, matching the 1..32768 framing. The
  // payload read shares the deadline set above.
  if (len == 0 || len > 32768) return Fail("usb device: bad frame length from the server");
  std::vector<uint8_t> out(len);
  ZORVIK_TRY(ReadExact(fd_, out.data(), len, until));
  return out;
}

bool UsbDevice::ClosedByServer(Duration limit) {
  uint8_t b;
  auto r = ReadExact(fd_, &b, 1, std::chrono::steady_clock::now() + limit);
  // Only kEof counts; a timeout or a byte that did arrive yields false.
  return !r && r.error().Is(kEof);
}

std::vector<uint8_t> UsbDevice::Hello(uint8_t version) {
  (void)crypto::RandomBytes(client_nonce_);
  std::vector<uint8_t> m{kHello, version};
  Append(m, client_nonce_);
  return m;
}

Status UsbDevice::ReadChallenge(std::span<const uint8_t> m) {
  // 97 bytes: the opcode, the 32-byte server nonce and a 64-byte Ed25519 signature over the server
  // label, the client nonce and the server nonce.
  if (m.size() != 97 || m[0] != kChallenge) return Fail("usb device: not a USB_CHALLENGE");
  std::copy(m.begin() + 1, m.begin() + 33, server_nonce_.begin());
  std::vector<uint8_t> transcript;
  Append(transcript, kServerLabel);
  Append(transcript, client_nonce_);
  Append(transcript, server_nonce_);
  if (!crypto::Ed25519Verify(server_pub_, transcript, m.subspan(33, 64))) {
    return Fail("usb device: the server's signature does not verify");
  }
  return {};
}

Result<std::vector<uint8_t>> UsbDevice::Auth(const AuthOptions& o) {
  ZORVIK_TRY_ASSIGN(auto id, Base64UrlDecode(device_.id));
  if (id.size() != 16) return Fail("usb device: identifier is not 16 bytes");
  std::vector<uint8_t> transcript;
  Append(transcript, kClientLabel);
  // swap_nonces puts the server nonce first, and the options below replace the key or seed. Each
  // of these yields an authentication the server should refuse.
  Append(transcript, o.swap_nonces ? server_nonce_ : client_nonce_);
  Append(transcript, o.swap_nonces ? client_nonce_ : server_nonce_);
  Append(transcript, id);
  Append(transcript,
         o.server_public_key.empty() ? std::span<const uint8_t>(server_pub_) : o.server_public_key);
  ZORVIK_TRY_ASSIGN(
      auto sig,
      crypto::Ed25519Sign(o.seed.empty() ? std::span<const uint8_t>(device_.seed) : o.seed, transcript));
  // The message carries only the 16-byte identifier and the signature; the server rebuilds the
  // rest of the transcript itself.
  std::vector<uint8_t> m{kAuth};
  Append(m, id);
  Append(m, sig);
  return m;
}

Status UsbDevice::Handshake(Duration limit) {
  ZORVIK_TRY(Send(Hello()));
  ZORVIK_TRY_ASSIGN(auto challenge, Receive(limit));
  ZORVIK_TRY(ReadChallenge(challenge));
  ZORVIK_TRY_ASSIGN(auto auth, Auth());
  ZORVIK_TRY(Send(auth));
  ZORVIK_TRY_ASSIGN(auto ok, Receive(limit));
  if (ok.size() != 1 || ok[0] != kAuthOk) return Fail("usb device: expected USB_AUTH_OK");
  return {};
}

}  // namespace zorvik::device_sim
