// Desktop notifications through the session's notification service
// (org.freedesktop.Notifications). Send never fails to its caller: a missing bus or service only
// shows as a Debug record.
//
//   notify::Send("Zorvik could not type that", "Some characters ...");
//
// Each call opens a private session-bus connection and closes it again on every way out, and
// waits for the service's answer at most 10 s: a service that holds its name but never answers
// must not hold up the caller (start-up sends before the server runs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace ostrand {
class Conn;
}

namespace zorvik::notify {

inline constexpr Duration kReplyLimit = std::chrono::seconds(10);

// What Send reaches outside itself; tests give their own.
struct Seams {
  // A new private connection, closed by Send; empty: ostrand::ConnectSessionBus.
  std::function<Result<std::shared_ptr<ostrand::Conn>>()> session_bus = {};
  Duration reply_limit = kReplyLimit;
  Clock* clock = nullptr;  // the reply limit's clock; null: RealClock()
};

// Shows a notification (summary, body) and waits for the service's answer, at most kReplyLimit.
void Send(const std::string& summary, const std::string& body);
void SendWith(const Seams& seams, const std::string& summary, const std::string& body);

}  // namespace zorvik::notify
