// A stand-in for the system's usbmux daemon, for tests: a Unix-domain socket in a temp dir that
// speaks the daemon's framing (16-byte little-endian header, property-list body), written here
// from the daemon's message formats independently of the client's code. Bodies go out as XML or binary
// property lists.
//
// It keeps a set of attached devices, sends "Attached" and "Detached" events to every subscribed
// client, answers Listen with a scriptable result code and Connect per device with either a
// refusal code or success, after which the connection is handed to the test as the device's end
// of the tunnel (TakeTunnel). Stop and Start again make a daemon restart.
//
//   testing::FakeUsbmuxd mux(dir / "usbmuxd");
//   ASSERT_TRUE(mux.Start());
//   mux.Attach(7, "udid-1");
//   int fd = *mux.TakeTunnel(5s);  // after a client's Connect to device 7 succeeded
#pragma once

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::testing {

class FakeUsbmuxd {
 public:
  enum class Encoding { kXml, kBinary };

  // One request as received: header fields and the dictionary's values as text (integers in
  // decimal).
  struct Request {
    uint32_t version = 0, type = 0, tag = 0;
    std::map<std::string, std::string> fields;
  };

  explicit FakeUsbmuxd(std::string socket_path, Encoding encoding = Encoding::kXml);
  ~FakeUsbmuxd();
  FakeUsbmuxd(const FakeUsbmuxd&) = delete;
  FakeUsbmuxd& operator=(const FakeUsbmuxd&) = delete;

  // Creates the socket (replacing a stale file) and starts accepting.
  Status Start();
  // Closes the socket and every client connection (not the tunnels already handed over) and
  // removes the socket file. `leave_file` keeps the file, as a daemon that died leaves it.
  void Stop(bool leave_file = false);

  void SetListenResult(int64_t code);
  // The answer to a Connect to this device (default 0: the tunnel opens).
  void SetConnectResult(uint64_t device_id, int64_t code);

  // Adds the device and tells every subscriber; later subscribers hear of it on Listen.
  void Attach(uint64_t device_id, const std::string& udid, const std::string& conn_type = "USB");
  void Detach(uint64_t device_id);
  // Any message to every subscriber (for event types the client ignores).
  void SendEvent(const std::string& message_type, uint64_t device_id);

  // The daemon's end of the next tunnel a successful Connect opened; the caller owns the fd.
  Result<int> TakeTunnel(Duration limit);
  // Blocks until at least n clients are subscribed; false at the limit.
  bool WaitForSubscribers(size_t n, Duration limit);
  // The subscribed clients that still hold their connection: one the client has closed no longer
  // counts at once, before the daemon's reader has come round to it.
  size_t Subscribers();
  std::vector<Request> Requests();
  size_t ConnectRequests();

 private:
  struct Conn;
  void AcceptLoop(std::stop_token st);
  void Serve(std::shared_ptr<Conn> conn);
  // Writes one message; false when the client has gone.
  bool WriteMessage(Conn& c, uint32_t tag, void* dict);
  void Broadcast(void* dict);

  const std::string path_;
  const Encoding encoding_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, wakes the accept loop and every connection's reader
  std::jthread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  int64_t listen_result_ = 0;
  std::map<uint64_t, int64_t> connect_results_;
  struct Device {
    std::string udid, conn_type;
  };
  std::map<uint64_t, Device> attached_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::jthread> servers_;
  std::deque<int> tunnels_;
  std::vector<Request> requests_;
};

}  // namespace zorvik::testing
