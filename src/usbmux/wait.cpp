#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/base/poll_wait.h"
#include "src/usbmux/usbmux.h"

namespace zorvik::usbmux {
namespace internal {
Result<int> DialUnix(const std::string& path);
}  // namespace internal

namespace {

// True when a daemon answers on the socket: a socket file left by a daemon that died refuses
// the connection and does not count.
bool DaemonAnswers(const std::string& path) {
  auto fd = internal::DialUnix(path);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// True when the buffer holds a creation of `name`. Each event is a 16-byte header (watch
// descriptor, mask, cookie, name length) and the name padded with zero bytes.
bool Created(std::span<const uint8_t> buf, std::string_view name) {
  size_t at = 0;
  while (at + sizeof(inotify_event) <= buf.size()) {
    inotify_event ev;
    std::memcpy(&ev, buf.data() + at, sizeof ev);
    const size_t name_at = at + sizeof ev;
    if (name_at + ev.len > buf.size()) break;
    const char* p = reinterpret_cast<const char*>(buf.data() + name_at);
    if (std::string_view(p, strnlen(p, ev.len)) == name) return true;
    at = name_at + ev.len;
  }
  return false;
}

}  // namespace

Status WaitForSocket(const Context& ctx, const Paths& paths) {
  if (auto err = ctx.Err()) return Fail(*err);
  const int ino = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) return FailErrno(errno, "inotify_init1");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{ino};
  if (::inotify_add_watch(ino, paths.watch_dir.c_str(), IN_CREATE) < 0) {
    return FailErrno(errno, "inotify_add_watch");
  }
  // A daemon that came up between the caller's failed dial and the watch created its socket
  // unseen: look once, now that every later creation is caught.
  if (DaemonAnswers(paths.socket)) return {};

  const std::string name = std::filesystem::path(paths.socket).filename().string();
  alignas(inotify_event) std::array<uint8_t, 4096> buf;
  while (!ctx.Done()) {
    pollfd p{ino, POLLIN, 0};
    ZORVIK_TRY(PollWait({&p, 1}, ctx));  // the context's error once it ends
    const ssize_t n = ::read(ino, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return FailErrno(errno, "read inotify");
    }
    if (Created({buf.data(), static_cast<size_t>(n)}, name)) return {};
  }
  return Fail(*ctx.Err());
}

}  // namespace zorvik::usbmux
