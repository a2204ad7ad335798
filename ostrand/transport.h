// Byte streams to a bus: the "unix" (path or abstract name), "tcp" and "nonce-tcp" transports,
// opened from a bus address. A transport reads and writes raw bytes (for authentication) and
// whole messages (once authenticated); Unix-domain transports also carry credentials and file
// descriptors.
//
// One thread reads, any number write (the connection serialises writes). Shutdown() wakes a
// reader blocked in the kernel; Close() releases the descriptor and is called only once the
// reader is known to be gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace ostrand {

// Errors that leave the byte stream at an unknown place (a bad fixed header, a length past the
// limit, unusable control data): the reader cannot find the next message, so the connection ends.
inline constexpr zorvik::ErrorKind kStreamLost{"dbus: stream lost"};

// Descriptors received with a message; closed when dropped unless released.
class ReceivedFds {
 public:
  ReceivedFds() = default;
  ~ReceivedFds() { CloseAll(); }
  ReceivedFds(ReceivedFds&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
  ReceivedFds& operator=(ReceivedFds&& o) noexcept;
  ReceivedFds(const ReceivedFds&) = delete;
  ReceivedFds& operator=(const ReceivedFds&) = delete;

  void Add(int fd) { fds_.push_back(fd); }
  const std::vector<int>& fds() const { return fds_; }
  size_t size() const { return fds_.size(); }
  // Closes the descriptors from index n on.
  void Truncate(size_t n);
  // Hands every descriptor to the caller, who now closes them.
  std::vector<int> Release();
  void CloseAll();

 private:
  std::vector<int> fds_;
};

// One whole message as it came off the stream: its bytes and the descriptors sent with it.
struct RawFrame {
  std::string bytes;
  ReceivedFds fds;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Releases the descriptor. Only after the reading thread has ended.
  virtual zorvik::Status Close() = 0;
  // Ends both directions, waking a blocked reader; the descriptor stays open.
  virtual void Shutdown() = 0;
  virtual void EnableUnixFds() = 0;
  // Some bytes (up to n); kEof at the end of the stream.
  virtual zorvik::Result<size_t> Read(char* buf, size_t n) = 0;
  // One whole message's bytes with its descriptors, checked only for what finding the end of the
  // message needs (byte order, lengths, control data); such failures are kStreamLost.
  virtual zorvik::Result<RawFrame> ReadFrame() = 0;
  // Writes the bytes of one message with its descriptors, all or nothing as far as the stream
  // allows. Descriptors without agreed passing fail with "dbus: unix fd passing not enabled".
  virtual zorvik::Status SendFrame(std::string_view bytes, const std::vector<int>& fds) = 0;
  // The byte that opens authentication (with credentials on Unix sockets).
  virtual zorvik::Status SendNullByte() = 0;
  virtual bool SupportsUnixFds() const = 0;
  virtual bool UnixFdsEnabled() const = 0;
  // Writes all bytes.
  virtual zorvik::Status Write(std::string_view data) = 0;
};

// Opens the first entry of a ";"-separated address list that yields a transport.
zorvik::Result<std::unique_ptr<Transport>> GetTransport(std::string_view address);
// Transports over an already connected socket (taking it over).
std::unique_ptr<Transport> NewUnixTransport(int fd);
std::unique_ptr<Transport> NewGenericTransport(int fd);

}  // namespace ostrand
