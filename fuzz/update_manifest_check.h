// What must hold when the update checker reads whatever a release server sends as the manifest
// and its signature file. Shared by the fuzz target and the unit test that replays the
// checked-in corpus.
//
// The checks sign the input's manifest themselves with a key of their own when the input asks,
// so that inputs reach the JSON, version, date and URL rules that lie behind the signature.
//
// Input layout: byte 0 holds flags: bit 0 signs the manifest with the checks' key; otherwise
// byte 1 is the length of the signature text that follows. Bit 1 puts an undecodable key and bit
// 2 a key of the wrong length before the good one. The rest is the manifest body.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/input.h"
#include "src/base/base64.h"
#include "src/crypto/crypto.h"
#include "src/update/update.h"

namespace zorvik::fuzzcheck {

namespace updatecheck {

inline const std::array<uint8_t, 32>& Seed() {
  static const std::array<uint8_t, 32> seed = [] {
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x40 + i);
    return s;
  }();
  return seed;
}
// The checks' key, loaded once: loading derives the public half, as costly as a signature.
inline const crypto::Ed25519Signer& Signer() {
  static const crypto::Ed25519Signer signer = crypto::Ed25519Signer::Make(Seed()).value();
  return signer;
}
inline const std::array<uint8_t, 32>& PublicKey() { return Signer().PublicKey(); }
// The key as the update checker is given it, encoded once.
inline const std::string& PublicKeyText() {
  static const std::string text = Base64UrlEncode(PublicKey());
  return text;
}
// When the checks run: 2026-12-01T00:00:00Z.
inline WallTime Now() { return WallTime(std::chrono::seconds(1796083200)); }

}  // namespace updatecheck

// An empty string when every property holds, otherwise what broke.
inline std::string CheckUpdateManifest(std::span<const uint8_t> data) {
  using namespace updatecheck;
  Input in(data);
  const uint8_t flags = in.Byte();
  std::string signature;
  if ((flags & 1) == 0) {
    auto text = in.Take(in.Byte());
    signature.assign(text.begin(), text.end());
  }
  auto rest = in.Rest();
  const std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());
  std::string message(update::kManifestLabel);
  message += body;
  if ((flags & 1) != 0) {
    auto sig = Signer().Sign(crypto::AsBytes(message));
    if (!sig) return "signing failed";
    signature = Base64UrlEncode(*sig);
  }
  // The four key lists bits 1 and 2 choose between, made once.
  static const std::array<std::vector<std::string>, 4> kKeyLists = [] {
    std::array<std::vector<std::string>, 4> lists;
    for (size_t bits = 0; bits < lists.size(); ++bits) {
      if ((bits & 1) != 0) lists[bits].push_back("not base64url!");
      if ((bits & 2) != 0) lists[bits].push_back("AAAA");
      lists[bits].push_back(PublicKeyText());
    }
    return lists;
  }();
  const std::vector<std::string>& keys = kKeyLists[(flags >> 1) & 3];

  auto m = update::Parse(body, signature, keys, Now());
  if (!m) {
    if (m.error().Text().empty()) return "error without text";
    return "";
  }
  // Accepted only what the key signed, exactly as received. A signature the checks made
  // themselves is the key's by construction; one the input brought is verified here.
  if ((flags & 1) == 0) {
    auto sig = Base64UrlDecode(signature);
    if (!sig || !crypto::Ed25519Verify(PublicKey(), crypto::AsBytes(message), *sig)) {
      return "a manifest the key did not sign was accepted";
    }
  }
  if (m->version.empty()) return "a manifest without a version was accepted";
  const WallTime generated = m->generated.ToWall();
  if (generated < Now() - update::kMaxAge - std::chrono::seconds(1) ||
      generated > Now() + update::kFutureSkew + std::chrono::seconds(1)) {
    return "a stale or future manifest was accepted";
  }
  if (!m->notes_url.empty() && !update::CheckHttps(m->notes_url)) return "a notes URL that is not https";
  for (const auto& [platform, artifact] : m->artifacts) {
    if (!update::CheckHttps(artifact.url)) return "an artifact URL that is not https";
    (void)update::SafeExt(artifact.url);
  }
  // Version order is a total order on what a manifest may carry.
  constexpr std::string_view kRunning = "1.1.0";
  if (update::Compare(m->version, m->version) != 0) return "a version differs from itself";
  if (update::Compare(m->version, kRunning) != -update::Compare(kRunning, m->version)) {
    return "version order is not antisymmetric";
  }
  if (m->NewerThan(kRunning) && update::Compare(m->version, kRunning) <= 0) return "newer but not later";
  return "";
}

}  // namespace zorvik::fuzzcheck
