// A Stream over a connected stream-socket descriptor (Unix-domain or TCP), with read and write
// deadlines and a Close that wakes every blocked reader and writer.
//
// The stream owns the descriptor. Hold it by shared_ptr: Close() only shuts the socket down and
// wakes waiters, and the descriptor itself is freed when the last owner lets go, so a reading
// thread never sees its descriptor number reused under it.
//
//   ZORVIK_TRY_ASSIGN(auto s, net::SocketStream::Adopt(fd));  // owns fd, also on failure
//   protocol::FramedWriter w(s);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "src/base/once.h"
#include "src/base/unique_fd.h"
#include "src/net/stream.h"

namespace zorvik::net {

class SocketStream final : public Stream, public ReadDeadliner, public WriteDeadliner, public Closer {
 public:
  // Takes ownership of a connected stream socket: makes it non-blocking and close-on-exec and
  // sets up the wake-up descriptor. The descriptor is closed when this fails.
  static Result<std::shared_ptr<SocketStream>> Adopt(UniqueFd fd);
  static Result<std::shared_ptr<SocketStream>> Adopt(int fd);

  ~SocketStream() override = default;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  WriteResult Write(ConstBytes data) override;
  WriteResult WriteGather(std::span<const ConstBytes> parts) override;

  Status SetReadDeadline(std::optional<SteadyTime> deadline) override;
  Status SetWriteDeadline(std::optional<SteadyTime> deadline) override;
  Status Close() override;

  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The descriptor, for socket options and tests; owned by the stream.
  int fd() const { return fd_.Get(); }

 private:
  SocketStream(UniqueFd fd, UniqueFd wake_fd) : fd_(std::move(fd)), wake_fd_(std::move(wake_fd)) {}

  enum class WaitFor { kRead, kWrite };
  // Waits until the socket is ready or the deadline passes or the stream is closed.
  Status Wait(WaitFor what, int64_t deadline_ns, const char* op);

  const UniqueFd fd_;
  const UniqueFd wake_fd_;  // eventfd, made readable by Close()
  std::atomic<bool> closed_{false};
  // Deadlines as steady-clock nanoseconds since its epoch; 0 is "none".
  std::atomic<int64_t> read_deadline_ns_{0};
  std::atomic<int64_t> write_deadline_ns_{0};
  Once close_once_;
};

// A connected pair of Unix-domain stream sockets, each end as a stream.
Result<std::pair<std::shared_ptr<SocketStream>, std::shared_ptr<SocketStream>>> SocketPair();

}  // namespace zorvik::net
