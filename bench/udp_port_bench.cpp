// The shared UDP port: a device record through the port's whole receive road to the session's
// Read (for an established device: its own socket, then the DTLS read), beside two floors
// measured in the same run: a raw recvfrom of a same-size datagram, and the DTLS decryption of
// such a record alone (no socket). The road should cost at most twice the two floors together.
// And the server's DTLS write beside a raw sendto. Everything runs on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "src/config/config.h"
#include "src/dtls/port.h"
#include "src/keyexchange/keyexchange.h"
#include "src/net/udp_socket.h"

namespace {

using namespace zorvik;

constexpr char kDeviceId[] = "YmVuY2gtZGV2aWNlLWlkMQ";
constexpr std::array<uint8_t, 32> kPsk{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

unsigned int ClientPsk(SSL*, const char*, char* identity, unsigned int, unsigned char* psk, unsigned int) {
  std::memcpy(identity, kDeviceId, sizeof kDeviceId);
  std::memcpy(psk, kPsk.data(), kPsk.size());
  return kPsk.size();
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int ConnectedSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in remote = Loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  const int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  return fd;
}

// One listening period with one connected device.
struct Setup {
  Setup() {
    dir = std::filesystem::temp_directory_path() / ("zorvik-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cfg = std::move(*config::Load({dir / "server.json", [] { return std::optional<std::string>("bench"); }}));
    (void)cfg->AddDevice(config::Device{kDeviceId, "Bench", std::string(43, 'A'), "", {}});
    challenges = std::move(*keyexchange::ChallengeStore::Create());
    handler = std::make_unique<keyexchange::Handler>(*cfg, sessions, *challenges);
    auto sock = *net::UdpSocket::Bind(*net::UdpAddr::Parse("127.0.0.1:0"));
    port = std::move(*dtls::UdpPort::Open(sock, {*cfg, sessions, *handler, {per_host, aggregate}}));
    for (auto& loop : port->Loops()) loops.emplace_back(loop);
    sessions.Store(kDeviceId, kPsk);

    fd = ConnectedSocket(sock->LocalAddr().port);
    ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_cipher_list(ctx, "PSK-AES128-GCM-SHA256");
    SSL_CTX_set_psk_client_callback(ctx, ClientPsk);
    ssl = SSL_new(ctx);
    BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    sockaddr_in remote = Loopback(sock->LocalAddr().port);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &remote);
    SSL_set_bio(ssl, bio, bio);
    auto server = std::async(std::launch::async, [&] {
      auto c = port->Accept();
      if (c) (void)(*c)->Handshake();
      return c ? std::move(*c) : nullptr;
    });
    if (SSL_connect(ssl) != 1) std::abort();
    conn = server.get();
  }
  ~Setup() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    conn.reset();
    port->Close();
    loops.clear();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::unique_ptr<config::Manager> cfg;
  keyexchange::SessionStore sessions;
  keyexchange::RateLimiter per_host{keyexchange::kRateLimitCapacity, keyexchange::kRateLimitRefill,
                                    keyexchange::kRateLimitStaleAfter};
  keyexchange::AggregateLimiter aggregate;
  std::unique_ptr<keyexchange::ChallengeStore> challenges;
  std::unique_ptr<keyexchange::Handler> handler;
  std::unique_ptr<dtls::UdpPort> port;
  std::vector<std::jthread> loops;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::unique_ptr<dtls::Conn> conn;
};

Setup& Port() {
  static Setup* s = new Setup();  // lives for the run
  return *s;
}

// A device record through the socket, the mux, the adapter and the DTLS read.
void BM_PortDtlsRead(benchmark::State& state) {
  Setup& s = Port();
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x42);
  std::array<uint8_t, 8192> buf{};
  for (auto _ : state) {
    SSL_write(s.ssl, msg.data(), static_cast<int>(msg.size()));
    auto n = s.conn->Read(buf);
    if (!n) state.SkipWithError(n.error().Text().c_str());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PortDtlsRead)->Arg(14)->Arg(1213)->UseRealTime();

// The floor: a raw datagram of the same size from sendto to recvfrom.
void BM_RawUdpRoundTrip(benchmark::State& state) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  ::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  const int tx = ConnectedSocket(ntohs(a.sin_port));
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x42);
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    ::send(tx, msg.data(), msg.size(), 0);
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    benchmark::DoNotOptimize(
        ::recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  ::close(tx);
  ::close(rx);
}
BENCHMARK(BM_RawUdpRoundTrip)->Arg(14)->Arg(1213)->UseRealTime();

// A DTLS client and server session over memory, for the decryption floor.
struct MemorySessions {
  static unsigned int ServerPsk(SSL*, const char*, unsigned char* psk, unsigned int) {
    std::memcpy(psk, kPsk.data(), kPsk.size());
    return kPsk.size();
  }
  MemorySessions() {
    cctx = SSL_CTX_new(DTLS_client_method());
    sctx = SSL_CTX_new(DTLS_server_method());
    for (SSL_CTX* c : {cctx, sctx}) {
      SSL_CTX_set_min_proto_version(c, DTLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(c, DTLS1_2_VERSION);
      SSL_CTX_set_cipher_list(c, "PSK-AES128-GCM-SHA256");
    }
    SSL_CTX_set_psk_client_callback(cctx, ClientPsk);
    SSL_CTX_set_psk_server_callback(sctx, ServerPsk);
    client = SSL_new(cctx);
    server = SSL_new(sctx);
    to_server = BIO_new(BIO_s_mem());
    to_client = BIO_new(BIO_s_mem());
    BIO_up_ref(to_server);
    BIO_up_ref(to_client);
    SSL_set_bio(client, to_client, to_server);
    SSL_set_bio(server, to_server, to_client);
    SSL_set_mtu(client, 1400);
    SSL_set_mtu(server, 1400);
    SSL_set_options(client, SSL_OP_NO_QUERY_MTU);
    SSL_set_options(server, SSL_OP_NO_QUERY_MTU);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int i = 0; i < 100 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
      SSL_do_handshake(client);
      SSL_do_handshake(server);
    }
    if (!SSL_is_init_finished(client) || !SSL_is_init_finished(server)) std::abort();
  }
  ~MemorySessions() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(cctx);
    SSL_CTX_free(sctx);
  }
  // Encrypts one message and takes the record's bytes off the wire.
  std::vector<uint8_t> Seal(const std::vector<uint8_t>& msg) {
    SSL_write(client, msg.data(), static_cast<int>(msg.size()));
    std::vector<uint8_t> rec(static_cast<size_t>(BIO_ctrl_pending(to_server)));
    BIO_read(to_server, rec.data(), static_cast<int>(rec.size()));
    return rec;
  }
  SSL_CTX* cctx = nullptr;
  SSL_CTX* sctx = nullptr;
  SSL* client = nullptr;
  SSL* server = nullptr;
  BIO* to_server = nullptr;
  BIO* to_client = nullptr;
};

// The second floor: the server's decryption of one record of the same size, without a socket.
// Records are sealed ahead in batches (outside the timing), as the replay window wants each once.
void BM_DtlsDecrypt(benchmark::State& state) {
  MemorySessions m;
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x42);
  std::array<uint8_t, 8192> buf{};
  std::vector<std::vector<uint8_t>> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 4096; ++i) batch.push_back(m.Seal(msg));
      next = 0;
      state.ResumeTiming();
    }
    const auto& rec = batch[next++];
    BIO_write(m.to_server, rec.data(), static_cast<int>(rec.size()));
    const int n = SSL_read(m.server, buf.data(), static_cast<int>(buf.size()));
    if (n != static_cast<int>(msg.size())) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DtlsDecrypt)->Arg(14)->Arg(1213)->UseRealTime();

// The server's write of one message as one record. The device does not read; its socket drops
// what does not fit, which costs the sender nothing.
void BM_PortDtlsWrite(benchmark::State& state) {
  Setup& s = Port();
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    auto r = s.conn->Write(msg);
    if (!r.ok()) state.SkipWithError(r.err->Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PortDtlsWrite)->Arg(1213);

// The floor: a raw sendto of the same size from the port's socket family to the device.
void BM_RawSendTo(benchmark::State& state) {
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int rx = ConnectedSocket(9);
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::sendto(tx, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), len));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  ::close(tx);
  ::close(rx);
}
BENCHMARK(BM_RawSendTo)->Arg(1213);

}  // namespace

BENCHMARK_MAIN();
