/*
 * Fetches one update artifact over HTTPS into a new temporary file in a given directory, and keeps
 * the file only when its length and SHA-256 digest match the artifact record. Download checks the
 * URL, size and digest text first. It then streams the body through a sink that creates the file
 * on the first piece, writes each piece and feeds the same bytes to a digest. TempFile ties the
 * file to the call: every early return unlinks it, and only the success path syncs, closes and
 * keeps it.
 */
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/unique_fd.h"
#include "src/crypto/crypto.h"
#include "src/update/update.h"

namespace zorvik::update {
namespace {

// Accepts digits of either case, two per byte. "aB" gives {0xAB}; an odd length such as "a", or
// any other character such as "zz", gives nullopt.
std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(s[2 * i]);
    int lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t v : b) fmt::format_to(std::back_inserter(out), "{:02x}", v);
  return out;
}

// The temporary file being filled: removed on every way out unless Keep() was called.
class TempFile {
 public:
  ~TempFile() {
    fd_.Reset();
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  // mkostemps fills in the six X's and leaves the last ext.size() characters alone, so ext ".deb"
  // yields zorvik-update- plus six random characters plus .deb. path_ is set only after the file
  // exists, so the destructor never unlinks a name it did not create.
  Status Create(const std::filesystem::path& dir, std::string_view ext) {
    std::string tmpl = (dir / "zorvik-update-XXXXXX").string();
    tmpl.append(ext);
    fd_.Reset(::mkostemps(tmpl.data(), static_cast<int>(ext.size()), O_CLOEXEC));
    if (!fd_.Valid()) return FailErrno(errno, fmt::format("create a temporary file in {}", dir.string()));
    path_ = tmpl;
    return {};
  }
  bool Open() const { return fd_.Valid(); }
  // Loops because write may take fewer bytes than asked, and retries a call that a signal cut
  // short.
  Status Write(std::span<const uint8_t> b) {
    while (!b.empty()) {
      ssize_t n = ::write(fd_.Get(), b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FailErrno(errno, "write " + path_.string());
      b = b.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  Status SyncAndClose() {
    if (::fsync(fd_.Get()) != 0) return FailErrno(errno, "sync " + path_.string());
    return fd_.Close("close " + path_.string());
  }
  std::filesystem::path Keep() {
    kept_ = true;
    return path_;
  }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

// A null client means the process-wide default. Every failure below leaves through file's
// destructor, so no partial or mismatched file stays in dir.
Result<std::filesystem::path> Download(const Context& ctx, HttpClient* client, const Artifact& artifact,
                                       const std::filesystem::path& dir) {
  HttpClient& http = client ? *client : DefaultHttpClient();
  ZORVIK_TRY(CheckHttps(artifact.url));
  // A negative size must never become a copy limit: refused before anything is fetched.
  if (artifact.size < 0)
    return Fail(fmt::format("artifact declares {} bytes, which is not a size", artifact.size));
  if (artifact.size > kMaxArtifactBytes) {
    return Fail(fmt::format("artifact declares {} bytes, cap is {}", artifact.size, kMaxArtifactBytes));
  }
  // White space around the digest is trimmed first. The digest must decode to exactly kSha256Size
  // bytes, so 62 or 66 hex digits are refused.
  auto want = DecodeHex(TrimSpace(artifact.sha256));
  if (!want || want->size() != crypto::kSha256Size) {
    return Fail(fmt::format("artifact sha256 {} is not a sha-256 digest", Quote(artifact.sha256)));
  }

  CHandle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha-256 unavailable");

  // At most one byte more than declared, so a longer file shows without reading all of it.
  const uint64_t limit = static_cast<uint64_t>(artifact.size) + 1;
  uint64_t got = 0;
  TempFile file;
  std::optional<Error> failure;
  const std::string ext = SafeExt(artifact.url);
  // Runs for each body piece. The file is created lazily, so a request that fails before any body
  // arrives leaves nothing on disk. Returning false ends the transfer, and the reason is kept in
  // failure.
  auto sink = [&](std::span<const uint8_t> piece) {
    if (!file.Open()) {
      if (auto st = file.Create(dir, ext); !st) {
        failure = st.error();
        return false;
      }
    }
    // Cuts the piece at the limit. A declared size of 99999 gives a limit of 100000, so a
    // 100000-byte body is written whole, got reaches the limit, the sink answers false, and the
    // size check below reports 100000 against 99999.
    auto take = piece.first(static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - got)));
    if (auto st = file.Write(take); !st) {
      failure = st.error();
      return false;
    }
    EVP_DigestUpdate(md.get(), take.data(), take.size());
    got += take.size();
    return got < limit;
  };
  ZORVIK_TRY_ASSIGN(HttpAnswer answer, http.Get(ctx, artifact.url, sink));
  // The status is checked before failure, so a missing file reports its HTTP status.
  if (answer.status != 200) return Fail(fmt::format("{}: {}", artifact.url, answer.status_text));
  if (failure) return Fail(*failure);
  // No piece arrived, so an empty artifact still gets a real, empty file.
  if (!file.Open()) ZORVIK_TRY(file.Create(dir, ext));  // an empty body

  if (got != static_cast<uint64_t>(artifact.size)) {
    return Fail(fmt::format("artifact is {} bytes, manifest says {}", got, artifact.size));
  }
  std::array<uint8_t, crypto::kSha256Size> sum{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum.data(), &len) != 1 || len != sum.size()) return Fail("sha-256 failed");
  if (!crypto::ConstantTimeEqual(sum, *want)) {
    return Fail(fmt::format("artifact sha256 is {}, manifest says {}", Hex(sum), Hex(*want)));
  }
  ZORVIK_TRY(file.SyncAndClose());
  return file.Keep();
}

// Takes the extension from the last element of the URL's decoded path, or returns empty. libcurl's
// parse keeps the query and fragment out, so "a.deb?name=x.exe" gives ".deb". Decoding comes
// first, so "%2F" splits the path.
std::string SafeExt(std::string_view url) {
  CHandle<CURLU, curl_url_cleanup> u(curl_url());
  std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY) != CURLUE_OK) {
    return {};
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &raw, CURLU_URLDECODE) != CURLUE_OK || raw == nullptr) return {};
  std::string path(raw);
  curl_free(raw);

  std::string ext;
  // Scans back from the end and stops at the first slash, so a dot in a directory name, as in
  // "dir.d/file", is never taken; "zorvik.tar.gz" gives ".gz".
  for (size_t i = path.size(); i-- > 0 && path[i] != '/';) {
    if (path[i] == '.') {
      ext = path.substr(i);
      break;
    }
  }
  // The length counts the dot, so ".d" through ".abcd" pass, while "." alone and ".abcde" do not.
  if (ext.size() < 2 || ext.size() > 5) return {};
  for (size_t i = 1; i < ext.size(); ++i) {
    char c = ext[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  }
  return ext;
}

Status Apply(const std::filesystem::path&, const Manifest&) {
  return Fail(Error(kErrNotSupported,
                    std::string(kErrNotSupported.text) + ": update Zorvik through your package manager"));
}

}  // namespace zorvik::update
