// An in-memory device transport for tests of the device server: connections are pairs of
// record queues instead of DTLS sessions over the shared UDP port. The period's UDP socket is
// still the real one the server opened (so the port, "in use" and restarts behave for real); the
// transport only keeps it open.
//
//   testing::MemoryNetwork net;
//   options.transport = net.Factory();
//   ... server->StartListening(0) ...
//   auto dev = net.Connect("dev-1");              // handshake proves "dev-1"
//   dev->Send(protocol-bytes);                    // one record to the server
//   auto reply = dev->Receive(1s);                // one record from the server, or nullopt
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/server/transport.h"

namespace zorvik::testing {

// The state shared by both ends of one connection.
struct MemoryPipe;

// The device's end.
class MemoryDevice {
 public:
  explicit MemoryDevice(std::shared_ptr<MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  ~MemoryDevice();
  // One record to the server; false once the connection is closed.
  bool Send(std::vector<uint8_t> record);
  // The next record from the server, or nullopt at the limit or once closed and drained.
  std::optional<std::vector<uint8_t>> Receive(Duration limit = std::chrono::seconds(2));
  // The device closes its side: the server reads the end of the stream.
  void Close();
  // Whether the server closed the connection (waits up to the limit).
  bool WaitClosedByServer(Duration limit = std::chrono::seconds(5));

 private:
  std::shared_ptr<MemoryPipe> pipe_;
};

class MemoryNetwork {
 public:
  MemoryNetwork();
  ~MemoryNetwork();

  server::TransportFactory Factory();
  // A device that completes the handshake as `identity`; with nullopt its handshake fails with
  // "handshake failed"; with `silent` it says nothing and the handshake runs into its limit.
  std::shared_ptr<MemoryDevice> Connect(std::optional<std::string> identity, bool silent = false);
  // Makes the next Factory() call fail with this error.
  void FailNextTransport(Error err);
  // Periods whose transport is open right now.
  int OpenTransports() const;

  class Transport;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zorvik::testing
