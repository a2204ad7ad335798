#include "src/dtls/dtls.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "src/config/config.h"
#include "src/keyexchange/keyexchange.h"
#include "src/logging/log.h"

namespace zorvik::dtls {
namespace {

constexpr char kCipher[] = "PSK-AES128-GCM-SHA256";

// The text of the first error on this thread's OpenSSL queue, for a step that failed.
Error SslError(const char* what, int ssl_error) {
  const unsigned long code = ERR_peek_last_error();  // NOLINT(runtime/int): OpenSSL's type
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return Error(std::string(what) + ": " + buf);
  }
  if (ssl_error == SSL_ERROR_SYSCALL) return Error(std::string(what) + ": transport error");
  return Error(std::string(what) + ": SSL error " + std::to_string(ssl_error));
}

// ---- The BIO over a PeerConn: one datagram per read and per write, never waiting. ----

// A full send buffer is a retry: the TLS library keeps the record and sends it again on the next
// call with the same data, which the session makes after waiting for room without its lock.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* peer = static_cast<net::PeerConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = peer->TrySend(std::span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  if (!n) {
    if (n.error().Is(net::kWouldBlock)) BIO_set_retry_write(bio);
    return -1;
  }
  return len;
}

int BioRead(BIO* bio, char* out, int len) {
  auto* peer = static_cast<net::PeerConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = peer->TryRead(std::span(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(len)));
  if (!n) {
    if (!peer->Closed()) BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(*n);
}

long BioCtrl(BIO* bio, int cmd, long num, void* ptr) {  // NOLINT(runtime/int): OpenSSL's signature
  (void)num;
  auto* peer = static_cast<net::PeerConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return 0;
    case BIO_CTRL_DGRAM_GET_PEER: {
      if (ptr == nullptr || peer == nullptr) return 0;
      sockaddr_storage ss{};
      const auto& raddr = peer->RemoteAddr();
      const int family = raddr.ip.Is4() ? AF_INET : AF_INET6;
      if (raddr.ToSockaddr(family, &ss) == 0) return 0;
      auto* out = static_cast<BIO_ADDR*>(ptr);
      if (family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
        return BIO_ADDR_rawmake(out, AF_INET, &sa->sin_addr, sizeof sa->sin_addr, sa->sin_port);
      }
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
      return BIO_ADDR_rawmake(out, AF_INET6, &sa->sin6_addr, sizeof sa->sin6_addr, sa->sin6_port);
    }
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
    case BIO_CTRL_DGRAM_GET_MTU:
    case BIO_CTRL_DGRAM_SET_MTU:
      return static_cast<long>(kMtu);  // NOLINT(runtime/int)
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;  // the MTU is the datagram payload already
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      return 1;  // the session waits on the timer itself
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* PeerBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zorvik peer datagram");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

Error HandshakeTimeout() { return Wrap("dtls handshake", Error(kTimeout)); }
Error ClosedError(const char* op) { return Wrap(std::string("dtls ") + op, Error(kClosed)); }

}  // namespace

// ---- PSK ----

Result<keyexchange::Psk> LookupPsk(config::Manager& cfg, keyexchange::SessionStore& sessions,
                                   std::string_view identity) {
  const std::string id(identity);
  if (!cfg.GetDevice(id)) return Fail("device not in allowlist: " + id);
  auto psk = sessions.Peek(id);
  if (!psk) return Fail("no session PSK for device " + id + " (key exchange required)");
  return *psk;
}

unsigned int PskCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_psk_len) {
  auto* conn = static_cast<Conn*>(SSL_get_app_data(ssl));
  if (conn == nullptr || identity == nullptr) return 0;
  // Called from inside SSL_do_handshake, which the session runs with its mutex held.
  conn->mu_.AssertHeld();
  auto key = LookupPsk(conn->config_->cfg(), conn->config_->sessions(), identity);
  if (!key) {
    conn->psk_error_ = key.error();
    return 0;
  }
  if (key->size() > max_psk_len) {
    conn->psk_error_ = Error("session PSK longer than the DTLS library takes");
    return 0;
  }
  std::memcpy(psk, key->data(), key->size());
  return static_cast<unsigned int>(key->size());
}

// ---- ServerConfig ----

void FreeSslCtx(SSL_CTX* ctx) { SSL_CTX_free(ctx); }
void FreeSsl(SSL* ssl) { SSL_free(ssl); }

Result<std::shared_ptr<ServerConfig>> ServerConfig::Create(config::Manager& cfg,
                                                           keyexchange::SessionStore& sessions) {
  std::shared_ptr<ServerConfig> c(new ServerConfig(cfg, sessions));
  c->ctx_.reset(SSL_CTX_new(DTLS_server_method()));
  if (!c->ctx_) return Fail(SslError("create DTLS context", 0));
  if (SSL_CTX_set_min_proto_version(c->ctx_.get(), DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c->ctx_.get(), DTLS1_2_VERSION) != 1)
    return Fail(SslError("pin DTLS 1.2", 0));
  if (SSL_CTX_set_cipher_list(c->ctx_.get(), kCipher) != 1) return Fail(SslError("set DTLS cipher", 0));
  SSL_CTX_set_options(c->ctx_.get(), SSL_OP_NO_QUERY_MTU);
  SSL_CTX_set_psk_server_callback(c->ctx_.get(), PskCallback);
  return c;
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<ServerConfig> config, std::shared_ptr<net::PeerConn> peer)
    : config_(std::move(config)), peer_(std::move(peer)), record_(kMaxRecordPayload) {
  ssl_.reset(SSL_new(config_->ctx()));
  ZORVIK_CHECK(ssl_ != nullptr, "SSL_new");
  BIO* bio = BIO_new(PeerBioMethod());
  ZORVIK_CHECK(bio != nullptr, "BIO_new");
  BIO_set_data(bio, peer_.get());
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_mtu(ssl_.get(), kMtu);
  SSL_set_accept_state(ssl_.get());
}

Conn::~Conn() { Close(); }

template <class Op, class DeadlineFn>
Result<int> Conn::Drive(Op op, DeadlineFn deadline_fn, const char* what) {
  for (;;) {
    MutexLock lock(mu_);
    if (closed_) return Fail(ClosedError(what));
    ERR_clear_error();
    const int r = op();
    if (r > 0) return r;
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(Error(kEof));
    if (err == SSL_ERROR_WANT_WRITE) {
      // A flight met a full send buffer: wait for room without the lock, then go on.
      lock.Unlock();
      auto room = peer_->WaitWritable(deadline_fn());
      if (!room) return Fail(room.error().Is(kClosed) ? ClosedError(what) : room.error());
      continue;
    }
    if (err != SSL_ERROR_WANT_READ) {
      if (psk_error_) return Fail(*psk_error_);
      if (peer_->Closed()) return Fail(ClosedError(what));
      return Fail(SslError(what, err));
    }
    timeval tv{};
    const bool timer = DTLSv1_get_timeout(ssl_.get(), &tv) == 1;
    lock.Unlock();

    const uint64_t changes = peer_->DeadlineChanges();  // before the deadline is read
    const std::optional<SteadyTime> deadline = deadline_fn();
    std::optional<SteadyTime> until = deadline;
    if (timer) {
      const SteadyTime t = std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                           std::chrono::microseconds(tv.tv_usec);
      if (!until || t < *until) until = t;
    }
    auto ready = peer_->WaitReadable(until, changes);
    if (ready) continue;
    if (ready.error().Is(kClosed)) return Fail(ClosedError(what));
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(ready.error());
    // The retransmission timer ran out: resend the last flight.
    lock.Lock();
    if (closed_) return Fail(ClosedError(what));
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) return Fail(SslError(what, SSL_ERROR_SSL));
  }
}

Result<void> Conn::RunHandshake(Duration limit) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  // From here on the device's records come straight from the kernel to this session's reader.
  // Taken before the handshake, so that only handshake records (which the handshake puts in
  // order itself) can still be on their way through the shared socket, never the first records
  // of the session.
  if (auto own = peer_->TakeOwnSocket(); !own) {
    log::Debug("DTLS peer keeps the shared socket", {{"addr", peer_->RemoteAddr().String()}, {"error", own.error()}});
  }
  auto r = Drive([&]() ZORVIK_REQUIRES(mu_) { return SSL_do_handshake(ssl_.get()); },
                 [&] { return std::optional<SteadyTime>(deadline); }, "dtls handshake");
  if (!r) {
    if (r.error().Is(kTimeout)) return Fail(HandshakeTimeout());
    return Fail(r.error());
  }
  {
    MutexLock lock(mu_);
    handshake_done_ = true;
    const char* identity = SSL_get_psk_identity(ssl_.get());
    if (identity == nullptr) return Fail("dtls handshake: session without a PSK identity");
    device_id_ = identity;
  }
  return {};
}

Result<std::string> Conn::Handshake(Duration limit) {
  auto r = RunHandshake(limit);
  peer_->HandshakeDone();
  if (!r) {
    log::Debug("DTLS handshake failed", {{"transport", "dtls"}, {"error", r.error()}});
    return Fail(r.error());
  }
  // A key serves one handshake only.
  config_->sessions().Delete(device_id_);
  return device_id_;
}

Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  MutexLock read_lock(read_mu_);
  {
    MutexLock lock(mu_);
    if (!handshake_done_ && !closed_) return Fail("dtls read: handshake not done");
  }
  auto read = [&]() ZORVIK_REQUIRES(mu_) {
    read_mu_.AssertHeld();  // by this Read, around Drive
    return SSL_read(ssl_.get(), record_.data(), static_cast<int>(record_.size()));
  };
  auto deadline = [&] {
    MutexLock lock(deadline_mu_);
    return read_deadline_;
  };
  ZORVIK_TRY_ASSIGN(const int n, Drive(read, deadline, "read"));
  const size_t len = static_cast<size_t>(n);
  if (len > buf.size()) {
    return Fail("dtls read: record of " + std::to_string(len) + " bytes does not fit the buffer of " +
                std::to_string(buf.size()));
  }
  std::copy_n(record_.begin(), len, buf.begin());
  return len;
}

net::WriteResult Conn::Write(std::span<const uint8_t> message) {
  if (message.empty()) return {};
  if (message.size() > kMaxRecordPayload) {
    return {0, Error("dtls write: message of " + std::to_string(message.size()) + " bytes exceeds a record")};
  }
  // One writer at a time: a write that met a full send buffer is retried with the same message,
  // and no other record may be started before it went out.
  MutexLock write_lock(write_mu_);
  for (;;) {
    {
      MutexLock lock(mu_);
      if (closed_) return {0, ClosedError("write")};
      if (!handshake_done_) return {0, Error("dtls write: handshake not done")};
      ERR_clear_error();
      const int r = SSL_write(ssl_.get(), message.data(), static_cast<int>(message.size()));
      if (r > 0) return {static_cast<size_t>(r), std::nullopt};
      const int err = SSL_get_error(ssl_.get(), r);
      if (peer_->Closed()) return {0, ClosedError("write")};
      if (err != SSL_ERROR_WANT_WRITE) return {0, SslError("dtls write", err)};
      ERR_clear_error();
    }
    // Waits for room without the session's lock, so the reader goes on decrypting meanwhile.
    if (auto room = peer_->WaitWritable(std::nullopt); !room) {
      return {0, room.error().Is(kClosed) ? ClosedError("write") : room.error()};
    }
  }
}

Status Conn::SetReadDeadline(std::optional<SteadyTime> deadline) {
  {
    MutexLock lock(deadline_mu_);
    read_deadline_ = deadline;
  }
  // A reader already waiting re-reads the deadline when woken.
  return peer_->SetReadDeadline(deadline);
}

Status Conn::Close() {
  close_once_.Do([&] {
    {
      MutexLock lock(mu_);
      if (handshake_done_) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());  // close_notify, once; the answer is not awaited
        ERR_clear_error();
      }
      closed_ = true;
    }
    peer_->Close();
  });
  return {};
}

// ---- DtlsListener ----

Result<std::unique_ptr<DtlsListener>> DtlsListener::Create(std::shared_ptr<net::PacketConn> dtls_lane,
                                                           config::Manager& cfg,
                                                           keyexchange::SessionStore& sessions) {
  std::unique_ptr<DtlsListener> l(new DtlsListener());
  ZORVIK_TRY_ASSIGN(l->config_, ServerConfig::Create(cfg, sessions));
  l->adapter_ = net::PacketListenerAdapter::Create(std::move(dtls_lane));
  return l;
}

Result<std::unique_ptr<Conn>> DtlsListener::Accept(std::stop_token st) {
  ZORVIK_TRY_ASSIGN(auto peer, adapter_->Accept(st));
  return std::make_unique<Conn>(config_, std::move(peer));
}

Status DtlsListener::Close() {
  if (adapter_) adapter_->Close();
  return {};
}

}  // namespace zorvik::dtls
