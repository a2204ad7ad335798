/*
 * Builds the device's key-exchange datagrams and reads the server's two answers. Every outgoing
 * datagram starts with the Header prefix, and every answer passes CheckAnswerStart before its
 * exact size is checked. Auth must come before ReadAuthAnswer: Auth stores the challenge and the
 * ephemeral key pair in the object, and ReadAuthAnswer rebuilds the signed transcript and the
 * X25519 secret from them. AuthWithEphemeral stores only the public key and leaves the private key
 * as the last Auth set it.
 */
#include "testing/device_sim/kex_client.h"

#include <algorithm>
#include <cstring>

#include "src/base/base64.h"

namespace zorvik::device_sim {

namespace {

// The device app's own copies of the wire constants.
constexpr uint8_t kMagic = 0xFE;
constexpr uint8_t kVersion = 0x02;
constexpr uint8_t kOk = 0x00;
constexpr size_t kHelloAnswerSize = 35;  // 0xFE 0x02 0x00 challenge(32)
constexpr size_t kAuthAnswerSize = 319;  // 0xFE 0x02 0x00 eph(32) nonce(12) box(208) sig(64)
constexpr size_t kBoxSize = 208;         // (32 + 5 * 32) + tag(16)
constexpr size_t kTokenCount = 5;
// HKDF info of the wrap key: 16 ASCII bytes, no terminator.
constexpr char kWrapInfo[] = "zorvik-kex-wrap1";

// Common prefix of every device datagram: magic, version, one length byte, then the identifier's
// characters; a 22-character identifier gives a 25-byte prefix.
std::vector<uint8_t> Header(const std::string& id) {
  std::vector<uint8_t> p{kMagic, kVersion, static_cast<uint8_t>(id.size())};
  p.insert(p.end(), id.begin(), id.end());
  return p;
}

// First check shared by both answers: anything under three bytes or with the wrong magic or
// version is not an answer. A non-OK status is accepted only as exactly three bytes, and then
// becomes an error whose StatusReply payload carries the status byte, so a caller can tell a
// refusal from a malformed reply.
Status CheckAnswerStart(std::span<const uint8_t> reply) {
  if (reply.size() < 3 || reply[0] != kMagic || reply[1] != kVersion) {
    return Fail("not a key-exchange reply (" + std::to_string(reply.size()) + " bytes)");
  }
  if (reply[2] != kOk) {
    if (reply.size() != 3) return Fail("status reply of " + std::to_string(reply.size()) + " bytes");
    return Fail(Error::WithPayload("status " + std::to_string(reply[2]), StatusReply{reply[2]}));
  }
  return {};
}

}  // namespace

std::string PairedDevice::PublicKeyText() const { return Base64UrlEncode(public_key); }

// Draws 16 random bytes for the identifier and 32 for the seed, then derives the public key from
// the seed; any failing draw or derivation returns that error.
Result<PairedDevice> NewDevice() {
  PairedDevice d;
  std::array<uint8_t, 16> id{};
  ZORVIK_TRY(crypto::RandomBytes(id));
  d.id = Base64UrlEncode(id);
  ZORVIK_TRY(crypto::RandomBytes(d.seed));
  ZORVIK_TRY_ASSIGN(d.public_key, crypto::Ed25519PublicKey(d.seed));
  return d;
}

KexClient::KexClient(PairedDevice device, std::array<uint8_t, 32> server_public_key)
    : device_(std::move(device)), server_public_key_(server_public_key) {}

std::vector<uint8_t> KexClient::Hello() const { return Header(device_.id); }

// The token bytes follow the prefix unframed, so the server can only find their length from the
// datagram size.
std::vector<uint8_t> KexClient::HelloWithToken(std::span<const uint8_t> token) const {
  auto p = Header(device_.id);
  p.insert(p.end(), token.begin(), token.end());
  return p;
}

// The challenge is bytes 3 to 34 of the 35-byte answer; it is returned, not stored, so the caller
// hands it back to Auth.
Result<std::array<uint8_t, 32>> KexClient::ReadHelloAnswer(std::span<const uint8_t> reply) const {
  ZORVIK_TRY(CheckAnswerStart(reply));
  if (reply.size() != kHelloAnswerSize)
    return Fail("hello answer of " + std::to_string(reply.size()) + " bytes");
  std::array<uint8_t, 32> challenge{};
  std::copy_n(reply.begin() + 3, 32, challenge.begin());
  return challenge;
}

Result<std::vector<uint8_t>> KexClient::Auth(std::span<const uint8_t> challenge) {
  // Each Auth overwrites the stored private key, so only the answer to the most recent Auth can be
  // opened.
  ZORVIK_TRY(crypto::RandomBytes(ephemeral_.span()));
  ZORVIK_TRY_ASSIGN(auto pub, crypto::X25519PublicKey(ephemeral_));
  return AuthWithEphemeral(challenge, pub);
}

Result<std::vector<uint8_t>> KexClient::AuthWithEphemeral(std::span<const uint8_t> challenge,
                                                          std::span<const uint8_t> ephemeral_public) {
  // Both inputs are copied into challenge_ and ephemeral_public_, which ReadAuthAnswer later needs
  // to rebuild the server's transcript.
  if (challenge.size() != 32 || ephemeral_public.size() != 32) return Fail("challenge and key are 32 bytes");
  std::copy(challenge.begin(), challenge.end(), challenge_.begin());
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), ephemeral_public_.begin());

  // The device signs challenge || its ephemeral public key || its identifier.
  std::vector<uint8_t> msg(challenge_.begin(), challenge_.end());
  msg.insert(msg.end(), ephemeral_public_.begin(), ephemeral_public_.end());
  msg.insert(msg.end(), device_.id.begin(), device_.id.end());
  ZORVIK_TRY_ASSIGN(auto sig, crypto::Ed25519Sign(device_.seed, msg));

  // Payload: ephemeral public key (32), challenge (32), signature (64).
  auto p = Header(device_.id);
  // With a 22-character identifier the datagram is 25 + 32 + 32 + 64 = 153 bytes.
  p.insert(p.end(), ephemeral_public_.begin(), ephemeral_public_.end());
  p.insert(p.end(), challenge_.begin(), challenge_.end());
  p.insert(p.end(), sig.begin(), sig.end());
  return p;
}

Result<Session> KexClient::ReadAuthAnswer(std::span<const uint8_t> reply) const {
  ZORVIK_TRY(CheckAnswerStart(reply));
  if (reply.size() != kAuthAnswerSize)
    return Fail("auth answer of " + std::to_string(reply.size()) + " bytes");
  // Offsets follow from the fixed layout after the 3-byte header: server key 3 to 34, nonce 35 to
  // 46, the 208-byte box 47 to 254, signature 255 to 318, ending exactly at 319.
  const auto server_eph = reply.subspan(3, 32);
  const auto nonce = reply.subspan(35, 12);
  const auto box = reply.subspan(47, kBoxSize);
  const auto sig = reply.subspan(255, 64);

  // Trust nothing before the server's signature over challenge || device eph || server eph ||
  // nonce || box checks out against the key learned at pairing.
  std::vector<uint8_t> transcript(challenge_.begin(), challenge_.end());
  transcript.insert(transcript.end(), ephemeral_public_.begin(), ephemeral_public_.end());
  transcript.insert(transcript.end(), server_eph.begin(), server_eph.end());
  transcript.insert(transcript.end(), nonce.begin(), nonce.end());
  transcript.insert(transcript.end(), box.begin(), box.end());
  // The transcript is 32 + 32 + 32 + 12 + 208 = 316 bytes; unlike the device's own signed message,
  // it does not include the identifier.
  if (!crypto::Ed25519Verify(server_public_key_, transcript, sig))
    return Fail("server signature does not verify");

  // Uses the private key kept by the last Auth; after AuthWithEphemeral with another public key,
  // this secret does not belong to the key the server saw.
  ZORVIK_TRY_ASSIGN(auto shared, crypto::X25519(ephemeral_, server_eph));
  crypto::Secret<32> wrap;
  // kWrapInfo's array also holds a terminator, so the length 16 passes only its ASCII bytes as the
  // HKDF info; the 32-byte output is the wrap key.
  ZORVIK_TRY(crypto::HkdfSha256(shared, crypto::Bytes(reinterpret_cast<const uint8_t*>(kWrapInfo), 16),
                                wrap.span()));
  ZORVIK_TRY_ASSIGN(auto plain, crypto::Open(wrap, nonce, box));
  // The opened plaintext must be exactly 192 bytes: the psk, then five tokens of 32 bytes each.
  if (plain.size() != 32 + kTokenCount * 32)
    return Fail("sealed box holds " + std::to_string(plain.size()) + " bytes");

  Session s;
  std::copy_n(plain.begin(), 32, s.psk.begin());
  // Token i starts at 32 + 32 × i, so the fifth starts at byte 160.
  for (size_t i = 0; i < kTokenCount; ++i) {
    std::array<uint8_t, 32> t{};
    std::copy_n(plain.begin() + 32 + i * 32, 32, t.begin());
    s.tokens.push_back(t);
  }
  std::copy(server_eph.begin(), server_eph.end(), s.server_ephemeral.begin());
  // The plaintext is wiped once its keys have been copied into the Session.
  crypto::Cleanse(plain.data(), plain.size());
  return s;
}

}  // namespace zorvik::device_sim
