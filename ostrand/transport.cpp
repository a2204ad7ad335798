/*
 * Reads and writes bus messages over connected stream sockets, and opens those sockets from a
 * ";"-separated bus address. FdTransport owns the descriptor. GenericTransport, used for tcp and
 * nonce-tcp, moves plain bytes only, while UnixTransport adds SCM_RIGHTS descriptor passing and
 * SCM_CREDENTIALS on the null byte. Both read messages through ReadWholeFrame, which reads the
 * 16-byte fixed header, derives the total length and then reads the rest, with UnixTransport
 * supplying a reader that puts received descriptors straight into the frame. GetTransport tries
 * the address entries in order through the Transports() table and returns the first transport that
 * connects, otherwise the error of the last entry.
 */
#include "ostrand/transport.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "ostrand/address.h"

namespace ostrand {

using zorvik::Fail;
using zorvik::FailErrno;
using zorvik::Result;
using zorvik::Status;

// The descriptors this object already holds are closed before it takes the other's, so none is
// lost. Self-assignment is skipped, because CloseAll would otherwise close the very descriptors it
// is about to keep.
ReceivedFds& ReceivedFds::operator=(ReceivedFds&& o) noexcept {
  if (this != &o) {
    CloseAll();
    fds_ = std::move(o.fds_);
    // A moved-from vector is only valid but unspecified, so it is cleared explicitly to make sure
    // the source's destructor closes nothing.
    o.fds_.clear();
  }
  return *this;
}

// Closes from the back: with five descriptors and n = 2, the last three are closed and the first
// two stay. When n is at or above size() the call does nothing.
void ReceivedFds::Truncate(size_t n) {
  while (fds_.size() > n) {
    ::close(fds_.back());
    fds_.pop_back();
  }
}

std::vector<int> ReceivedFds::Release() {
  // Once the vector is moved out and cleared, the destructor no longer closes these descriptors,
  // so the caller owns them.
  std::vector<int> out = std::move(fds_);
  fds_.clear();
  return out;
}

void ReceivedFds::CloseAll() { Truncate(0); }

namespace {

// Room for the control data of one recvmsg. When the kernel has more than fits, it sets
// MSG_CTRUNC, which RecvWithControl treats as a lost stream.
constexpr size_t kControlBufSize = 4096;
// The largest whole message, header and body together.
constexpr uint64_t kMaxFrameLength = 134217728;

zorvik::Error UnexpectedEof() { return zorvik::Error("unexpected EOF"); }
zorvik::Error ShortWrite() { return zorvik::Error("short write"); }

// Decodes four bytes in the given order. For example, the bytes 10 00 00 00 give 16 when little is
// true and 268435456 when it is false. b[3] (or b[0]) is widened to uint32_t before the 24-bit
// shift so the top bit never shifts into an int's sign.
uint32_t ReadU32(const char* p, bool little) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  if (little) return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return (static_cast<uint32_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// The frame logic both transports share; `read_some` reads up to n bytes (kEof at the end).
Result<RawFrame> ReadWholeFrame(const std::function<Result<size_t>(char*, size_t, RawFrame&)>& read_some) {
  RawFrame frame;
  // Reads exactly n bytes at offset off, retrying after partial reads. An end of stream before the
  // very first byte of a frame stays a plain kEof, meaning a clean end between messages. Any end
  // of stream after some bytes of the frame have arrived becomes "unexpected EOF".
  auto read_exact = [&](size_t off, size_t n, bool first) -> Status {
    size_t got = 0;
    while (got < n) {
      // The frame is passed along so that the Unix reader can add descriptors that arrive with any
      // chunk of the message.
      auto r = read_some(frame.bytes.data() + off + got, n - got, frame);
      if (!r) {
        if (r.error().Is(zorvik::kEof) && !(first && got == 0)) return Fail(UnexpectedEof());
        return Fail(r.error());
      }
      got += *r;
    }
    return {};
  };
  // The fixed header holds the byte order at offset 0, the body length at offset 4 and the
  // header-field array length at offset 12.
  frame.bytes.resize(16);
  ZORVIK_TRY(read_exact(0, 16, true));
  char order = frame.bytes[0];
  if (order != 'l' && order != 'B') {
    return Fail(zorvik::Error(kStreamLost, "dbus: invalid message: invalid byte order"));
  }
  bool little = order == 'l';
  uint64_t body_len = ReadU32(frame.bytes.data() + 4, little);
  uint64_t header_len = ReadU32(frame.bytes.data() + 12, little);
  // The header fields are padded to a multiple of 8. For example, header_len 13 pads to 16, and
  // with body_len 5 the total is 16 + 16 + 5 = 37.
  uint64_t padded = (header_len + 7) & ~uint64_t{7};
  // The sum is computed in 64 bits so that two 32-bit lengths cannot wrap before they are checked
  // against the limit.
  uint64_t total = 16 + padded + body_len;
  // The check comes before the resize, so a large declared length never causes an allocation.
  if (total > kMaxFrameLength) {
    return Fail(zorvik::Error(kStreamLost, "dbus: invalid message: message is too long"));
  }
  frame.bytes.resize(total);
  // If this read fails, the local frame is destroyed, and its ReceivedFds closes any descriptors
  // gathered so far.
  ZORVIK_TRY(read_exact(16, total - 16, false));
  return frame;
}

// Loops until every byte is sent, retrying after EINTR. MSG_NOSIGNAL makes a closed peer produce
// an EPIPE error instead of SIGPIPE. A send that returns 0 becomes "short write" so the loop
// cannot spin forever.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "write");
    }
    if (n == 0) return Fail(ShortWrite());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "read");
    }
    // recv returning 0 means the peer has closed. It maps to kEof, which ReadWholeFrame tells
    // apart from a truncated message.
    if (r == 0) return Fail(zorvik::Error(zorvik::kEof));
    return static_cast<size_t>(r);
  }
}

class FdTransport : public Transport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {}
  ~FdTransport() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // fd_ is set to -1 before close, so a second Close fails with kClosed and the destructor does
  // not close the descriptor again, even when close itself reports an error.
  Status Close() override {
    if (fd_ < 0) return Fail(zorvik::Error(zorvik::kClosed));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return FailErrno(errno, "close");
    return {};
  }
  void Shutdown() override {
    // Only shuts the socket down and keeps fd_ open. A reader blocked in recv returns, and the
    // descriptor number cannot be reused while it is still in use.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  Status Write(std::string_view data) override { return WriteAll(fd_, data); }

 protected:
  int fd_;
};

class GenericTransport final : public FdTransport {
 public:
  using FdTransport::FdTransport;
  void EnableUnixFds() override {}
  bool SupportsUnixFds() const override { return false; }
  bool UnixFdsEnabled() const override { return false; }
  Result<size_t> Read(char* buf, size_t n) override { return ReadSome(fd_, buf, n); }
  Result<RawFrame> ReadFrame() override {
    return ReadWholeFrame([this](char* b, size_t n, RawFrame&) { return ReadSome(fd_, b, n); });
  }
  Status SendFrame(std::string_view bytes, const std::vector<int>& fds) override {
    // This transport never agrees to descriptor passing, so any descriptors make the send fail
    // before a byte is written.
    if (!fds.empty()) return Fail("dbus: unix fd passing not enabled");
    return WriteAll(fd_, bytes);
  }
  Status SendNullByte() override { return WriteAll(fd_, std::string_view("\0", 1)); }
};

class UnixTransport final : public FdTransport {
 public:
  using FdTransport::FdTransport;
  // Until this is called, SendFrame refuses descriptors.
  void EnableUnixFds() override { has_unix_fds_ = true; }
  bool SupportsUnixFds() const override { return true; }
  bool UnixFdsEnabled() const override { return has_unix_fds_; }

  Result<size_t> Read(char* buf, size_t n) override {
    // Descriptors sent before authentication ended have nowhere to go.
    RawFrame scratch;
    // The descriptors go into scratch, which closes them when Read returns. The count is reset
    // because each call is a separate unit.
    control_messages_ = 0;
    return RecvWithControl(buf, n, scratch);
  }

  Result<RawFrame> ReadFrame() override {
    // The count covers every read of one frame, so a second control message anywhere inside the
    // same message is rejected.
    control_messages_ = 0;
    return ReadWholeFrame([this](char* b, size_t n, RawFrame& f) { return RecvWithControl(b, n, f); });
  }

  Status SendFrame(std::string_view bytes, const std::vector<int>& fds) override {
    if (fds.empty()) return WriteAll(fd_, bytes);
    if (!has_unix_fds_) return Fail("dbus: unix fd passing not enabled");
    // CMSG_SPACE adds alignment padding. For three descriptors the data part is 12 bytes, and
    // cmsg_len below is CMSG_LEN(12).
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    // iovec needs a non-const pointer, but sendmsg only reads the buffer.
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailErrno(errno, "write");
    if (n == 0 && !bytes.empty()) return Fail(ShortWrite());
    // The descriptors went with the first bytes; the rest is plain data.
    return WriteAll(fd_, bytes.substr(static_cast<size_t>(n)));
  }

  Status SendNullByte() override {
    // Sends one zero byte carrying this process's pid, uid and gid as SCM_CREDENTIALS.
    char zero = 0;
    iovec iov{&zero, 1};
    ucred cred{getpid(), getuid(), getgid()};
    // The buffer is zero-initialised so that its padding bytes are defined.
    char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    std::memcpy(CMSG_DATA(c), &cred, sizeof(cred));
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return FailErrno(errno, "write");
    // The single byte must go out in this one call, because the credentials travel only with it.
    if (n != 1) return Fail(ShortWrite());
    return {};
  }

 private:
  // One socket read that also takes the control data; every received descriptor goes into
  // frame.fds at once, so that a failure below closes it rather than leaking it.
  Result<size_t> RecvWithControl(char* buf, size_t n, RawFrame& frame) {
    // alignas lets the CMSG_ macros read a cmsghdr at the start of the buffer.
    alignas(cmsghdr) char control[kControlBufSize];
    iovec iov{buf, n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t r;
    do {
      // MSG_CMSG_CLOEXEC sets close-on-exec on the received descriptors as part of the receive
      // itself.
      r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return FailErrno(errno, "read");
    bool bad_kind = false;
    // Every descriptor is added to the frame before any of the checks below, so each failure path
    // can close all of them.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      ++control_messages_;
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // The descriptor count comes from the payload length. For example, cmsg_len equal to
        // CMSG_LEN(8) gives 2 descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          frame.fds.Add(fd);
        }
      } else {
        bad_kind = true;
      }
    }
    // With truncated control data, descriptors are missing and the message they belong to can no
    // longer be matched, so the stream ends.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      frame.fds.CloseAll();
      return Fail(zorvik::Error(kStreamLost, "dbus: control data truncated (too many fds received)"));
    }
    if (control_messages_ > 1) {
      frame.fds.CloseAll();
      return Fail(zorvik::Error(kStreamLost, "dbus: received more than one socket control message"));
    }
    // Any control message other than SOL_SOCKET/SCM_RIGHTS, such as credentials, is rejected with
    // EINVAL wrapped as kStreamLost.
    if (bad_kind) {
      frame.fds.CloseAll();
      return Fail(zorvik::WrapKind(kStreamLost, "invalid argument", zorvik::Error::FromErrno(EINVAL, "control message")));
    }
    // End of stream is checked only after the control data has been handled. Descriptors already
    // in the frame are closed when the caller drops the failed frame.
    if (r == 0) return Fail(zorvik::Error(zorvik::kEof));
    return static_cast<size_t>(r);
  }

  bool has_unix_fds_ = false;
  // The number of control messages seen since Read or ReadFrame last reset it.
  int control_messages_ = 0;
};

std::string DialErrorPrefix(std::string_view net, std::string_view target) {
  return fmt::format("dial {} {}", net, target);
}

// Exactly one of path or abstract must be set.
Result<std::unique_ptr<Transport>> NewUnixFromAddress(std::string_view kv) {
  std::string path = GetKey(kv, "path");
  std::string abstract = GetKey(kv, "abstract");
  if (path.empty() && abstract.empty()) return Fail("dbus: invalid address (neither path nor abstract set)");
  if (!path.empty() && !abstract.empty()) return Fail("dbus: invalid address (both path and abstract set)");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  socklen_t len;
  const std::string& name = path.empty() ? abstract : path;
  // The error text shows an abstract name with a leading "@".
  std::string target = path.empty() ? "@" + abstract : path;
  if (!path.empty()) {
    // The ">=" leaves room for the terminating NUL, which the zeroed sa already supplies. The
    // length below counts that NUL.
    if (path.size() >= sizeof(sa.sun_path)) {
      return Fail(zorvik::Error::FromErrno(EINVAL, DialErrorPrefix("unix", target)));
    }
    std::memcpy(sa.sun_path, path.data(), path.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  } else {
    // sun_path[0] stays zero from the zero-initialisation, which marks an abstract name. The
    // length covers that zero byte plus the name, with no terminator.
    if (name.size() + 1 > sizeof(sa.sun_path)) {
      return Fail(zorvik::Error::FromErrno(EINVAL, DialErrorPrefix("unix", target)));
    }
    std::memcpy(sa.sun_path + 1, name.data(), name.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno(errno, "socket");
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Fail(zorvik::Error::FromErrno(err, DialErrorPrefix("unix", target)));
  }
  // The new transport takes over the connected descriptor.
  return NewUnixTransport(fd);
}

// Connects a TCP stream to host and port; family "" (either), "ipv4" or "ipv6".
Result<int> DialTcp(const std::string& host, const std::string& port, const std::string& family) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  if (family.empty()) {
    hints.ai_family = AF_UNSPEC;
  } else if (family == "ipv4") {
    hints.ai_family = AF_INET;
  } else if (family == "ipv6") {
    hints.ai_family = AF_INET6;
  } else {
    return Fail("dbus: invalid tcp family (must be ipv4 or ipv6)");
  }
  // An IPv6 literal is bracketed in error text. For example, host ::1 and port 80 give "[::1]:80".
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Fail(fmt::format("{}: lookup {}: {}", DialErrorPrefix("tcp", target), host, gai_strerror(gai)));
  // ECONNREFUSED is reported only if no candidate address sets errno.
  int last_err = ECONNREFUSED;
  int fd = -1;
  // Tries the resolved addresses in order. The first connect that succeeds wins, and each failed
  // socket is closed.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    last_err = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(zorvik::Error::FromErrno(last_err, DialErrorPrefix("tcp", target)));
  return fd;
}

Result<std::unique_ptr<Transport>> NewTcpFromAddress(std::string_view kv) {
  std::string host = GetKey(kv, "host"), port = GetKey(kv, "port"), family = GetKey(kv, "family");
  if (host.empty() || port.empty()) return Fail("dbus: unsupported address (must set host and port)");
  int fd = ZORVIK_TRY(DialTcp(host, port, family));
  return NewGenericTransport(fd);
}

Result<std::unique_ptr<Transport>> NewNonceTcpFromAddress(std::string_view kv) {
  std::string host = GetKey(kv, "host"), port = GetKey(kv, "port"), family = GetKey(kv, "family");
  std::string noncefile = GetKey(kv, "noncefile");
  if (host.empty() || port.empty() || noncefile.empty()) {
    return Fail("dbus: unsupported address (must set host, port and noncefile)");
  }
  int fd = ZORVIK_TRY(DialTcp(host, port, family));
  // The nonce file is read after connecting. Its whole content goes onto the stream before
  // anything else.
  std::ifstream in(noncefile, std::ios::binary);
  if (!in) {
    int err = errno;
    ::close(fd);
    // An ifstream failure does not have to set errno, so ENOENT stands in when errno is 0.
    return Fail(zorvik::Error::FromErrno(err != 0 ? err : ENOENT, "open " + noncefile));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  if (auto st = WriteAll(fd, ss.str()); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  return NewGenericTransport(fd);
}

using TransportCtor = Result<std::unique_ptr<Transport>> (*)(std::string_view);

// std::less<> lets find take a string_view without building a std::string. The function-local
// static is built once, on first use.
const std::map<std::string, TransportCtor, std::less<>>& Transports() {
  static const std::map<std::string, TransportCtor, std::less<>> table = {
      {"unix", &NewUnixFromAddress}, {"tcp", &NewTcpFromAddress}, {"nonce-tcp", &NewNonceTcpFromAddress}};
  return table;
}

}  // namespace

std::unique_ptr<Transport> NewUnixTransport(int fd) { return std::make_unique<UnixTransport>(fd); }
std::unique_ptr<Transport> NewGenericTransport(int fd) { return std::make_unique<GenericTransport>(fd); }

// The "<=" bound means an empty address, or one with a trailing ";", still yields a final empty
// entry. For "a;b", the entries are "a" (next start 2) and "b" (next start 4 > 3, so the loop
// ends). For "", the single entry "" has no colon.
Result<std::unique_ptr<Transport>> GetTransport(std::string_view address) {
  zorvik::Error last("dbus: invalid bus address (no transport)");
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string_view::npos) end = address.size();
    std::string_view entry = address.substr(start, end - start);
    start = end + 1;
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      last = zorvik::Error("dbus: invalid bus address (no transport)");
      continue;
    }
    auto it = Transports().find(entry.substr(0, colon));
    if (it == Transports().end()) {
      last = zorvik::Error("dbus: invalid bus address (invalid or unsupported transport)");
      continue;
    }
    // Everything after the first colon goes to the constructor as its key=value list.
    auto t = it->second(entry.substr(colon + 1));
    if (t) return t;
    // Only the latest failure is kept, so the error returned is the one from the last entry tried.
    last = t.error();
  }
  return Fail(last);
}

}  // namespace ostrand
