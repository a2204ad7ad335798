#include "src/window/unix_ipc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/base/poll_wait.h"

namespace zorvik::window::ipc {
namespace {

Status WaitFor(int fd, short events, const Context& ctx) {
  pollfd p{fd, events, 0};
  return PollWait({&p, 1}, ctx);
}

}  // namespace

Result<UniqueFd> Dial(const std::string& path, const Context& ctx) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return Fail("dial unix " + path + ": invalid socket path");
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return FailErrno(errno, "socket");
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINPROGRESS) return FailErrno(errno, "dial unix " + path);
  ZORVIK_TRY(WaitFor(fd.Get(), POLLOUT, ctx));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return FailErrno(err, "dial unix " + path);
  return fd;
}

Status WriteAll(int fd, std::span<const uint8_t> data, const Context& ctx) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "write");
    ZORVIK_TRY(WaitFor(fd, POLLOUT, ctx));
  }
  return {};
}

Result<size_t> ReadSome(int fd, std::span<uint8_t> buf, const Context& ctx) {
  // A peer that never stops sending must not keep a reader whose context ended.
  if (auto err = ctx.Err()) return Fail(*err);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "read");
    ZORVIK_TRY(WaitFor(fd, POLLIN, ctx));
  }
}

Status ReadFull(int fd, std::span<uint8_t> buf, const Context& ctx, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    size_t n = ZORVIK_TRY(ReadSome(fd, buf.subspan(got), ctx));
    if (n == 0) return Fail(got == 0 ? Error(kEof) : Error(kEof, "unexpected EOF"));
    got += n;
  }
  return {};
}

}  // namespace zorvik::window::ipc
