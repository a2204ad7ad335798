// The shared UDP port's socket.
//
// Listen opens it dual-stack ([::]:port with IPV6_V6ONLY off, so IPv4 peers arrive as
// IPv4-mapped sources) or, on a host without IPv6, as 0.0.0.0:port; Adopt takes a socket someone
// else bound. Reads wait with poll on the socket and an eventfd, so Close wakes a blocked reader
// at once (it also shuts the socket down). The descriptor itself is freed only with the last
// owner, which is after the reading thread let go of it; hold the socket by shared_ptr.
//
// Bound to every address, the socket reports with each datagram the address it was sent to, and
// ReplyTo sends from the address given, so that a device is answered from the address it wrote to
// (packet_conn.h says why).
//
// The shared socket can let an established peer have a socket of its own: OpenPeerSocket binds a second socket to the same address and connects it to the peer,
// and from then on the kernel hands that peer's datagrams to it directly, so the peer's reader
// takes them from the kernel without any thread in between. ShareWithPeerSockets must run first:
// it makes the kernel give every datagram that no connected socket claims to the shared socket
// (never to a peer socket still being set up), and fails where the kernel cannot.
//
//   ZORVIK_TRY_ASSIGN(auto sock, net::UdpSocket::Listen(4444));
//   net::MuxListener mux(sock, priority);
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "src/base/once.h"
#include "src/base/unique_fd.h"
#include "src/net/packet_conn.h"

namespace zorvik::net {

class UdpSocket final : public PacketConn {
 public:
  // Binds the port on every address (dual-stack where the host has IPv6); port 0 picks one. A
  // failure names the call that failed ("bind: Address already in use"); the caller says what
  // was listening.
  static Result<std::shared_ptr<UdpSocket>> Listen(uint16_t port);
  // Binds one address (tests bind 127.0.0.1 or ::1).
  static Result<std::shared_ptr<UdpSocket>> Bind(const UdpAddr& addr);
  // Takes ownership of a bound, unconnected datagram socket; the descriptor is closed when this
  // fails.
  static Result<std::shared_ptr<UdpSocket>> Adopt(UniqueFd fd);

  ~UdpSocket() override = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  Result<ReadFromResult> ReadFrom(std::span<uint8_t> buf) override;
  // Waits for room in the send buffer if it has to; fails once closed.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  Result<size_t> TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) override;
  // From `local`, where it is an address of `addr`'s family; fails when the host no longer has it.
  Result<size_t> ReplyTo(std::span<const uint8_t> data, const UdpAddr& addr, const IpAddr& local) override;
  Result<size_t> TryReplyTo(std::span<const uint8_t> data, const UdpAddr& addr, const IpAddr& local) override;
  Status WaitWritable(std::optional<SteadyTime> deadline) override;
  Status Close() override;
  UdpAddr LocalAddr() const override { return local_; }
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override;

  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  // Makes this socket the one that gets every datagram no connected peer socket claims.
  Status ShareWithPeerSockets();
  // A socket bound to this socket's address and connected to `peer`; its receive buffer is made
  // as large as the system allows an unprivileged process (a peer's burst waits there).
  // (Without a peer: bound only, as the group's short-lived sibling of ShareWithPeerSockets.)
  // `local` is the host's address the peer writes to, where known: connecting takes the address
  // the kernel's route back to the peer prefers, and where that is another one the socket would
  // get none of the peer's datagrams, so this fails instead.
  Result<std::shared_ptr<UdpSocket>> OpenPeerSocket(const std::optional<UdpAddr>& peer,
                                                    const IpAddr& local = {}) const;
  // For a connected socket: the next datagram without waiting (kWouldBlock when none waits).
  // An error the kernel reports for an earlier send (ICMP unreachable) is passed over.
  Result<size_t> TryRecv(std::span<uint8_t> buf);
  // For a peer socket (OpenPeerSocket with a peer): waits for the next datagram inside the receive
  // call itself, at most `limit` (kTimeout then): one system call, which the datagram's arrival
  // or Close ends directly. kClosed once closed. Never while another thread waits on the socket.
  Result<size_t> Recv(std::span<uint8_t> buf, Duration limit);
  // For a connected socket: how many datagrams the kernel dropped for want of buffer room so far.
  uint32_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // For a connected socket: closes it and stops claiming the peer's datagrams at once (they reach
  // the shared socket again); the descriptor's number is freed with the last owner.
  void Release();
  int family() const { return family_; }
  int fd() const { return fd_.Get(); }

 private:
  UdpSocket(UniqueFd fd, UniqueFd wake_fd, int family, UdpAddr local)
      : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)), family_(family), local_(local) {}
  // Adopt without asking for the datagrams' addresses (a connected peer socket has no use for them).
  static Result<std::shared_ptr<UdpSocket>> Own(UniqueFd fd);
  // Waits until the socket is ready for `events`, the deadline passes or the socket is closed.
  Status Wait(short events, int64_t deadline_ns, const char* op);
  // One recvmsg with `flags`, keeping the kernel's drop count; retries what TryRecv passes over.
  Result<size_t> Receive(std::span<uint8_t> buf, int flags);

  // Freed with the last owner, after every reading thread let go (see above).
  const UniqueFd fd_;
  const UniqueFd wake_fd_;
  const int family_;
  const UdpAddr local_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_ns_{0};  // steady-clock ns; 0 is none
  std::atomic<uint32_t> dropped_{0};
  int64_t recv_limit_us_ = -1;  // the receive time-out Recv last set; only Recv's caller uses it
  Once close_once_;
};

}  // namespace zorvik::net
