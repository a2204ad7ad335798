// What must hold when the key-exchange handler answers any sequence of datagrams. Shared by the
// fuzz target and the unit test that replays the checked-in corpus.
//
// The subject is Handler::HandleRequest with a real configuration store (one paired device), a
// real session store and the handler's clock set by the input, so that inputs reach past the
// header checks: the device simulator builds well-formed hellos and auths over the challenges
// the handler just issued, which the input may then corrupt.
//
// Input layout: a script of steps, each an opcode byte (low two bits) and its operands:
//   0 len bytes…              a datagram of the input's own bytes
//   1                         the simulator's hello; with bit 4 set it carries a hello token
//                             (the next byte picks which: one the device holds, or a dead one)
//   2 n (pos xor)×n           the simulator's auth over the last challenge, then n byte flips;
//                             only the first kMaxAuthsPerInput of these are sent, the rest are
//                             read and skipped
//   3 t                       the clock moves on by t × 50 ms
// Bit 7 of the opcode sends the datagram from a second address.
//
// Every input starts from the same state: the device holds only its pairing token and has no
// session, whatever the inputs before it did.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/input.h"
#include "fuzz/paired_config.h"
#include "src/base/base64.h"
#include "src/keyexchange/keyexchange.h"
#include "testing/device_sim/kex_client.h"
#include "testing/manual_clock.h"

namespace zorvik::fuzzcheck {

// What lives across inputs: the configuration with its paired device, the session store and
// the clock. Each input gets a fresh challenge store and handler, as a new listening period does,
// and leaves the store and sessions as it found them.
class KexRig {
 public:
  KexRig() : sessions_(clock_) {}
  PairedConfig& paired() { return paired_; }
  testing::ManualClock& clock() { return clock_; }
  keyexchange::SessionStore& sessions() { return sessions_; }
  // Undoes what an input changed: the tokens it was given or spent, the session it opened.
  void Restore() {
    paired_.RestoreTokens();
    sessions_.Delete(paired_.device().id);
  }

 private:
  PairedConfig paired_;
  testing::ManualClock clock_;
  keyexchange::SessionStore sessions_;
};

namespace kexcheck {

// Each of the device's auths costs two signatures, a verification and three X25519 operations,
// and a long input holds hundreds of them. Eight is more than any behaviour needs (an auth, its
// replay, a stale one, a refill after spent tokens, an auth from the second address) and keeps
// the cost of an input bounded.
inline constexpr int kMaxAuthsPerInput = 8;

inline uint64_t SeqOf(std::span<const uint8_t> challenge) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | challenge[i];
  return v;
}

// The shape every reply has: magic, version, status; a bare status, a challenge or an answer.
inline std::string CheckShape(std::span<const uint8_t> reply) {
  if (reply.size() < 3 || reply[0] != keyexchange::kMagicByte || reply[1] != keyexchange::kExchangeVersion) {
    return "reply without the magic and version";
  }
  if (reply[2] != keyexchange::kStatusOk) return reply.size() == 3 ? "" : "status reply with a body";
  if (reply.size() != 3 + keyexchange::kChallengeSize && reply.size() != keyexchange::kAuthResponseSize) {
    return "OK reply of " + std::to_string(reply.size()) + " bytes";
  }
  return "";
}

}  // namespace kexcheck

// An empty string when every property holds, otherwise what broke.
inline std::string CheckKex(KexRig& rig, std::span<const uint8_t> data) {
  using namespace std::chrono_literals;
  namespace kx = keyexchange;
  static const net::UdpAddr kPhone = *net::UdpAddr::Parse("192.168.1.50:50123");
  static const net::UdpAddr kOther = *net::UdpAddr::Parse("10.0.0.7:4000");

  struct RestoreOnReturn {
    KexRig& rig;
    ~RestoreOnReturn() { rig.Restore(); }
  } restore{rig};
  PairedConfig& paired = rig.paired();
  const std::string& id = paired.device().id;
  auto challenges = kx::ChallengeStore::Create(rig.clock());
  if (!challenges) return "challenge store: " + challenges.error().Text();
  kx::Handler handler(paired.manager(), rig.sessions(), **challenges, rig.clock());
  device_sim::KexClient client(paired.device(), paired.server_public());

  struct Issued {
    std::array<uint8_t, kx::kChallengeSize> bytes{};
    SteadyTime at;
  };
  std::optional<Issued> last;
  uint64_t highest_redeemed = 0;
  std::optional<device_sim::Session> session;
  int auths = 0;
  // The simulator's last auth and the challenge it signed: sending the same challenge again
  // reuses it (the simulator still holds its ephemeral key), which saves a signature.
  std::optional<std::pair<std::array<uint8_t, kx::kChallengeSize>, std::vector<uint8_t>>> signed_last;

  Input in(data);
  while (!in.Done()) {
    const uint8_t op = in.Byte();
    const net::UdpAddr& from = (op & 0x80) != 0 ? kOther : kPhone;
    std::vector<uint8_t> datagram;
    enum class Kind { kRaw, kHello, kAuth } kind = Kind::kRaw;
    bool clean_auth = false;  // the simulator's auth exactly as it signed it
    std::optional<std::vector<uint8_t>> token;
    switch (op & 3) {
      case 0: {
        auto bytes = in.Take(in.Byte());
        datagram.assign(bytes.begin(), bytes.end());
        break;
      }
      case 1: {
        kind = Kind::kHello;
        if ((op & 0x10) == 0) {
          datagram = client.Hello();
          break;
        }
        const uint8_t pick = in.Byte();
        if (session && pick % 2 == 0) {
          const auto& t = session->tokens[(pick / 2) % session->tokens.size()];
          token.emplace(t.begin(), t.end());
        } else if (auto stored = paired.StoredTokens(); !stored.empty() && pick % 4 == 1) {
          token = Base64UrlDecode(stored[(pick / 4) % stored.size()]).value_or(std::vector<uint8_t>{});
        } else {
          token.emplace(kx::kHelloTokenSize, pick);  // most likely dead
        }
        token->resize(kx::kHelloTokenSize);
        datagram = client.HelloWithToken(*token);
        break;
      }
      case 2: {
        kind = Kind::kAuth;
        const uint8_t flips = in.Byte() % 4;
        if (++auths > kexcheck::kMaxAuthsPerInput) {
          (void)in.Take(2 * size_t{flips});
          continue;
        }
        std::array<uint8_t, kx::kChallengeSize> c{};
        if (last) c = last->bytes;
        if (!signed_last || signed_last->first != c) {
          auto signed_auth = client.Auth(c);
          if (!signed_auth) return "simulator auth: " + signed_auth.error().Text();
          signed_last.emplace(c, std::move(*signed_auth));
        }
        const std::vector<uint8_t>& signed_auth = signed_last->second;
        datagram = signed_auth;
        for (uint8_t i = 0; i < flips; ++i) {
          const size_t pos = in.Byte() % datagram.size();
          datagram[pos] ^= in.Byte();
        }
        clean_auth = datagram == signed_auth;
        break;
      }
      default:
        rig.clock().Advance(50ms * in.Byte());
        continue;
    }

    const bool token_live = token && handler.Tokens().Known(*token);
    (void)handler.Priority()(datagram, from);
    auto result = handler.HandleRequest(datagram, from);
    if (!result) {
      if (result.error().Text().empty()) return "error without text";
      if (kind == Kind::kHello || clean_auth) return "well-formed request failed: " + result.error().Text();
      continue;
    }
    if (!*result) return "answered nothing without an error";
    const std::vector<uint8_t>& reply = **result;
    if (std::string shape = kexcheck::CheckShape(reply); !shape.empty()) return shape;
    if (datagram.size() >= 2 && datagram[1] != kx::kExchangeVersion &&
        reply != std::vector<uint8_t>{kx::kMagicByte, kx::kExchangeVersion, kx::kStatusVersionUnsupported}) {
      return "a foreign version was not told so";
    }
    const bool ok = reply[2] == kx::kStatusOk;

    if (token) {
      // A live token is spent (in memory and in the file) and vouches for its sender.
      if (handler.Tokens().Known(*token)) return "a hello token stayed live after its hello";
      const auto stored = paired.StoredTokens();
      if (std::ranges::find(stored, Base64UrlEncode(*token)) != stored.end()) {
        return "a spent hello token stayed in the configuration";
      }
      if (token_live && !handler.Vouch().Vouched(from)) return "a live token did not vouch for its sender";
    }

    if (ok && reply.size() == 3 + kx::kChallengeSize) {
      // Challenges go only to the paired device.
      const size_t id_len = datagram[2];
      if (std::string_view(reinterpret_cast<const char*>(datagram.data()) + 3, id_len) != id) {
        return "a challenge for a device that is not paired";
      }
      last = Issued{};
      std::copy_n(reply.begin() + 3, kx::kChallengeSize, last->bytes.begin());
      last->at = rig.clock().Now();
      if (!client.ReadHelloAnswer(reply)) return "the simulator cannot read the challenge";
      continue;
    }
    if (kind == Kind::kHello) return "the paired device's hello got no challenge";

    const bool answered = ok && reply.size() == kx::kAuthResponseSize;
    if (answered && !clean_auth) return "an auth the device did not sign was answered";
    if (!clean_auth) continue;
    // The device's own auth passes exactly when its challenge is live and newer than any redeemed.
    const bool fresh = last && rig.clock().Now() - last->at < kx::kChallengeTtl &&
                       kexcheck::SeqOf(last->bytes) > highest_redeemed;
    if (!fresh) {
      if (reply != std::vector<uint8_t>{kx::kMagicByte, kx::kExchangeVersion, kx::kStatusBadChallenge}) {
        return "a stale or spent challenge was not refused as such";
      }
      continue;
    }
    if (!answered) return "the device's auth over a live challenge was refused";
    highest_redeemed = kexcheck::SeqOf(last->bytes);
    auto opened = client.ReadAuthAnswer(reply);
    if (!opened) return "the device cannot open the answer: " + opened.error().Text();
    session = *opened;
    // The five tokens the device got are the ones stored, and the PSK is the one DTLS will find.
    const auto stored = paired.StoredTokens();
    if (stored.size() != session->tokens.size()) return "stored tokens differ in number from the sent ones";
    for (size_t i = 0; i < stored.size(); ++i) {
      if (stored[i] != Base64UrlEncode(session->tokens[i])) return "a stored token differs from the sent one";
    }
    auto psk = rig.sessions().Peek(id);
    if (!psk || !std::ranges::equal(psk->span(), session->psk)) return "the session store holds another PSK";
  }
  return "";
}

}  // namespace zorvik::fuzzcheck
