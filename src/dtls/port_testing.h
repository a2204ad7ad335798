// A real UDP port on loopback for the tests: configuration, key-exchange stores and limits, the
// dual-stack socket, the mux and the DTLS listener, with the loops on threads of their own.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "src/dtls/port.h"
#include "testing/device_sim/device_sim.h"
#include "testing/test_config.h"

namespace zorvik::dtls {

// Members are built in declaration order, so the stores and limiters exist before the handler, and
// the handler before the port that uses them.
class TestPort {
 public:
  // The one clock drives the session store, both limiters, the challenge store and the handler, so
  // a ManualClock freezes rate refill and expiry everywhere at once.
  explicit TestPort(Clock& clock = RealClock())
      : sessions_(clock),
        per_host_(keyexchange::kRateLimitCapacity, keyexchange::kRateLimitRefill,
                  keyexchange::kRateLimitStaleAfter, clock),
        aggregate_(keyexchange::kKexCeilingBurst, keyexchange::kKexCeilingRefill, clock) {
    auto challenges = keyexchange::ChallengeStore::Create(clock);
    EXPECT_TRUE(challenges.has_value());
    challenges_ = std::move(*challenges);
    handler_ = std::make_unique<keyexchange::Handler>(config_.manager(), sessions_, *challenges_, clock);
    // Port 0 lets the kernel pick a free port; its number is kept so each simulator can address
    // it.
    auto sock = net::UdpSocket::Listen(0);
    EXPECT_TRUE(sock.has_value()) << sock.error().Text();
    port_number_ = (*sock)->LocalAddr().port;
    auto port =
        UdpPort::Open(*sock, PortDeps{config_.manager(), sessions_, *handler_, {per_host_, aggregate_}});
    EXPECT_TRUE(port.has_value()) << port.error().Text();
    port_ = std::move(*port);
    // Each loop gets its own jthread and runs until the port is closed.
    for (auto& loop : port_->Loops()) loops_.emplace_back(loop);
  }
  ~TestPort() {
    // Close must come first: the loops only return after Close, so joining them before would block
    // for ever.
    port_->Close();
    loops_.clear();  // joins
  }

  // A paired device with its simulator at `source`.
  std::unique_ptr<device_sim::DeviceSim> NewSim(const std::string& source = "127.0.0.1",
                                                const std::string& server = "127.0.0.1") {
    auto dev = device_sim::NewDevice();
    EXPECT_TRUE(dev.has_value());
    // The device is added to the configuration before its simulator exists, so the server knows
    // its public key when the key exchange arrives.
    config_.AddDevice(dev->id, dev->PublicKeyText());
    auto sim = device_sim::DeviceSim::Create(*dev, config_.ServerPublicKey(), {server, port_number_, source});
    EXPECT_TRUE(sim.has_value()) << sim.error().Text();
    return sim ? std::move(*sim) : nullptr;
  }

  // Accepts the next peer and runs its handshake on another thread.
  std::future<std::pair<std::unique_ptr<Conn>, Result<std::string>>> AcceptAsync(
      Duration limit = kHandshakeTimeout) {
    // std::launch::async puts Accept and the server-side handshake on a thread of their own while
    // the test drives the device side; the future's get waits for both.
    return std::async(std::launch::async, [this, limit] {
      auto conn = port_->Accept();
      // When Accept fails there is no connection, so the pair holds null and the error.
      if (!conn) return std::pair<std::unique_ptr<Conn>, Result<std::string>>(nullptr, Fail(conn.error()));
      // A successful handshake yields the peer's device id, which the tests compare with the
      // simulator's id.
      auto id = (*conn)->Handshake(limit);
      return std::pair<std::unique_ptr<Conn>, Result<std::string>>(std::move(*conn), std::move(id));
    });
  }

  keyexchange::TestConfig& config() { return config_; }
  keyexchange::SessionStore& sessions() { return sessions_; }
  keyexchange::Handler& handler() { return *handler_; }
  UdpPort& port() { return *port_; }
  uint16_t number() const { return port_number_; }

 private:
  keyexchange::TestConfig config_;
  keyexchange::SessionStore sessions_;
  keyexchange::RateLimiter per_host_;
  keyexchange::AggregateLimiter aggregate_;
  std::unique_ptr<keyexchange::ChallengeStore> challenges_;
  std::unique_ptr<keyexchange::Handler> handler_;
  uint16_t port_number_ = 0;
  // Declared after the handler and the stores, so on destruction it goes before the objects it
  // refers to.
  std::unique_ptr<UdpPort> port_;
  // Declared last, so these threads are destroyed first even without the explicit clear.
  std::vector<std::jthread> loops_;
};

}  // namespace zorvik::dtls
