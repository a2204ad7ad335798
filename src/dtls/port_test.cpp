// The whole port with real datagrams: several simulators at once, the key-exchange loop's limits,
// and pending-handshake eviction across loopback sources.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/dtls/port_testing.h"
#include "src/net/mux.h"
#include "src/net/packet_adapter_testing.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace zorvik::dtls {
namespace {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond, Duration limit = 3s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(UdpPortEndToEnd, SeveralSourcesRunKeyExchangeThenDtls) {
  TestPort port;
  // The port listens on every address. A device's socket is connected to the server address it
  // writes to and takes answers from that address alone, so every answer must leave from it, also
  // where the kernel's own choice for the way back would be another of the host's addresses (to
  // 127.0.0.1 it picks 127.0.0.1, whichever address the device wrote to).
  struct Case {
    const char* source;
    const char* server;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"}, {"127.0.5.1", "127.0.0.1"}, {"127.0.9.1", "127.0.0.1"}, {"::1", "::1"},
      {"127.0.0.1", "127.0.3.1"}, {"127.0.7.1", "127.0.3.1"},
  };
  std::vector<std::unique_ptr<device_sim::DeviceSim>> sims;
  std::vector<std::string> names;
  for (const Case& c : cases) {
    sims.push_back(port.NewSim(c.source, c.server));
    ASSERT_TRUE(sims.back());
    names.push_back(sims.back()->LocalAddr() + " to " + c.server);
  }
  for (size_t i = 0; i < sims.size(); ++i) {
    auto kex = sims[i]->KeyExchange();
    ASSERT_TRUE(kex.has_value()) << names[i] << ": " << kex.error().Text();
  }
  // The server accepts and handshakes them all at once, each on its own task.
  std::vector<std::future<std::pair<std::unique_ptr<Conn>, Result<std::string>>>> accepted;
  for (size_t i = 0; i < sims.size(); ++i) accepted.push_back(port.AcceptAsync());
  std::vector<std::jthread> clients;
  for (size_t i = 0; i < sims.size(); ++i) {
    clients.emplace_back([&, i] {
      auto hs = sims[i]->Handshake();
      EXPECT_TRUE(hs.has_value()) << names[i] << ": " << (hs ? "" : hs.error().Text());
    });
  }
  clients.clear();
  std::map<std::string, std::unique_ptr<Conn>> by_id;
  for (auto& f : accepted) {
    auto [conn, id] = f.get();
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    by_id[*id] = std::move(conn);
  }
  for (size_t i = 0; i < sims.size(); ++i) {
    auto& sim = sims[i];
    auto& conn = by_id.at(sim->device().id);
    EXPECT_EQ(conn->RemoteAddr().String(), sim->LocalAddr());  // IPv4 sources as IPv4, not mapped
    ASSERT_TRUE(sim->Send(device_sim::wire::Version()).has_value());
    std::array<uint8_t, 64> buf{};
    ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 3s).has_value());
    auto n = conn->Read(buf);
    ASSERT_TRUE(n.has_value()) << names[i] << ": " << n.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), device_sim::wire::Version());
    const auto pong = std::vector<uint8_t>{10, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(conn->Write(pong).ok());
    auto got = sim->Receive();
    ASSERT_TRUE(got.has_value()) << names[i] << ": " << got.error().Text();
    EXPECT_EQ(device_sim::wire::ParsePong(*got), 0x0807060504030201u);
  }
}

// Sends a datagram and says whether an answer came.
bool Answered(device_sim::DeviceSim& sim, std::span<const uint8_t> request) {
  return sim.Exchange(request, 300ms).has_value();
}

TEST(KexLoop, PerHostAndAggregateLimitsOnRealDatagrams) {
  testing::ManualClock clock;  // no refill while the test runs
  TestPort port(clock);
  testing::LogCapture logs;
  auto a = port.NewSim("127.0.0.2");
  auto e = port.NewSim("127.0.0.6");
  ASSERT_TRUE(e->KeyExchange().has_value());  // 2 of e's 10, 2 of the ceiling's 32
  ASSERT_TRUE(a->KeyExchange().has_value());  // 2 of a's, 4 of the ceiling's

  // a's host reaches its 10.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Answered(*a, a->kex().Hello())) << i;
  EXPECT_FALSE(logs.Find("key exchange rate limited"));
  // Beyond its rate a host is dropped, even with a live hello token.
  EXPECT_FALSE(Answered(*a, a->kex().HelloWithToken(a->tokens().front())));
  auto rec = logs.Find("key exchange rate limited");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("addr"), a->LocalAddr());

  // Other hosts fill the aggregate ceiling (12 so far, 32 in all).
  auto b = port.NewSim("127.0.0.3");
  auto c = port.NewSim("127.0.0.4");
  auto d = port.NewSim("127.0.0.5");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Answered(*b, b->kex().Hello())) << i;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(Answered(*c, c->kex().Hello())) << i;
  EXPECT_FALSE(Answered(*d, d->kex().Hello()));
  rec = logs.Find("key exchange over aggregate ceiling");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("addr"), d->LocalAddr());
  // A priority datagram passes the ceiling: e's next exchange starts with a live token, and its
  // auth comes from a host that token vouched for.
  auto again = e->KeyExchange();
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(logs.Count("key exchange over aggregate ceiling"), 1u);

  // A second refills the ceiling. Handler errors are logged at Warn with the source; nothing is
  // sent back.
  clock.Advance(1s);
  EXPECT_FALSE(Answered(*e, std::vector<uint8_t>{0xFE, 0x02}));
  rec = logs.Find("key exchange error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("addr"), e->LocalAddr());
  EXPECT_EQ(rec->Attr("error"), "packet too short: 2 bytes");
}

// A shared socket whose every write fails.
class BrokenSocket final : public net::PacketConn {
 public:
  Result<net::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    return Fail(net::ClosedConnError("read"));
  }
  Result<size_t> WriteTo(std::span<const uint8_t>, const net::UdpAddr&) override {
    return Fail("write udp: network is unreachable");
  }
  Status Close() override { return {}; }
  net::UdpAddr LocalAddr() const override { return {}; }
  Status SetReadDeadline(std::optional<SteadyTime>) override { return {}; }
};

TEST(KexLoop, WriteErrorIsLoggedAndTheLoopEndsWithItsLane) {
  testing::LogCapture logs;
  keyexchange::TestConfig config;
  auto dev = device_sim::NewDevice();
  config.AddDevice(dev->id, dev->PublicKeyText());
  keyexchange::SessionStore sessions;
  auto challenges = keyexchange::ChallengeStore::Create();
  keyexchange::Handler handler(config.manager(), sessions, **challenges);
  keyexchange::RateLimiter per_host(10, 5, 60s);
  keyexchange::AggregateLimiter aggregate;
  net::VirtualConn lane(std::make_shared<BrokenSocket>());
  std::jthread loop([&] { keyexchange::RunLoop(lane, {per_host, aggregate}, handler.Priority(), handler); });
  device_sim::KexClient client(*dev, config.ServerPublicKey());
  lane.Deliver(client.Hello(), *net::UdpAddr::Parse("192.0.2.9:1234"));
  ASSERT_TRUE(Eventually([&] { return logs.Find("key exchange write error").has_value(); }));
  auto rec = logs.Find("key exchange write error");
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("addr"), "192.0.2.9:1234");
  EXPECT_EQ(rec->Attr("error"), "write udp: network is unreachable");
  lane.Close();
  loop.join();  // a failed read ends the loop
}

TEST(PendingHandshakes, EvictionAcrossLoopbackSources) {
  TestPort port;
  testing::LogCapture logs;
  auto silent = [&](const std::string& source) {
    auto sim = port.NewSim(source);
    EXPECT_TRUE(sim->StartHandshakeThenGoSilent(std::vector<uint8_t>(32, 1)).has_value());
    return sim;
  };
  auto& adapter = port.port().listener().adapter();
  // Nine silent clients of one /24: the ninth displaces the first.
  std::vector<std::unique_ptr<device_sim::DeviceSim>> sims;
  for (int i = 2; i <= 10; ++i) {
    sims.push_back(silent("127.0.0." + std::to_string(i)));
    ASSERT_TRUE(Eventually(
        [&] { return net::PacketAdapterTesting::Peers(adapter) == std::min<size_t>(sims.size(), 8); }));
  }
  ASSERT_TRUE(
      Eventually([&] { return logs.Find("mux: pending handshake evicted under pressure").has_value(); }));
  auto rec = logs.Find("mux: pending handshake evicted under pressure");
  EXPECT_EQ(rec->Attr("evicted"), sims[0]->LocalAddr());
  EXPECT_EQ(rec->Attr("admitted"), sims[8]->LocalAddr());
  EXPECT_EQ(net::PacketAdapterTesting::PendingUnder(adapter, "127.0.0.0/24"), 8u);

  // 32 pending in all from distinct networks: the next displaces the oldest of any network.
  logs.Clear();
  for (int n = 1; n <= 25; ++n) {
    sims.push_back(silent("127.0." + std::to_string(n) + ".1"));
    ASSERT_TRUE(Eventually(
        [&] { return net::PacketAdapterTesting::Pending(adapter) == std::min<size_t>(8 + n, 32); }));
  }
  ASSERT_TRUE(
      Eventually([&] { return logs.Find("mux: pending handshake evicted under pressure").has_value(); }));
  rec = logs.Find("mux: pending handshake evicted under pressure");
  EXPECT_EQ(rec->Attr("evicted"), sims[1]->LocalAddr());  // the oldest still pending
  EXPECT_EQ(rec->Attr("limit"), "32");
  EXPECT_EQ(net::PacketAdapterTesting::Pending(adapter), 32u);
}

}  // namespace
}  // namespace zorvik::dtls
