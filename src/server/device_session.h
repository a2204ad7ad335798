// A device session: one connection of a device from its binding in the connection tracker to its
// teardown, the same for the DTLS and the USB transport. Internal to the server.
//
// The transport's task runs its own handshake and checks, then hands the connection (a
// SessionLink) to DeviceSession::Run, which
//  - binds it with the transport's own binding (the DTLS admission under the connection limit,
//    or the USB binding that is never refused); the connection it supersedes is closed, and its
//    command in flight is waited for, so that the new connection's commands follow it;
//  - resets the device's pen, announces the device (OnDeviceConnected) and greets it with
//    SERVER_CAPS and the last active window;
//  - hands each message the transport reads to dispatch, one at a time through the connection's
//    gate, for as long as the binding is the device's current one;
//  - at the end removes the device if the binding is still its current one, tears it down, and
//    closes the connection.
//
// A device refused before its session (a handshake step, a device revoked meanwhile, the
// connection limit) is an error carrying a Refusal, the log line of the step that refused it; the
// task that ran the steps writes it once with LogRefusal:
//
//   Result<std::string> Admit(...) {
//     auto frame = ZORVIK_TRY_WRAP(Refused("USB_HELLO read error"), protocol::ReadOneFrame(stream));
//     if (!ok) return Fail(Refused("USB protocol version mismatch", {{"got", v}, {"want", 11}}));
//     ...
//   }
//   auto device = Admit(...);
//   if (!device) return LogRefusal("usb", "", device.error());
//   DeviceSession(parts, *device, link).Run([&] { return Bind(...); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/logging/log.h"
#include "src/protocol/message_writer.h"
#include "src/server/tracker.h"

namespace zorvik::server {

struct Core;
class Pen;
class Capabilities;
class WindowReports;
class Dispatcher;

// Why a device was refused: the log line its task writes, at `level`, with `message`, after
// `transport` and `device` the fields, and last the failed call's error (the cause) as `error`.
struct Refusal {
  struct Field {
    std::string key;
    std::variant<int64_t, std::string> value;
  };
  std::string message;
  log::Level level = log::Level::kWarn;
  std::vector<Field> fields;
};

// A refusal as an error value whose text is the log line's message. As the step of
// ZORVIK_TRY_WRAP it wraps the failed call's error.
Error Refused(std::string message, std::vector<Refusal::Field> fields = {},
              log::Level level = log::Level::kWarn);
// Writes the refusal `err` carries: `transport`, `device` (when known), its fields, `error`.
void LogRefusal(std::string_view transport, std::string_view device, const Error& err);

// A connection as its session drives it; the tracker holds it as the device's Link.
class SessionLink : public Link {
 public:
  // Named by every log line of the session: "dtls", "usb".
  virtual std::string_view Transport() const = 0;
  // Where replies to the device go; the tracker shares it with the streamer and window reports.
  virtual std::shared_ptr<protocol::MessageWriter> Writer() const = 0;
  // Reads the device's messages and hands each to `deliver` until the connection ends or
  // `deliver` answers false; logs why the connection ended, as the transport words it.
  virtual void ReadMessages(const std::function<bool(std::span<const uint8_t>)>& deliver) = 0;
};

// What a session needs of the server; the server owns every part.
struct SessionParts {
  Core& core;
  Pen& pen;
  Capabilities& caps;
  WindowReports& windows;
  Dispatcher& dispatcher;
  // The server's one teardown of a device removed from the tracker.
  std::function<void(std::string_view device_id, const ConnectionTracker::Removed& removed)> end_removed;
};

// The time slice a session's reader asks the scheduler for (see RequestTimeSlice): it wakes for
// every message (a pen sample 240 times a second) and works on each for tens of microseconds.
inline constexpr Duration kSessionReaderSlice = std::chrono::microseconds(100);

class DeviceSession {
 public:
  // The transport's binding of the link in the tracker; a refusal is logged and ends the session.
  using Bind = std::function<Result<ConnectionTracker::Bound>()>;

  DeviceSession(SessionParts& parts, std::string device_id, std::shared_ptr<SessionLink> link)
      : parts_(parts), device_(std::move(device_id)), link_(std::move(link)), writer_(link_->Writer()) {}

  // The session from the binding to the teardown (see above); returns when it is over and the
  // connection is closed.
  void Run(const Bind& bind);

 private:
  // One message through the gate to dispatch; false ends the reading.
  bool Deliver(std::span<const uint8_t> message);

  SessionParts& parts_;
  const std::string device_;
  const std::shared_ptr<SessionLink> link_;
  const std::shared_ptr<protocol::MessageWriter> writer_;
  uint64_t gen_ = 0;
};

}  // namespace zorvik::server
