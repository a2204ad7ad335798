// The two steps of the exchange: hello (a challenge) and auth (a sealed PSK and tokens).
#include <fmt/format.h>

#include "src/config/config.h"
#include "src/keyexchange/keyexchange.h"
#include "src/logging/log.h"

namespace zorvik::keyexchange {

namespace {

using Reply = std::optional<std::vector<uint8_t>>;

constexpr size_t kHeaderSize = 3;  // magic, version, identifier length
// The sealed box holds the PSK and the whole token batch, plus the AEAD tag.
constexpr size_t kSealedSize = kPskSize + kHelloTokenSize * kHelloTokenBatch + crypto::kAeadTagSize;
// Ties the response size to the order in which HandleAuth appends: header, server ephemeral key,
// nonce, sealed box, signature.
static_assert(kAuthResponseSize == kHeaderSize + crypto::kX25519KeySize + crypto::kAeadNonceSize +
                                       kSealedSize + crypto::kEd25519SignatureSize);
static_assert(kWrapKeyInfo.size() == 16);

// Status replies are the three header bytes with the status in place of the identifier length.
Reply StatusReply(uint8_t status) { return std::vector<uint8_t>{kMagicByte, kExchangeVersion, status}; }

void Append(std::vector<uint8_t>& out, crypto::Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

}  // namespace

Handler::Handler(config::Manager& cfg, SessionStore& store, ChallengeStore& challenges, Clock& clock)
    : cfg_(cfg), store_(store), challenges_(challenges), vouch_(kVouchTtl, clock), tokens_(&cfg) {}

// A failed Result means the datagram gets no answer; a version mismatch still gets a status reply,
// since it is checked before the identifier length.
Result<Reply> Handler::HandleRequest(std::span<const uint8_t> packet, const net::UdpAddr& client_addr) {
  const size_t n = packet.size();
  if (n < kHeaderSize) return Fail(fmt::format("packet too short: {} bytes", n));
  if (packet[0] != kMagicByte) return Fail(fmt::format("invalid magic byte: 0x{:02X}", packet[0]));
  if (packet[1] != kExchangeVersion) return StatusReply(kStatusVersionUnsupported);
  // One byte, so 0 to 255; a zero length gives an empty identifier, which the device lookup then
  // refuses.
  const size_t id_len = packet[2];
  if (n < kHeaderSize + id_len) {
    return Fail(fmt::format("packet too short for device_id({}): {} bytes", id_len, n));
  }
  const std::string_view device_id(reinterpret_cast<const char*>(packet.data() + kHeaderSize), id_len);
  const auto payload = packet.subspan(kHeaderSize + id_len);
  // The step is chosen by payload length alone: none for hello, a token's length for hello with a
  // token, the auth length for auth.
  switch (payload.size()) {
    case 0:
      return HandleHello(device_id);
    // The token is consumed before the device is looked up, so a hello naming an unknown device
    // still spends it.
    case kHelloTokenSize:
      // Whoever owns the token, the sender has shown it and its auth may jump the queue.
      if (tokens_.Consume(payload)) vouch_.Add(client_addr);
      return HandleHello(device_id);
    case kAuthPayloadSize:
      return HandleAuth(device_id, payload);
    default:
      return Fail(fmt::format("unexpected payload length: {} bytes after device_id", payload.size()));
  }
}

Result<Reply> Handler::HandleHello(std::string_view device_id) {
  // An unknown device is refused before Generate, so it never advances the sequence or receives a
  // challenge.
  if (!cfg_.GetDevice(device_id)) return StatusReply(kStatusUnknownDevice);
  auto challenge = ZORVIK_TRY_WRAP("generate challenge", challenges_.Generate(device_id));
  std::vector<uint8_t> out{kMagicByte, kExchangeVersion, kStatusOk};
  Append(out, challenge);
  return out;
}

Result<Reply> Handler::HandleAuth(std::string_view device_id, crypto::Bytes payload) {
  // A manager always holds a key once loaded; an all-zero one was never set.
  auto key_copy = cfg_.ServerKey();
  crypto::Secret<config::kServerKeySize> server_key(key_copy);
  // The plain copy is wiped once the key sits in a Secret.
  crypto::Cleanse(key_copy.data(), key_copy.size());
  static constexpr std::array<uint8_t, config::kServerKeySize> kNoKey{};
  if (crypto::ConstantTimeEqual(server_key, kNoKey)) {
    return Fail(fmt::format("no server identity key: have {} bytes, want {}", 0, config::kServerKeySize));
  }

  // The dispatch guarantees the payload is exactly kAuthPayloadSize bytes: the device's ephemeral
  // key at 0, the challenge at 32, the signature at 64.
  const auto device_eph = payload.subspan(0, crypto::kX25519KeySize);
  const auto challenge = payload.subspan(32, kChallengeSize);
  const auto signature = payload.subspan(64, crypto::kEd25519SignatureSize);

  // The MAC binds the challenge to the identifier, so one made for another device stops here,
  // before any signature work.
  if (!challenges_.Verify(device_id, challenge)) return StatusReply(kStatusBadChallenge);

  // Cheapest checks first: the MAC, then the device record and its key, then the signature, and
  // Redeem only after the signature holds, so a bad signature leaves the challenge usable.
  auto device = cfg_.GetDevice(device_id);
  if (!device || device->public_key.empty()) return StatusReply(kStatusUnknownDevice);
  auto device_key = config::DecodeDeviceKey(device->public_key);
  if (!device_key) {
    log::Warn("key exchange: device has an unusable public key; re-pair it",
              {{"device_id", device_id}, {"error", device_key.error()}});
    return StatusReply(kStatusUnknownDevice);
  }

  // The device signs challenge, its ephemeral key and its identifier, in that order.
  std::vector<uint8_t> signed_msg;
  signed_msg.reserve(kChallengeSize + crypto::kX25519KeySize + device_id.size());
  Append(signed_msg, challenge);
  Append(signed_msg, device_eph);
  Append(signed_msg, crypto::AsBytes(device_id));
  if (!crypto::Ed25519Verify(*device_key, signed_msg, signature)) return StatusReply(kStatusBadSignature);

  // Fails here for a replayed or superseded challenge, even though Verify passed above.
  if (!challenges_.Redeem(device_id, challenge)) return StatusReply(kStatusBadChallenge);
  // From here on the challenge is spent: a failure answers nothing and the device starts over.

  crypto::Secret<crypto::kX25519KeySize> server_eph;
  ZORVIK_TRY_WRAP("generate ephemeral private key", crypto::RandomBytes(server_eph.span()));
  auto server_eph_pub = ZORVIK_TRY_WRAP("derive ephemeral public key", crypto::X25519PublicKey(server_eph));
  // Fails for a degenerate device key such as the all-zero point, after the challenge is already
  // spent.
  auto shared = ZORVIK_TRY_WRAP("compute shared secret", crypto::X25519(server_eph, device_eph));

  crypto::Secret<crypto::kAeadKeySize> wrap_key;
  ZORVIK_TRY_WRAP("derive wrap key",
                  crypto::HkdfSha256(shared, crypto::AsBytes(kWrapKeyInfo), wrap_key.span()));

  std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
  ZORVIK_TRY_WRAP("generate nonce", crypto::RandomBytes(nonce));
  Psk psk;
  ZORVIK_TRY_WRAP("generate session PSK", crypto::RandomBytes(psk.span()));

  // A refill that cannot be persisted returns an error, so no reply is sent.
  TokenBatch tokens = ZORVIK_TRY(tokens_.Refill(device_id));

  // Plaintext layout: the PSK first, then the tokens straight after it.
  crypto::Secret<kPskSize + TokenBatch::size()> plain;
  std::copy_n(psk.data(), kPskSize, plain.data());
  std::copy_n(tokens.data(), TokenBatch::size(), plain.data() + kPskSize);
  auto sealed = ZORVIK_TRY_WRAP("init aead", crypto::Seal(wrap_key, nonce, plain));

  // The signature covers the device's challenge and ephemeral key along with everything the server
  // sends, so the device can check that the reply answers its own request.
  std::vector<uint8_t> transcript;
  transcript.reserve(kChallengeSize + 2 * crypto::kX25519KeySize + nonce.size() + sealed.size());
  Append(transcript, challenge);
  Append(transcript, device_eph);
  Append(transcript, server_eph_pub);
  Append(transcript, nonce);
  Append(transcript, sealed);
  auto server_sig = ZORVIK_TRY_WRAP("sign key exchange", crypto::Ed25519Sign(server_key, transcript));

  // Stored only after every fallible step, so a failed auth leaves no PSK behind.
  store_.Store(device_id, psk);

  std::vector<uint8_t> out{kMagicByte, kExchangeVersion, kStatusOk};
  out.reserve(kAuthResponseSize);
  Append(out, server_eph_pub);
  Append(out, nonce);
  Append(out, sealed);
  Append(out, server_sig);
  return out;
}

// Judges a raw datagram by its length alone, without checking magic or version; it needs at least
// three bytes to read the identifier length.
bool KexPriority::operator()(std::span<const uint8_t> datagram, const net::UdpAddr& addr) const {
  const size_t n = datagram.size();
  if (n <= 2) return false;
  const size_t id_len = datagram[2];
  // A token hello is a priority if its token is still known; Known does not consume it, so the
  // handler can still spend it afterwards.
  if (n == id_len + kHeaderSize + kHelloTokenSize) {
    return tokens_->Known(datagram.subspan(kHeaderSize + id_len, kHelloTokenSize));
  }
  // An auth-sized datagram is a priority only from an address that a token hello vouched for.
  if (n == id_len + kHeaderSize + kAuthPayloadSize) return vouch_->Vouched(addr);
  return false;
}

}  // namespace zorvik::keyexchange
