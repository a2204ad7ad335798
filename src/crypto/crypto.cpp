/*
 * Wraps OpenSSL's EVP interfaces for Ed25519, X25519, HKDF-SHA256, ChaCha20-Poly1305, HMAC-SHA256
 * and random bytes. Each function checks input sizes, loads keys into CHandle owners that free
 * them on every return path, runs the EVP calls and turns failures into an Error through
 * OpenSslError. OpenSslError reads the first queued reason and empties the queue, so a later
 * failure never reports a stale reason. Ed25519Signer loads its key once and shares it through a
 * pointer to const, so copies reuse the same handle.
 */
#include "src/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

#include "src/base/unique_fd.h"

namespace zorvik::crypto {

namespace {

// The failed step with OpenSSL's reason when it left one; the queue is emptied either way.
Error OpenSslError(std::string_view what) {
  // Only the earliest queued error is reported. Clearing the rest keeps them from being attributed
  // to the next failing call.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Error(std::string(what) + ": " + buf);
}

using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;

// The cipher update calls take int lengths, so longer inputs are refused before any cast.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

Result<Pkey> Ed25519PrivateKey(Bytes private_key) {
  if (private_key.size() != kEd25519SeedSize && private_key.size() != kEd25519PrivateKeySize) {
    return Fail("Ed25519 private key is " + std::to_string(private_key.size()) + " bytes, want 32 or 64");
  }
  // Only the first 32 bytes are passed. With the 64-byte form, the stored public half is ignored
  // and never compared with the derived one.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), kEd25519SeedSize));
  if (!key) return Fail(OpenSslError("load Ed25519 private key"));
  return key;
}

Result<Pkey> X25519PrivateKey(Bytes private_key) {
  if (private_key.size() != kX25519KeySize) {
    return Fail("X25519 private key is " + std::to_string(private_key.size()) + " bytes, want 32");
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return Fail(OpenSslError("load X25519 private key"));
  return key;
}

Status CheckAeadSizes(Bytes key, Bytes nonce) {
  if (key.size() != kAeadKeySize)
    return Fail("ChaCha20-Poly1305 key is " + std::to_string(key.size()) + " bytes, want 32");
  if (nonce.size() != kAeadNonceSize) {
    return Fail("ChaCha20-Poly1305 nonce is " + std::to_string(nonce.size()) + " bytes, want 12");
  }
  return {};
}

}  // namespace

void Cleanse(void* p, size_t n) {
  // A null pointer or zero length is skipped without calling OpenSSL.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int count, so large spans are filled in chunks of at most INT_MAX. An
    // empty span succeeds without any call.
    size_t n = std::min(out.size(), static_cast<size_t>(INT_MAX));
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return Fail(OpenSslError("RAND_bytes"));
    out = out.subspan(n);
  }
  return {};
}

bool ConstantTimeEqual(Bytes a, Bytes b) {
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::array<uint8_t, kEd25519PublicKeySize>> Ed25519PublicKey(Bytes private_key) {
  ZORVIK_TRY_ASSIGN(Pkey key, Ed25519PrivateKey(private_key));
  std::array<uint8_t, kEd25519PublicKeySize> pub{};
  size_t len = pub.size();
  // len goes in as the buffer size and comes out as the bytes written, so any other count is a
  // failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(OpenSslError("derive Ed25519 public key"));
  }
  return pub;
}

namespace {

Result<std::array<uint8_t, kEd25519SignatureSize>> SignWith(EVP_PKEY* key, Bytes message) {
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail(OpenSslError("Ed25519 sign"));
  // Ed25519 takes no separate digest, so the digest argument is null and the message is signed in
  // one EVP_DigestSign call.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return Fail(OpenSslError("Ed25519 sign"));
  }
  std::array<uint8_t, kEd25519SignatureSize> sig{};
  size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return Fail(OpenSslError("Ed25519 sign"));
  }
  return sig;
}

}  // namespace

Result<std::array<uint8_t, kEd25519SignatureSize>> Ed25519Sign(Bytes private_key, Bytes message) {
  ZORVIK_TRY_ASSIGN(Pkey key, Ed25519PrivateKey(private_key));
  return SignWith(key.get(), message);
}

struct Ed25519Signer::Key {
  Pkey pkey;
};

Result<Ed25519Signer> Ed25519Signer::Make(Bytes private_key) {
  ZORVIK_TRY_ASSIGN(Pkey pkey, Ed25519PrivateKey(private_key));
  std::array<uint8_t, kEd25519PublicKeySize> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(OpenSslError("derive Ed25519 public key"));
  }
  // The loaded key is stored behind a pointer to const, so Sign can be const and copies of the
  // signer share one handle.
  auto key = std::make_shared<Key>();
  key->pkey = std::move(pkey);
  return Ed25519Signer(std::move(key), pub);
}

Result<std::array<uint8_t, kEd25519SignatureSize>> Ed25519Signer::Sign(Bytes message) const {
  return SignWith(key_->pkey.get(), message);
}

bool Ed25519Verify(Bytes public_key, Bytes message, Bytes signature) {
  // A wrong length returns false before any key is loaded.
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) {
    // A rejected key is reported only as false, so its queued error is cleared rather than left
    // for the next OpenSslError.
    ERR_clear_error();
    return false;
  }
  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  bool ok =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // The queue is cleared on success and failure alike, since a signature that does not verify is
  // not an Error.
  ERR_clear_error();
  return ok;
}

Result<std::array<uint8_t, kX25519KeySize>> X25519PublicKey(Bytes private_key) {
  ZORVIK_TRY_ASSIGN(Pkey key, X25519PrivateKey(private_key));
  std::array<uint8_t, kX25519KeySize> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Fail(OpenSslError("derive X25519 public key"));
  }
  return pub;
}

Result<Secret<kX25519KeySize>> X25519(Bytes private_key, Bytes peer_public_key) {
  // The peer length is checked first, so a bad peer key fails before the private key is loaded.
  if (peer_public_key.size() != kX25519KeySize) {
    return Fail("X25519 peer key is " + std::to_string(peer_public_key.size()) + " bytes, want 32");
  }
  ZORVIK_TRY_ASSIGN(Pkey key, X25519PrivateKey(private_key));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!peer) return Fail(OpenSslError("load X25519 peer key"));
  CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return Fail(OpenSslError("X25519"));
  }
  Secret<kX25519KeySize> shared;
  size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    // OpenSSL refuses an all-zero result itself.
    return Fail(OpenSslError("X25519"));
  }
  // Checked here too, so the rule does not rest on the library version.
  static constexpr std::array<uint8_t, kX25519KeySize> kZero{};
  if (ConstantTimeEqual(shared, kZero)) return Fail("X25519: all-zero shared secret");
  return shared;
}

Status HkdfSha256(Bytes ikm, Bytes info, std::span<uint8_t> out) {
  CHandle<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return Fail(OpenSslError("HKDF"));
  CHandle<EVP_KDF_CTX, EVP_KDF_CTX_free> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(OpenSslError("HKDF"));
  // The parameter builder takes a non-const char pointer, and length 0 tells it to measure the
  // string.
  char digest[] = "SHA256";
  // No salt parameter: RFC 5869 then uses a string of zero bytes of the hash's length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The output length is out.size(), so the caller chooses how many bytes to derive.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return Fail(OpenSslError("HKDF"));
  return {};
}

Result<std::vector<uint8_t>> Seal(Bytes key, Bytes nonce, Bytes plaintext, Bytes aad) {
  ZORVIK_TRY(CheckAeadSizes(key, nonce));
  // Lengths that do not fit an int are refused before the casts below.
  if (!FitsInt(plaintext.size()) || !FitsInt(aad.size())) return Fail("ChaCha20-Poly1305: input too long");
  CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    return Fail(OpenSslError("ChaCha20-Poly1305 seal"));
  }
  // The output holds the ciphertext and then the 16-byte tag. A 5-byte plaintext gives 21 bytes.
  std::vector<uint8_t> out(plaintext.size() + kAeadTagSize);
  int len = 0;
  // AAD is fed with a null output buffer, so it is authenticated but not encrypted. Empty AAD
  // skips the call.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSslError("ChaCha20-Poly1305 seal"));
  }
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return Fail(OpenSslError("ChaCha20-Poly1305 seal"));
    }
    total = len;
  }
  // Final runs even for an empty plaintext, and it writes after any bytes the update produced.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1)
    return Fail(OpenSslError("ChaCha20-Poly1305 seal"));
  total += len;
  // The stream cipher adds no bytes, so total must equal the plaintext length before the tag is
  // read into the last 16 bytes.
  if (static_cast<size_t>(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + total) != 1) {
    return Fail(OpenSslError("ChaCha20-Poly1305 seal"));
  }
  return out;
}

Result<std::vector<uint8_t>> Open(Bytes key, Bytes nonce, Bytes sealed, Bytes aad) {
  ZORVIK_TRY(CheckAeadSizes(key, nonce));
  // A message of exactly 16 bytes is just a tag and opens to an empty plaintext if the tag
  // matches.
  if (sealed.size() < kAeadTagSize) return Fail("ChaCha20-Poly1305 open: message shorter than its tag");
  if (!FitsInt(sealed.size()) || !FitsInt(aad.size())) return Fail("ChaCha20-Poly1305: input too long");
  const size_t n = sealed.size() - kAeadTagSize;
  CHandle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) {
    return Fail(OpenSslError("ChaCha20-Poly1305 open"));
  }
  std::vector<uint8_t> out(n);
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Fail(OpenSslError("ChaCha20-Poly1305 open"));
  }
  int total = 0;
  if (n > 0) {
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1) {
      return Fail(OpenSslError("ChaCha20-Poly1305 open"));
    }
    total = len;
  }
  // The expected tag must be set before Final, which is the step that compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                          const_cast<uint8_t*>(sealed.data() + n)) != 1) {
    return Fail(OpenSslError("ChaCha20-Poly1305 open"));
  }
  // On a tag mismatch the buffer already holds unauthenticated plaintext, so it is wiped. The
  // queue is cleared and a fixed message is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    Cleanse(out.data(), out.size());
    ERR_clear_error();
    return Fail("ChaCha20-Poly1305 open: message authentication failed");
  }
  return out;
}

Result<std::array<uint8_t, kSha256Size>> HmacSha256(Bytes key, std::span<const Bytes> parts) {
  CHandle<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return Fail(OpenSslError("HMAC-SHA256"));
  CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Fail(OpenSslError("HMAC-SHA256"));
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is legal HMAC; OpenSSL wants a non-null pointer for it.
  static constexpr uint8_t kEmpty = 0;
  // An empty key is valid HMAC, but OpenSSL wants a non-null pointer, so a static byte stands in
  // with length 0.
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
    return Fail(OpenSslError("HMAC-SHA256"));
  }
  for (Bytes part : parts) {
    // Empty parts are skipped. The result equals the HMAC of all parts laid end to end.
    if (!part.empty() && EVP_MAC_update(ctx.get(), part.data(), part.size()) != 1) {
      return Fail(OpenSslError("HMAC-SHA256"));
    }
  }
  std::array<uint8_t, kSha256Size> out{};
  size_t len = 0;
  // len must come back as 32, so a short digest is reported as a failure.
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    return Fail(OpenSslError("HMAC-SHA256"));
  }
  return out;
}

}  // namespace zorvik::crypto
