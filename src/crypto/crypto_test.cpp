// The wrapper against the published test vectors, and the failures the protocols rely on.
#include "src/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvik::crypto {
namespace {

// Reads hex digits two at a time into bytes, so Hex("00112233") gives the four bytes 00 11 22 33
// and Hex("") gives an empty vector. The loop stops when fewer than two characters remain, so an
// odd trailing digit is dropped.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies any byte range (array, span, or a secret's span) into a vector, so EXPECT_EQ can compare
// it with Hex output and print both sides on a mismatch.
template <class T>
std::vector<uint8_t> Vec(const T& c) {
  return std::vector<uint8_t>(c.begin(), c.end());
}

TEST(CryptoTest, Ed25519Rfc8032Vectors) {
  struct Case {
    std::string_view seed, pub, msg, sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f"
       "0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "ea"
       "eb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    // In the first case msg is "", so signing and verifying are also checked over a zero-byte
    // message.
    auto seed = Hex(c.seed), pub = Hex(c.pub), msg = Hex(c.msg), want = Hex(c.sig);
    auto got_pub = Ed25519PublicKey(seed);
    ASSERT_TRUE(got_pub) << got_pub.error().Text();
    EXPECT_EQ(Vec(*got_pub), pub);
    // The 64-byte form signs alike.
    std::vector<uint8_t> full = seed;
    // full is the seed followed by the public key, 32 + 32 = 64 bytes: the second key form the
    // signing functions accept.
    full.insert(full.end(), pub.begin(), pub.end());
    for (const auto& key : {seed, full}) {
      auto sig = Ed25519Sign(key, msg);
      ASSERT_TRUE(sig) << sig.error().Text();
      EXPECT_EQ(Vec(*sig), want);
      // A key loaded once signs alike, every time, and knows its public half.
      auto signer = Ed25519Signer::Make(key);
      ASSERT_TRUE(signer) << signer.error().Text();
      EXPECT_EQ(Vec(signer->PublicKey()), pub);
      // Two rounds show that a loaded signer keeps no state that changes its output. Ed25519 is
      // deterministic, so the same key and message must give the same bytes.
      for (int round = 0; round < 2; ++round) {
        auto again = signer->Sign(msg);
        ASSERT_TRUE(again) << again.error().Text();
        EXPECT_EQ(Vec(*again), want);
      }
    }
    EXPECT_TRUE(Ed25519Verify(pub, msg, want));
    auto bad = want;
    // Flipping one bit in byte 10 of the signature must make verification fail.
    bad[10] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad));
    auto other_msg = msg;
    // Appending a zero byte makes a different message one byte longer, which the original
    // signature must not verify.
    other_msg.push_back(0);
    EXPECT_FALSE(Ed25519Verify(pub, other_msg, want));
    // A 31-byte key and a 63-byte signature are each one byte short. Verify returns plain false
    // for them, since it has no error channel.
    EXPECT_FALSE(Ed25519Verify(std::span(pub).first(31), msg, want));
    EXPECT_FALSE(Ed25519Verify(pub, msg, std::span(want).first(63)));
  }
  // A 4-byte key is neither the 32- nor the 64-byte form, so both the one-shot signer and the
  // loaded signer refuse it.
  EXPECT_FALSE(Ed25519Sign(Hex("00112233"), {}).has_value());
  EXPECT_FALSE(Ed25519Signer::Make(Hex("00112233")).has_value());
}

TEST(CryptoTest, X25519Rfc7748AndLowOrderPoints) {
  auto a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto a_pub = X25519PublicKey(a);
  auto b_pub = X25519PublicKey(b);
  ASSERT_TRUE(a_pub && b_pub);
  EXPECT_EQ(Vec(*a_pub), Hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(Vec(*b_pub), Hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // ab uses a's private key with b's public key, and ba the reverse. Key agreement requires both
  // to equal the same shared value.
  auto ab = X25519(a, *b_pub);
  auto ba = X25519(b, *a_pub);
  ASSERT_TRUE(ab && ba);
  const auto want = Hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Vec(ab->span()), want);
  EXPECT_EQ(Vec(ba->span()), want);

  // Points of small order give an all-zero secret, which must not become a key.
  std::vector<uint8_t> zero(32, 0), one(32, 0);
  one[0] = 1;
  // Both peers must make X25519 return an error instead of a secret, so a caller cannot derive a
  // key from them.
  for (const auto& peer : {zero, one}) {
    auto shared = X25519(a, peer);
    EXPECT_FALSE(shared.has_value());
  }
  // A 31-byte peer key and a 16-byte private key are rejected by their length.
  EXPECT_FALSE(X25519(a, std::span(*b_pub).first(31)).has_value());
  EXPECT_FALSE(X25519PublicKey(std::span(a).first(16)).has_value());
}

TEST(CryptoTest, HkdfSha256WithoutSalt) {
  // RFC 5869 test case 3: no salt, no info.
  std::vector<uint8_t> ikm(22, 0x0b);
  std::array<uint8_t, 42> okm{};
  // The output length comes from the span passed in: all 42 bytes of okm are filled from the 22
  // bytes of 0x0b, with an empty second input.
  ASSERT_TRUE(HkdfSha256(ikm, {}, okm));
  EXPECT_EQ(Vec(okm),
            Hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
  // Another info gives another key.
  std::array<uint8_t, 42> other{};
  // Only the second input differs from the call above, so the two outputs must not match.
  ASSERT_TRUE(HkdfSha256(ikm, AsBytes("zorvik-kex-wrap1"), other));
  EXPECT_NE(Vec(other), Vec(okm));
}

TEST(CryptoTest, ChaCha20Poly1305Rfc8439AndTampering) {
  std::vector<uint8_t> key(32);
  // The key bytes run 0x80, 0x81, ... up to 0x9f over the 32 positions.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  auto nonce = Hex("070000004041424344454647");
  auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto sealed = Seal(key, nonce, AsBytes(text), aad);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // The sealed form is ciphertext of the plaintext's length followed by the tag. The next checks
  // therefore take the first 16 bytes as ciphertext and the last 16 bytes as the tag.
  ASSERT_EQ(sealed->size(), text.size() + kAeadTagSize);
  EXPECT_EQ(std::vector<uint8_t>(sealed->begin(), sealed->begin() + 16),
            Hex("d31a8d34648e60db7b86afbc53ef7ec2"));
  EXPECT_EQ(std::vector<uint8_t>(sealed->end() - 16, sealed->end()), Hex("1ae10b594f09e26a7e902ecbd0600691"));

  auto opened = Open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  auto flipped = *sealed;
  // A flipped ciphertext bit, a flipped tag bit and missing associated data must each fail
  // authentication rather than return altered plaintext.
  flipped[3] ^= 0x80;
  EXPECT_FALSE(Open(key, nonce, flipped, aad).has_value());
  auto bad_tag = *sealed;
  bad_tag.back() ^= 0x01;
  EXPECT_FALSE(Open(key, nonce, bad_tag, aad).has_value());
  EXPECT_FALSE(Open(key, nonce, *sealed, {}).has_value());
  // A 15-byte input cannot hold the 16-byte tag checked above, so Open must fail.
  EXPECT_FALSE(Open(key, nonce, std::span(*sealed).first(15), aad).has_value());
  // A key or nonce shorter than the 32 and 12 bytes used above makes Seal fail.
  EXPECT_FALSE(Seal(std::span(key).first(16), nonce, AsBytes(text)).has_value());
  EXPECT_FALSE(Seal(key, std::span(nonce).first(8), AsBytes(text)).has_value());

  // Nothing to hide still has a tag.
  auto empty = Seal(key, nonce, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), kAeadTagSize);
  auto empty_opened = Open(key, nonce, *empty);
  ASSERT_TRUE(empty_opened);
  EXPECT_TRUE(empty_opened->empty());
}

TEST(CryptoTest, HmacSha256Rfc4231OverParts) {
  // The message arrives as three parts with an empty one in the middle. Matching one fixed tag
  // requires the parts to be taken in order, with the empty part adding nothing.
  const Bytes parts[] = {AsBytes("what do ya "), AsBytes(""), AsBytes("want for nothing?")};
  auto mac = HmacSha256(AsBytes("Jefe"), parts);
  ASSERT_TRUE(mac);
  EXPECT_EQ(Vec(*mac), Hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(CryptoTest, RandomAndComparison) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two independent 32-byte draws match with probability 2^-256, so this check is not expected to
  // flake.
  EXPECT_NE(a, b);
  EXPECT_TRUE(ConstantTimeEqual(a, a));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  // Spans of different lengths compare unequal, and two empty spans compare equal.
  EXPECT_FALSE(ConstantTimeEqual(a, std::span(a).first(31)));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));

  Secret<4> s(Hex("01020304"));
  EXPECT_EQ(Vec(s.span()), Hex("01020304"));
  // Assign with one byte writes it at the start and zeroes the other three, giving aa000000 rather
  // than keeping 02 03 04.
  s.Assign(Hex("aa"));
  EXPECT_EQ(Vec(s.span()), Hex("aa000000"));
}

}  // namespace
}  // namespace zorvik::crypto
