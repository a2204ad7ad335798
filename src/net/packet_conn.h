// Packet connections: the operations of an unconnected datagram socket.
//
// The shared UDP port hands its traffic to readers that each behave like a socket of their own:
// the demultiplexer's two lanes (mux.h) and the DTLS adapter's per-peer connections
// (packet_adapter.h) are PacketConns, and so is the port's socket itself (udp_socket.h). A read
// still waiting when its read deadline passes fails with an error of kind kTimeout
// ("read udp: i/o timeout"); a read or write after Close fails with kind kClosed.
//
// The port's socket listens on every address of the host. A device's socket is connected to the
// one address it writes to and takes nothing from any other, while the kernel, left to choose,
// sends from the address its route back to the device names: to a program on this machine that
// is 127.0.0.1 whichever address it wrote to, and on a network where the host has two addresses
// it is the route's one. So an answer names the address its request came to (ReplyTo), and
// leaves from there.
//
//   std::array<uint8_t, 1024> buf;
//   ZORVIK_TRY_ASSIGN(auto got, lane.ReadFrom(buf));  // got.n bytes from got.addr to got.local
//   lane.ReplyTo(reply, got.addr, got.local);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/net/udp_addr.h"

namespace zorvik::net {

// The first bytes of DTLS records (their content types) and of key-exchange datagrams.
inline constexpr uint8_t kDtlsFirstRecord = 20;
inline constexpr uint8_t kDtlsLastRecord = 25;
inline constexpr uint8_t kKexMagic = 0xFE;

// A write that would have to wait for room in the socket's send buffer.
inline constexpr ErrorKind kWouldBlock{"resource temporarily unavailable"};

// One datagram read: how many bytes were copied into the caller's buffer and where it came from.
// A datagram longer than the buffer is cut to the buffer's length.
struct ReadFromResult {
  size_t n = 0;
  UdpAddr addr;
  // The host's address it was sent to, where the socket tells (the port's socket does); none
  // where it does not.
  IpAddr local;
};

// One received datagram as it waits in a queue: its own exact-size copy of the bytes.
struct Packet {
  std::vector<uint8_t> data;
  UdpAddr addr;
  IpAddr local;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) = 0;
  // Sends one datagram; the count is the datagram's length.
  virtual Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) = 0;
  // Ends the connection; blocked and later reads fail. Safe to call more than once.
  virtual Status Close() = 0;
  virtual UdpAddr LocalAddr() const = 0;
  // Reads still waiting at `deadline` fail with kTimeout; nullopt waits forever. Never fails.
  virtual Status SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
  // Datagram writes never wait for long, so a write deadline does nothing.
  virtual Status SetWriteDeadline(std::optional<SteadyTime> /*deadline*/) { return {}; }
  // Sends one datagram without waiting: fails with kWouldBlock while the socket's send buffer is
  // full. A connection that cannot run out of room just writes.
  virtual Result<size_t> TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
    return WriteTo(data, addr);
  }
  // Waits until a write may find room again (kTimeout at the deadline, kClosed once closed).
  virtual Status WaitWritable(std::optional<SteadyTime> /*deadline*/) { return {}; }
  // WriteTo and TryWriteTo for an answer to `addr` whose datagram came to `local` (its
  // ReadFromResult::local): sent from that address of the host. Without `local`, and on a
  // connection bound to one address, they are the plain writes.
  virtual Result<size_t> ReplyTo(std::span<const uint8_t> data, const UdpAddr& addr,
                                 const IpAddr& /*local*/) {
    return WriteTo(data, addr);
  }
  virtual Result<size_t> TryReplyTo(std::span<const uint8_t> data, const UdpAddr& addr,
                                    const IpAddr& /*local*/) {
    return TryWriteTo(data, addr);
  }
  Status SetDeadline(std::optional<SteadyTime> deadline) { return SetReadDeadline(deadline); }
};

// Hands one datagram, sent from `from` to the host's address `local`, to whoever reads its kind
// (the demultiplexer's Route).
using PacketRoute =
    std::function<void(std::span<const uint8_t> datagram, const UdpAddr& from, const IpAddr& local)>;
// Takes a datagram (true) or leaves it to the caller (false); must not wait for a consumer.
using PacketTaker = std::function<bool(std::span<const uint8_t> datagram, const UdpAddr& from)>;

// The error of a read whose deadline passed: "read udp: i/o timeout", of kind kTimeout.
Error ReadTimeoutError();
// The error of an operation on a closed connection: "<op> udp: use of closed connection".
Error ClosedConnError(const char* op);

}  // namespace zorvik::net
