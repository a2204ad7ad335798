/*
 * Runs a background thread that forwards UDP datagrams between a device-facing socket and a socket
 * connected to the server, dropping some DTLS application-data records on the way to the device.
 * Start creates both sockets and an eventfd, then launches Run on a jthread holding a raw pointer
 * to the relay. The destructor requests a stop, writes to the eventfd to end the wait in poll, and
 * joins before the sockets close. The loss share and the counters are atomics, so other threads
 * can read and change them while Run updates them.
 */
#include "testing/device_sim/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <vector>

namespace zorvik::device_sim {
namespace {

// DTLS content type of application data; 20..22 (change cipher spec, alert, handshake) pass.
constexpr uint8_t kApplicationData = 23;

// Binds a nonblocking UDP socket, and port 0 lets the kernel pick one. The 4 MiB receive buffer is
// forced first; if that is refused, the ordinary option is tried and its result ignored.
Result<UniqueFd> Loopback(const std::string& ip, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return FailErrno(errno, "relay: socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return Fail("relay: bad address " + ip);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return FailErrno(errno, "relay: bind");
  // A whole frame of tiles arrives in one burst; the relay must not be the place it overflows.
  const int bytes = 4 << 20;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0) {
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<LossyRelay>> LossyRelay::Start(uint16_t server_port, LossOptions options) {
  std::unique_ptr<LossyRelay> r(new LossyRelay(std::move(options)));
  ZORVIK_TRY_ASSIGN(r->device_side_, Loopback("127.0.0.1", 0));
  // Binding to upstream_ip sets the source address the server sees; the connect below sends only
  // to the server's loopback port and accepts replies only from it.
  ZORVIK_TRY_ASSIGN(r->server_side_, Loopback(r->options_.upstream_ip, 0));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(server_port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(r->server_side_.Get(), reinterpret_cast<sockaddr*>(&server), sizeof server) < 0)
    return FailErrno(errno, "relay: connect");
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(r->device_side_.Get(), reinterpret_cast<sockaddr*>(&bound), &len) < 0)
    return FailErrno(errno, "relay: getsockname");
  // The port is read back because the bind asked for port 0.
  r->port_ = ntohs(bound.sin_port);
  r->wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake_.Valid()) return FailErrno(errno, "relay: eventfd");
  r->thread_ = std::jthread([p = r.get()](std::stop_token stop) { p->Run(stop); });
  return r;
}

LossyRelay::~LossyRelay() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }
}

void LossyRelay::Run(std::stop_token stop) {
  std::mt19937 rng(options_.seed);
  std::uniform_real_distribution<double> draw(0.0, 1.0);
  std::vector<uint8_t> buf(65536);
  sockaddr_in device{};
  bool device_known = false;
  while (!stop.stop_requested()) {
    std::array<pollfd, 3> fds{{{device_side_.Get(), POLLIN, 0},
                               {server_side_.Get(), POLLIN, 0},
                               {wake_.Get(), POLLIN, 0}}};
    // Waits with no timeout, so only a datagram or the eventfd wakes the thread; an interrupted
    // poll is retried.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the eventfd, which only the destructor writes, ends the loop even while
    // datagrams are pending.
    if (fds[2].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(device_side_.Get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        // Replies go to whichever address sent the latest device datagram; server datagrams that
        // arrive before the device has sent anything are discarded and not counted.
        device = from;
        device_known = true;
        (void)::send(server_side_.Get(), buf.data(), static_cast<size_t>(n), 0);
      }
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t n = ::recv(server_side_.Get(), buf.data(), buf.size(), 0);
      if (n > 0 && device_known) {
        // Every application record takes a draw, so the pattern follows the record count alone.
        const bool lose = buf[0] == kApplicationData && draw(rng) < loss_.load();
        if (lose) {
          dropped_.fetch_add(1);
        } else {
          // Passed counts every forwarded datagram, handshake and alert records included, while
          // Dropped counts only lost application records.
          passed_.fetch_add(1);
          (void)::sendto(device_side_.Get(), buf.data(), static_cast<size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&device), sizeof device);
        }
      }
    }
  }
}

}  // namespace zorvik::device_sim
