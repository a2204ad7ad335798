// The device server: the one object through which the application lets devices connect and act
// on the desktop.
//
// The application makes it once at start-up with the configuration manager, the input back-end,
// the capture back-end (usually none yet), the window back-end and the event callbacks; then it
// starts and stops listening periods on the shared UDP port, ends devices' connections, and
// closes the server at shutdown:
//
//   auto server = server::Server::New(*cfg, input, nullptr, window, callbacks);
//   ZORVIK_TRY(server->StartListening(4444));
//   ...
//   server->StopListening();  // every device torn down, every task of the period returned
//   server->Close();
//
// A listening period runs the transport's loops, an accept loop, and one task per device
// connection that carries it from the handshake through the version check, admission and
// greeting to its reading loop and its one teardown. The connection tracker settles every race
// between those tasks and the application's Disconnect and RevokeDevice: a device is torn down
// once per connection, by whoever removed its tracker entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/config/config.h"
#include "src/input/backend.h"
#include "src/keyexchange/keyexchange.h"
#include "src/panzoom/panzoom.h"
#include "src/screen/screen.h"
#include "src/server/caps.h"
#include "src/server/core.h"
#include "src/server/device_session.h"
#include "src/server/dispatch.h"
#include "src/server/events.h"
#include "src/server/held_input.h"
#include "src/server/panzoom.h"
#include "src/server/pen.h"
#include "src/server/shortcuts.h"
#include "src/server/task_group.h"
#include "src/server/tracker.h"
#include "src/server/transport.h"
#include "src/server/usb_link.h"
#include "src/server/watches.h"
#include "src/server/window_reports.h"
#include "src/streamer/streamer.h"
#include "src/window/window.h"

namespace zorvik::server {

inline constexpr ErrorKind kErrAlreadyListening{"server is already listening"};

inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(5);
inline constexpr Duration kVersionTimeout = std::chrono::seconds(5);
// The nice value a DTLS handshake runs at (its session then runs at the normal priority): a
// flood of handshakes from the network must not take the CPU from devices already connected.
inline constexpr int kHandshakeNice = 10;
inline constexpr Duration kDefaultDeviceIdleTimeout = std::chrono::seconds(10);
inline constexpr size_t kReadBufferSize = 8192;
inline constexpr size_t kVersionBufferSize = 64;

struct Options {
  Duration handshake_timeout = kDefaultHandshakeTimeout;
  Duration version_timeout = kVersionTimeout;
  Duration idle_timeout = kDefaultDeviceIdleTimeout;
  // Wall time of last-seen stamps; steady time of read deadlines.
  Clock* clock = &RealClock();
  // Builds each period's transport over its UDP socket; empty: the DTLS transport.
  TransportFactory transport;
  // The usbmux daemon and the USB link's timings.
  UsbOptions usb;
  // Makes the frame source and the device streamers that serve screen watches; not owned.
  // Null: a WATCH over a capture back-end cannot stream (it is still acknowledged).
  streamer::Factory* streams = nullptr;
  // Pan/zoom profiles per application and the gesture driver; empty: no gesture is played.
  panzoom::ProfileLookup pan_zoom_profiles;
  panzoom::DriverFactory pan_zoom_drivers;
};

class Server {
 public:
  // Cannot fail. The callbacks are copied. The input and window back-ends are not owned, except
  // that Close closes the window back-end; the capture back-end is shared (see ReplaceScreen).
  static std::unique_ptr<Server> New(config::Manager& cfg, input::Backend* input,
                                     std::shared_ptr<screen::Backend> screen, window::Backend* window,
                                     EventCallbacks events, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts a listening period on the UDP port (0: any free port). Refused with
  // kErrAlreadyListening while a period is live or winding down; "listen UDP: ..." when the port
  // cannot be had; "create DTLS listener: ..." when the transport cannot be built.
  Status StartListening(uint16_t port);
  Status Listen(uint16_t port) { return StartListening(port); }
  // Ends the period and waits until it has wound down: every device torn down (its
  // OnDeviceDisconnected called), every thread of the period joined and the port let go (every
  // socket the period had on it closed), so that another program, or the next period, can take
  // it. Not from a thread of the period (a device's handler), which it would wait for.
  void StopListening();
  // Ends a live period as StopListening does, then releases what the server holds; no thread
  // the server started outlives it. Always succeeds.
  Status Close();

  // Installs the capture back-end (none clears the slot). The server holds it while anything of
  // its own may still call it (a device's reading task, the frame source's capture thread), so
  // the caller may close and drop the old one as soon as this returns. Every connected device's
  // next in-range pen sample brings the cursor onto the new capture, unless the tablet can be
  // pinned to it.
  void ReplaceScreen(std::shared_ptr<screen::Backend> backend);

  // Ends one device's connection; its teardown runs on the caller's thread.
  Status Disconnect(std::string_view device_id);
  // Drops the device's one-time DTLS key and live hello tokens and ends its connection.
  void RevokeDevice(std::string_view device_id);
  // Makes the device's newly issued hello tokens (unpadded base64url) its live ones.
  void AdoptHelloTokens(std::string_view device_id, const std::vector<std::string>& encoded);

  std::vector<DeviceSnapshot> Devices() const { return core_.tracker.Snapshot(); }
  std::optional<DeviceSnapshot> Device(std::string_view device_id) const {
    return core_.tracker.Get(device_id);
  }

  // The UDP port of the current (or last) period; 0 before the first.
  uint16_t Port() const;
  size_t SessionCount() const { return core_.sessions.Size(); }
  // Dispatches one message as the device's reading loop does (also used by the USB link).
  void Dispatch(protocol::MessageWriter& writer, std::string_view device_id, std::span<const uint8_t> data) {
    dispatcher_.Dispatch(writer, device_id, data);
  }
  const Capabilities& Caps() const { return caps_; }
  keyexchange::SessionStore& SessionKeys() { return session_keys_; }
  keyexchange::Handler& KeyExchange() { return kex_; }

 private:
  struct Period;
  Server(config::Manager& cfg, input::Backend* input, std::shared_ptr<screen::Backend> screen,
         window::Backend* window, EventCallbacks events, Options options);

  void Serve(std::shared_ptr<Period> period);
  // Waits for the period's end and joins its serving thread and the shortcut players it stopped.
  void WaitForPeriod(const std::shared_ptr<Period>& period);
  void AcceptLoop(std::shared_ptr<Period> period);
  // A DTLS device's connection task: its handshake, admission and session.
  void ServeConnection(std::shared_ptr<IncomingConn> conn, Context ctx);
  // The checks between a DTLS handshake and the session: the version check, then the device is
  // still configured. A refusal carries its log line (device_session.h).
  // The handshake, version check and admission of a new DTLS connection: the device's id, or
  // nothing when it was refused (logged, and the connection closed).
  std::optional<std::string> HandshakeAndAdmit(IncomingConn& conn);
  Status AdmitDtls(DeviceConn& conn, std::string_view device_id);
  Status VersionCheck(DeviceConn& conn, std::string_view device_id);
  // Tears a removed device down, in order; `link` is the connection the removal returned.
  void EndRemoved(std::string_view device_id, const ConnectionTracker::Removed& removed);
  void Teardown(std::string_view device_id, WallTime last_seen);
  void PersistLastSeen(std::string_view device_id, WallTime last_seen);
  // A USB device's tunnel from its handshake through its session, on its connect-loop task.
  void HandleUsbConnection(std::shared_ptr<net::Stream> stream);

  Options options_;
  Core core_;
  keyexchange::SessionStore session_keys_;
  std::unique_ptr<keyexchange::ChallengeStore> challenges_;
  keyexchange::Handler kex_;
  keyexchange::RateLimiter kex_limiter_;
  keyexchange::AggregateLimiter kex_ceiling_;
  Pen pen_;
  HeldInput held_;
  Shortcuts shortcuts_;
  WindowReports windows_;
  PanZoom panzoom_;
  Watches watches_;
  Capabilities caps_;
  Dispatcher dispatcher_;
  SessionParts session_parts_;
  UsbLink usb_;
  window::Backend* window_;

  mutable Mutex mu_;
  bool listening_ ZORVIK_GUARDED_BY(mu_) = false;
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  std::shared_ptr<Period> period_ ZORVIK_GUARDED_BY(mu_);
  uint16_t port_ ZORVIK_GUARDED_BY(mu_) = 0;
  std::jthread serving_ ZORVIK_GUARDED_BY(mu_);
  const Period* serving_period_ ZORVIK_GUARDED_BY(mu_) = nullptr;  // whose serving_ is
};

}  // namespace zorvik::server
