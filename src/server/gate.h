// The dispatch gate of one device connection.
//
// The connection's reading loop passes through the gate with each command (noting the datagram
// and dispatching it). A teardown that runs on another thread (Disconnect, RevokeDevice, the end
// of the listening period, a reconnect) closes the gate first: from then on the loop dispatches
// nothing more, and Close waits until the command already in flight has finished. Without this a
// key press still waiting for the back-end could land after the teardown released that key, and
// a command finishing late would re-create the session the teardown just dropped.
//
//   auto pass = link.Gate().Enter();
//   if (!pass) return false;        // closed: the loop ends
//   dispatcher.Dispatch(...);        // the gate is left when `pass` goes
#pragma once

#include <condition_variable>
#include <thread>
#include <utility>

#include "src/base/mutex.h"

namespace zorvik::server {

class DispatchGate {
 public:
  // One command's way through the gate; left when it goes. Empty (false) when the gate was
  // closed.
  class [[nodiscard]] Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        Leave();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Pass() { Leave(); }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class DispatchGate;
    explicit Pass(DispatchGate* gate) : gate_(gate) {}
    void Leave() {
      if (auto* g = std::exchange(gate_, nullptr)) g->Leave();
    }
    DispatchGate* gate_ = nullptr;
  };

  // Admits one command until the pass goes; an empty pass once the gate is closed.
  Pass Enter();
  // Closes the gate and waits for the command in flight, if any. Called on the thread that is
  // itself inside the gate (a callback that disconnects its own device), it does not wait.
  void Close();
  bool Closed() const;

 private:
  void Leave();

  mutable Mutex mu_;
  std::condition_variable idle_;
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  bool busy_ ZORVIK_GUARDED_BY(mu_) = false;
  std::thread::id holder_ ZORVIK_GUARDED_BY(mu_){};
};

}  // namespace zorvik::server
