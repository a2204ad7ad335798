/*
 * Wraps a stream socket in non-blocking mode. Read and WriteGather first try the system call with
 * MSG_DONTWAIT and call Wait only when it would block; Wait polls the socket together with the
 * stream's eventfd until the current deadline. Close sets the closed flag, writes the eventfd and
 * shuts the socket down, so every poll returns and every loop sees Closed() on its next turn.
 * Deadlines are atomics loaded afresh before each wait, so a deadline set from another thread
 * applies from the next wait of a blocked call.
 */
#include "src/net/socket_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>

#include "src/net/deadline.h"

namespace zorvik::net {
namespace {

// Prefixes the operation name to kClosed, in the same way that "write" turns a timeout into
// "write: i/o timeout" in the tests.
Error ClosedError(const char* op) { return Wrap(op, Error(kClosed)); }

}  // namespace

Result<std::shared_ptr<SocketStream>> SocketStream::Adopt(int fd) { return Adopt(UniqueFd(fd)); }

Result<std::shared_ptr<SocketStream>> SocketStream::Adopt(UniqueFd fd) {
  // Keeps the existing status flags and adds O_NONBLOCK; close-on-exec is a descriptor flag and is
  // set separately with F_SETFD. On any failure `fd` is dropped here, which closes the descriptor.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(fd.Get(), F_SETFD, FD_CLOEXEC) < 0)
    return FailErrno(errno, "socket stream: set descriptor flags");
  // The eventfd starts at 0, so it stays silent in poll until Close writes to it.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return FailErrno(errno, "socket stream: eventfd");
  // Uses plain new because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<SocketStream>(new SocketStream(std::move(fd), std::move(wake)));
}

Status SocketStream::Wait(WaitFor what, int64_t deadline_ns, const char* op) {
  // Slot 0 waits on the socket in the asked direction and slot 1 on the wake eventfd; poll only
  // rewrites revents, so the array is reused on every retry.
  std::array<pollfd, 2> fds{{{fd_.Get(), static_cast<short>(what == WaitFor::kRead ? POLLIN : POLLOUT), 0},
                             {wake_fd_.Get(), POLLIN, 0}}};
  for (;;) {
    if (Closed()) return Fail(ClosedError(op));
    // An empty result is taken as a deadline already passed, so an expired deadline fails before
    // any poll.
    const std::optional<int> timeout_ms = internal::PollTimeoutMs(deadline_ns);
    if (!timeout_ms) return Fail(Wrap(op, Error(kTimeout)));
    const int n = ::poll(fds.data(), fds.size(), *timeout_ms);
    if (n < 0) {
      // A retry after EINTR recomputes the timeout from the absolute deadline, so signals do not
      // stretch the total wait.
      if (errno == EINTR) continue;
      return FailErrno(errno, op);
    }
    // Checked before the socket's slot, so once Close has run a socket that is also ready still
    // reports kClosed.
    if (fds[1].revents != 0) return Fail(ClosedError(op));
    // Readiness, hang-up and socket errors all end the wait; the next system call reports them.
    if (fds[0].revents != 0) return {};
  }
}

Result<size_t> SocketStream::Read(std::span<uint8_t> buf) {
  // Returns 0 without touching the socket, even after Close.
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (Closed()) return Fail(ClosedError("read"));
    // Tries recv before any wait, so data already buffered is returned even when the read deadline
    // has passed.
    const ssize_t n = ::recv(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // A shut-down socket reads as the end of the stream; report our own Close as such.
      if (Closed()) return Fail(ClosedError("read"));
      return Fail(Error(kEof));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return FailErrno(errno, "read");
    ZORVIK_TRY(Wait(WaitFor::kRead, read_deadline_ns_.load(std::memory_order_relaxed), "read"));
  }
}

WriteResult SocketStream::Write(ConstBytes data) {
  const ConstBytes parts[1] = {data};
  return WriteGather(parts);
}

// Returns the bytes sent so far in `n` even when it fails, so a caller knows how much of the
// gathered data reached the socket.
WriteResult SocketStream::WriteGather(std::span<const ConstBytes> parts) {
  // At most kMaxIov parts go to one sendmsg; more are sent in further rounds.
  constexpr size_t kMaxIov = 16;
  WriteResult result;
  size_t part = 0;    // first part not yet fully written
  size_t offset = 0;  // bytes of parts[part] already written
  for (;;) {
    // Skips finished and empty parts, so the iovec list built below always holds at least one
    // non-empty entry.
    while (part < parts.size() && offset == parts[part].size()) {
      ++part;
      offset = 0;
    }
    if (part == parts.size()) return result;
    if (Closed()) {
      result.err = ClosedError("write");
      return result;
    }
    std::array<iovec, kMaxIov> iov;
    size_t count = 0;
    // Example: with parts of 3, 0, 3 MiB and 3 bytes, and 2 bytes of the first already sent, iov
    // gets the last byte of part 0, then the big part and the final part; the empty part is
    // skipped.
    for (size_t i = part; i < parts.size() && count < kMaxIov; ++i) {
      const size_t skip = i == part ? offset : 0;
      if (parts[i].size() == skip) continue;
      // iovec's base pointer is non-const; sendmsg only reads the bytes.
      iov[count++] = iovec{const_cast<uint8_t*>(parts[i].data() + skip), parts[i].size() - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      result.n += static_cast<size_t>(n);
      // Moves part and offset forward by n across parts. With parts {3, 0, 10}, offset 1 and n =
      // 5: 2 bytes finish part 0, the empty part is passed with 0, and 3 bytes go into part 2.
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        const size_t in_part = std::min(left, parts[part].size() - offset);
        offset += in_part;
        left -= in_part;
        if (offset == parts[part].size()) {
          ++part;
          offset = 0;
        }
      }
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      result.err = Error::FromErrno(errno, "write");
      return result;
    }
    // A failed wait keeps result.n, so bytes sent before a timeout or Close are still counted.
    if (auto waited = Wait(WaitFor::kWrite, write_deadline_ns_.load(std::memory_order_relaxed), "write");
        !waited) {
      result.err = std::move(waited).error();
      return result;
    }
  }
}

Status SocketStream::SetReadDeadline(std::optional<SteadyTime> deadline) {
  if (Closed()) return Fail(ClosedError("set read deadline"));
  // nullopt is stored as 0, meaning no deadline. A poll already in progress keeps its old timeout
  // until it returns.
  read_deadline_ns_.store(internal::DeadlineNs(deadline), std::memory_order_relaxed);
  return {};
}

Status SocketStream::SetWriteDeadline(std::optional<SteadyTime> deadline) {
  if (Closed()) return Fail(ClosedError("set write deadline"));
  write_deadline_ns_.store(internal::DeadlineNs(deadline), std::memory_order_relaxed);
  return {};
}

Status SocketStream::Close() {
  Status status;
  // Only the first call runs this body, so only it can report a failure; later calls return the
  // default Status.
  close_once_.Do([&] {
    // The flag is stored, with release order, before the eventfd write, so a waiter woken by the
    // eventfd sees Closed() on its next check.
    closed_.store(true, std::memory_order_release);
    // The eventfd wakes every poll on this stream for good (it is never read); shutdown also
    // tells the peer. The descriptor stays open until the last owner releases the stream.
    const uint64_t one = 1;
    if (::write(wake_fd_.Get(), &one, sizeof one) < 0) status = FailErrno(errno, "close: wake");
    // ENOTCONN from shutdown is not reported as a failure.
    if (::shutdown(fd_.Get(), SHUT_RDWR) < 0 && errno != ENOTCONN)
      status = FailErrno(errno, "close: shutdown");
  });
  return status;
}

Result<std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0) return FailErrno(errno, "socketpair");
  // Ownership is taken at once, so both ends are closed if either Adopt fails.
  UniqueFd first(fds[0]);
  UniqueFd second(fds[1]);
  ZORVIK_TRY_ASSIGN(auto a, SocketStream::Adopt(std::move(first)));
  ZORVIK_TRY_ASSIGN(auto b, SocketStream::Adopt(std::move(second)));
  return std::pair{std::move(a), std::move(b)};
}

}  // namespace zorvik::net
