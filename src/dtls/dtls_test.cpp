#include <gtest/gtest.h>

#include <chrono>

#include "src/dtls/port_testing.h"
#include "testing/log_capture.h"

namespace zorvik::dtls {
namespace {

using namespace std::chrono_literals;

TEST(DtlsPort, KeyExchangeThenDtlsRecordsBothWays) {
  TestPort port;
  auto sim = port.NewSim();
  ASSERT_TRUE(sim);
  auto kex = sim->KeyExchange();
  ASSERT_TRUE(kex.has_value()) << kex.error().Text();

  auto accepted = port.AcceptAsync();
  auto hs = sim->Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text();
  auto [conn, id] = accepted.get();
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, sim->device().id);
  // The key served its one handshake.
  EXPECT_FALSE(port.sessions().Peek(*id).has_value());

  // Each device message arrives as exactly one record.
  ASSERT_TRUE(sim->Send(device_sim::wire::Version()).has_value());
  ASSERT_TRUE(sim->Send(device_sim::wire::Ping(0x0102030405060708)).has_value());
  std::array<uint8_t, 8192> buf{};
  auto n = conn->Read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), device_sim::wire::Version());
  n = conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), device_sim::wire::Ping(0x0102030405060708));

  // And the server's messages reach the device one record each.
  const std::vector<uint8_t> caps{35, 1, 5, 'l', 'i', 'n', 'u', 'x'};
  auto w = conn->Write(caps);
  ASSERT_TRUE(w.ok()) << w.err->Text();
  EXPECT_EQ(w.n, caps.size());
  auto got = sim->Receive();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto parsed = device_sim::wire::ParseServerCaps(*got);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->gamepad, 1);
  EXPECT_EQ(parsed->os, "linux");

  // The device's close_notify is the end of the stream.
  sim->CloseDtls(true);
  n = conn->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(kEof)) << n.error().Text();
}

}  // namespace
}  // namespace zorvik::dtls
