// Handshake failures, the silent client, the shared session under concurrent writers, and
// OpenSSL's own client as the independent peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "src/dtls/port_testing.h"
#include "src/net/packet_adapter_testing.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

extern char** environ;

namespace zorvik::dtls {
namespace {

using namespace std::chrono_literals;

struct FailureCase {
  const char* name;
  std::string expected_error;  // "{id}" stands for the device identifier
};

// Runs a handshake that must fail on both sides and returns the server's error.
std::string FailedHandshake(TestPort& port, device_sim::DeviceSim& sim, const std::string& identity,
                            std::span<const uint8_t> psk, const std::string& cipher) {
  auto accepted = port.AcceptAsync();
  auto hs = sim.HandshakeWith(identity, psk, cipher, 3s);
  EXPECT_FALSE(hs.has_value());
  auto [conn, id] = accepted.get();
  EXPECT_FALSE(id.has_value());
  // Whatever the outcome, the peer no longer counts as pending.
  EXPECT_EQ(net::PacketAdapterTesting::Pending(port.port().listener().adapter()), 0u);
  return id ? "" : id.error().Text();
}

TEST(DtlsHandshake, RefusedHandshakesAreLoggedWithTheirReason) {
  testing::ManualClock clock;
  TestPort port(clock);
  testing::LogCapture logs;
  auto sim = port.NewSim();
  ASSERT_TRUE(sim->KeyExchange().has_value());
  const std::string id = sim->device().id;
  const auto psk = sim->session()->psk;

  // Only other suites offered.
  std::string err = FailedHandshake(port, *sim, id, psk, "PSK-AES256-GCM-SHA384:PSK-CHACHA20-POLY1305");
  EXPECT_NE(err.find("no shared cipher"), std::string::npos) << err;
  auto rec = logs.Find("DTLS handshake failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, log::Level::kDebug);
  EXPECT_EQ(rec->Attr("transport"), "dtls");
  EXPECT_EQ(rec->Attr("error"), err);

  // An identity the configuration does not know.
  err = FailedHandshake(port, *sim, "AAAAAAAAAAAAAAAAAAAAAA", psk, device_sim::kDefaultCipher);
  EXPECT_EQ(err, "device not in allowlist: AAAAAAAAAAAAAAAAAAAAAA");
  // The right identity with a wrong key gets past the lookup and fails the Finished check.
  std::array<uint8_t, 32> wrong{};
  err = FailedHandshake(port, *sim, id, wrong, device_sim::kDefaultCipher);
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(port.sessions().Peek(id).has_value()) << "a failed handshake spends no key";

  // The key of a successful handshake serves that one only.
  auto accepted = port.AcceptAsync();
  ASSERT_TRUE(sim->Handshake().has_value());
  auto first = accepted.get();
  ASSERT_TRUE(first.second.has_value());
  // While its session lives, every datagram from the address belongs to it; end it first.
  first.first->Close();
  err = FailedHandshake(port, *sim, id, psk, device_sim::kDefaultCipher);
  EXPECT_EQ(err, "no session PSK for device " + id + " (key exchange required)");

  // A key 31 s old has expired.
  ASSERT_TRUE(sim->KeyExchange().has_value());
  clock.Advance(31s);
  err = FailedHandshake(port, *sim, id, sim->session()->psk, device_sim::kDefaultCipher);
  EXPECT_EQ(err, "no session PSK for device " + id + " (key exchange required)");
  EXPECT_EQ(logs.Count("DTLS handshake failed"), 5u);
}

TEST(DtlsHandshake, SilentClientIsGivenUpAfterFiveSeconds) {
  TestPort port;
  testing::LogCapture logs;
  auto sim = port.NewSim();
  ASSERT_TRUE(sim->KeyExchange().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto accepted = port.AcceptAsync();
  ASSERT_TRUE(sim->StartHandshakeThenGoSilent(sim->session()->psk).has_value());
  auto [conn, id] = accepted.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Is(kTimeout)) << id.error().Text();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(net::PacketAdapterTesting::Pending(port.port().listener().adapter()), 0u);
  EXPECT_TRUE(logs.Find("DTLS handshake failed"));
  // Closing the connection closes its peer and frees the address for a new handshake.
  conn->Close();
  EXPECT_EQ(net::PacketAdapterTesting::Peers(port.port().listener().adapter()), 0u);
}

// One reader and four writers share a session: no record is lost, merged or corrupted.
TEST(DtlsConn, OneReaderFourWriters) {
  TestPort port;
  auto sim = port.NewSim();
  ASSERT_TRUE(sim->SetReceiveBuffer(8 << 20).has_value());
  ASSERT_TRUE(sim->KeyExchange().has_value());
  auto accepted = port.AcceptAsync();
  ASSERT_TRUE(sim->Handshake().has_value());
  auto [conn, id] = accepted.get();
  ASSERT_TRUE(id.has_value());

  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  constexpr int kFromDevice = 100;
  // A message names its writer and sequence number and fills the rest with a pattern of both.
  auto message = [](int writer, int seq) {
    std::vector<uint8_t> m(3 + (seq * 37 + writer * 11) % 1200);
    m[0] = static_cast<uint8_t>(writer);
    m[1] = static_cast<uint8_t>(seq);
    m[2] = static_cast<uint8_t>(seq >> 8);
    for (size_t i = 3; i < m.size(); ++i) m[i] = static_cast<uint8_t>(writer * 31 + seq + i);
    return m;
  };
  for (int i = 0; i < kFromDevice; ++i) ASSERT_TRUE(sim->Send(message(9, i)).has_value());

  std::vector<std::vector<uint8_t>> read;
  std::jthread reader([&] {
    std::array<uint8_t, 8192> buf{};
    ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 10s).has_value());
    for (int i = 0; i < kFromDevice; ++i) {
      auto n = conn->Read(buf);
      if (!n) return;
      read.emplace_back(buf.begin(), buf.begin() + *n);
    }
  });
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int s = 0; s < kPerWriter; ++s) {
        auto r = conn->Write(message(w, s));
        EXPECT_TRUE(r.ok());
      }
    });
  }
  std::map<int, int> next;  // per writer, the next sequence number expected
  for (int i = 0; i < kWriters * kPerWriter; ++i) {
    auto got = sim->Receive(5s);
    ASSERT_TRUE(got.has_value()) << "after " << i << " records: " << got.error().Text();
    ASSERT_GE(got->size(), 3u);
    const int w = (*got)[0];
    const int s = (*got)[1] | ((*got)[2] << 8);
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(s, next[w]) << "writer " << w;  // each writer's records in its own order
    EXPECT_EQ(*got, message(w, s));
    next[w] = s + 1;
  }
  writers.clear();
  reader.join();
  ASSERT_EQ(read.size(), static_cast<size_t>(kFromDevice));
  for (int i = 0; i < kFromDevice; ++i) EXPECT_EQ(read[i], message(9, i));
}

TEST(DtlsConn, RecordLargerThanTheBufferIsAnError) {
  TestPort port;
  auto sim = port.NewSim();
  ASSERT_TRUE(sim->KeyExchange().has_value());
  auto accepted = port.AcceptAsync();
  ASSERT_TRUE(sim->Handshake().has_value());
  auto [conn, id] = accepted.get();
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(sim->Send(std::vector<uint8_t>(65, 1)).has_value());
  ASSERT_TRUE(sim->Send(std::vector<uint8_t>(2, 2)).has_value());
  std::array<uint8_t, 64> buf{};
  auto n = conn->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().Text().find("65 bytes"), std::string::npos) << n.error().Text();
  // The next record is whole and on its own.
  n = conn->Read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);

  // A read deadline gives kTimeout; Close gives the closed error to a blocked reader.
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 50ms).has_value());
  n = conn->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(kTimeout));
  // A deadline set while a read waits applies to that read.
  ASSERT_TRUE(conn->SetReadDeadline(std::nullopt).has_value());
  {
    std::jthread setter([&] {
      std::this_thread::sleep_for(50ms);
      conn->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
    });
    n = conn->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(kTimeout)) << n.error().Text();
  }
  ASSERT_TRUE(conn->SetReadDeadline(std::nullopt).has_value());
  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    conn->Close();
  });
  n = conn->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(kClosed)) << n.error().Text();
  closer.join();
  // The device got the server's close_notify.
  auto end = sim->Receive(2s);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kEof)) << end.error().Text();
  EXPECT_FALSE(conn->Write(std::vector<uint8_t>{1}).ok());
}

// ---- OpenSSL's own client ----

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// `openssl s_client` on pipes, ended by pid.
class SClient {
 public:
  explicit SClient(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    EXPECT_EQ(testing::Spawn(
                  {.argv = std::move(args), .env = std::move(env), .stdio = {in[0], out[1], out[1]}}, &pid_),
              0);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~SClient() {
    CloseInput();
    for (int i = 0; i < 100 && !Exited(); ++i) std::this_thread::sleep_for(20ms);
    if (!Exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  void Write(const std::string& s) {
    EXPECT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Output so far, waiting up to `limit` for `want` to appear.
  bool WaitOutput(const std::string& want, Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (output_.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return output_.find(want) != std::string::npos;
  }
  const std::string& output() const { return output_; }

 private:
  bool Exited() {
    if (exited_) return true;
    exited_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited_;
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string output_;
};

TEST(DtlsInterop, OpensslClientWithAKeyFromARealExchange) {
  TestPort port;
  auto sim = port.NewSim();
  ASSERT_TRUE(sim->KeyExchange().has_value());
  const std::string id = sim->device().id;
  auto accepted = port.AcceptAsync();
  SClient client({"openssl", "s_client", "-dtls1_2", "-psk", Hex(sim->session()->psk), "-psk_identity", id,
                  "-cipher", "PSK-AES128-GCM-SHA256", "-connect",
                  "127.0.0.1:" + std::to_string(port.number()), "-quiet", "-no_ign_eof"});
  auto [conn, got_id] = accepted.get();
  ASSERT_TRUE(got_id.has_value()) << got_id.error().Text() << "\n" << client.output();
  EXPECT_EQ(*got_id, id);

  // Each write of the client is one record, and each arrives as one read.
  std::array<uint8_t, 8192> buf{};
  ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + 5s).has_value());
  for (const std::string line : {"alpha\n", "bravo charlie\n"}) {
    client.Write(line);
    auto n = conn->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), line);
  }
  // The client prints what the server sends.
  const std::string hello = "from the server\n";
  ASSERT_TRUE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())).ok());
  EXPECT_TRUE(client.WaitOutput("from the server", 5s)) << client.output();
  // Closing its input ends the session: the server reads the end of the stream.
  client.CloseInput();
  auto n = conn->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(kEof)) << n.error().Text();
}

}  // namespace
}  // namespace zorvik::dtls
