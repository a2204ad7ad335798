// The key exchange: how a paired device earns a DTLS session.
//
// On the key-exchange lane of the shared UDP port a device says hello and gets a stateless
// challenge; it then proves its Ed25519 key by signing that challenge with a fresh X25519 key, and
// receives, sealed and signed with the server's key, a one-time pre-shared key (PSK) for its DTLS
// handshake and five fresh hello tokens. Around the exchange sit the stores and limits that keep it
// cheap to serve and hard to abuse:
//
//   SessionStore      the PSKs handed out, single use, 30 s life
//   RateLimiter       a token bucket per source host
//   AggregateLimiter  one token bucket over all non-priority traffic
//   AddressVouch      source hosts that recently showed a live hello token
//   HelloTokens       the live tokens, mirrored from the device records of server.json
//   KexPriority       the lane classifier: which datagrams go to the priority queue
//
// The server owns them and opens the sockets; nothing here does I/O besides the configuration:
//
//   ZORVIK_TRY_ASSIGN(auto challenges, keyexchange::ChallengeStore::Create());
//   keyexchange::SessionStore sessions;
//   keyexchange::Handler handler(*manager, sessions, *challenges);
//   auto reply = handler.HandleRequest(datagram, got.addr);  // an error: log it, send nothing
//   if (reply && *reply) lane.ReplyTo(**reply, got.addr, got.local);
//
// PSKs, tokens, the challenge secret and ephemeral keys are never logged.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/crypto/crypto.h"
#include "src/net/udp_addr.h"

namespace zorvik::config {
class Manager;
}
namespace zorvik::net {
class PacketConn;
}

namespace zorvik::keyexchange {

// ---- Wire constants ----

inline constexpr uint8_t kMagicByte = 0xFE;
inline constexpr uint8_t kExchangeVersion = 2;
inline constexpr size_t kAuthPayloadSize = 128;
inline constexpr size_t kAuthResponseSize = 319;
inline constexpr size_t kChallengeSize = 32;
inline constexpr size_t kChallengeSeqOffset = 0;
inline constexpr size_t kChallengeTsOffset = 8;
inline constexpr size_t kChallengeMacOffset = 16;
inline constexpr size_t kChallengeMacLen = 16;
inline constexpr Duration kChallengeTtl = std::chrono::seconds(5);
inline constexpr size_t kPskSize = 32;
// The HKDF-SHA256 info label of the wrap key; the device app holds the same 16 bytes.
inline constexpr std::string_view kWrapKeyInfo = "zorvik-kex-wrap1";

// The one status byte of every reply.
inline constexpr uint8_t kStatusOk = 0;
inline constexpr uint8_t kStatusUnknownDevice = 1;
inline constexpr uint8_t kStatusVersionUnsupported = 2;
inline constexpr uint8_t kStatusBadSignature = 3;
inline constexpr uint8_t kStatusBadChallenge = 4;

// ---- Hello tokens ----

inline constexpr size_t kHelloTokenSize = 32;
inline constexpr size_t kHelloTokenBatch = 5;    // tokens in each auth answer
inline constexpr size_t kPairingTokenCount = 1;  // tokens in a pairing QR code

// ---- Stores and limits, as the server sets them ----

inline constexpr Duration kSessionTtl = std::chrono::seconds(30);              // life of a PSK
inline constexpr Duration kSessionCleanupInterval = std::chrono::seconds(10);  // sweep of expired PSKs
inline constexpr int kRateLimitCapacity = 10;
inline constexpr double kRateLimitRefill = 5;  // per second
inline constexpr Duration kRateLimitStaleAfter = std::chrono::seconds(60);
inline constexpr size_t kMaxBuckets = 4096;
inline constexpr int kKexCeilingBurst = 32;
inline constexpr double kKexCeilingRefill = 32;  // per second
inline constexpr Duration kVouchTtl = std::chrono::seconds(30);
inline constexpr size_t kMaxVouchedSources = 256;

using Psk = crypto::Secret<kPskSize>;
using TokenBatch = crypto::Secret<kHelloTokenSize * kHelloTokenBatch>;

namespace internal {
// Runs tick every interval on a thread of its own until Stop, which wakes it at once. The
// interval is real time; what a tick does reads the injected clock.
class Ticker {
 public:
  Ticker(Duration interval, std::function<void()> tick);
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void Stop();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::once_flag stop_once_;
  std::jthread thread_;
};
}  // namespace internal

// The one-time PSKs handed out by successful exchanges, until the DTLS handshake takes one
// (Delete), it expires, or the device is revoked.
class SessionStore {
 public:
  explicit SessionStore(Clock& clock = RealClock(), Duration ttl = kSessionTtl,
                        Duration cleanup_interval = kSessionCleanupInterval);
  ~SessionStore() { Stop(); }
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Replaces any earlier PSK of the device; it lives for the store's ttl.
  void Store(std::string_view device_id, crypto::Bytes psk);
  // The device's PSK while now is not after its expiry; it stays in place.
  std::optional<Psk> Peek(std::string_view device_id) const;
  void Delete(std::string_view device_id);
  // Ends the sweeping thread at once; later calls do nothing.
  void Stop();

  // One sweep: drops every entry whose expiry is before now.
  void Sweep();
  size_t Len() const;

 private:
  struct Entry {
    Psk psk;
    SteadyTime expiry;
  };
  Clock& clock_;
  const Duration ttl_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  internal::Ticker sweeper_;  // last: starts once the rest is ready
};

// A token bucket per key (the source host): a burst of `capacity`, refilled at `refill_rate`
// per second. Buckets idle for `stale_after` are collected every stale_after / 2.
class RateLimiter {
 public:
  RateLimiter(int capacity, double refill_rate, Duration stale_after, Clock& clock = RealClock());
  ~RateLimiter() { Stop(); }
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether one request from key may pass; a refused request still counts as seen.
  bool Allow(std::string_view key);
  // Ends the collecting thread at once; later calls do nothing.
  void Stop();

  // One collection: drops buckets last seen stale_after or more ago.
  void Collect();
  size_t Len() const;

 private:
  struct Bucket {
    double tokens;
    SteadyTime last_time;
    SteadyTime last_seen;
  };
  Clock& clock_;
  const double capacity_;
  const double refill_rate_;
  const Duration stale_after_;
  mutable std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  internal::Ticker collector_;
};

// One token bucket over every non-priority key-exchange datagram, whatever its source.
class AggregateLimiter {
 public:
  AggregateLimiter(int capacity = kKexCeilingBurst, double refill_rate = kKexCeilingRefill,
                   Clock& clock = RealClock());
  bool Allow();

 private:
  Clock& clock_;
  std::mutex mu_;
  const double capacity_;
  const double refill_rate_;
  double tokens_;
  SteadyTime last_time_;
};

// Source hosts that showed a live hello token, for a short while (the port does not matter).
class AddressVouch {
 public:
  explicit AddressVouch(Duration ttl = kVouchTtl, Clock& clock = RealClock());
  // Vouches for the host for ttl, extending an existing vouch; at the cap the vouch that
  // expires first makes room. An address without an IP is ignored.
  void Add(const net::UdpAddr& addr);
  bool Vouched(const net::UdpAddr& addr) const;
  size_t Len() const;

 private:
  Clock& clock_;
  const Duration ttl_;
  mutable std::mutex mu_;
  std::map<std::string, SteadyTime, std::less<>> entries_;
};

// The live hello tokens, each owned by one device, mirrored from the device records.
class HelloTokens {
 public:
  // Loads every stored token that decodes to 32 bytes; others stay in the file, unused. Without
  // a configuration the set starts empty and cannot refill.
  explicit HelloTokens(config::Manager* cfg);

  // Whether raw is a live token; consumes nothing.
  bool Known(crypto::Bytes raw) const;
  // Takes a live token out of the set and out of its owner's record; the owner, or nullopt when
  // it was not live. A failed save is ignored: the token stays in the file but is dead for the run.
  std::optional<std::string> Consume(crypto::Bytes raw);
  // Five new tokens for the device: saved in its record in place of the stored ones, then made
  // live in place of its live ones. On failure the live set is left as it was.
  Result<TokenBatch> Refill(std::string_view device_id);
  // Replaces the device's live tokens by those of `encoded` that decode to 32 bytes; the
  // configuration is not touched. An empty list only removes.
  void Adopt(std::string_view device_id, const std::vector<std::string>& encoded);

  // One fresh token for a pairing QR code.
  static Result<std::array<uint8_t, kHelloTokenSize>> NewBatch();
  // The text form of each whole 32-byte token of a batch, in order.
  static std::vector<std::string> EncodeBatch(crypto::Bytes raw);

 private:
  void ReplaceLocked(std::string_view device_id, const std::vector<std::string>& raw_tokens);

  config::Manager* cfg_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> live_;  // raw token -> device id
};

namespace internal {
// tokens without every entry equal to drop (compared in constant time), the rest in order.
std::vector<std::string> WithoutToken(const std::vector<std::string>& tokens, std::string_view drop);
// The i-th 32-byte token of a batch.
crypto::Bytes TokenAt(crypto::Bytes batch, size_t i);
}  // namespace internal

// Stateless challenges: a sequence number and issue time, bound to the device by a MAC under a
// secret that lives only as long as the store. Each device can redeem a challenge once, and only
// one newer than any it redeemed before.
class ChallengeStore {
 public:
  static Result<std::unique_ptr<ChallengeStore>> Create(Clock& clock = RealClock(),
                                                        Duration ttl = kChallengeTtl);
  ~ChallengeStore();

  Result<std::array<uint8_t, kChallengeSize>> Generate(std::string_view device_id);
  // MAC right, and 0 <= age < ttl on the wall clock.
  bool Verify(std::string_view device_id, crypto::Bytes challenge) const;
  // Verify, then accept only a sequence number above the device's highest redeemed one.
  bool Redeem(std::string_view device_id, crypto::Bytes challenge);

 private:
  ChallengeStore(Clock& clock, Duration ttl) : clock_(clock), ttl_(ttl) {}
  Result<std::array<uint8_t, crypto::kSha256Size>> Mac(std::string_view device_id, crypto::Bytes head) const;

  Clock& clock_;
  const Duration ttl_;
  crypto::Secret<32> secret_;
  std::atomic<uint64_t> seq_{0};
  std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> highest_;
};

// The key-exchange lane's priority test: a hello carrying a live token, or an auth from a
// vouched host. Cheap and lock-light: it runs on the socket reader for every datagram. It refers
// to the handler's token set and vouch, so it is valid while the handler lives.
class KexPriority {
 public:
  KexPriority(const HelloTokens& tokens, const AddressVouch& vouch) : tokens_(&tokens), vouch_(&vouch) {}
  bool operator()(std::span<const uint8_t> datagram, const net::UdpAddr& addr) const;

 private:
  const HelloTokens* tokens_;
  const AddressVouch* vouch_;
};

// Answers key-exchange datagrams. The configuration, session store and challenge store must
// outlive it; it owns its address vouch and hello tokens.
class Handler {
 public:
  Handler(config::Manager& cfg, SessionStore& store, ChallengeStore& challenges, Clock& clock = RealClock());

  // The reply to send back to the source, none, or an error (no reply; the caller logs it).
  Result<std::optional<std::vector<uint8_t>>> HandleRequest(std::span<const uint8_t> packet,
                                                            const net::UdpAddr& client_addr);

  HelloTokens& Tokens() { return tokens_; }
  const AddressVouch& Vouch() const { return vouch_; }
  KexPriority Priority() const { return KexPriority(tokens_, vouch_); }

 private:
  Result<std::optional<std::vector<uint8_t>>> HandleHello(std::string_view device_id);
  Result<std::optional<std::vector<uint8_t>>> HandleAuth(std::string_view device_id, crypto::Bytes payload);

  config::Manager& cfg_;
  SessionStore& store_;
  ChallengeStore& challenges_;
  AddressVouch vouch_;
  HelloTokens tokens_;
};

// ---- The key-exchange loop ----

inline constexpr size_t kLoopBufferSize = 1024;  // one key-exchange datagram

// The limits the loop applies before the handler sees a datagram.
struct LoopLimits {
  RateLimiter& per_host;        // per source host, on every datagram
  AggregateLimiter& aggregate;  // on every datagram that is not a priority one
};

// Reads the key-exchange lane until a read fails (the lane closed at the end of the listening
// period): per-host limit, then the aggregate ceiling for non-priority datagrams, then the handler,
// whose reply goes back to the source through the lane. Drops are logged at Debug, handler and
// write errors at Warn.
void RunLoop(net::PacketConn& lane, const LoopLimits& limits, const KexPriority& priority, Handler& handler);

}  // namespace zorvik::keyexchange
