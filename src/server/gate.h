// The dispatch gate of one device connection.
//
// The connection's reading loop enters the gate around each command (noting the datagram and
// dispatching it). A teardown that runs on another thread (Disconnect, RevokeDevice, the end of
// the listening period, a reconnect) closes the gate first: from then on the loop dispatches
// nothing more, and Close waits until the command already in flight has finished. Without this a
// key press still waiting for the back-end could land after the teardown released that key, and
// a command finishing late would re-create the session the teardown just dropped.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zorvik::server {

class DispatchGate {
 public:
  // Admits one command; false once the gate is closed (the loop then ends).
  bool Enter();
  void Leave();
  // Closes the gate and waits for the command in flight, if any. Called on the thread that is
  // itself inside the gate (a callback that disconnects its own device), it does not wait.
  void Close();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  bool busy_ = false;
  std::thread::id holder_{};
};

}  // namespace zorvik::server
