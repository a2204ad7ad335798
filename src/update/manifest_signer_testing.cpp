/*
 * Gives tests a fresh Ed25519 key whose public half the checker accepts, signs manifest bodies
 * after the label, and writes minimal manifest JSON.
 */
#include "src/update/manifest_signer_testing.h"

#include <fmt/format.h>

#include <cstdlib>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/crypto/crypto.h"
#include "src/update/update.h"

namespace zorvik::update::testing {

ManifestSigner::ManifestSigner() {
  // Any failure aborts, since a test cannot go on without a key.
  if (!crypto::RandomBytes(seed_)) std::abort();
  auto pub = crypto::Ed25519PublicKey(seed_);
  if (!pub) std::abort();
  public_key_ = Base64UrlEncode(*pub);
}

std::string ManifestSigner::Sign(std::string_view body) const {
  // The label comes first, then the body byte for byte, matching what Parse verifies.
  std::string message(kManifestLabel);
  message.append(body);
  auto sig = crypto::Ed25519Sign(seed_, crypto::AsBytes(message));
  if (!sig) std::abort();
  return Base64UrlEncode(*sig);
}

std::string ManifestJson(std::string_view version, WallTime generated, std::string_view extra) {
  // Doubled braces are literal braces in fmt, and extra goes in right after the version field.
  return fmt::format(R"({{"generated":"{}","version":"{}"{}}})",
                     FormatRfc3339(Timestamp::Utc(generated), Fraction::kNone), version, extra);
}

}  // namespace zorvik::update::testing
