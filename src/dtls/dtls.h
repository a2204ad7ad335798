// DTLS 1.2 with pre-shared keys over the shared UDP port: the server's side of a device session.
//
// The server's DTLS configuration is fixed: DTLS 1.2 only, the one cipher suite
// TLS_PSK_WITH_AES_128_GCM_SHA256, no certificate and no identity hint. The PSK identity is the
// device identifier; the key is the one-time key of the device's last key exchange, taken from the
// session store and spent by a successful handshake.
//
// A Conn runs one session over a PeerConn of the packet adapter. One mutex guards every call into
// the TLS library; every wait (for a datagram, the retransmission timer, a deadline, room in a
// full send buffer) happens outside it, so one reader and several writers can share a session.
// Writers take turns (a write held up by a full send buffer must be retried before another
// record starts). Each Read returns exactly one record and each Write sends one message as one
// record. From the start of the handshake the session's peer reads from a socket of its own, so
// a record goes from the kernel to the reader's thread directly.
//
//   ZORVIK_TRY_ASSIGN(auto listener, dtls::DtlsListener::Create(mux.DtlsLane(), cfg, sessions));
//   ZORVIK_TRY_ASSIGN(auto conn, listener->Accept());
//   auto device = conn->Handshake();   // the device identifier, or the reason it failed
//   conn->Read(buf); conn->Write(msg); conn->Close();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/base/once.h"
#include "src/base/unique_fd.h"
#include "src/keyexchange/keyexchange.h"
#include "src/net/packet_adapter.h"
#include "src/net/stream.h"
#include "src/protocol/message_writer.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zorvik::config {
class Manager;
}

namespace zorvik::dtls {

// OpenSSL's free functions for the handles below, so that this header needs none of its headers.
void FreeSslCtx(SSL_CTX* ctx);
void FreeSsl(SSL* ssl);

inline constexpr Duration kHandshakeTimeout = std::chrono::seconds(5);
inline constexpr size_t kMtu = 1400;
// The largest plaintext a record carries.
inline constexpr size_t kMaxRecordPayload = 16384;

// The server's DTLS configuration and where its PSK callback looks keys up; shared by every
// connection of a listener.
class ServerConfig {
 public:
  static Result<std::shared_ptr<ServerConfig>> Create(config::Manager& cfg,
                                                      keyexchange::SessionStore& sessions);
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  config::Manager& cfg() const { return cfg_; }
  keyexchange::SessionStore& sessions() const { return sessions_; }
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  ServerConfig(config::Manager& cfg, keyexchange::SessionStore& sessions) : cfg_(cfg), sessions_(sessions) {}
  config::Manager& cfg_;
  keyexchange::SessionStore& sessions_;
  CHandle<SSL_CTX, FreeSslCtx> ctx_;
};

// The PSK lookup behind the callback: the key of a configured device's fresh key exchange, or
// "device not in allowlist: <id>" / "no session PSK for device <id> (key exchange required)".
Result<keyexchange::Psk> LookupPsk(config::Manager& cfg, keyexchange::SessionStore& sessions,
                                   std::string_view identity);

class Conn final : public protocol::MessageWriter, public net::ReadDeadliner, public net::Closer {
 public:
  Conn(std::shared_ptr<ServerConfig> config, std::shared_ptr<net::PeerConn> peer);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The handshake, at most `limit`. Whatever its outcome the peer stops counting as a pending
  // handshake. A failure is logged at Debug "DTLS handshake failed" and returned (a refused PSK
  // with the lookup's own text). On success: the device identifier the device proved, whose
  // one-time key is deleted from the session store.
  Result<std::string> Handshake(Duration limit = kHandshakeTimeout);

  // One record into buf. A record larger than buf is an error (the record is lost). The peer's
  // close_notify is kEof; the read deadline kTimeout; Close kClosed.
  Result<size_t> Read(std::span<uint8_t> buf);
  // One message as one record (at most kMaxRecordPayload bytes). Callable from several threads.
  net::WriteResult Write(std::span<const uint8_t> message) override;
  Status SetReadDeadline(std::optional<SteadyTime> deadline) override;
  // Once: sends close_notify (after a completed handshake) and closes the peer, which wakes a
  // blocked reader.
  Status Close() override;

  const net::UdpAddr& RemoteAddr() const { return peer_->RemoteAddr(); }
  // The device identifier, once the handshake succeeded.
  const std::string& DeviceId() const { return device_id_; }

 private:
  friend unsigned int PskCallback(SSL*, const char*, unsigned char*, unsigned int);
  // Runs op under the mutex until it succeeds; waits outside it for datagrams, the
  // retransmission timer and the deadline (re-read through `deadline` on every round).
  template <class Op, class DeadlineFn>
  Result<int> Drive(Op op, DeadlineFn deadline, const char* what);
  Result<void> RunHandshake(Duration limit);

  const std::shared_ptr<ServerConfig> config_;
  const std::shared_ptr<net::PeerConn> peer_;
  Mutex write_mu_;  // one Write at a time, held across its waits for room
  Mutex mu_;        // every SSL_* call on ssl_
  // Freed after Close, before config_ and its context.
  CHandle<SSL, FreeSsl> ssl_ ZORVIK_GUARDED_BY(mu_);
  bool handshake_done_ ZORVIK_GUARDED_BY(mu_) = false;
  bool closed_ ZORVIK_GUARDED_BY(mu_) = false;
  std::optional<Error> psk_error_ ZORVIK_GUARDED_BY(mu_);  // set by the PSK callback
  std::string device_id_;                                  // set once by the handshake, read after it
  Mutex deadline_mu_;
  std::optional<SteadyTime> read_deadline_ ZORVIK_GUARDED_BY(deadline_mu_);
  Mutex read_mu_;
  std::vector<uint8_t> record_ ZORVIK_GUARDED_BY(read_mu_);  // the record buffer of Read
  Once close_once_;
};

class DtlsListener {
 public:
  // Builds the packet adapter over the DTLS lane and the server configuration.
  static Result<std::unique_ptr<DtlsListener>> Create(std::shared_ptr<net::PacketConn> dtls_lane,
                                                      config::Manager& cfg,
                                                      keyexchange::SessionStore& sessions);
  ~DtlsListener() { Close(); }

  // The next new peer as a connection whose handshake has not run yet; kClosed once closed.
  Result<std::unique_ptr<Conn>> Accept(std::stop_token st = {});
  // Closes the adapter and every peer. Safe to call more than once.
  Status Close();
  net::UdpAddr Addr() const { return adapter_->Addr(); }
  net::PacketListenerAdapter& adapter() { return *adapter_; }

 private:
  DtlsListener() = default;
  std::shared_ptr<ServerConfig> config_;
  std::unique_ptr<net::PacketListenerAdapter> adapter_;
};

using DtlsConn = Conn;
using Listener = DtlsListener;  // the shorter name of the first version

}  // namespace zorvik::dtls
