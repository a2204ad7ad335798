// Test support: a throw-away Ed25519 key pair that signs manifests the way the release side does
// (the label, then the body as published), and a small manifest writer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/clock.h"

namespace zorvik::update::testing {

class ManifestSigner {
 public:
  ManifestSigner();  // a fresh random key pair
  // The public key as the checker takes it (unpadded base64url).
  const std::string& PublicKey() const { return public_key_; }
  // The signature file's text for this body (unpadded base64url, no newline).
  std::string Sign(std::string_view body) const;

 private:
  std::array<uint8_t, 32> seed_{};
  std::string public_key_;
};

// {"generated":"<RFC 3339 UTC>","version":"<version>"<extra>}; extra, when given, starts with ",".
std::string ManifestJson(std::string_view version, WallTime generated, std::string_view extra = "");

}  // namespace zorvik::update::testing
