/*
 * Tests the demultiplexer and its lanes. Over a NullSocket it checks lane choice by first byte,
 * queue limits, priority order, read deadlines, truncation and close behaviour of a single
 * VirtualConn. It then sends IPv4 and IPv6 traffic through a real dual-stack UDP socket read by
 * MuxListener::Run. Lanes fed by hand sit on a NullSocket, so only the datagrams the test delivers
 * arrive. LogCapture checks the debug lines written when datagrams are dropped.
 */
#include "src/net/mux.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/net/mux_testing.h"
#include "src/net/null_socket_testing.h"
#include "testing/log_capture.h"

namespace zorvik::net {
namespace {

using namespace std::chrono_literals;

UdpAddr Addr(const char* text) { return *UdpAddr::Parse(text); }

// Reads one datagram and trims the buffer to its length. On failure it records a test failure and
// returns an empty vector, so the comparison that follows fails too.
std::vector<uint8_t> Read(PacketConn& c, size_t cap = 2048) {
  std::vector<uint8_t> buf(cap);
  auto r = c.ReadFrom(buf);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  if (!r) return {};
  buf.resize(r->n);
  return buf;
}

TEST(Mux, FirstByteChoosesTheLane) {
  zorvik::testing::LogCapture logs;
  MuxListener mux(std::make_shared<NullSocket>(), nullptr);
  const UdpAddr from = Addr("192.0.2.7:5000");
  struct Case {
    uint8_t first;
    int lane;  // 0 kex, 1 dtls, -1 dropped
  } cases[] = {{0xFE, 0}, {20, 1}, {22, 1}, {25, 1}, {19, -1}, {26, -1}, {0x00, -1}, {0xFF, -1}};
  for (const Case& c : cases) {
    logs.Clear();
    const std::vector<uint8_t> d{c.first, 1, 2};
    MuxTesting::Dispatch(mux, d, from);
    // Each datagram is read back before the next case, so every count checked here is 0 or 1.
    EXPECT_EQ(mux.KexConn().Queued(), c.lane == 0 ? 1u : 0u) << int(c.first);
    EXPECT_EQ(mux.DtlsConn().Queued(), c.lane == 1 ? 1u : 0u) << int(c.first);
    if (c.lane == 0) {
      EXPECT_EQ(Read(mux.KexConn()), d);
    }
    if (c.lane == 1) {
      EXPECT_EQ(Read(mux.DtlsConn()), d);
    }
    if (c.lane < 0) {
      auto rec = logs.Find("mux: dropping unknown packet");
      ASSERT_TRUE(rec) << int(c.first);
      EXPECT_EQ(rec->level, log::Level::kDebug);
      EXPECT_EQ(rec->Attr("first_byte"), std::to_string(c.first));
      EXPECT_EQ(rec->Attr("from"), "192.0.2.7:5000");
    }
  }
  // An empty datagram logs nothing, so the count stays at the single line left by the last case,
  // 0xFF.
  MuxTesting::Dispatch(mux, {}, from);  // an empty datagram is ignored
  EXPECT_EQ(logs.Count("mux: dropping unknown packet"), 1u);
}

// Priority datagrams are marked by a second byte of 1.
bool MarkedPriority(std::span<const uint8_t> d, const UdpAddr&) { return d.size() > 1 && d[1] == 1; }

TEST(Lane, PriorityFirstAndBoundedQueues) {
  zorvik::testing::LogCapture logs;
  VirtualConn lane(std::make_shared<NullSocket>(), MarkedPriority);
  const UdpAddr from = Addr("192.0.2.7:5000");
  // 257 standard datagrams: 256 fill the queue, and the 257th is dropped with one log line.
  for (int i = 0; i < 257; ++i) lane.Deliver(std::vector<uint8_t>{0xFE, 0, static_cast<uint8_t>(i)}, from);
  EXPECT_EQ(lane.Queued(), kLaneQueueSize);
  auto full = logs.Find("mux: virtual conn buffer full, dropping packet");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Attr("lane"), "standard");
  logs.Clear();
  // The standard queue is full, yet priority datagrams still get in, up to their own limit.
  for (int i = 0; i < 65; ++i) lane.Deliver(std::vector<uint8_t>{0xFE, 1, static_cast<uint8_t>(i)}, from);
  EXPECT_EQ(lane.QueuedPriority(), kLanePriorityQueueSize);
  // Only the 65th priority datagram is dropped, so exactly one new log line appears.
  EXPECT_EQ(logs.Count("mux: virtual conn buffer full, dropping packet"), 1u);
  EXPECT_EQ(logs.Find("mux: virtual conn buffer full, dropping packet")->Attr("lane"), "priority");
  // Every priority datagram comes before any standard one, each in arrival order.
  for (int i = 0; i < 64; ++i)
    EXPECT_EQ(Read(lane), (std::vector<uint8_t>{0xFE, 1, static_cast<uint8_t>(i)}));
  // After the 64 priority datagrams comes the first standard one, {0xFE, 0, 0}.
  EXPECT_EQ(Read(lane), (std::vector<uint8_t>{0xFE, 0, 0}));
}

TEST(Lane, DeadlinesAndTruncation) {
  VirtualConn lane(std::make_shared<NullSocket>(), MarkedPriority);
  const UdpAddr from = Addr("[2001:db8::1]:7");
  // A deadline already in the past makes an empty lane return the timeout error at once.
  ASSERT_TRUE(lane.SetReadDeadline(std::chrono::steady_clock::now() - 1s).has_value());
  std::array<uint8_t, 16> buf{};
  const auto start = std::chrono::steady_clock::now();
  auto r = lane.ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
  EXPECT_EQ(r.error().Text(), "read udp: i/o timeout");
  // 500ms is a loose bound; the read should not wait at all.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  // A queued datagram is returned even with the deadline past; a long one is cut to the buffer.
  std::vector<uint8_t> big(100, 7);
  big[0] = 0xFE;
  big[1] = 1;
  lane.Deliver(big, from);
  r = lane.ReadFrom(buf);
  ASSERT_TRUE(r.has_value());
  // The second byte of 1 marks the datagram priority. Its 100 bytes are cut to the 16-byte buffer,
  // so n is 16.
  EXPECT_EQ(r->n, buf.size());
  EXPECT_EQ(r->addr, from);

  // A deadline in the future ends a wait at about that time.
  ASSERT_TRUE(lane.SetReadDeadline(std::chrono::steady_clock::now() + 50ms).has_value());
  // Nothing is queued, so the read waits about 50ms and then times out.
  r = lane.ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTimeout));
}

TEST(Lane, CloseKeepsPriorityDatagramsOnly) {
  VirtualConn lane(std::make_shared<NullSocket>(), MarkedPriority);
  const UdpAddr from = Addr("192.0.2.7:5000");
  lane.Deliver(std::vector<uint8_t>{0xFE, 0, 1}, from);
  lane.Deliver(std::vector<uint8_t>{0xFE, 1, 2}, from);
  ASSERT_TRUE(lane.Close().has_value());
  ASSERT_TRUE(lane.Close().has_value());                 // a second close does nothing more
  lane.Deliver(std::vector<uint8_t>{0xFE, 1, 3}, from);  // dropped
  EXPECT_EQ(Read(lane), (std::vector<uint8_t>{0xFE, 1, 2}));
  std::array<uint8_t, 8> buf{};
  auto r = lane.ReadFrom(buf);
  ASSERT_FALSE(r.has_value());
  // Close discarded the standard datagram queued before it, so after the one priority datagram the
  // lane reports closed.
  EXPECT_TRUE(r.error().Is(kClosed));
}

TEST(Lane, CloseWakesABlockedReader) {
  VirtualConn lane(std::make_shared<NullSocket>());
  auto reader = std::async(std::launch::async, [&] {
    std::array<uint8_t, 8> buf{};
    return lane.ReadFrom(buf);
  });
  // The 50ms wait shows the reader is blocked before Close, so it is Close that must wake it.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  lane.Close();
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kClosed));
}

// The real dual-stack socket: IPv4 and IPv6 loopback sources reach the lanes, IPv4 ones as IPv4.
TEST(Mux, RealSocketBothFamiliesAndClose) {
  // Port 0 lets the system choose a free port, which is read back so the senders can address it.
  auto sock = UdpSocket::Listen(0);
  ASSERT_TRUE(sock.has_value()) << sock.error().Text();
  const uint16_t port = (*sock)->LocalAddr().port;
  MuxListener mux(*sock, MarkedPriority);
  std::jthread reader([&] { mux.Run(); });

  auto v4 = UdpSocket::Bind(Addr("127.0.0.5:0"));
  auto v6 = UdpSocket::Bind(Addr("[::1]:0"));
  ASSERT_TRUE(v4 && v6);
  ASSERT_TRUE(
      (*v4)->WriteTo(std::vector<uint8_t>{0xFE, 0, 4}, Addr(("127.0.0.1:" + std::to_string(port)).c_str())));
  std::vector<uint8_t> buf(64);
  auto r = mux.KexConn().ReadFrom(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->addr, (*v4)->LocalAddr());
  // The IPv4 source must come back in plain dotted form, not as an IPv4-mapped IPv6 address.
  EXPECT_EQ(r->addr.String().rfind("127.0.0.5:", 0), 0u) << r->addr.String();
  ASSERT_TRUE((*v6)->WriteTo(std::vector<uint8_t>{22, 6}, Addr(("[::1]:" + std::to_string(port)).c_str())));
  r = mux.DtlsConn().ReadFrom(buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->addr, (*v6)->LocalAddr());

  // The lane writes straight to the shared socket.
  ASSERT_TRUE(mux.DtlsConn().WriteTo(std::vector<uint8_t>{1, 2, 3}, r->addr));
  // The deadline makes a missing reply fail the test instead of hanging it.
  ASSERT_TRUE((*v6)->SetReadDeadline(std::chrono::steady_clock::now() + 2s));
  auto back = (*v6)->ReadFrom(buf);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->n, 3u);
  EXPECT_EQ(back->addr.port, port);

  mux.Close();
  // Close ended Run by closing the socket, so this join returns.
  reader.join();  // Run returned
  auto after = mux.KexConn().ReadFrom(buf);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(kClosed));
  // The lane writes through the closed shared socket, so the write fails.
  EXPECT_FALSE(mux.KexConn().WriteTo(std::vector<uint8_t>{1}, r->addr).has_value());
}

}  // namespace
}  // namespace zorvik::net
