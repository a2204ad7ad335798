// The USB side of the device server: the monitor that follows the usbmux daemon's attach and
// detach events while the server listens, one connect loop per attached device, and the USB
// handshake that authenticates a device over its tunnel.
//
// The monitor and the loops are tasks of the listening period; every pause and back-off runs on
// the server's clock. The daemon is reached through two replaceable operations (Dial for the
// subscription, Connect for device streams) so tests can stand in for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/config/config.h"
#include "src/net/stream.h"
#include "src/protocol/framing.h"
#include "src/usbmux/usbmux.h"

namespace zorvik::server {

inline constexpr uint16_t kUsbConnectPort = 4445;
inline constexpr Duration kUsbAuthTimeout = std::chrono::seconds(5);

struct UsbOptions {
  usbmux::Paths paths;
  // The subscription's daemon connection; default usbmux::Client::Dial(paths.socket).
  std::function<Result<std::unique_ptr<usbmux::Client>>()> dial;
  // A byte stream to the app's port on a device; default: a new daemon connection and Connect.
  std::function<Result<std::shared_ptr<net::Stream>>(uint64_t device_number)> connect;
  int max_retries = 3;
  Duration retry_interval = std::chrono::seconds(2);
  Duration max_backoff = std::chrono::seconds(30);
  Duration short_session = std::chrono::seconds(2);
  Duration short_listen = std::chrono::seconds(2);
  Duration daemon_poll = std::chrono::milliseconds(200);
  int daemon_polls = 5;
  // Each read of a device message during the handshake.
  Duration auth_timeout = kUsbAuthTimeout;
  // Leaves USB off (the server's own tests of other transports).
  bool disabled = false;
};

// Ends a stream that can be ended (a net::Closer); a failure to close is of no further use.
void CloseStream(net::Stream& stream);

// base × 2^(n−1), capped at `max` (also where the doubling would overflow); n ≥ 1.
Duration UsbBackoff(int n, Duration base, Duration max);

// A new daemon connection asking for `port` on the device; "usbmux dial: ..." when the daemon
// cannot be reached.
Result<std::shared_ptr<net::Stream>> DialUsbTunnel(const std::string& socket_path, uint64_t device_number,
                                                   uint16_t port = kUsbConnectPort);

struct UsbAuthed {
  std::string device_id;
  std::shared_ptr<protocol::FramedWriter> writer;
};

// The four-message handshake on a fresh tunnel: USB_HELLO, USB_CHALLENGE (signed by the server
// key), USB_AUTH (checked against the device's paired key), USB_AUTH_OK. A failed step answers
// its refusal, which LogUsbRefusal writes to the log; the caller closes the stream. Nothing is
// sent after a failed step.
Result<UsbAuthed> UsbHandshake(config::Manager& cfg, const std::shared_ptr<net::Stream>& stream,
                               Duration read_limit = kUsbAuthTimeout);
// The log line of a refused USB handshake, as the step that refused it words it.
void LogUsbRefusal(const Error& err);

class UsbLink {
 public:
  using Serve = std::function<void(std::shared_ptr<net::Stream>)>;
  // Starts a task counted in the listening period.
  using Go = std::function<void(std::function<void()>)>;

  UsbLink(UsbOptions options, Clock& clock, Serve serve);
  UsbLink(const UsbLink&) = delete;
  UsbLink& operator=(const UsbLink&) = delete;

  // The monitor of one listening period; returns once ctx has ended.
  void Monitor(const Context& ctx, const Go& go);
  // Closes every open device stream (their connections then tear themselves down).
  void CloseAll();
  // Closes one device's stream (on its detach).
  void CloseOne(const std::string& udid);
  // The handshake on `stream` proved this device.
  void NoteDeviceId(const net::Stream* stream, std::string_view device_id);

  const UsbOptions& options() const { return options_; }
  // Attached devices with a connect loop.
  size_t LoopCount() const;

 private:
  Result<std::unique_ptr<usbmux::Client>> DialDaemon(const Context& ctx);
  void OnEvent(const Context& ctx, const Go& go, const usbmux::DeviceEvent& ev);
  void SpawnLoop(const Context& ctx, const Go& go, const std::string& udid, uint64_t number);
  void ConnectLoop(const std::string& udid, uint64_t number, std::stop_token stop);
  std::shared_ptr<net::Stream> TryConnect(const std::string& udid, uint64_t number, std::stop_token stop);
  void DropAllDevices();

  UsbOptions options_;
  Clock& clock_;
  Serve serve_;

  struct Conn {
    std::shared_ptr<net::Stream> stream;
    std::string device_id;  // empty until the handshake succeeded
  };
  mutable Mutex mu_;
  std::map<std::string, Conn> conns_ ZORVIK_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> device_ids_ ZORVIK_GUARDED_BY(mu_);
  std::map<std::string, std::stop_source> loops_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::server
