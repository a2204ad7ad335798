#include "src/net/udp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

Error ReadTimeoutError() { return Wrap("read udp", Error(kTimeout)); }
Error ClosedConnError(const char* op) { return Wrap(std::string(op) + " udp", Error(kClosed)); }

Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) < 0) {
      const int err = errno;
      ::close(fd);
      return FailErrno(err, "listen udp: IPV6_V6ONLY");
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      const int err = errno;
      ::close(fd);
      return FailErrno(err, "listen udp [::]:" + std::to_string(port));
    }
    return Adopt(fd);
  }
  if (errno != EAFNOSUPPORT) return FailErrno(errno, "listen udp: socket");
  // A host without IPv6.
  return Bind(UdpAddr{IpAddr::V4({0, 0, 0, 0}), port, 0});
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(const UdpAddr& addr) {
  const int family = addr.ip.Is4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno(errno, "listen udp: socket");
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr(family, &ss);
  if (len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    const int err = len == 0 ? EINVAL : errno;
    ::close(fd);
    return FailErrno(err, "listen udp " + addr.String());
  }
  return Adopt(fd);
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Adopt(int fd) {
  auto fail = [fd](int err, std::string_view op) {
    ::close(fd);
    return FailErrno(err, op);
  };
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
    return fail(errno, "udp socket: set descriptor flags");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0)
    return fail(errno, "udp socket: getsockname");
  const int family = ss.ss_family;
  auto local = SockName(fd);
  if (!local) {
    ::close(fd);
    return Fail(Wrap("udp socket", local.error()));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(errno, "udp socket: eventfd");
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, wake, family, *local));
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
  ::close(wake_fd_);
}

Status UdpSocket::Wait(short events, int64_t deadline_ns, const char* op) {
  std::array<pollfd, 2> fds{{{fd_, events, 0}, {wake_fd_, POLLIN, 0}}};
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
    socklen_t len = sizeof ss;
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (Closed()) return Fail(ClosedConnError("read"));  // woken by the shutdown
      ZORVIK_TRY_ASSIGN(UdpAddr from, UdpAddr::FromSockaddr(ss, len));
      return ReadFromResult{static_cast<size_t>(n), from};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "read udp");
    ZORVIK_TRY(Wait(POLLIN, read_deadline_ns_.load(std::memory_order_acquire), "read"));
  }
}

Result<size_t> UdpSocket::WriteTo(std::span<const uint8_t> data, const UdpAddr& addr) {
  sockaddr_storage ss{};
  const socklen_t len = addr.ToSockaddr(family_, &ss);
  if (len == 0) return Fail("write udp " + addr.String() + ": address not reachable from this socket");
  for (;;) {
    if (Closed()) return Fail(ClosedConnError("write"));
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "write udp " + addr.String());
    ZORVIK_TRY(Wait(POLLOUT, 0, "write"));
  }
}

Status UdpSocket::Close() {
  close_once_.Do([&] {
    closed_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    // On an unconnected socket shutdown reports ENOTCONN, but it still wakes a blocked reader.
    ::shutdown(fd_, SHUT_RDWR);
  });
  return {};
}

Status UdpSocket::SetReadDeadline(std::optional<SteadyTime> deadline) {
  read_deadline_ns_.store(internal::DeadlineNs(deadline), std::memory_order_release);
  return {};
}

}  // namespace zorvik::net
