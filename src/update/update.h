// How Zorvik learns of a new release without trusting the network: a small JSON manifest and its
// detached Ed25519 signature, fetched over HTTPS from the vendor's update endpoint. The signature
// covers a fixed label followed by the manifest body exactly as fetched; a manifest that does not
// verify under a built-in key, is stale, is dated in the future or names a non-https URL is
// refused as a whole. When to check and what to tell the user is the application's business.
//
//   update::Checker checker = update::Default();
//   ZORVIK_TRY_ASSIGN(update::Manifest m, checker.Check(ctx));
//   if (m.NewerThan(assets::Version())) ...
//
// Download and Apply exist for an install path; on Linux Apply always refuses, because Zorvik is
// updated through the package manager.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/text.h"
#include "src/update/http_client.h"

namespace zorvik::update {

// The signed message starts with this label; the release side signs with it too.
inline constexpr std::string_view kManifestLabel = "zorvik-manifest-v01";
static_assert(kManifestLabel.size() == 19);

inline constexpr int64_t kMaxManifestBytes = 65536;  // manifest and signature bodies each
inline constexpr Duration kRequestTimeout = std::chrono::seconds(15);
inline constexpr Duration kMaxAge = std::chrono::hours(30 * 24);
inline constexpr Duration kFutureSkew = std::chrono::hours(1);
inline constexpr int64_t kMaxArtifactBytes = 209715200;  // 200 MiB

inline constexpr ErrorKind kErrStale{"manifest is stale"};
inline constexpr ErrorKind kErrNotSupported{"this platform does not install updates itself"};

struct Artifact {
  std::string url;
  std::string sha256;  // 64 hexadecimal digits
  int64_t size = 0;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};

struct Manifest {
  Timestamp generated = Timestamp::Zero();
  std::string version;
  bool security = false;
  std::string notes_url;
  std::string summary;
  std::map<std::string, std::string> drivers;  // carried, not used
  std::map<std::string, Artifact> artifacts;   // by platform key

  // Whether version is newer than the running one (see Newer).
  bool NewerThan(std::string_view running) const;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// What the application asks: one operation, so tests and the application can stand in for it.
class ManifestSource {
 public:
  virtual ~ManifestSource() = default;
  virtual Result<Manifest> Check(const Context& ctx) = 0;
};

class Checker final : public ManifestSource {
 public:
  std::string manifest_url;
  std::string signature_url;
  std::vector<std::string> keys;       // Ed25519 public keys, unpadded base64url, tried in order
  std::shared_ptr<HttpClient> client;  // null: a new client with kRequestTimeout
  Clock* clock = nullptr;              // judges freshness; null: the real clock

  // Fetches the manifest, then its signature, and returns Parse of both.
  Result<Manifest> Check(const Context& ctx) override;
};

// The checker of the application: the build's endpoint and keys, or the manifest address of
// MAPLUME_UPDATE_URL (with ".sig" appended for the signature) when that is set.
Checker Default();

// Verifies and decodes a manifest: the signature (trimmed text) under the first key that verifies
// it, then the JSON, the version, the age, the lead and the URLs, in that order.
Result<Manifest> Parse(std::string_view body, std::string_view signature, std::span<const std::string> keys,
                       WallTime now);

// The URL rule for addresses inside a manifest: parseable, scheme https (any case), a host.
Status CheckHttps(std::string_view url);

// Version order. A version is up to three dot-separated decimal numbers, optionally followed by a
// revision-control description ("-<commits>-g<hash>", whose commit count is the fourth number) and
// an optional "-dirty". Anything else is invalid.
std::optional<std::array<int64_t, 4>> ParseVersion(std::string_view text);
// -1, 0 or 1; an invalid version sorts before every valid one, and two invalid ones are equal.
int Compare(std::string_view a, std::string_view b);
// True only when both are valid and offered is later.
bool Newer(std::string_view running, std::string_view offered);

// Downloads and verifies an artifact into dir and returns the file's path. client null: the
// process's default client (no time-out of its own; ctx bounds the transfer). On any failure no
// file is left behind.
Result<std::filesystem::path> Download(const Context& ctx, HttpClient* client, const Artifact& artifact,
                                       const std::filesystem::path& dir);
// The file-name extension of a URL's path (".deb"), kept only when it is 2 to 5 characters long
// with letters and digits after the dot; otherwise "".
std::string SafeExt(std::string_view url);
// Installs a downloaded release. Zorvik on Linux is updated through the package manager, so this
// always fails with kErrNotSupported.
Status Apply(const std::filesystem::path& file, const Manifest& manifest);

// Build settings.
std::string_view UpdateHost();
std::string_view VendorUrl();
// The host name of VendorUrl() ("" when it has none).
std::string VendorHost();
std::array<std::string, 2> BuiltInKeys();

using ::zorvik::TrimSpace;

}  // namespace zorvik::update
