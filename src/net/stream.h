// Byte streams and their optional abilities.
//
// A Stream reads and writes bytes. What else a stream can do is a separate small interface that
// callers look for with dynamic_cast, so that code written against a plain Stream (the USB
// framing, test doubles) still uses deadlines and closing when the concrete stream offers them:
//
//   if (auto* d = dynamic_cast<net::ReadDeadliner*>(&stream)) d->SetReadDeadline(deadline);
//
// SocketStream (socket_stream.h) is the stream over a connected socket descriptor and offers all
// three abilities. Deadlines are points on the steady clock; an operation still waiting when its
// deadline passes fails with an error of kind kTimeout ("i/o timeout").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::net {

// A read that ended after some but not all of the bytes it needed.
inline constexpr ErrorKind kUnexpectedEof{"unexpected EOF"};

// The outcome of a write: how many bytes went out, and why it stopped early. A failed write can
// still have written part of its bytes, and callers report that count.
struct WriteResult {
  size_t n = 0;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

using ConstBytes = std::span<const uint8_t>;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and at most buf.size() bytes. The end of the stream is an error of kind
  // kEof; a non-empty buf never yields 0 bytes without an error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Writes all of data, or fails and says how much went out.
  virtual WriteResult Write(ConstBytes data) = 0;

  // Writes the parts back to back as one unit, as if they were one buffer. Streams that can
  // gather (writev) do so without copying; the default writes the parts one after the other.
  virtual WriteResult WriteGather(std::span<const ConstBytes> parts);
};

class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  // Reads that are still waiting at `deadline` fail with kTimeout; nullopt waits forever. A new
  // deadline applies from the next wait on.
  virtual Status SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
};

class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  virtual Status SetWriteDeadline(std::optional<SteadyTime> deadline) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Ends the stream; every later or blocked read and write fails. Safe to call more than once
  // and from any thread.
  virtual Status Close() = 0;
};

// Reads exactly buf.size() bytes. Nothing read before the end gives kEof; part of it gives
// kUnexpectedEof. Other errors are returned as the stream reported them.
Status ReadFull(Stream& stream, std::span<uint8_t> buf);

}  // namespace zorvik::net
