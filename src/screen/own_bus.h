// A session-bus connection of one operation's own, closed on every way out: the monitor
// geometry, tablet pinning and on-screen-keyboard calls each make one and hold it only for the
// call.
//
//   OwnSessionBus bus = ZORVIK_TRY(OwnSessionBus::Connect());   // "session bus: ..." on failure
//   bus->Object("org.kde.KWin", ostrand::ObjectPath("/KWin")).Call(...);
#pragma once

#include <memory>

#include "ostrand/conn.h"
#include "src/base/error.h"

namespace zorvik::screen {

class OwnSessionBus {
 public:
  // ostrand::ConnectSessionBus; a failure reads "session bus: <cause>".
  static Result<OwnSessionBus> Connect() {
    auto conn = ostrand::ConnectSessionBus();
    if (!conn) return Fail(Wrap("session bus", conn.error()));
    return OwnSessionBus(std::move(*conn));
  }

  explicit OwnSessionBus(std::shared_ptr<ostrand::Conn> conn) : conn_(std::move(conn)) {}
  OwnSessionBus(OwnSessionBus&& o) noexcept : conn_(std::move(o.conn_)) {}
  OwnSessionBus(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(const OwnSessionBus&) = delete;
  OwnSessionBus& operator=(OwnSessionBus&&) = delete;
  ~OwnSessionBus() {
    if (conn_) (void)conn_->Close();
  }

  ostrand::Conn* operator->() const { return conn_.get(); }
  ostrand::Conn& operator*() const { return *conn_; }
  const std::shared_ptr<ostrand::Conn>& Shared() const { return conn_; }

 private:
  std::shared_ptr<ostrand::Conn> conn_;
};

}  // namespace zorvik::screen
