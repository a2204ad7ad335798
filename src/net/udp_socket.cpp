#include "src/net/udp_socket.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "src/net/deadline.h"

namespace zorvik::net {
namespace {

Result<UdpAddr> SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return FailErrno(errno, "getsockname");
  return UdpAddr::FromSockaddr(ss, len);
}

// Lets sockets of this process share the port: the peer sockets of OpenPeerSocket.
void ReusePort(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

// Has the kernel tell, with every datagram, the host's address it was sent to. For IPv4 (on a
// dual-stack socket too) IP_PKTINFO names the address an answer leaves from, which for a
// broadcast is the interface's own rather than the broadcast address; IPv6 names the destination.
Status ReceiveDestinations(int fd, int family) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) < 0)
    return FailErrno(errno, "udp: IP_PKTINFO");
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0)
    return FailErrno(errno, "udp: IPV6_RECVPKTINFO");
  return {};
}

// Makes `info` the one control message of `msg`, whose control buffer has room for it.
template <class Info>
void PutControl(msghdr& msg, int level, int type, const Info& info) {
  msg.msg_controllen = CMSG_SPACE(sizeof info);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof info);
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
}

// Room for both reports: an IPv4 datagram on a dual-stack socket brings one of each.
constexpr size_t kDestinationsSize = CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(in6_pktinfo));

// The address to answer a received datagram from; none where the kernel did not say, and for a
// datagram sent to an IPv6 multicast group (no answer can leave from a group's address).
IpAddr Destination(msghdr& msg) {
  IpAddr v6;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &info.ipi_spec_dst, b.size());
      return IpAddr::V4(b);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &info.ipi6_addr, b.size());
      v6 = IpAddr::V6(b);
    }
  }
  if (v6.Is6() && v6.As16()[0] == 0xff) return {};
  return v6;
}

}  // namespace

Error ReadTimeoutError() { return Wrap("read udp", Error(kTimeout)); }
Error ClosedConnError(const char* op) { return Wrap(std::string(op) + " udp", Error(kClosed)); }

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(uint16_t port) {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Valid()) {
    const int off = 0;
    if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0)
      return FailErrno(errno, "IPV6_V6ONLY");
    ZORVIK_TRY(ReceiveDestinations(fd.Get(), AF_INET6));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return FailErrno(errno, "bind");
    return Adopt(std::move(fd));
  }
  if (errno != EAFNOSUPPORT) return FailErrno(errno, "socket");
  // A host without IPv6.
  fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return FailErrno(errno, "socket");
  ZORVIK_TRY(ReceiveDestinations(fd.Get(), AF_INET));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return FailErrno(errno, "bind");
  return Adopt(std::move(fd));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(const UdpAddr& addr) {
  const int family = addr.ip.Is4() ? AF_INET : AF_INET6;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return FailErrno(errno, "listen udp: socket");
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr(family, &ss);
  if (len == 0) return FailErrno(EINVAL, "listen udp " + addr.String());
  ZORVIK_TRY(ReceiveDestinations(fd.Get(), family));
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return FailErrno(errno, "listen udp " + addr.String());
  return Adopt(std::move(fd));
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Adopt(UniqueFd fd) {
  ZORVIK_TRY_ASSIGN(auto socket, Own(std::move(fd)));
  ZORVIK_TRY(ReceiveDestinations(socket->fd(), socket->family()));
  return socket;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Own(UniqueFd fd) {
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) < 0)
    return FailErrno(errno, "udp socket: set descriptor flags");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) < 0)
    return FailErrno(errno, "udp socket: getsockname");
  const int family = ss.ss_family;
  auto local = SockName(fd.Get());
  if (!local) return Fail(Wrap("udp socket", local.error()));
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return FailErrno(errno, "udp socket: eventfd");
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(fd), std::move(wake), family, *local));
}

Status UdpSocket::Wait(short events, int64_t deadline_ns, const char* op) {
  std::array<pollfd, 2> fds{{{fd_.Get(), events, 0}, {wake_fd_.Get(), POLLIN, 0}}};
  for (;;) {
    if (Closed()) return Fail(ClosedConnError(op));
    const std::optional<int> timeout_ms = internal::PollTimeoutMs(deadline_ns);
    if (!timeout_ms) return Fail(ReadTimeoutError());
    const int r = ::poll(fds.data(), fds.size(), *timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, std::string(op) + " udp: poll");
    }
    if (Closed()) return Fail(ClosedConnError(op));
    if (r > 0 && fds[0].revents != 0) return {};
  }
}

Result<ReadFromResult> UdpSocket::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    if (Closed()) return Fail(ClosedConnError("read"));
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, kDestinationsSize> control{};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd_.Get(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      if (Closed()) return Fail(ClosedConnError("read"));  // woken by the shutdown
      ZORVIK_TRY_ASSIGN(UdpAddr from, UdpAddr::FromSockaddr(ss, msg.msg_namelen));
      return ReadFromResult{static_cast<size_t>(n), from, Destination(msg)};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "read udp");
    ZORVIK_TRY(Wait(POLLIN, read_deadline_ns_.load(std::memory_order_acquire), "read"));
  }
}

Result<size_t> UdpSocket::TryWriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  return TryReplyTo(data, addr, IpAddr());
}

Result<size_t> UdpSocket::TryReplyTo(std::span<const uint8_t> data, const UdpAddr& addr,
                                     const IpAddr& local) {
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr(family_, &ss);
  if (len == 0) return Fail("write udp " + addr.String() + ": address not reachable from this socket");
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The source rides with the datagram in the socket's own family (an IPv4 address as
  // IPv4-mapped on a dual-stack socket); the kernel still picks the interface by its route.
  if (local.Valid() && local.Is4() == addr.ip.Is4()) {
    msg.msg_control = control.data();
    if (family_ == AF_INET6) {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, local.As16().data(), sizeof info.ipi6_addr);
      PutControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, info);
    } else {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, local.Bytes().data(), sizeof info.ipi_spec_dst);
      PutControl(msg, IPPROTO_IP, IP_PKTINFO, info);
    }
  }
  for (;;) {
    if (Closed()) return Fail(ClosedConnError("write"));
    const ssize_t n = ::sendmsg(fd_.Get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(Error(kWouldBlock, "write udp: send buffer full"));
    return FailErrno(errno, "write udp " + addr.String());
  }
}

Status UdpSocket::WaitWritable(std::optional<SteadyTime> deadline) {
  return Wait(POLLOUT, internal::DeadlineNs(deadline), "write");
}

Result<size_t> UdpSocket::WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  return ReplyTo(data, addr, IpAddr());
}

Result<size_t> UdpSocket::ReplyTo(std::span<const uint8_t> data, const UdpAddr& addr, const IpAddr& local) {
  for (;;) {
    auto n = TryReplyTo(data, addr, local);
    if (n || !n.error().Is(kWouldBlock)) return n;
    ZORVIK_TRY(WaitWritable(std::nullopt));
  }
}

Status UdpSocket::ShareWithPeerSockets() {
  // The port was bound without SO_REUSEPORT, so it was had exclusively (a port picked by the
  // kernel is never one another sharing socket holds). Sharing is switched on only now, and the
  // kernel forms the sharing group when a second socket joins: a short-lived sibling does that
  // here, so that the group exists with this socket as its first member.
  const int on = 1;
  if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) < 0) return FailErrno(errno, "udp: SO_REUSEPORT");
  {
    auto sibling = OpenPeerSocket(std::nullopt);
    if (!sibling) return Fail(Wrap("udp: share port", sibling.error()));
    // The group's selection program picks its first member, this socket, for every datagram that
    // no connected member matches exactly. A datagram the kernel hands the sibling in the moment
    // before the program is in place is lost with it, as the port starts listening.
    sock_filter code[] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog prog{1, code};
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) < 0)
      return FailErrno(errno, "udp: SO_ATTACH_REUSEPORT_CBPF");
  }
  return {};
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::OpenPeerSocket(const std::optional<UdpAddr>& peer,
                                                             const IpAddr& local) const {
  sockaddr_storage port_addr{};
  socklen_t port_addr_len = sizeof port_addr;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&port_addr), &port_addr_len) < 0)
    return FailErrno(errno, "peer socket: getsockname");
  sockaddr_storage remote{};
  const socklen_t remote_len = peer ? peer->ToSockaddr(family_, &remote) : 0;
  if (peer && remote_len == 0)
    return Fail("peer socket: address not reachable from this socket: " + peer->String());
  UniqueFd owned(::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned.Valid()) return FailErrno(errno, "peer socket: socket");
  const int fd = owned.Get();
  auto fail = [](const char* op) { return FailErrno(errno, op); };
  if (family_ == AF_INET6) {
    int v6only = 0;
    socklen_t len = sizeof v6only;
    ::getsockopt(fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0)
      return fail("peer socket: IPV6_V6ONLY");
  }
  ReusePort(fd);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  // As much room as the system grants; the kernel doubles the figure for its bookkeeping.
  int room = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&port_addr), port_addr_len) < 0)
    return fail("peer socket: bind");
  if (peer && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remote_len) < 0)
    return fail("peer socket: connect");
  if (peer && local.Valid()) {
    ZORVIK_TRY_ASSIGN(UdpAddr bound, SockName(fd));
    if (bound.ip != local)
      return Fail("peer socket: the way back to " + peer->String() + " leaves from " + bound.ip.String() +
                  ", the peer writes to " + local.String());
  }
  ZORVIK_TRY_ASSIGN(auto socket, Own(std::move(owned)));
  // A peer socket's descriptor blocks, so that Recv can wait in the receive call; every other
  // call on it passes MSG_DONTWAIT or polls.
  if (peer && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) return fail("peer socket: blocking");
  return socket;
}

Result<size_t> UdpSocket::Receive(std::span<uint8_t> buf, int flags) {
  for (;;) {
    if (Closed()) return Fail(ClosedConnError("read"));
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_.Get(), &msg, flags);
    if (n >= 0) {
      // The shutdown of Close ends a waiting receive with nothing.
      if (n == 0 && Closed()) return Fail(ClosedConnError("read"));
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t dropped = 0;
          std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
          dropped_.store(dropped, std::memory_order_relaxed);
        }
      }
      return static_cast<size_t>(n);
    }
    if (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(Error(kWouldBlock, "read udp: nothing queued"));
    return FailErrno(errno, "read udp");
  }
}

Result<size_t> UdpSocket::TryRecv(std::span<uint8_t> buf) { return Receive(buf, MSG_DONTWAIT); }

Result<size_t> UdpSocket::Recv(std::span<uint8_t> buf, Duration limit) {
  // The kernel's receive time-out is the wait's limit; set only when it changes, which for a
  // session's reader is rarely (a fixed slice, shorter only near a deadline).
  const int64_t us = std::max<int64_t>(1000, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  if (us != recv_limit_us_) {
    const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return FailErrno(errno, "udp: SO_RCVTIMEO");
    recv_limit_us_ = us;
  }
  auto n = Receive(buf, 0);
  if (!n && n.error().Is(kWouldBlock)) return Fail(ReadTimeoutError());
  return n;
}

void UdpSocket::Release() {
  (void)Close();
  // Only closing the socket takes it out of the port's group (a disconnected member may keep
  // receiving the peer's datagrams). Putting an unbound socket in its place closes it at once,
  // or as soon as a wait still holding it returns, while the descriptor's number stays taken
  // until the last owner lets go of it.
  const UniqueFd spare(::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (spare.Valid()) ::dup2(spare.Get(), fd_.Get());
}

Status UdpSocket::Close() {
  close_once_.Do([&] {
    closed_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_.Get(), &one, sizeof one);
    // On an unconnected socket shutdown reports ENOTCONN, but it still wakes a blocked reader.
    ::shutdown(fd_.Get(), SHUT_RDWR);
  });
  return {};
}

Status UdpSocket::SetReadDeadline(std::optional<SteadyTime> deadline) {
  read_deadline_ns_.store(internal::DeadlineNs(deadline), std::memory_order_release);
  return {};
}

}  // namespace zorvik::net
