// server_key: loading, the cases that make a new key, and the key that comes out of a seed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/base/base64.h"
#include "src/config/config.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::WriteFile;

// Parses two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair makes stoi
// throw.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

constexpr std::string_view kGenerated = "config: generated server identity key";
constexpr std::string_view kCorrupted =
    "config: corrupted server key file, backing up and regenerating; paired devices must re-pair";

class ServerKeyTest : public ::testing::Test {
 protected:
  // Each load uses server.json in the temporary directory. The key file sits beside it as
  // server_key.
  Result<std::unique_ptr<Manager>> LoadHere() {
    return Load(LoadOptions{dir_ / "server.json", [] { return std::optional<std::string>("h"); }});
  }
  fs::path KeyPath() const { return dir_ / "server_key"; }

  testing::TempDir dir_;
};

// Each seed is written as a key file, then the loaded public key and the stored seed-then-public
// layout are checked against the expected bytes.
TEST_F(ServerKeyTest, Rfc8032SeedsGiveTheirPublicKeys) {
  struct Vector {
    std::string_view seed, pub;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& v : vectors) {
    auto seed = Hex(v.seed);
    auto pub = Hex(v.pub);
    std::string file = Base64UrlEncode(seed) + "\n";
    WriteFile(KeyPath(), file);
    LogCapture logs;
    auto m = LoadHere();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ((*m)->ServerPublicKey(), Base64UrlEncode(pub));
    EXPECT_EQ((*m)->ServerPublicKey().size(), 43u);
    auto key = (*m)->ServerKey();
    // The first 32 bytes of ServerKey are the seed and the next 32 bytes are the public key.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), key.begin()));
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key.begin() + 32));
    EXPECT_EQ(ReadFile(KeyPath()), file);  // a good key file is never rewritten
    // Neither the "generated" nor the "corrupted" message may appear for a good file.
    EXPECT_EQ(logs.Count(kGenerated) + logs.Count(kCorrupted), 0u);
  }
}

// Spaces, tabs, CR/LF and multi-byte UTF-8 sequences at either end must be trimmed without
// treating the file as damaged.
TEST_F(ServerKeyTest, SurroundingWhiteSpaceIsAccepted) {
  const std::string seed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
  for (std::string file :
       {seed, " \t" + seed + "\r\n\n", "\n" + seed + "  ", "\xC2\xA0" + seed + "\xE3\x80\x80"}) {
    WriteFile(KeyPath(), file);
    LogCapture logs;
    auto m = LoadHere();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ((*m)->ServerPublicKey(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
    // The file is left byte for byte as written and no backup appears, so trimming happens only in
    // memory.
    EXPECT_EQ(ReadFile(KeyPath()), file);
    EXPECT_FALSE(fs::exists(dir_ / "server_key.bak"));
    EXPECT_EQ(logs.Count(kCorrupted), 0u);
  }
}

// Each damaged form must be moved to server_key.bak unchanged and replaced by a fresh 0600 key,
// with a warning that never contains key text.
TEST_F(ServerKeyTest, DamagedKeyIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> error;  // the Warn's error attribute; none when only the length was wrong
  };
  const Case cases[] = {
      {"not base64url", "secret+secret/secret=", "illegal base64 data at input byte 6"},
      {"inner white space", "nWGxne_9WmC6hEr0kuwsx ERJxWl7MmkZcDusAxyuf2A",
       "illegal base64 data at input byte 21"},
      {"31 bytes", Base64UrlEncode(std::vector<uint8_t>(31, 7)) + "\n", std::nullopt},
      {"33 bytes", Base64UrlEncode(std::vector<uint8_t>(33, 7)), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The backup from the previous case is removed, so the rename succeeds and the read below
    // shows this case's file.
    fs::remove(dir_ / "server_key.bak");
    WriteFile(KeyPath(), tc.file);
    LogCapture logs;
    auto m = LoadHere();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(ReadFile(dir_ / "server_key.bak"), tc.file);

    std::string now = ReadFile(KeyPath());
    // 44 bytes is 43 base64url characters for a 32-byte seed plus the newline CreateKey appends.
    ASSERT_EQ(now.size(), 44u);
    auto seed = Base64UrlDecode(now.substr(0, 43));
    ASSERT_TRUE(seed.has_value());
    auto key = (*m)->ServerKey();
    EXPECT_TRUE(std::equal(seed->begin(), seed->end(), key.begin()));
    EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto warn = logs.Find(kCorrupted);
    ASSERT_TRUE(warn.has_value()) << logs.Dump();
    EXPECT_EQ(warn->level, log::Level::kWarn);
    EXPECT_EQ(warn->Attr("path"), KeyPath().string());
    // The error attribute is present only when decoding failed. Cases with a wrong length decode
    // fine and expect none.
    EXPECT_EQ(warn->Attr("error"), tc.error);
    auto made = logs.Find(kGenerated);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->Attr("path"), KeyPath().string());
    // Neither the old file's text nor the new seed reaches the log.
    std::string dump = logs.Dump();
    EXPECT_EQ(dump.find(now.substr(0, 43)), std::string::npos);
    // A short or empty file is skipped, because searching for an empty prefix would always match
    // at position 0.
    if (tc.file.size() > 8) {
      EXPECT_EQ(dump.find(tc.file.substr(0, 8)), std::string::npos) << dump;
    }
  }
}

// Deleting only the key file makes a second load draw a new random seed, while the rest of the
// configuration is kept.
TEST_F(ServerKeyTest, NewKeysDiffer) {
  auto a = LoadHere();
  ASSERT_TRUE(a.has_value());
  fs::remove(KeyPath());
  auto b = LoadHere();
  ASSERT_TRUE(b.has_value());
  EXPECT_NE((*a)->ServerKey(), (*b)->ServerKey());
  EXPECT_EQ((*a)->Get().server_id, (*b)->Get().server_id);  // server.json stays
}

// A stale 200-byte temporary file with every permission bit set must be replaced. The final key is
// 44 bytes with mode 0600, and no temporary file is left.
TEST_F(ServerKeyTest, LeftoverTemporaryFileIsReusedAndEnds0600) {
  WriteFile(dir_ / "server_key.tmp", std::string(200, 'x'));
  fs::permissions(dir_ / "server_key.tmp", fs::perms::all);
  auto m = LoadHere();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_FALSE(fs::exists(dir_ / "server_key.tmp"));
  EXPECT_EQ(ReadFile(KeyPath()).size(), 44u);
  EXPECT_EQ(fs::status(KeyPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ServerKeyTest, FailuresEndLoad) {
  // Reading fails with something other than "missing".
  fs::create_directory(KeyPath());
  auto m = LoadHere();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "read server key: read " + KeyPath().string() + ": is a directory");
  // The key is read before server.json is written, so a key failure leaves no configuration file
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "server.json"));  // the key comes first
  fs::remove(KeyPath());

  // The temporary file cannot be written.
  fs::create_directory(dir_ / "server_key.tmp");
  m = LoadHere();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "write server key: open " + KeyPath().string() + ".tmp: is a directory");
  EXPECT_FALSE(fs::exists(KeyPath()));
  fs::remove(dir_ / "server_key.tmp");

  // The damaged file cannot be moved aside.
  WriteFile(KeyPath(), "bad!");
  // A non-empty directory at the backup path makes the rename fail.
  fs::create_directory(dir_ / "server_key.bak");
  WriteFile(dir_ / "server_key.bak" / "keep", "x");
  m = LoadHere();
  ASSERT_FALSE(m.has_value());
  // rfind with position 0 tests for a prefix, because the operating system's reason after the
  // paths can vary.
  EXPECT_EQ(m.error().Text().rfind("backup corrupted server key: rename " + KeyPath().string() + " " +
                                       KeyPath().string() + ".bak: ",
                                   0),
            0u)
      << m.error().Text();
  // A failed backup leaves the damaged file untouched.
  EXPECT_EQ(ReadFile(KeyPath()), "bad!");
}

}  // namespace
}  // namespace zorvik::config
