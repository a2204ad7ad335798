// The client of the system's usbmux daemon, through which iOS devices plugged in by cable are
// reached. It subscribes to attach and detach events, opens a byte stream to a TCP port on a
// device, and waits quietly for the daemon's socket when the daemon is not running yet.
//
// Messages are a 16-byte little-endian header followed by a property-list body. One client
// serves either one Listen or one Connect: after a successful Connect the client's socket is the
// device's byte stream.
//
//   ZORVIK_TRY_ASSIGN(auto client, usbmux::Client::Dial(paths.socket));
//   Error why = client->Listen([](const usbmux::DeviceEvent& ev) { ... });  // on this thread
//   ...
//   client->Close();  // from another thread: ends the Listen with its read error
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/net/socket_stream.h"

namespace zorvik::usbmux {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/usbmuxd";
inline constexpr std::string_view kDefaultWatchDir = "/var/run";

// Where the daemon's socket lives, and the directory watched for its creation. Tests point both
// at a temp dir.
struct Paths {
  std::string socket{kDefaultSocketPath};
  std::string watch_dir{kDefaultWatchDir};
};

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxBodySize = 1048576;
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kTypePlist = 8;
inline constexpr std::string_view kProgName = "zorvik";

// A reply header shorter than itself, and one announcing a body above kMaxBodySize. The numbers
// are appended to the text; the kinds survive wrapping.
inline constexpr ErrorKind kErrShortMessage{"usbmux: message length shorter than header"};
inline constexpr ErrorKind kErrBodyTooLarge{"usbmux: message body exceeds maximum"};

struct DeviceEvent {
  std::string type;           // "Attached", "Detached" or whatever else the daemon sends
  uint64_t device_id = 0;     // the daemon's number for the device
  std::string serial_number;  // the UDID; "Attached" only
  std::string conn_type;      // "USB" for cable connections; "Attached" only
};

class Client {
 public:
  // Connects to the daemon's socket; "usbmux: ..." on failure.
  static Result<std::unique_ptr<Client>> Dial(
      const std::string& socket_path = std::string(kDefaultSocketPath));
  ~Client();  // closes the socket unless Connect handed it over
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the socket; a Listen blocked on another thread then returns. Safe to call more than once
  // and from any thread. The descriptor itself is freed once the reading thread lets go.
  Status Close();

  // Subscribes and delivers every event to `on_event` on the calling thread, waiting for each
  // call to return. Returns only when reading fails, with that error (also when another thread
  // closed the client): it never succeeds.
  Error Listen(const std::function<void(const DeviceEvent&)>& on_event);

  // Asks the daemon for a byte stream to `port` on the device. On success the client's socket is
  // that stream and the client serves nothing more; a refusal is "usbmux connect: error code N"
  // and leaves the client for the caller to close.
  Result<std::shared_ptr<net::SocketStream>> Connect(uint64_t device_id, uint16_t port);

 private:
  explicit Client(std::shared_ptr<net::SocketStream> conn) : conn_(std::move(conn)) {}
  uint32_t NextTag();

  std::shared_ptr<net::SocketStream> conn_;
  std::mutex mu_;
  uint32_t tag_ = 0;  // guarded by mu_
};

// Returns once a file named like the socket is created in the watched directory, or once a
// daemon answers on the socket after the watch is in place (a daemon that started just before
// the watch); with ctx's error as soon as ctx ends. A socket file that refuses connections
// (left by a daemon that died) does not count. inotify failures are returned unchanged.
Status WaitForSocket(const Context& ctx, const Paths& paths = {});

}  // namespace zorvik::usbmux
