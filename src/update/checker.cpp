/*
 * Fetches a signed update manifest over HTTP, verifies its Ed25519 signature against a list of
 * base64url public keys and decodes the JSON body into a Manifest. Checker::Check fetches the body
 * and then its signature, each capped in size, and passes both to Parse with the wall time from
 * its clock. Parse checks in a fixed order: signature, JSON shape, version, staleness, a future
 * date, and finally that the notes and artifact URLs are https with a host. Default builds a
 * Checker for the built-in host and keys, or for a URL taken from the environment.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/base/base64.h"
#include "src/base/env.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#include "src/crypto/crypto.h"
#include "src/logging/log.h"
#include "src/update/update.h"

namespace zorvik::update {
namespace {

using Json = nlohmann::json;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// a - b as whole seconds and a non-negative nanosecond remainder; exact over the whole range of
// Timestamp (year 1 onwards), where a nanosecond count would overflow.
struct Span {
  int64_t seconds;
  int64_t nanos;  // 0 ..< 1e9
};

// Borrows a second when the nanosecond difference is negative: for a = 5 s 100 ns and b = 0 s 900
// ns, n = -800 becomes 999,999,200 and s becomes 4.
Span Between(const Timestamp& a, const Timestamp& b) {
  int64_t s = a.unix_seconds - b.unix_seconds;
  int64_t n = static_cast<int64_t>(a.nanos) - static_cast<int64_t>(b.nanos);
  if (n < 0) {
    n += kNanosPerSecond;
    s -= 1;
  }
  return {s, n};
}

// Compares whole seconds plus the remainder, so nothing is converted to nanoseconds; a span
// exactly equal to the limit is not longer, one nanosecond more is. duration_cast drops any
// sub-second part of limit.
bool Longer(const Span& s, Duration limit) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return s.seconds > whole || (s.seconds == whole && s.nanos > 0);
}

// A positive span rounded to the nearest minute (halves up), saturating at the largest Duration.
Duration RoundToMinute(const Span& s) {
  // Example: 2 h 30 s is 7230 s, giving 120 minutes with a 30 s rest, which rounds up to 121; 2 h
  // 29 s stays at 120.
  int64_t minutes = s.seconds / 60;
  int64_t rest = (s.seconds % 60) * kNanosPerSecond + s.nanos;
  if (rest >= 30 * kNanosPerSecond) ++minutes;
  // The largest minute count whose nanosecond total still fits an int64.
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / (60 * kNanosPerSecond);
  return std::chrono::minutes(std::min(minutes, kMaxMinutes));
}

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest reads as a sentence.
std::string JsonMessage(const std::exception& e) {
  std::string_view w = e.what();
  // Cuts everything up to and including the first "] " only when the library's prefix is present;
  // other messages pass through unchanged.
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

Status ReadString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing or null field is not an error and leaves out as it was, so callers keep their
  // default.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return Fail(fmt::format("field {}: want a string, got {}", Quote(key), it->type_name()));
  out = it->get<std::string>();
  return {};
}

Result<Artifact> ReadArtifact(const Json& j) {
  Artifact a;
  // A null artifact decodes to a default Artifact rather than an error.
  if (j.is_null()) return a;
  if (!j.is_object()) return Fail(fmt::format("want an object, got {}", j.type_name()));
  ZORVIK_TRY(ReadString(j, "url", a.url));
  ZORVIK_TRY(ReadString(j, "sha256", a.sha256));
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    // Rejects non-integers such as -1.5 as well as unsigned values above INT64_MAX, which
    // get<int64_t> could not hold.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return Fail(fmt::format("field \"size\": want a 64-bit integer, got {}", it->dump()));
    }
    a.size = it->get<int64_t>();
  }
  return a;
}

Result<Manifest> DecodeManifest(std::string_view body) {
  Json j;
  try {
    j = Json::parse(body);
  } catch (const Json::exception& e) {
    return Fail(JsonMessage(e));
  }
  Manifest m;
  // A JSON null body yields an empty Manifest, which Parse then refuses for naming no version.
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail(fmt::format("want an object, got {}", j.type_name()));
  std::string generated;
  // Read as a string first so a wrong type gets the usual field message; only a present, non-null
  // value is then parsed as RFC 3339, otherwise m.generated stays default-constructed.
  ZORVIK_TRY(ReadString(j, "generated", generated));
  if (j.contains("generated") && !j["generated"].is_null()) {
    m.generated = ZORVIK_TRY_WRAP("field \"generated\"", ParseRfc3339(generated));
  }
  ZORVIK_TRY(ReadString(j, "version", m.version));
  if (auto it = j.find("security"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean())
      return Fail(fmt::format("field \"security\": want a boolean, got {}", it->type_name()));
    m.security = it->get<bool>();
  }
  ZORVIK_TRY(ReadString(j, "notes_url", m.notes_url));
  ZORVIK_TRY(ReadString(j, "summary", m.summary));
  if (auto it = j.find("drivers"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(fmt::format("field \"drivers\": want an object, got {}", it->type_name()));
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string())
        return Fail(fmt::format("drivers {}: want a string, got {}", Quote(k), v.type_name()));
      m.drivers[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("artifacts"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(fmt::format("field \"artifacts\": want an object, got {}", it->type_name()));
    for (const auto& [k, v] : it->items()) {
      // Each artifact error is prefixed with its quoted key, for example artifacts "": field
      // "size": ...
      m.artifacts[k] = ZORVIK_TRY_WRAP(fmt::format("artifacts {}", Quote(k)), ReadArtifact(v));
    }
  }
  return m;
}

// The body of url, at most kMaxManifestBytes of it.
Result<std::string> Fetch(const Context& ctx, HttpClient& client, const std::string& url) {
  // One byte past the maximum, so a body of exactly kMaxManifestBytes passes while a longer one is
  // caught: the callback appends up to kLimit bytes and returns false to stop the transfer once it
  // has them; with a 65,536 maximum, a 65,537-byte body fails.
  constexpr size_t kLimit = kMaxManifestBytes + 1;
  std::string body;
  ZORVIK_TRY_ASSIGN(HttpAnswer answer, client.Get(ctx, url, [&body](std::span<const uint8_t> piece) {
    size_t take = std::min(piece.size(), kLimit - body.size());
    body.append(reinterpret_cast<const char*>(piece.data()), take);
    return body.size() < kLimit;
  }));
  // The status is checked before the size, so an oversized error page is reported by its status
  // text.
  if (answer.status != 200) return Fail(fmt::format("{}: {}", url, answer.status_text));
  if (body.size() >= kLimit) return Fail(fmt::format("{}: larger than {} bytes", url, kMaxManifestBytes));
  return body;
}

// The scheme of a URL text (letters, digits, "+", "-" and "." after a leading letter, then ":"),
// or "" when the text has none.
std::string_view SchemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c == ':') return i == 0 ? std::string_view() : url.substr(0, i);
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
  }
  return {};
}

bool EqualFold(std::string_view a, std::string_view b) {
  // std::ranges::equal also requires equal lengths; only ASCII letters are folded.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool Manifest::NewerThan(std::string_view running) const { return Newer(running, version); }

Status CheckHttps(std::string_view url) {
  std::string text(url);
  std::string_view scheme = SchemeOf(url);
  std::string_view rest = url.substr(scheme.empty() ? 0 : scheme.size() + 1);
  // Only a scheme followed by "//" has an authority; "https:a.deb" has none and so counts as
  // having no host without being parsed.
  bool has_authority = !scheme.empty() && rest.starts_with("//");
  bool host_empty = !has_authority;
  if (has_authority) {
    CHandle<CURLU, curl_url_cleanup> u(curl_url());
    if (!u) return Fail("url parser unavailable");
    CURLUcode rc =
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY);
    if (rc == CURLUE_NO_HOST) {
      host_empty = true;
    } else if (rc != CURLUE_OK) {
      return Fail(WrapAs(fmt::format("unparseable url {}: {}", Quote(url), curl_url_strerror(rc)),
                         Error(curl_url_strerror(rc))));
    } else {
      // libcurl reads "https:///x" as host x; an empty authority means no host.
      std::string_view authority = rest.substr(2, rest.substr(2).find_first_of("/?#"));
      char* host = nullptr;
      host_empty = authority.empty() || curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
                   host == nullptr || host[0] == '\0';
      curl_free(host);
    }
  }
  if (!EqualFold(scheme, "https")) {
    std::string lower(scheme);
    std::ranges::transform(lower, lower.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return Fail(fmt::format("url {} is {}, want https", Quote(url), Quote(lower)));
  }
  if (host_empty) return Fail(fmt::format("url {} has no host", Quote(url)));
  return {};
}

Result<Manifest> Parse(std::string_view body, std::string_view signature, std::span<const std::string> keys,
                       WallTime now) {
  // The signature is checked before the body is parsed, so a malformed body with a bad signature
  // reports only the signature.
  auto sig = ZORVIK_TRY_WRAP("decode manifest signature", Base64UrlDecode(signature));
  if (sig.size() != crypto::kEd25519SignatureSize) {
    return Fail(
        fmt::format("manifest signature is {} bytes, want {}", sig.size(), crypto::kEd25519SignatureSize));
  }

  std::string message;
  message.reserve(kManifestLabel.size() + body.size());
  // The signed message is kManifestLabel followed by the body exactly as fetched.
  message.append(kManifestLabel).append(body);

  std::optional<Error> key_error;
  bool verified = false;
  // The first key that verifies wins; a key that fails to decode or has the wrong length is
  // skipped and its error remembered, each such error replacing the previous, while a well-formed
  // key that does not verify leaves the remembered error as it is. An empty key list gives the
  // plain message.
  for (const std::string& text : keys) {
    auto key = Base64UrlDecode(text);
    if (!key) {
      key_error = Wrap("decode manifest public key", key.error());
      continue;
    }
    if (key->size() != crypto::kEd25519PublicKeySize) {
      key_error = Error(fmt::format("manifest public key is {} bytes, want {}", key->size(),
                                    crypto::kEd25519PublicKeySize));
      continue;
    }
    if (crypto::Ed25519Verify(*key, crypto::AsBytes(message), sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    if (key_error) return Fail(Wrap("manifest signature did not verify", *key_error));
    return Fail("manifest signature did not verify");
  }

  Manifest m = ZORVIK_TRY_WRAP("parse manifest", DecodeManifest(body));
  if (m.version.empty()) return Fail("manifest names no version");

  Timestamp current = Timestamp::Utc(now);
  Span age = Between(current, m.generated);
  // Age is tested only when generated is not after now and lead only when it is, so at most one
  // can fail; the age is reported in whole days, truncated.
  if (age.seconds >= 0 && Longer(age, kMaxAge)) {
    return Fail(
        Error(kErrStale, fmt::format("{}: generated {}, {} days ago", kErrStale.text,
                                     FormatRfc3339(m.generated, Fraction::kNone), age.seconds / 86400)));
  }
  Span lead = Between(m.generated, current);
  // A lead of exactly kFutureSkew passes; the message rounds the lead to the nearest minute,
  // halves up.
  if (lead.seconds >= 0 && Longer(lead, kFutureSkew)) {
    return Fail(fmt::format("manifest is dated {}, which is {} in the future",
                            FormatRfc3339(m.generated, Fraction::kNone),
                            FormatDuration(RoundToMinute(lead))));
  }
  // An empty notes_url is allowed; an empty artifact URL still goes through CheckHttps and fails
  // there for its empty scheme.
  if (!m.notes_url.empty()) {
    if (auto st = CheckHttps(m.notes_url); !st) return Fail(Wrap("notes_url", st.error()));
  }
  for (const auto& [key, artifact] : m.artifacts) {
    if (auto st = CheckHttps(artifact.url); !st)
      return Fail(Wrap(fmt::format("artifact {}", key), st.error()));
  }
  return m;
}

Result<Manifest> Checker::Check(const Context& ctx) {
  // An injected client or clock is used when set; otherwise a new client with kRequestTimeout and
  // the real clock.
  std::shared_ptr<HttpClient> c =
      client ? client : std::shared_ptr<HttpClient>(NewHttpClient({.timeout = kRequestTimeout}));
  Clock& clk = clock ? *clock : RealClock();
  // A failed manifest fetch returns before the signature is requested.
  std::string body = ZORVIK_TRY_WRAP("fetch manifest", Fetch(ctx, *c, manifest_url));
  std::string sig = ZORVIK_TRY_WRAP("fetch manifest signature", Fetch(ctx, *c, signature_url));
  // Whitespace around the signature, such as a trailing newline, is trimmed; the body is used
  // untrimmed.
  return Parse(body, TrimSpace(sig), keys, clk.WallNow());
}

Checker Default() {
  Checker c;
  std::string over(TrimSpace(env::Get(env::kUpdateUrl)));
  // A value of only whitespace counts as unset; an override is used with its scheme unchecked and
  // ".sig" appended for the signature.
  if (!over.empty()) {
    c.manifest_url = over;
    c.signature_url = over + ".sig";
    log::Warn("update: manifest URL overridden by the environment; this is a rehearsal facility",
              {{"env", std::string(env::kUpdateUrl)}, {"manifest", c.manifest_url}, {"signature", c.signature_url}});
  } else {
    c.manifest_url = fmt::format("https://{}/version.json", UpdateHost());
    c.signature_url = fmt::format("https://{}/version.json.sig", UpdateHost());
  }
  auto keys = BuiltInKeys();
  c.keys.assign(keys.begin(), keys.end());
  return c;
}

}  // namespace zorvik::update
