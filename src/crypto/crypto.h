// The cryptography Zorvik uses, in one small wrapper over OpenSSL's libcrypto: Ed25519 signatures,
// X25519 key agreement, HKDF-SHA256, ChaCha20-Poly1305, HMAC-SHA256, the system's random source
// and constant-time comparison. Every component that signs, agrees keys, seals or draws secrets
// goes through here, so OpenSSL's headers stay in one .cpp file:
//
//   ZORVIK_TRY_ASSIGN(auto sig, crypto::Ed25519Sign(server_key, transcript));
//   if (!crypto::Ed25519Verify(device_key, msg, sig)) ...
//
// Keys are raw bytes. Secrets the caller holds for a while belong in a crypto::Secret, which wipes
// itself when it goes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace zorvik::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed, then public key
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

using Bytes = std::span<const uint8_t>;

// Overwrites memory in a way the optimiser keeps.
void Cleanse(void* p, size_t n);

// A fixed-size secret that is wiped when it is destroyed or overwritten.
template <size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(Bytes b) { Assign(b); }
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { Cleanse(bytes_.data(), N); }

  void Assign(Bytes b) {
    Cleanse(bytes_.data(), N);
    for (size_t i = 0; i < N && i < b.size(); ++i) bytes_[i] = b[i];
  }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }
  operator Bytes() const { return bytes_; }  // NOLINT: reads like the array it is

 private:
  std::array<uint8_t, N> bytes_{};
};

// Fills out from the system's cryptographic random source (RAND_bytes).
Status RandomBytes(std::span<uint8_t> out);

// True when both spans have the same length and bytes; the time taken does not depend on where
// they differ (CRYPTO_memcmp).
bool ConstantTimeEqual(Bytes a, Bytes b);

// Ed25519 (pure, no context). A private key is the 64-byte form (seed, then public key) or the
// 32-byte seed alone; only the seed is used.
Result<std::array<uint8_t, kEd25519PublicKeySize>> Ed25519PublicKey(Bytes private_key);
Result<std::array<uint8_t, kEd25519SignatureSize>> Ed25519Sign(Bytes private_key, Bytes message);
// False for a key or signature of the wrong length and for a signature that does not verify.
bool Ed25519Verify(Bytes public_key, Bytes message, Bytes signature);

// An Ed25519 private key loaded once, for a holder that signs many messages: loading a key
// derives its public half, which costs about as much as a signature, and Ed25519Sign pays it on
// every call. Signs exactly as Ed25519Sign with the same key.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer> Make(Bytes private_key);
  Result<std::array<uint8_t, kEd25519SignatureSize>> Sign(Bytes message) const;
  const std::array<uint8_t, kEd25519PublicKeySize>& PublicKey() const { return public_key_; }

 private:
  struct Key;
  explicit Ed25519Signer(std::shared_ptr<const Key> key,
                         const std::array<uint8_t, kEd25519PublicKeySize>& pub)
      : key_(std::move(key)), public_key_(pub) {}
  std::shared_ptr<const Key> key_;
  std::array<uint8_t, kEd25519PublicKeySize> public_key_{};
};

// X25519. Any 32 bytes make a private key (clamping is part of the function).
Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(Bytes private_key);
// The shared secret; a peer key that yields all zeros (a low-order point) fails.
Result<Secret<kX25519KeySize>> X25519(Bytes private_key, Bytes peer_public_key);

// HKDF-SHA256 (RFC 5869) without a salt: out.size() bytes from the input key material and info.
Status HkdfSha256(Bytes ikm, Bytes info, std::span<uint8_t> out);

// ChaCha20-Poly1305 (RFC 8439) with a 32-byte key and 12-byte nonce. Seal returns the ciphertext
// with its 16-byte tag appended; Open takes that form and fails when the tag does not match.
Result<std::vector<uint8_t>> Seal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad = {});
Result<std::vector<uint8_t>> Open(Bytes key, Bytes nonce, Bytes sealed, Bytes aad = {});

// HMAC-SHA256 over the parts laid end to end.
Result<std::array<uint8_t, kSha256Size>> HmacSha256(Bytes key, std::span<const Bytes> parts);

// The bytes of a text, for the functions above.
inline Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace zorvik::crypto
