// The server's Ed25519 identity: its seed in server_key, the key derived from it.
#include <unistd.h>

#include <cstring>

#include "src/base/base64.h"
#include "src/base/text.h"
#include "src/base/utf8.h"
#include "src/config/internal.h"
#include "src/crypto/crypto.h"
#include "src/logging/log.h"

namespace zorvik::config::internal {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSeedSize = 32;

// Wipes the decoded seed when it leaves scope, including on the early return that hands back the
// derived key.
struct SecretBytes {
  std::vector<uint8_t> bytes;
  ~SecretBytes() { crypto::Cleanse(bytes.data(), bytes.size()); }
};

// Wipes the key file's text when it goes out of scope, and the encoded new seed in the same way.
struct SecretText {
  std::string text;
  ~SecretText() { crypto::Cleanse(text.data(), text.size()); }
};

// Draws a random 32-byte seed, derives the key and writes the base64url seed plus a newline with
// mode 0600. Then it returns the key, or fails without returning any key.
Result<std::array<uint8_t, kServerKeySize>> CreateKey(const fs::path& key_path) {
  std::array<uint8_t, kSeedSize> seed{};
  if (auto st = crypto::RandomBytes(seed); !st) return Fail(Wrap("generate server key", st.error()));
  auto key = KeyFromSeed(seed);
  SecretText text{Base64UrlEncode(seed) + "\n"};
  // The seed is wiped right after it is encoded, before any return. The copies left are inside key
  // and text.
  crypto::Cleanse(seed.data(), seed.size());
  // The key is derived before anything is written, so a failed derivation leaves no key file
  // behind.
  if (!key) return key;

  auto done = ReplaceFileDurably(key_path, text.text, 0600);
  if (!done) {
    // The error prefix names the step that failed. A failed open of the temporary file reads
    // "write server key: …", as the tests expect.
    return Fail(Wrap(done.error().Is(file::kErrReplaceRename) ? "rename server key" : "write server key", done.error()));
  }
  WarnIfUnsynced(*done, key_path.parent_path());
  log::Info("config: generated server identity key", {{"path", key_path.string()}});
  return key;
}

}  // namespace

// The result is the 32-byte seed followed by the public key derived from it. Any other seed length
// fails before OpenSSL is called.
Result<std::array<uint8_t, kServerKeySize>> KeyFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Fail("Ed25519 seed must be 32 bytes");
  auto pub = crypto::Ed25519PublicKey(seed);
  if (!pub) return Fail(Wrap("derive Ed25519 key", pub.error()));
  std::array<uint8_t, kServerKeySize> key{};
  std::memcpy(key.data(), seed.data(), kSeedSize);
  std::memcpy(key.data() + kSeedSize, pub->data(), pub->size());
  return key;
}

// Reads and decodes an existing key file. A missing file makes a new key, and a damaged one is
// renamed to ".bak" before a new key is made.
Result<std::array<uint8_t, kServerKeySize>> LoadOrCreateServerKey(const fs::path& key_path) {
  auto read = ReadWholeFile(key_path);
  if (!read) {
    // Only a missing file leads to a new key. Any other read error, such as the path being a
    // directory, fails the load.
    if (read.error().Errno() == ENOENT) return CreateKey(key_path);
    return Fail(Wrap("read server key", read.error()));
  }
  SecretText file{std::move(*read)};
  // White space around the seed is trimmed, so a trailing newline or leading spaces still decode.
  auto decoded = Base64UrlDecode(TrimSpace(file.text));
  if (decoded) {
    SecretBytes seed{std::move(*decoded)};
    // A file that decodes but to a length other than 32 falls through to the backup path.
    if (seed.bytes.size() == kSeedSize) return KeyFromSeed(seed.bytes);
  }
  // The old identity is gone: keep the damaged file for inspection and make a new one. The
  // decoding error names no key material, only positions and lengths.
  if (decoded) {
    log::Warn("config: corrupted server key file, backing up and regenerating; paired devices must re-pair",
              {{"path", key_path.string()}});
  } else {
    log::Warn("config: corrupted server key file, backing up and regenerating; paired devices must re-pair",
              {{"path", key_path.string()}, {"error", decoded.error()}});
  }
  fs::path bak = key_path;
  bak += ".bak";
  // If the rename fails, the damaged file stays where it is and no new key is written.
  if (auto st = Rename(key_path, bak); !st) return Fail(Wrap("backup corrupted server key", st.error()));
  return CreateKey(key_path);
}

}  // namespace zorvik::config::internal
