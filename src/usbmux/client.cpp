/*
 * Talks to the usbmux daemon over its Unix socket: Dial opens the socket and wraps it in a stream
 * that the Client holds. Each request is one tagged property-list message followed by a result
 * message whose Number must be zero. Listen then reads device events until a read fails, while
 * Connect hands the socket itself to the caller as a stream to a device port. The stream pointer
 * is read under mu_, and a successful Connect clears it, so any later Listen or Connect gets a
 * closed error.
 */
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/usbmux/message.h"
#include "src/usbmux/usbmux.h"

namespace zorvik::usbmux {
namespace {

using internal::Dict;

// The port in network byte order, read back as a little-endian number (4445 travels as 23825).
uint64_t SwappedPort(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }

}  // namespace

namespace internal {

// A connected Unix-domain stream socket to `path`, close-on-exec.
Result<int> DialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The check leaves room for the terminating NUL, which the zero-initialised address already
  // supplies.
  if (path.size() >= sizeof addr.sun_path) return Fail(fmt::format("dial unix {}: path too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailErrno(errno, "socket");
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return FailErrno(err, fmt::format("dial unix {}", path));
  }
  return fd;
}

}  // namespace internal

Result<std::unique_ptr<Client>> Client::Dial(const std::string& socket_path) {
  auto fd = internal::DialUnix(socket_path);
  if (!fd) return Fail(Wrap("usbmux", fd.error()));
  auto stream = net::SocketStream::Adopt(*fd);
  if (!stream) return Fail(Wrap("usbmux", stream.error()));
  return std::unique_ptr<Client>(new Client(std::move(*stream)));
}

// The status of Close is dropped, since a destructor cannot report it.
Client::~Client() { (void)Close(); }

Status Client::Close() {
  std::shared_ptr<net::SocketStream> conn;
  {
    std::lock_guard lock(mu_);
    // The pointer is copied under the lock and the stream is closed outside it, so a slow close
    // does not hold mu_.
    conn = conn_;
  }
  if (!conn) return {};
  return conn->Close();
}

uint32_t Client::NextTag() {
  std::lock_guard lock(mu_);
  // Tags rise by one per request and are handed out under mu_, so requests made at the same time
  // get distinct tags.
  return ++tag_;
}

namespace {

Status Send(net::Stream& conn, uint32_t tag, const Dict& dict) {
  const auto bytes = ZORVIK_TRY(internal::EncodeMessage(tag, dict));
  auto written = conn.Write(bytes);
  if (!written.ok()) return Fail(std::move(*written.err));
  return {};
}

}  // namespace

Error Client::Listen(const std::function<void(const DeviceEvent&)>& on_event) {
  std::shared_ptr<net::SocketStream> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Wrap("usbmux listen", Error(kClosed));
  const Dict request = {{"MessageType", std::string("Listen")},
                        {"ClientVersionString", std::string(kProgName)},
                        {"ProgName", std::string(kProgName)}};
  if (auto sent = Send(*conn, NextTag(), request); !sent) return Wrap("usbmux listen", sent.error());
  auto result = internal::ReadMessage(*conn);
  if (!result) return Wrap("usbmux listen result", result.error());
  // A nonzero Number in the result means the daemon refused the request.
  if (result->number != 0) return Error(fmt::format("usbmux listen: error code {}", result->number));

  // Runs until a read fails, and that read's error is what Listen returns.
  for (;;) {
    auto msg = internal::ReadMessage(*conn);
    if (!msg) return std::move(msg).error();
    // Event types other than Attached take the device number from the top-level DeviceID.
    DeviceEvent ev{msg->message_type, msg->device_id, "", ""};
    if (msg->message_type == "Attached") {
      // An attach carries the device's number only among its properties.
      ev.device_id = msg->properties.device_id;
      ev.serial_number = msg->properties.serial_number;
      ev.conn_type = msg->properties.connection_type;
    }
    on_event(ev);
  }
}

Result<std::shared_ptr<net::SocketStream>> Client::Connect(uint64_t device_id, uint16_t port) {
  std::shared_ptr<net::SocketStream> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail(Wrap("usbmux connect", Error(kClosed)));
  const Dict request = {{"MessageType", std::string("Connect")},
                        {"DeviceID", device_id},
                        {"PortNumber", SwappedPort(port)},
                        {"ProgName", std::string(kProgName)}};
  if (auto sent = Send(*conn, NextTag(), request); !sent) return Fail(Wrap("usbmux connect", sent.error()));
  auto result = internal::ReadMessage(*conn);
  if (!result) return Fail(Wrap("usbmux connect result", result.error()));
  if (result->number != 0) return Fail(fmt::format("usbmux connect: error code {}", result->number));
  // The client gives up the socket only after a zero result; on any failure above, the socket
  // stays with the client.
  std::lock_guard lock(mu_);
  conn_.reset();  // the socket is the device's stream now; the client no longer closes it
  return conn;
}

}  // namespace zorvik::usbmux
