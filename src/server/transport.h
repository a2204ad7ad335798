// The device transport of one listening period, as the server drives it.
//
// The server opens the shared UDP port itself (net::UdpSocket::Listen) and hands the socket to a
// TransportFactory, which builds the transport over it: the demultiplexer with its key-exchange
// and DTLS lanes, and the DTLS listener. The server runs the transport's loops as tasks of the period,
// accepts incoming connections on its own accept loop, and closes the transport when the period ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/protocol/message_writer.h"

namespace zorvik::config {
class Manager;
}
namespace zorvik::net {
class UdpSocket;
}
namespace zorvik::keyexchange {
class SessionStore;
class Handler;
class RateLimiter;
class AggregateLimiter;
}  // namespace zorvik::keyexchange

namespace zorvik::server {

// A device's connection once established: one whole record per read and per write (a write is
// one reply message). Close ends it from any thread; a read blocked in it then fails.
class DeviceConn : public protocol::MessageWriter {
 public:
  // One record into buf. At the deadline: an error of kind kTimeout; at the end of the stream
  // (the device closed its side): kind kEof.
  virtual Result<size_t> ReadRecord(std::span<uint8_t> buf) = 0;
  virtual Status SetReadDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual void Close() = 0;
};

// A connection as the listener hands it out, before its handshake.
class IncomingConn : public DeviceConn {
 public:
  // Runs the handshake, at most `limit`, and answers the identity the device proved (its device
  // identifier). Whatever the outcome, the peer no longer counts as a pending handshake; on
  // success the one-time key the device used has been spent; a failure is logged at Debug
  // "DTLS handshake failed" with `transport` and `error`.
  virtual Result<std::string> Handshake(Duration limit) = 0;
};

class DeviceTransport {
 public:
  virtual ~DeviceTransport() = default;
  // Blocks for the next connection; fails once Close has been called.
  virtual Result<std::unique_ptr<IncomingConn>> Accept() = 0;
  // The period's own loops (the demultiplexer's reader, the key-exchange loop). Each returns
  // once Close has been called.
  virtual std::vector<std::function<void()>> Loops() = 0;
  // Closes the socket, the lanes and the listener. Safe to call more than once.
  virtual void Close() = 0;
};

// What a period's transport is built from: the period's UDP socket (the transport owns it from
// then on) and the key-exchange state the server keeps across periods. The references stay
// valid for the server's life.
struct TransportSetup {
  std::shared_ptr<net::UdpSocket> socket;
  config::Manager& config;
  // The one-time DTLS keys: the handshake looks the device's key up and deletes it once used.
  keyexchange::SessionStore& session_keys;
  // The key-exchange handler, with the hello tokens and address vouch of the lane's priority test.
  keyexchange::Handler& kex;
  keyexchange::RateLimiter& kex_limiter;       // per source host
  keyexchange::AggregateLimiter& kex_ceiling;  // over every non-priority datagram
};

using TransportFactory = std::function<Result<std::unique_ptr<DeviceTransport>>(TransportSetup setup)>;

}  // namespace zorvik::server
