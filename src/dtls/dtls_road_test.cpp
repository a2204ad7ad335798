// The receive road of an established session and the write path under a full send buffer: an
// established device's records reach its session without the demultiplexer's lanes, one
// device's overflowing queue leaves another's records alone, and writers that meet a full send
// buffer wait outside the session's lock, one at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "src/dtls/port_testing.h"
#include "src/net/mux.h"
#include "testing/log_capture.h"
#include "testing/wait_for.h"

namespace zorvik::dtls {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::LogCapture;
using zorvik::testing::WaitFor;

std::vector<uint8_t> Record(uint8_t tag, size_t size = 24) {
  std::vector<uint8_t> m(size, tag);
  m[0] = 9;  // any bytes do; the session does not parse them
  return m;
}

Result<std::vector<uint8_t>> ReadOne(Conn& conn, Duration limit = 5s) {
  (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + limit);
  std::array<uint8_t, 4096> buf{};
  ZORVIK_TRY_ASSIGN(size_t n, conn.Read(buf));
  return std::vector<uint8_t>(buf.begin(), buf.begin() + n);
}

struct Established {
  std::unique_ptr<device_sim::DeviceSim> sim;
  std::unique_ptr<Conn> conn;
};

Established Connect(TestPort& port, const std::string& source) {
  Established e;
  e.sim = port.NewSim(source);
  if (!e.sim) return e;
  EXPECT_TRUE(e.sim->KeyExchange().has_value());
  auto accepted = port.AcceptAsync();
  auto hs = e.sim->Handshake();
  EXPECT_TRUE(hs.has_value()) << hs.error().Text();
  auto [conn, id] = accepted.get();
  EXPECT_TRUE(id.has_value());
  e.conn = std::move(conn);
  return e;
}

TEST(DtlsRoad, EstablishedDeviceBypassesTheDemultiplexer) {
  TestPort port;
  auto dev = Connect(port, "127.0.0.1");
  ASSERT_TRUE(dev.conn);
  // With the DTLS lane closed nothing could come through the demultiplexer any more.
  ASSERT_TRUE(port.port().mux().DtlsConn().Close().has_value());
  // The session's reader, as the server runs it: always waiting for the next record.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> read;
  std::jthread reader([&] {
    for (;;) {
      auto got = ReadOne(*dev.conn, 10s);
      if (!got) return;
      std::lock_guard lock(mu);
      read.push_back(*got);
    }
  });
  auto count = [&] {
    std::lock_guard lock(mu);
    return read.size();
  };
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(dev.sim->Send(Record(i)).has_value());
  ASSERT_TRUE(WaitFor([&] { return count() == 5; }));
  // A key exchange from the same address still reaches the key-exchange loop and is answered.
  auto again = dev.sim->KeyExchange();
  EXPECT_TRUE(again.has_value()) << again.error().Text();
  // And the session still carries records both ways.
  ASSERT_TRUE(dev.sim->Send(Record(6)).has_value());
  ASSERT_TRUE(dev.conn->Write(Record(7)).ok());
  auto back = dev.sim->Receive(5s);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, Record(7));
  ASSERT_TRUE(WaitFor([&] { return count() == 6; }));
  dev.conn->Close();
  reader.join();
  std::vector<std::vector<uint8_t>> want;
  for (uint8_t i = 1; i <= 6; ++i) want.push_back(Record(i));
  EXPECT_EQ(read, want);
}

TEST(DtlsRoad, AfterCloseTheAddressStartsANewSessionOnTheSharedSocket) {
  TestPort port;
  auto dev = Connect(port, "127.0.0.1");
  ASSERT_TRUE(dev.conn);
  ASSERT_TRUE(dev.sim->Send(Record(1)).has_value());
  ASSERT_TRUE(ReadOne(*dev.conn).has_value());
  dev.conn->Close();
  EXPECT_FALSE(dev.sim->Receive(2s).has_value());  // the server's close_notify
  dev.sim->CloseDtls(false);

  // The same source address (the simulator keeps its socket) runs a new exchange and handshake.
  auto kex = dev.sim->KeyExchange();
  ASSERT_TRUE(kex.has_value()) << kex.error().Text();
  auto accepted = port.AcceptAsync();
  auto hs = dev.sim->Handshake();
  ASSERT_TRUE(hs.has_value()) << hs.error().Text();
  auto [conn, id] = accepted.get();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(dev.sim->Send(Record(2)).has_value());
  auto got = ReadOne(*conn);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Record(2));
}

TEST(DtlsRoad, OneDeviceOverflowingLeavesAnotherDevicesRecordsAlone) {
  TestPort port;
  auto flooder = Connect(port, "127.0.0.1");
  auto pen = Connect(port, "127.0.2.1");
  ASSERT_TRUE(flooder.conn && pen.conn);
  LogCapture logs;

  // Nobody reads the first device while it sends far more than its queue holds.
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(flooder.sim->Send(Record(1, 1000)).has_value());
  for (uint8_t i = 1; i <= 20; ++i) {
    ASSERT_TRUE(pen.sim->Send(Record(i)).has_value());
    auto got = ReadOne(*pen.conn, 2s);
    ASSERT_TRUE(got.has_value()) << "record " << int(i) << ": " << got.error().Text();
    EXPECT_EQ(*got, Record(i));
  }

  // The first device lost what did not fit, and that was logged with its address (the kernel
  // tells of a drop with the next datagram that does fit).
  int read = 0;
  while (ReadOne(*flooder.conn, 200ms).has_value()) ++read;
  ASSERT_TRUE(flooder.sim->Send(Record(2)).has_value());
  while (ReadOne(*flooder.conn, 200ms).has_value()) ++read;
  EXPECT_GT(read, 0);
  EXPECT_LT(read, kFlood);
  auto rec = logs.Find("peer conn buffer full, dropping packet");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->Attr("addr"), flooder.sim->LocalAddr());
  for (const auto& r : logs.Records()) {
    if (r.msg == "peer conn buffer full, dropping packet") {
      EXPECT_EQ(r.Attr("addr"), flooder.sim->LocalAddr());
    }
  }
}

// The port's socket with a switch that makes it report a full send buffer, as a socket whose
// SO_SNDBUF has run full does, until the switch is turned back.
class ChokingSocket final : public net::PacketConn {
 public:
  explicit ChokingSocket(std::shared_ptr<net::UdpSocket> real) : real_(std::move(real)) {}

  Result<net::ReadFromResult> ReadFrom(std::span<uint8_t> buf) override { return real_->ReadFrom(buf); }
  Result<size_t> WriteTo(std::span<const uint8_t> data, const net::UdpAddr& addr) override {
    for (;;) {
      auto n = TryWriteTo(data, addr);
      if (n || !n.error().Is(net::kWouldBlock)) return n;
      ZORVIK_TRY(WaitWritable(std::nullopt));
    }
  }
  Result<size_t> TryWriteTo(std::span<const uint8_t> data, const net::UdpAddr& addr) override {
    {
      std::lock_guard lock(mu_);
      if (full_) {
        ++refused_;
        return Fail(Error(net::kWouldBlock, "send buffer full"));
      }
    }
    return real_->TryWriteTo(data, addr);
  }
  Status WaitWritable(std::optional<SteadyTime> deadline) override {
    std::unique_lock lock(mu_);
    ++waits_;
    auto ready = [&] { return !full_ || closed_; };
    if (deadline) {
      cv_.wait_until(lock, *deadline, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (closed_) return Fail(net::ClosedConnError("write"));
    if (full_) return Fail(Error(kTimeout));
    return {};
  }
  Status Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return real_->Close();
  }
  net::UdpAddr LocalAddr() const override { return real_->LocalAddr(); }
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override { return real_->SetReadDeadline(deadline); }

  void SetFull(bool full) {
    std::lock_guard lock(mu_);
    full_ = full;
    cv_.notify_all();
  }
  int Refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  int Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  const std::shared_ptr<net::UdpSocket> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
  bool closed_ = false;
  int refused_ = 0;
  int waits_ = 0;
};

// A session established over the choking socket: the device's simulator, the port's
// demultiplexer and listener, the server's connection.
struct ChokedSession {
  ChokedSession() {
    auto udp = net::UdpSocket::Bind(*net::UdpAddr::Parse("127.0.0.1:0"));
    EXPECT_TRUE(udp.has_value());
    if (!udp) return;
    socket = std::make_shared<ChokingSocket>(*udp);
    mux = std::make_unique<net::MuxListener>(socket, nullptr);
    mux_reader = std::jthread([this] { mux->Run(); });
    auto l = DtlsListener::Create(mux->DtlsLane(), config.manager(), sessions);
    EXPECT_TRUE(l.has_value());
    if (!l) return;
    listener = std::move(*l);
    auto dev = device_sim::NewDevice();
    EXPECT_TRUE(dev.has_value());
    if (!dev) return;
    config.AddDevice(dev->id, dev->PublicKeyText());
    const std::vector<uint8_t> psk(32, 7);
    sessions.Store(dev->id, psk);
    auto s = device_sim::DeviceSim::Create(*dev, config.ServerPublicKey(),
                                           {"127.0.0.1", (*udp)->LocalAddr().port, "127.0.0.1"});
    EXPECT_TRUE(s.has_value());
    if (!s) return;
    sim = std::move(*s);
    auto accepted = std::async(std::launch::async, [&] {
      auto c = listener->Accept();
      EXPECT_TRUE(c.has_value());
      if (c) {
        EXPECT_TRUE((*c)->Handshake().has_value());
      }
      return c ? std::move(*c) : nullptr;
    });
    EXPECT_TRUE(sim->HandshakeWith(dev->id, psk, device_sim::kDefaultCipher, 5s).has_value());
    conn = accepted.get();
  }
  ~ChokedSession() {
    if (conn) conn->Close();
    if (listener) listener->Close();
    if (mux) mux->Close();
  }

  keyexchange::TestConfig config;
  keyexchange::SessionStore sessions;
  std::shared_ptr<ChokingSocket> socket;
  std::unique_ptr<net::MuxListener> mux;
  std::jthread mux_reader;
  std::unique_ptr<DtlsListener> listener;
  std::unique_ptr<device_sim::DeviceSim> sim;
  std::unique_ptr<Conn> conn;
};

TEST(DtlsWrite, WritersMeetingAFullSendBufferWaitOutsideTheLockOneAtATime) {
  ChokedSession session;
  ASSERT_TRUE(session.conn);
  auto& socket = session.socket;
  auto& conn = session.conn;
  auto& sim = session.sim;

  socket->SetFull(true);
  constexpr int kWriters = 3;
  std::atomic<int> done{0};
  std::vector<net::WriteResult> results(kWriters);
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      results[w] = conn->Write(Record(static_cast<uint8_t>(40 + w), 300));
      ++done;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return socket->Refused() >= 1 && socket->Waits() >= 1; }));

  // While the writers wait for room, the session still reads what the device sends.
  ASSERT_TRUE(sim->Send(Record(5)).has_value());
  auto got = ReadOne(*conn);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, Record(5));
  EXPECT_EQ(done.load(), 0);
  // One writer at a time tried the socket: the others wait their turn without touching it.
  EXPECT_EQ(socket->Refused(), 1);

  socket->SetFull(false);
  writers.clear();
  std::multiset<std::vector<uint8_t>> received;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_TRUE(results[w].ok()) << results[w].err->Text();
    auto r = sim->Receive(5s);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    received.insert(*r);
  }
  std::multiset<std::vector<uint8_t>> want;
  for (int w = 0; w < kWriters; ++w) want.insert(Record(static_cast<uint8_t>(40 + w), 300));
  EXPECT_EQ(received, want);
}

TEST(DtlsWrite, CloseEndsAWriterWaitingForRoom) {
  ChokedSession session;
  ASSERT_TRUE(session.conn);
  auto& socket = session.socket;
  auto& conn = session.conn;

  socket->SetFull(true);
  net::WriteResult result;
  std::jthread writer([&] { result = conn->Write(Record(1)); });
  ASSERT_TRUE(WaitFor([&] { return socket->Waits() >= 1; }));
  conn->Close();
  writer.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.err->Is(kClosed)) << result.err->Text();
}

}  // namespace
}  // namespace zorvik::dtls
