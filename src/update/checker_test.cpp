/*
 * Tests the update checker at two levels: Parse, CheckHttps and Default are called directly with a
 * fixed now, and Check runs against an HTTPS test server on loopback with a manual clock.
 * Manifests come from ManifestJson and are signed by a ManifestSigner whose public key is given to
 * Parse or to the checker. Most cases compare the whole error text, which pins both the order of
 * the checks and each message; text from libraries is matched by prefix.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/base/base64.h"
#include "src/base/env.h"
#include "src/crypto/crypto.h"
#include "src/update/manifest_signer_testing.h"
#include "src/update/update.h"
#include "testing/https_server.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace zorvik::update {
namespace {

using namespace std::chrono_literals;
using update::testing::ManifestJson;
using update::testing::ManifestSigner;
using zorvik::testing::HttpRoute;
using zorvik::testing::HttpTestServer;

// 2026-03-01T12:00:00Z: the moment the tests judge freshness at.
const WallTime kNow = WallTime(std::chrono::seconds(1772366400));

// Renders success as "(no error)" so an EXPECT_EQ on text shows which outcome came back.
std::string ErrorOf(const Result<Manifest>& r) { return r ? "(no error)" : r.error().Text(); }

class ParseTest : public ::testing::Test {
 protected:
  // Parses body signed by the test key, under the given keys (default: the test key).
  Result<Manifest> ParseSigned(const std::string& body, std::vector<std::string> keys = {}) {
    // An empty keys argument means the signer's own key, so each body verifies unless other keys
    // are passed.
    if (keys.empty()) keys = {signer_.PublicKey()};
    return Parse(body, signer_.Sign(body), keys, kNow);
  }
  ManifestSigner signer_;
};

TEST_F(ParseTest, AGoodPairGivesTheManifest) {
  // Besides every known field, the body has an unknown field, which decoding ignores, and an
  // artifact under the empty key.
  std::string body =
      ManifestJson("1.2.0", kNow - 1h,
                   R"(,"security":true,"notes_url":"https://zorvik.invalid/notes","summary":"Fixes.",)"
                   R"("drivers":{"a":"b"},"unknown":[1,2],)"
                   R"("artifacts":{"":{"url":"https://x.invalid/a.deb","sha256":"ab","size":12}})");
  auto m = ParseSigned(body);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_TRUE(m->security);
  EXPECT_EQ(m->notes_url, "https://zorvik.invalid/notes");
  EXPECT_EQ(m->summary, "Fixes.");
  EXPECT_EQ(m->drivers.at("a"), "b");
  EXPECT_EQ(m->artifacts.at(""), (Artifact{"https://x.invalid/a.deb", "ab", 12}));
  EXPECT_EQ(m->generated.ToWall(), kNow - 1h);
}

TEST_F(ParseTest, SignatureDecodingAndLength) {
  std::string body = ManifestJson("1.2.0", kNow);
  std::string sig = signer_.Sign(body);
  std::vector<std::string> keys = {signer_.PublicKey()};
  // A 64-byte signature is 86 unpadded base64url characters, so an appended "==" fails at byte 86;
  // 84 characters decode to 63 bytes (84 × 6 / 8) and the empty text to 0, both refused by the
  // length check before any key is tried.
  EXPECT_EQ(ErrorOf(Parse(body, sig + "==", keys, kNow)),
            "decode manifest signature: illegal base64 data at input byte 86");
  EXPECT_EQ(ErrorOf(Parse(body, sig.substr(0, 84), keys, kNow)), "manifest signature is 63 bytes, want 64");
  EXPECT_EQ(ErrorOf(Parse(body, "", keys, kNow)), "manifest signature is 0 bytes, want 64");
}

TEST_F(ParseTest, Keys) {
  std::string body = ManifestJson("1.2.0", kNow);
  ManifestSigner other;
  // "AAAA" decodes to 3 bytes and "not*base64" fails at its fourth character, so the cases show
  // which key's problem is reported and that a verifying key later in the list still wins.
  struct Case {
    std::vector<std::string> keys;
    std::string want;  // "" for success
  } cases[] = {
      {{signer_.PublicKey()}, ""},
      {{"not*base64", signer_.PublicKey()}, ""},
      {{other.PublicKey(), signer_.PublicKey()}, ""},
      {{other.PublicKey()}, "manifest signature did not verify"},
      {{}, "manifest signature did not verify"},
      // Only malformed keys: the last key's problem is named.
      {{"not*base64", "AAAA"}, "manifest signature did not verify: manifest public key is 3 bytes, want 32"},
      {{"AAAA", "not*base64"},
       "manifest signature did not verify: decode manifest public key: illegal base64 data at input byte 3"},
      // A malformed key before a good but wrong one still names the malformed one.
      {{"AAAA", other.PublicKey()},
       "manifest signature did not verify: manifest public key is 3 bytes, want 32"},
  };
  for (const auto& c : cases) {
    // The signature is always by signer_, so only the keys vary.
    auto m = Parse(body, signer_.Sign(body), c.keys, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(m) << ErrorOf(m);
    } else {
      EXPECT_EQ(ErrorOf(m), c.want);
    }
  }
}

TEST_F(ParseTest, TheBodyIsVerifiedExactlyAsFetched) {
  std::string body = ManifestJson("1.2.0", kNow);
  std::string sig = signer_.Sign(body);
  std::vector<std::string> keys = {signer_.PublicKey()};
  EXPECT_TRUE(Parse(body, sig, keys, kNow));
  // A space before or after, a changed last character and a changed version each alter the signed
  // bytes, showing nothing is trimmed or reformatted before verification.
  for (std::string changed : {body + " ", " " + body, body.substr(0, body.size() - 1) + " }",
                              std::string(body).replace(body.find("1.2.0"), 5, "1.2.1")}) {
    EXPECT_EQ(ErrorOf(Parse(changed, sig, keys, kNow)), "manifest signature did not verify") << changed;
  }
  // The label is part of the signed message: a signature over the bare body does not verify.
  std::array<uint8_t, 32> seed{7};
  auto pub = crypto::Ed25519PublicKey(seed);
  auto bare = crypto::Ed25519Sign(seed, crypto::AsBytes(body));
  ASSERT_TRUE(pub && bare);
  EXPECT_EQ(
      ErrorOf(Parse(body, Base64UrlEncode(*bare), std::vector<std::string>{Base64UrlEncode(*pub)}, kNow)),
      "manifest signature did not verify");
}

TEST_F(ParseTest, ContentErrorsInOrder) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"{not json", "parse manifest: "},
      {"[1,2]", "parse manifest: want an object, got array"},
      {R"({"version":5})", "parse manifest: field \"version\": want a string, got number"},
      {R"({"generated":"yesterday","version":"1.0.0"})", "parse manifest: field \"generated\": "},
      {ManifestJson("1.0.0", kNow, R"(,"artifacts":{"":{"size":-1.5}})"),
       "parse manifest: artifacts \"\": field \"size\": want a 64-bit integer, got -1.5"},
      {ManifestJson("", kNow), "manifest names no version"},
      {R"({"generated":"2026-03-01T12:00:00Z"})", "manifest names no version"},
      // Staleness before the URLs.
      {ManifestJson("1.0.0", kNow - std::chrono::hours(24 * 31), R"(,"notes_url":"http://x")"),
       "manifest is stale: generated 2026-01-29T12:00:00Z, 31 days ago"},
      {ManifestJson("1.0.0", kNow, R"(,"notes_url":"http://zorvik.invalid/n")"),
       "notes_url: url \"http://zorvik.invalid/n\" is \"http\", want https"},
      {ManifestJson("1.0.0", kNow, R"(,"artifacts":{"linux":{"url":"https://"}})"),
       "artifact linux: url \"https://\" has no host"},
      {ManifestJson("1.0.0", kNow, R"(,"artifacts":{"linux":{"url":"pkg.deb"}})"),
       "artifact linux: url \"pkg.deb\" is \"\", want https"},
  };
  for (const auto& c : cases) {
    std::string got = ErrorOf(ParseSigned(c.body));
    EXPECT_TRUE(got.starts_with(c.want)) << c.body << "\n  got:  " << got << "\n  want: " << c.want;
    // A want ending in ": " leaves the rest to the JSON or time parser and is matched by prefix
    // only; all others must match exactly.
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(got, c.want);
    }
  }
  // The signature comes before everything in the body.
  EXPECT_EQ(
      ErrorOf(Parse("{not json", signer_.Sign("{}"), std::vector<std::string>{signer_.PublicKey()}, kNow)),
      "manifest signature did not verify");
}

TEST_F(ParseTest, FreshnessLimits) {
  // The cases put the stale limit at 30 days and the future limit at one hour: 30 days passes, one
  // second more fails yet still reports 30 days because days are truncated; 61 minutes ahead
  // fails, and leads of 2 h 29 s and 2 h 30 s show rounding to minutes, halves up.
  struct Case {
    WallTime generated;
    std::string want;
  } cases[] = {
      {kNow - std::chrono::hours(24 * 30), ""},
      {kNow - std::chrono::hours(24 * 30) - 1s,
       "manifest is stale: generated 2026-01-30T11:59:59Z, 30 days ago"},
      {kNow - std::chrono::hours(24 * 400),
       "manifest is stale: generated 2025-01-25T12:00:00Z, 400 days ago"},
      {kNow + 59min, ""},
      {kNow + 1h, ""},
      {kNow + 61min, "manifest is dated 2026-03-01T13:01:00Z, which is 1h1m0s in the future"},
      {kNow + 2h + 29s, "manifest is dated 2026-03-01T14:00:29Z, which is 2h0m0s in the future"},
      {kNow + 2h + 30s, "manifest is dated 2026-03-01T14:00:30Z, which is 2h1m0s in the future"},
  };
  for (const auto& c : cases) {
    auto m = ParseSigned(ManifestJson("1.0.0", c.generated));
    if (c.want.empty()) {
      EXPECT_TRUE(m) << ErrorOf(m);
    } else {
      EXPECT_EQ(ErrorOf(m), c.want);
      // Only staleness carries kErrStale; the future-dated error is a plain one.
      if (c.want.starts_with("manifest is stale")) {
        EXPECT_TRUE(m.error().Is(kErrStale));
      }
    }
  }
  // No generated time at all is the zero time, and so stale.
  auto m = ParseSigned(R"({"version":"1.0.0"})");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kErrStale));
  EXPECT_TRUE(m.error().Text().starts_with("manifest is stale: generated 0001-01-01T00:00:00Z, "))
      << ErrorOf(m);
  // The offset the manifest was written with is kept in the message.
  auto zoned = ParseSigned(R"({"generated":"2025-12-01T14:00:00+02:00","version":"1.0.0"})");
  // The day count comes from the instant the offset time denotes, while the message repeats the
  // time as written.
  EXPECT_EQ(ErrorOf(zoned), "manifest is stale: generated 2025-12-01T14:00:00+02:00, 90 days ago");
}

TEST(CheckHttpsTest, UrlRule) {
  // Scheme case is ignored but shown lowercased; no scheme shows as ""; an empty authority, one of
  // only user info, or no "//" means no host; libcurl's own errors, for a port out of range or a
  // space in the host, are matched by prefix plus some text.
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://zorvik.invalid/notes", ""},
      {"HTTPS://Zorvik.invalid/x?y#z", ""},
      {"https://127.0.0.1:8443/a.deb", ""},
      {"http://zorvik.invalid/", R"(url "http://zorvik.invalid/" is "http", want https)"},
      {"FTP://zorvik.invalid/", R"(url "FTP://zorvik.invalid/" is "ftp", want https)"},
      {"zorvik.invalid/a.deb", R"(url "zorvik.invalid/a.deb" is "", want https)"},
      {"", R"(url "" is "", want https)"},
      {"https://", R"(url "https://" has no host)"},
      {"https:///a.deb", R"(url "https:///a.deb" has no host)"},
      {"https:a.deb", R"(url "https:a.deb" has no host)"},
      {"https://user@/x", R"(url "https://user@/x" has no host)"},
      {"https://h:99999/", R"(unparseable url "https://h:99999/": )"},
      {"https://a b/", R"(unparseable url "https://a b/": )"},
  };
  for (const auto& c : cases) {
    auto st = CheckHttps(c.url);
    std::string got = st ? "" : st.error().Text();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.url << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.url;
    }
  }
}

// Check against a real HTTPS server on loopback.
class CheckTest : public ::testing::Test {
 protected:
  // The keys start with the 3-byte "AAAA", so a success also shows a malformed key is skipped; the
  // client trusts only the test server's CA.
  void SetUp() override {
    server_ = HttpTestServer::StartHttps(tmp_.path());
    clock_.SetWall(kNow);
    checker_.manifest_url = server_->Url("/version.json");
    checker_.signature_url = server_->Url("/version.json.sig");
    checker_.keys = {"AAAA", signer_.PublicKey()};
    checker_.client = NewHttpClient({.timeout = kRequestTimeout, .ca_file = server_->CaFile().string()});
    checker_.clock = &clock_;
  }
  // The signature body ends in a newline by default, which Check trims before decoding.
  void Publish(const std::string& body, std::string sig_suffix = "\n") {
    server_->Route("/version.json", {.body = body});
    server_->Route("/version.json.sig", {.body = signer_.Sign(body) + sig_suffix});
  }
  zorvik::testing::TempDir tmp_;
  std::unique_ptr<HttpTestServer> server_;
  zorvik::testing::ManualClock clock_;
  ManifestSigner signer_;
  Checker checker_;
};

TEST_F(CheckTest, AGoodPairWithATrailingNewline) {
  // A CRLF after the signature is trimmed as well.
  Publish(ManifestJson("1.2.0", kNow - 10min, R"(,"summary":"Better pens.")"), "\r\n");
  auto m = checker_.Check(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->version, "1.2.0");
  EXPECT_EQ(m->summary, "Better pens.");
  // The manifest is requested before its signature, each once.
  EXPECT_EQ(server_->Requests(), (std::vector<std::string>{"/version.json", "/version.json.sig"}));
}

TEST_F(CheckTest, FreshnessIsJudgedByTheCheckersClock) {
  Publish(ManifestJson("1.2.0", kNow));
  // The manifest is fresh at kNow, but the checker's clock moves 31 days on, past the stale limit,
  // so freshness follows the injected clock.
  clock_.SetWall(kNow + std::chrono::hours(24 * 31));
  auto m = checker_.Check(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kErrStale));
}

TEST_F(CheckTest, FetchFailures) {
  std::string body = ManifestJson("1.2.0", kNow);
  // A failed manifest fetch stops Check before the signature is requested.
  server_->Route("/version.json", {.status = 404, .body = "no"});
  EXPECT_EQ(ErrorOf(checker_.Check(Context::Background())),
            "fetch manifest: " + server_->Url("/version.json") + ": 404 Not Found");
  EXPECT_EQ(server_->Hits("/version.json.sig"), 0);

  server_->Route("/version.json", {.body = body});
  // The 200,000-byte error page exceeds the size limit, yet its status is reported, since Fetch
  // checks the status first.
  server_->Route("/version.json.sig", {.status = 503, .body = std::string(200000, 'x')});
  EXPECT_EQ(ErrorOf(checker_.Check(Context::Background())),
            "fetch manifest signature: " + server_->Url("/version.json.sig") + ": 503 Service Unavailable");
}

TEST_F(CheckTest, BodyLimit) {
  // A signed manifest of exactly 65,536 bytes, padded in its summary.
  std::string head = ManifestJson("1.2.0", kNow, R"(,"summary":")");
  head.pop_back();  // the closing brace comes after the padding
  // Padding of kMaxManifestBytes - head.size() - 2 leaves room for the closing quote and brace, so
  // the body is exactly at the limit and must pass; one more padding byte makes 65,537 and must
  // fail.
  std::string at_limit = head + std::string(kMaxManifestBytes - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_limit.size(), 65536u);
  Publish(at_limit);
  auto m = checker_.Check(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  // The summary is exactly the padding.
  EXPECT_EQ(m->summary.size(), at_limit.size() - head.size() - 2);

  std::string over = head + std::string(kMaxManifestBytes - head.size() - 1, 'p') + "\"}";
  ASSERT_EQ(over.size(), 65537u);
  Publish(over);
  EXPECT_EQ(ErrorOf(checker_.Check(Context::Background())),
            "fetch manifest: " + server_->Url("/version.json") + ": larger than 65536 bytes");

  // A signature body over the limit too.
  Publish(at_limit);
  // 70,000 characters exceed the limit on the signature fetch too, while the manifest is within
  // it.
  server_->Route("/version.json.sig", {.body = std::string(70000, 'A')});
  EXPECT_EQ(ErrorOf(checker_.Check(Context::Background())),
            "fetch manifest signature: " + server_->Url("/version.json.sig") + ": larger than 65536 bytes");
}

TEST_F(CheckTest, AStalledServerTimesOut) {
  // The server waits 30 s, far beyond the 300 ms deadline; the error must carry kDeadlineExceeded
  // and arrive under 3 s, so the transfer does not wait out the server.
  server_->Route("/version.json", {.body = "{}", .delay = 30s});
  auto start = std::chrono::steady_clock::now();
  auto m = checker_.Check(Context::WithTimeout(Context::Background(), 300ms));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kDeadlineExceeded));
  EXPECT_EQ(ErrorOf(m),
            "fetch manifest: Get \"" + server_->Url("/version.json") + "\": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(CheckTest, ACancelledContextEndsTheTransferAtOnce) {
  // The server sends 100 of 5,000 bytes and then stalls, so the transfer is mid-body when the
  // context is cancelled.
  server_->Route("/version.json", {.body = std::string(5000, ' '), .stall_after = 100});
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  std::jthread canceller([&] {
    while (server_->Hits("/version.json") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(150ms);
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ctx.Cancel();
  });
  auto m = checker_.Check(ctx);
  auto after_cancel =
      std::chrono::steady_clock::now() -
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(kCanceled));
  EXPECT_EQ(ErrorOf(m), "fetch manifest: Get \"" + server_->Url("/version.json") + "\": context canceled");
  // Check must return within 500 ms of the cancel, and the signature must never be requested.
  EXPECT_LT(after_cancel, 500ms);
  EXPECT_EQ(server_->Hits("/version.json.sig"), 0);
}

TEST_F(CheckTest, AnUntrustedCertificateIsRefused) {
  Publish(ManifestJson("1.2.0", kNow));
  // A second CA in the same directory; the client trusts only it, so the server's certificate is
  // refused during the manifest fetch, and the rest of the error comes from the HTTP client and is
  // matched by prefix.
  zorvik::testing::TestCa other(tmp_.path(), "other");
  checker_.client = NewHttpClient({.ca_file = other.CaFile().string()});
  auto m = checker_.Check(Context::Background());
  ASSERT_FALSE(m);
  EXPECT_TRUE(ErrorOf(m).starts_with("fetch manifest: Get \"" + server_->Url("/version.json") + "\": "))
      << ErrorOf(m);
}

TEST_F(CheckTest, VerificationFailuresComeThroughCheck) {
  std::string body = ManifestJson("1.2.0", kNow);
  // The served body has a trailing newline the signature does not cover and the body is never
  // trimmed, so verification fails; the error names the malformed "AAAA" because the signer's key
  // is well-formed and leaves that error in place.
  server_->Route("/version.json", {.body = body + "\n"});  // one byte more than was signed
  server_->Route("/version.json.sig", {.body = signer_.Sign(body)});
  // The malformed first key of the fixture is named.
  EXPECT_EQ(ErrorOf(checker_.Check(Context::Background())),
            "manifest signature did not verify: manifest public key is 3 bytes, want 32");
}

class EnvGuard {
 public:
  // Records the variable's value, or its absence, so the destructor restores the environment as it
  // was.
  explicit EnvGuard(std::string name) : name_(std::move(name)), old_(env::Lookup(name_)) {}
  ~EnvGuard() {
    if (old_)
      env::Set(name_, *old_);
    else
      env::Unset(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(DefaultTest, BuildEndpointAndKeys) {
  EnvGuard guard("MAPLUME_UPDATE_URL");
  // A value of only whitespace is trimmed to nothing and treated as unset.
  env::Set("MAPLUME_UPDATE_URL", "  \t ");
  zorvik::testing::LogCapture logs;
  Checker c = Default();
  EXPECT_EQ(c.manifest_url, std::string("https://") + ZORVIK_EXPECTED_UPDATE_HOST + "/version.json");
  EXPECT_EQ(c.signature_url, std::string("https://") + ZORVIK_EXPECTED_UPDATE_HOST + "/version.json.sig");
  EXPECT_EQ(c.keys, (std::vector<std::string>{ZORVIK_EXPECTED_KEY_1, ZORVIK_EXPECTED_KEY_2}));
  EXPECT_EQ(c.client, nullptr);
  EXPECT_EQ(c.clock, nullptr);
  // No warning is logged without an override.
  EXPECT_EQ(logs.Records().size(), 0u) << logs.Dump();
  // The built-in keys are real Ed25519 public keys.
  for (const auto& k : c.keys) {
    // 43 unpadded base64url characters hold 32 bytes.
    EXPECT_EQ(k.size(), 43u);
    // 86 characters pass the 64-byte length check; an exact match of the plain message shows the
    // key raised no decoding or length error, which would be appended.
    EXPECT_EQ(ErrorOf(Parse("{}", std::string(86, 'A'), std::vector<std::string>{k}, kNow)),
              "manifest signature did not verify");
  }
}

TEST(DefaultTest, TheEnvironmentOverridesTheAddressWhateverItsScheme) {
  EnvGuard guard("MAPLUME_UPDATE_URL");
  // Surrounding whitespace is trimmed, and an http URL is taken as it is.
  env::Set("MAPLUME_UPDATE_URL", " http://127.0.0.1:8080/m.json\n");
  zorvik::testing::LogCapture logs;
  Checker c = Default();
  EXPECT_EQ(c.manifest_url, "http://127.0.0.1:8080/m.json");
  EXPECT_EQ(c.signature_url, "http://127.0.0.1:8080/m.json.sig");
  EXPECT_EQ(c.keys.size(), 2u);
  auto rec = logs.Find("update: manifest URL overridden by the environment; this is a rehearsal facility");
  ASSERT_TRUE(rec) << logs.Dump();
  EXPECT_EQ(rec->level, log::Level::kWarn);
  EXPECT_EQ(rec->Attr("env"), "MAPLUME_UPDATE_URL");
  EXPECT_EQ(rec->Attr("manifest"), "http://127.0.0.1:8080/m.json");
  EXPECT_EQ(rec->Attr("signature"), "http://127.0.0.1:8080/m.json.sig");

  // The override is fetched as given, over plain http.
  auto server = HttpTestServer::StartHttp();
  ManifestSigner signer;
  // Dated at the real current time, since this checker has no injected clock and uses the real
  // one.
  std::string body = ManifestJson("1.2.0", WallTime(std::chrono::system_clock::now()));
  server->Route("/m.json", {.body = body});
  server->Route("/m.json.sig", {.body = signer.Sign(body)});
  env::Set("MAPLUME_UPDATE_URL", server->Url("/m.json"));
  Checker over = Default();
  // The override keeps the built-in keys, so they are replaced by the test signer's key.
  over.keys = {signer.PublicKey()};
  auto m = over.Check(Context::Background());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->version, "1.2.0");
}

}  // namespace
}  // namespace zorvik::update
