/*
 * Watches a netlink route socket subscribed to link and IPv4/IPv6 address groups and turns
 * received messages into change signals on a queue of capacity one. A background thread polls the
 * socket alongside an eventfd. Close writes the eventfd, joins the thread and closes the eventfd,
 * while the thread closes the netlink socket and the queue on its way out. NewNetlinkWatcher opens
 * and binds the socket, then creates the eventfd, closing the socket if either later step fails.
 */
#include "src/discovery/netlink_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "src/base/once.h"

namespace zorvik::discovery {
namespace {

class NetlinkWatcher final : public NetWatcher {
 public:
  NetlinkWatcher(int fd, int wake) : fd_(fd), wake_(wake), events_(std::make_shared<NetChanges>(1)) {
    thread_ = std::jthread([this] { Loop(); });
  }
  ~NetlinkWatcher() override { Close(); }

  std::shared_ptr<NetChanges> Events() override { return events_; }

  // Once makes repeated calls no-ops; the destructor calls this too, so the thread is joined
  // before the members it uses go away.
  void Close() override {
    once_.Do([&] {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(wake_, &one, sizeof one);
      thread_.join();
      ::close(wake_);
    });
  }

 private:
  void Loop() {
    std::array<uint8_t, 4096> buf{};
    for (;;) {
      std::array<pollfd, 2> fds = {pollfd{fd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake fd is checked first, so shutdown wins even while netlink messages are pending.
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      // Non-blocking, so a readiness report that finds nothing falls back to poll instead of
      // stalling the shutdown wait.
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      // ENOBUFS: the kernel dropped messages, which were changes all the same.
      if (n < 0 && errno != ENOBUFS) break;
      events_->TryPush(NetChange{});  // fails only when one is already waiting: merged
    }
    ::close(fd_);
    // Consumers see the closed queue as the watcher's end, whether from Close or from a recv
    // error.
    events_->Close();
  }

  int fd_;
  int wake_;
  std::shared_ptr<NetChanges> events_;
  Once once_;
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<NetWatcher>> NewNetlinkWatcher() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Fail(Wrap("netlink socket", Error::FromErrno(errno, "socket")));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error e = Error::FromErrno(errno, "bind");
    ::close(fd);
    return Fail(Wrap("netlink bind", e));
  }
  // The counter starts at zero, so poll sees it readable only after Close writes one.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error e = Error::FromErrno(errno, "eventfd");
    ::close(fd);
    return Fail(Wrap("netlink wake pipe", e));
  }
  return std::make_unique<NetlinkWatcher>(fd, wake);
}

}  // namespace zorvik::discovery
