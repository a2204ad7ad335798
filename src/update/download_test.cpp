/*
 * Tests Download against a local HTTPS test server whose CA file is the client's only trust
 * anchor. Each test checks the result and also checks what stays in the work directory: exactly
 * one kept file on success, none on any failure. The tests also check how many requests reached
 * the server, which shows that argument checks run before fetching. Table tests cover SafeExt's
 * choice of extension and Apply's fixed refusal.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>

#include "src/update/update.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"

namespace zorvik::update {
namespace {

using zorvik::testing::HttpTestServer;
using zorvik::testing::TempDir;

// Computes the expected digest independently of the code under test, as lower-case hex.
std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string out;
  for (unsigned char b : sum) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::filesystem::path> Files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Each test gets its own temporary directory, its own server and client, and an empty work
// directory that the tests later inspect for leftovers.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = HttpTestServer::StartHttps(tmp_.path());
    client_ = NewHttpClient({.ca_file = server_->CaFile().string()});
    std::filesystem::create_directory(dir_);
    content_ = std::string(100000, '\0');
    // The byte pattern i*7+3 wraps at 256, so the 100000-byte body contains every byte value,
    // including zero.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + 3);
    server_->Route("/zorvik-1.2.0.deb", {.body = content_});
  }
  Artifact Good() {
    return {server_->Url("/zorvik-1.2.0.deb"), Sha256Hex(content_), static_cast<int64_t>(content_.size())};
  }

  TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "work";
  std::unique_ptr<HttpTestServer> server_;
  std::unique_ptr<HttpClient> client_;
  std::string content_;
};

TEST_F(DownloadTest, AGoodArtifactIsKept) {
  auto path = Download(Context::Background(), client_.get(), Good(), dir_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(path->parent_path(), dir_);
  std::string name = path->filename().string();
  EXPECT_TRUE(name.starts_with("zorvik-update-")) << name;
  EXPECT_TRUE(name.ends_with(".deb")) << name;
  // A longer name proves the random part between the prefix and the extension is there.
  EXPECT_GT(name.size(), std::string("zorvik-update-.deb").size());
  EXPECT_EQ(zorvik::testing::ReadFile(*path), content_);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The kept file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one file means no stray temporary file sits beside the kept one.
  EXPECT_EQ(Files(dir_).size(), 1u);

  // Upper-case digits and surrounding white space in the digest text are fine.
  Artifact a = Good();
  std::string upper = a.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a.sha256 = " " + upper + "\n";
  EXPECT_TRUE(Download(Context::Background(), client_.get(), a, dir_));
}

// Covers the path where the sink never runs and Download creates the file itself, with the
// extension still taken from the URL.
TEST_F(DownloadTest, AnEmptyArtifact) {
  server_->Route("/empty.rpm", {.body = ""});
  Artifact a{server_->Url("/empty.rpm"), Sha256Hex(""), 0};
  auto path = Download(Context::Background(), client_.get(), a, dir_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(zorvik::testing::ReadFile(*path), "");
  EXPECT_EQ(path->extension(), ".rpm");
}

// Each case names the error text it expects and whether one request should reach the server.
// Declaring n+5 gives a limit of n+6, the n-byte body ends short, and the message reads "artifact
// is n bytes, manifest says n+5". The cap text shows the limit is 209715200 bytes.
TEST_F(DownloadTest, FailuresLeaveNoFile) {
  std::string url = server_->Url("/zorvik-1.2.0.deb");
  std::string sum = Sha256Hex(content_);
  std::string wrong_sum = Sha256Hex("other");
  int64_t n = static_cast<int64_t>(content_.size());
  struct Case {
    Artifact artifact;
    std::string want;
    bool fetched;
  } cases[] = {
      {{url, sum, n - 1}, fmt::format("artifact is {} bytes, manifest says {}", n, n - 1), true},
      {{url, sum, n + 5}, fmt::format("artifact is {} bytes, manifest says {}", n, n + 5), true},
      {{url, wrong_sum, n}, fmt::format("artifact sha256 is {}, manifest says {}", sum, wrong_sum), true},
      {{server_->Url("/missing.deb"), sum, n}, server_->Url("/missing.deb") + ": 404 Not Found", true},
      {{url, "xyz", n}, R"(artifact sha256 "xyz" is not a sha-256 digest)", false},
      {{url, sum.substr(2), n},
       fmt::format("artifact sha256 \"{}\" is not a sha-256 digest", sum.substr(2)),
       false},
      {{url, sum + "00", n}, fmt::format("artifact sha256 \"{}00\" is not a sha-256 digest", sum), false},
      {{url, sum, kMaxArtifactBytes + 1}, "artifact declares 209715201 bytes, cap is 209715200", false},
      // A negative size is refused before any request, never turned into a huge limit.
      {{url, sum, -1}, "artifact declares -1 bytes, which is not a size", false},
      {{url, sum, INT64_MIN},
       fmt::format("artifact declares {} bytes, which is not a size", INT64_MIN),
       false},
      {{"http://127.0.0.1/a.deb", sum, n}, R"(url "http://127.0.0.1/a.deb" is "http", want https)", false},
  };
  // Counting requests before and after each call shows which checks run before anything is
  // fetched.
  for (const auto& c : cases) {
    int before = static_cast<int>(server_->Requests().size());
    auto path = Download(Context::Background(), client_.get(), c.artifact, dir_);
    ASSERT_FALSE(path) << c.want;
    EXPECT_EQ(path.error().Text(), c.want);
    EXPECT_EQ(static_cast<int>(server_->Requests().size()) - before, c.fetched ? 1 : 0) << c.want;
    EXPECT_TRUE(Files(dir_).empty()) << c.want;
  }
}

// A route that stalls, combined with a 300 ms deadline, must end in kDeadlineExceeded with no file
// left. A work directory that does not exist must fail when the sink tries to create the file.
TEST_F(DownloadTest, ATransportFailureOrAMissingDirectoryLeavesNoFile) {
  server_->Route("/stall.deb", {.body = content_, .stall_after = 5000});
  Artifact a{server_->Url("/stall.deb"), Sha256Hex(content_), static_cast<int64_t>(content_.size())};
  auto path = Download(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300)),
                       client_.get(), a, dir_);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().Is(kDeadlineExceeded)) << path.error().Text();
  EXPECT_TRUE(Files(dir_).empty());

  auto nowhere = Download(Context::Background(), client_.get(), Good(), dir_ / "absent");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().Text().starts_with("create a temporary file in ")) << nowhere.error().Text();
}

// Examples cover the length bounds, non-alphanumeric characters, query and fragment,
// percent-decoding, and URLs libcurl refuses to parse.
TEST(SafeExtTest, Table) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h/zorvik-1.2.0.deb", ".deb"},
      {"https://h/zorvik.tar.gz", ".gz"},
      {"https://h/a.d", ".d"},
      {"https://h/a.abcd", ".abcd"},
      {"https://h/a.abcde", ""},
      {"https://h/a.", ""},
      {"https://h/a", ""},
      {"https://h/", ""},
      {"https://h/dir.d/file", ""},
      {"https://h/a.d-b", ""},
      {"https://h/a.sh%20", ""},
      {"https://h/a.deb?name=x.exe", ".deb"},
      {"https://h/a.rpm#frag.sh", ".rpm"},
      {"https://h/a.de%2Fb", ""},  // the decoded path's last element is "b"
      {"https://h/a.%41pp", ".App"},
      {"https://h/a.%2e%2e", ""},
      {"https://h/a.%00", ""},
      {"https://h:99999/a.deb", ""},  // does not parse
      {"not a url.deb", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeExt(c.url), c.want) << c.url;
  }
}

// The path and manifest are never used; the exact text is checked, including the platform phrase
// that comes from kErrNotSupported.
TEST(ApplyTest, AlwaysRefusesOnThisPlatform) {
  auto st = Apply("/tmp/zorvik-update-x.deb", Manifest{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotSupported));
  EXPECT_EQ(st.error().Text(),
            "this platform does not install updates itself: update Zorvik through your package manager");
}

}  // namespace
}  // namespace zorvik::update
