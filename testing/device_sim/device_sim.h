// The device simulator: one device on the network, as the server's end-to-end tests need it.
//
// It talks to the server's UDP port from a source address of the test's choosing (127.0.N.1 or
// ::1), over one connected UDP socket: raw datagrams, the key exchange (KexClient), and a DTLS 1.2
// PSK session on OpenSSL's own datagram BIO. It uses nothing of the server's network code. Every
// receive takes a time limit.
//
//   auto sim = device_sim::DeviceSim::Create(dev, server_pub, {"127.0.0.1", port, "127.0.3.1"});
//   ZORVIK_TRY((*sim)->KeyExchange());          // PSK and hello tokens
//   ZORVIK_TRY((*sim)->Handshake());            // DTLS with that PSK, identity = device id
//   (*sim)->Send(device_sim::wire::Version());  // one record
//   auto caps = (*sim)->Receive(2s);            // one record, kTimeout at the limit
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "testing/device_sim/kex_client.h"
#include "testing/device_sim/wire.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zorvik::device_sim {

struct Endpoint {
  std::string server_ip = "127.0.0.1";  // "127.0.0.1" or "::1"
  uint16_t port = 0;
  std::string source_ip = "127.0.0.1";  // 127.0.N.1 or ::1
};

inline constexpr char kDefaultCipher[] = "PSK-AES128-GCM-SHA256";

class DeviceSim {
 public:
  static Result<std::unique_ptr<DeviceSim>> Create(PairedDevice device,
                                                   std::array<uint8_t, 32> server_public_key,
                                                   Endpoint endpoint);
  ~DeviceSim();
  DeviceSim(const DeviceSim&) = delete;
  DeviceSim& operator=(const DeviceSim&) = delete;

  // ---- Raw datagrams ----
  Status SendRaw(std::span<const uint8_t> datagram);
  // The next datagram; kTimeout at the limit.
  Result<std::vector<uint8_t>> ReceiveRaw(Duration limit);
  // "127.0.3.1:40123" / "[::1]:40123": the address the server sees.
  std::string LocalAddr() const;
  // Grows the socket's receive buffer, for tests that let many records queue up.
  Status SetReceiveBuffer(int bytes);

  // ---- Key exchange ----
  // Hello (with a hello token when one from an earlier exchange is left), auth; keeps the PSK
  // and the new tokens. A status reply is an error carrying StatusReply.
  Result<Session> KeyExchange(Duration limit = std::chrono::seconds(2));
  // One key-exchange request and its answer; DTLS records that arrive meanwhile are skipped.
  Result<std::vector<uint8_t>> Exchange(std::span<const uint8_t> request,
                                        Duration limit = std::chrono::seconds(2));
  KexClient& kex() { return kex_; }
  const std::optional<Session>& session() const { return session_; }
  std::vector<std::array<uint8_t, 32>>& tokens() { return tokens_; }

  // ---- DTLS ----
  // Handshake with the last key exchange's PSK and the device identifier.
  Status Handshake(Duration limit = std::chrono::seconds(6));
  // Handshake with an identity, key and cipher list of the test's choosing.
  Status HandshakeWith(const std::string& identity, std::span<const uint8_t> psk, const std::string& cipher,
                       Duration limit);
  // Sends a ClientHello and then says nothing more.
  Status StartHandshakeThenGoSilent(std::span<const uint8_t> psk);
  // One message as one record. `on_datagram`, when given, runs once the record is sealed, just
  // before its datagram is handed to the socket (a benchmark stamps the send there, after the
  // device's own encryption).
  Status Send(std::span<const uint8_t> message, const std::function<void()>& on_datagram = {});
  // One record; kTimeout at the limit, kEof on the server's close_notify.
  Result<std::vector<uint8_t>> Receive(Duration limit = std::chrono::seconds(2));
  // Ends the session: with close_notify, or silently (the server then sees only silence).
  void CloseDtls(bool notify = true);

  const PairedDevice& device() const { return kex_.device(); }

 private:
  DeviceSim(int fd, KexClient kex) : fd_(fd), kex_(std::move(kex)) {}
  Status NewSession(const std::string& identity, std::span<const uint8_t> psk, const std::string& cipher);
  // Waits for the socket (or the DTLS timer) up to `until`; false at the limit.
  bool WaitReadable(SteadyTime until);

  friend unsigned int SimPskCallback(SSL*, const char*, char*, unsigned int, unsigned char*, unsigned int);

  int fd_;
  KexClient kex_;
  std::optional<Session> session_;
  std::vector<std::array<uint8_t, 32>> tokens_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string identity_;
  std::vector<uint8_t> psk_;
};

}  // namespace zorvik::device_sim
