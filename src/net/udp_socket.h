// The shared UDP port's socket.
//
// Listen opens it dual-stack ([::]:port with IPV6_V6ONLY off, so IPv4 peers arrive as
// IPv4-mapped sources) or, on a host without IPv6, as 0.0.0.0:port; Adopt takes a socket someone
// else bound. Reads wait with poll on the socket and an eventfd, so Close wakes a blocked reader
// at once (it also shuts the socket down). The descriptor itself is freed only with the last
// owner, which is after the reading thread let go of it; hold the socket by shared_ptr.
//
//   ZORVIK_TRY_ASSIGN(auto sock, net::UdpSocket::Listen(4444));
//   net::MuxListener mux(sock, priority);
#pragma once

#include <atomic>
#include <memory>

#include "src/base/once.h"
#include "src/net/packet_conn.h"

namespace zorvik::net {

class UdpSocket final : public PacketConn {
 public:
  // Binds the port on every address (dual-stack where the host has IPv6); port 0 picks one.
  static Result<std::shared_ptr<UdpSocket>> Listen(uint16_t port);
  // Binds one address (tests bind 127.0.0.1 or ::1).
  static Result<std::shared_ptr<UdpSocket>> Bind(const UdpAddr& addr);
  // Takes ownership of a bound datagram socket; the descriptor is closed when this fails.
  static Result<std::shared_ptr<UdpSocket>> Adopt(int fd);

  ~UdpSocket() override;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  // Waits for room in the send buffer if it has to; fails once closed.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  Status Close() override;
  UdpAddr LocalAddr() const override { return local_; }
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override;

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  int family() const { return family_; }
  int fd() const { return fd_; }

 private:
  UdpSocket(int fd, int wake_fd, int family, UdpAddr local)
      : fd_(fd), wake_fd_(wake_fd), family_(family), local_(local) {}
  // Waits until the socket is ready for `events`, the deadline passes or the socket is closed.
  Status Wait(short events, int64_t deadline_ns, const char* op);

  const int fd_;
  const int wake_fd_;
  const int family_;
  const UdpAddr local_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_ns_{0};  // steady-clock ns; 0 is none
  Once close_once_;
};

}  // namespace zorvik::net
