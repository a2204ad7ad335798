// Load: what a given server.json turns into (bytes on disk, log records, backup, whether it was
// written at all), plus the first start in an empty home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "src/base/base64.h"
#include "src/base/env.h"
#include "src/config/config.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::WriteFile;

// RFC 8032 test 1: a key file that loads without a word.
constexpr std::string_view kSeedText = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n";
// A fixed server id in the form the loaded-id check expects of a generated one (22 characters).
// Cases put it in place of {ID} so a kept id can be told apart from a new one.
constexpr std::string_view kId = "SRVIDsrvidSRVIDsrvid0a";

// The file as a new record writes it, with server id {ID} and the host name "testhost".
constexpr std::string_view kCanonical = R"({
  "server_id": "{ID}",
  "friendly_name": "testhost",
  "port": 4444,
  "max_connections": 3,
  "auto_start": false,
  "devices": [],
  "gesture_mappings": [
    {
      "fingers": 3,
      "direction": 0,
      "keys": [
        125
      ]
    },
    {
      "fingers": 3,
      "direction": 1,
      "keys": [
        125
      ]
    },
    {
      "fingers": 3,
      "direction": 2,
      "keys": [
        29,
        56,
        105
      ]
    },
    {
      "fingers": 3,
      "direction": 3,
      "keys": [
        29,
        56,
        106
      ]
    }
  ],
  "suppress_native_vkb": true,
  "theme_mode": "dark",
  "update_check": true,
  "update_auto_apply": false,
  "last_update_check": "0001-01-01T00:00:00Z"
}
)";

// The gesture list exactly as it is indented inside kCanonical. Canon can then find and replace it
// as a whole, as in the cases for an empty, missing or custom gesture list.
constexpr std::string_view kDefaultGestures = R"([
    {
      "fingers": 3,
      "direction": 0,
      "keys": [
        125
      ]
    },
    {
      "fingers": 3,
      "direction": 1,
      "keys": [
        125
      ]
    },
    {
      "fingers": 3,
      "direction": 2,
      "keys": [
        29,
        56,
        105
      ]
    },
    {
      "fingers": 3,
      "direction": 3,
      "keys": [
        29,
        56,
        106
      ]
    }
  ])";

// Replaces every occurrence, left to right. The search resumes after the inserted text, so a "to"
// that contains "from" is not scanned again. For example, 64 dots replaced by the two-byte "é"
// give 128 bytes.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // Advancing by to.size() rather than from.size() keeps pos just past the replacement, whatever
  // the two lengths are.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// kCanonical with each "from" replaced by "to" (once, and the text must be there).
std::string Canon(std::initializer_list<std::pair<std::string_view, std::string_view>> edits = {}) {
  // Edits are applied in list order to the text as changed by the earlier ones, so a later "from"
  // may match text an earlier edit inserted.
  std::string s(kCanonical);
  for (const auto& [from, to] : edits) {
    // Only the first occurrence is replaced. Text that is not found records a test failure, and
    // the remaining edits are still applied.
    size_t pos = s.find(from);
    if (pos == std::string::npos) {
      ADD_FAILURE() << "not in the canonical file: " << from;
      continue;
    }
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Only the server id: the file of a config that was replaced by a new record.
std::string Fresh() { return std::string(kCanonical); }

// A missing or unstatable file yields inode 0. A file created by the load then counts as a change
// against a "before" of 0.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  // Saves put a new file in place rather than rewriting the old one, so a changed inode is how the
  // table tells that Load wrote server.json.
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The one record every successful load of an existing file ends with. devices=0 holds only for
// cases whose output has no devices; the device case spells out its own.
constexpr std::string_view kLoaded = "level=INFO msg=\"config: loaded config\" server_id={ID} devices=0\n";
// Only the start of the damaged-file warning; each damaged case appends its quoted error text and
// "path={PATH}".
constexpr std::string_view kCorrupt = "level=WARN msg=\"config: corrupted config file, backing up\" error=";

// One golden case. The three flags follow the strings in aggregate order (backup, saved, new_id),
// and any flag left out of a case is false.
struct LoadCase {
  const char* name;
  std::string input;   // {ID} stands for kId
  std::string output;  // {ID} stands for the loaded server id
  std::string logs;    // records as LogCapture::Dump writes them; {ID}, {PATH} as above
  bool backup = false;
  bool saved = false;
  bool new_id = false;  // the loaded id is a fresh one, not kId
};

// Each test gets a fresh temporary directory holding a ready key file, so Load never generates a
// key or logs that it did. The log expectations then cover only server.json.
class ConfigLoadTest : public ::testing::Test {
 protected:
  // Written before every test, including tests that never read the key, so each one starts with
  // the same identity.
  void SetUp() override { WriteFile(dir_ / "server_key", kSeedText); }

  // A fixed host name makes the default friendly name "testhost", the value kCanonical holds.
  LoadOptions Options() const {
    return {path_, [] { return std::optional<std::string>("testhost"); }};
  }

  testing::TempDir dir_;
  // Declared after dir_, so dir_ is already constructed when this initializer uses it.
  fs::path path_ = dir_ / "server.json";
};

// Each case writes its input as server.json next to a valid server_key, loads it once and checks
// the result in detail. It then loads a second time to check that what was written is stable. The
// expected output and logs use {ID} for whatever id the load ended with, so a case that creates a
// new id can still be compared byte for byte.
TEST_F(ConfigLoadTest, GoldenTable) {
  // 70 one-byte runes; the repair keeps the first 64.
  const std::string n70 = std::string(70, 'n');
  const std::string e64 = ReplaceAll(std::string(64, '.'), ".", "\xC3\xA9");  // 64 × é, two bytes each
  // 66 runes (132 bytes). The repair cuts it to e64, 64 runes or 128 bytes, which shows the limit
  // counts runes rather than bytes.
  const std::string e66 = e64 + "\xC3\xA9\xC3\xA9";
  const std::string kDeviceBad = R"([
    {
      "device_id": "d1",
      "name": "Pad",
      "public_key": "dS5ApoGMsbRX9ASsZMsuZuASp09Qb0p4MWxcA_x4TKw",
      "last_seen": ""
    },
    {
      "device_id": "d2",
      "name": "Old \u003cone\u003e",
      "public_key": "AAAA",
      "last_seen": "2024-01-01T00:00:00Z",
      "hello_tokens": [
        "tok"
      ]
    },
    {
      "device_id": "d3",
      "name": "Keyless",
      "last_seen": ""
    }
  ])";

  // Cases marked "kept" pin the values at the edge of each valid range, such as ports 1 and 65535
  // or a limit of 16. Neighbouring cases show where repair starts, such as 17 becoming 16.
  const LoadCase cases[] = {
      // Repairs, in the order Load applies them.
      {"already repaired: not rewritten", Canon(), Canon(), std::string(kLoaded)},
      {"missing server id", Canon({{"\"server_id\": \"{ID}\",\n", ""}}), Canon(), std::string(kLoaded), false,
       true, true},
      {"empty server id", Canon({{"{ID}", ""}}), Canon(), std::string(kLoaded), false, true, true},
      {"port 0", Canon({{"4444", "0"}}), Canon(), std::string(kLoaded), false, true},
      {"port missing", Canon({{"  \"port\": 4444,\n", ""}}), Canon(), std::string(kLoaded), false, true},
      {"port above 65535", Canon({{"4444", "70000"}}), Canon(),
       "level=WARN msg=\"config: port outside 1..65535, using 4444\" port=70000\n" + std::string(kLoaded),
       false, true},
      {"negative port", Canon({{"4444", "-1"}}), Canon(),
       "level=WARN msg=\"config: port outside 1..65535, using 4444\" port=-1\n" + std::string(kLoaded), false,
       true},
      {"ports 1 and 65535 are kept", Canon({{"4444", "65535"}}), Canon({{"4444", "65535"}}),
       std::string(kLoaded)},
      {"port 1", Canon({{"4444", "1"}}), Canon({{"4444", "1"}}), std::string(kLoaded)},
      {"blank friendly name", Canon({{"testhost", " \\t\\u00a0 "}}), Canon(), std::string(kLoaded), false,
       true},
      {"empty friendly name", Canon({{"testhost", ""}}), Canon(), std::string(kLoaded), false, true},
      {"friendly name past 64 runes", Canon({{"testhost", n70}}), Canon({{"testhost", n70.substr(0, 64)}}),
       std::string(kLoaded), false, true},
      {"friendly name past 64 runes, two bytes each", Canon({{"testhost", e66}}), Canon({{"testhost", e64}}),
       std::string(kLoaded), false, true},
      {"friendly name of 64 runes kept", Canon({{"testhost", e64}}), Canon({{"testhost", e64}}),
       std::string(kLoaded)},
      {"missing device list alone: no save", Canon({{"  \"devices\": [],\n", ""}}),
       Canon({{"  \"devices\": [],\n", ""}}), std::string(kLoaded)},
      {"null device list alone: no save", Canon({{"\"devices\": []", "\"devices\": null"}}),
       Canon({{"\"devices\": []", "\"devices\": null"}}), std::string(kLoaded)},
      {"missing device list written with another repair",
       Canon({{"  \"devices\": [],\n", ""}, {"4444", "0"}}), Canon(), std::string(kLoaded), false, true},
      {"no connection limit", Canon({{"\"max_connections\": 3", "\"max_connections\": 0"}}), Canon(),
       std::string(kLoaded), false, true},
      {"negative connection limit", Canon({{"\"max_connections\": 3", "\"max_connections\": -4"}}), Canon(),
       std::string(kLoaded), false, true},
      {"connection limit 17", Canon({{"\"max_connections\": 3", "\"max_connections\": 17"}}),
       Canon({{"\"max_connections\": 3", "\"max_connections\": 16"}}), std::string(kLoaded), false, true},
      {"connection limit 16 kept", Canon({{"\"max_connections\": 3", "\"max_connections\": 16"}}),
       Canon({{"\"max_connections\": 3", "\"max_connections\": 16"}}), std::string(kLoaded)},
      {"keyboard suppression unset", Canon({{"  \"suppress_native_vkb\": true,\n", ""}}), Canon(),
       std::string(kLoaded), false, true},
      {"keyboard suppression off kept",
       Canon({{"\"suppress_native_vkb\": true", "\"suppress_native_vkb\": false"}}),
       Canon({{"\"suppress_native_vkb\": true", "\"suppress_native_vkb\": false"}}), std::string(kLoaded)},
      {"update check unset", Canon({{"  \"update_check\": true,\n", ""}}), Canon(), std::string(kLoaded),
       false, true},
      {"update check off kept", Canon({{"\"update_check\": true", "\"update_check\": false"}}),
       Canon({{"\"update_check\": true", "\"update_check\": false"}}), std::string(kLoaded)},
      {"theme missing", Canon({{"  \"theme_mode\": \"dark\",\n", ""}}), Canon(), std::string(kLoaded), false,
       true},
      {"unknown theme kept", Canon({{"\"dark\"", "\"Purple\""}}), Canon({{"\"dark\"", "\"Purple\""}}),
       std::string(kLoaded)},
      {"empty gesture list", Canon({{kDefaultGestures, "[]"}}), Canon(), std::string(kLoaded), false, true},
      {"missing gesture list",
       Canon({{std::string("  \"gesture_mappings\": ") + std::string(kDefaultGestures) + ",\n", ""}}),
       Canon(), std::string(kLoaded), false, true},
      {"own gesture list kept",
       Canon({{kDefaultGestures,
               "[\n    {\n      \"fingers\": 4,\n      \"direction\": 9,\n      \"keys\": []\n    }\n  ]"}}),
       Canon({{kDefaultGestures,
               "[\n    {\n      \"fingers\": 4,\n      \"direction\": 9,\n      \"keys\": []\n    }\n  ]"}}),
       std::string(kLoaded)},
      {"every repair at once: {}", "{}", Fresh(), std::string(kLoaded), false, true, true},
      {"top-level null: every key missing", "null", Fresh(), std::string(kLoaded), false, true, true},
      {"nulls count as missing",
       Canon({{"\"port\": 4444", "\"port\": null"},
              {"\"dark\"", "null"},
              {"\"update_check\": true", "\"update_check\": null"}}),
       Canon(), std::string(kLoaded), false, true},
      // Form of what is kept.
      {"unknown keys alone: not rewritten",
       Canon({{"\"port\": 4444,", "\"port\": 4444,\n  \"colour\": {\"a\": [1]},"}}),
       Canon({{"\"port\": 4444,", "\"port\": 4444,\n  \"colour\": {\"a\": [1]},"}}), std::string(kLoaded)},
      {"unknown keys dropped by a save", Canon({{"\"port\": 4444,", "\"port\": 0,\n  \"colour\": 1,"}}),
       Canon(), std::string(kLoaded), false, true},
      {"<>& in names written escaped", Canon({{"testhost", "<A&B>"}, {"4444", "0"}}),
       Canon({{"testhost", "\\u003cA\\u0026B\\u003e"}}), std::string(kLoaded), false, true},
      {"optional keys present, kept through a save",
       Canon({{"4444", "0"},
              {"  \"suppress_native_vkb\": true,\n",
               "  \"cosmic_display_map\": \"DP-2\",\n  \"capture_display\": \"eDP-1\",\n  "
               "\"suppress_native_vkb\": false,\n"},
              {"  \"update_check\": true,\n",
               "  \"text_injection\": false,\n  \"type_key_delay_ms\": 0,\n  \"firewall_asked_for\": \"x\",\n"
               "  \"suppressed_app_notices\": [\n    \"org.a\"\n  ],\n  \"update_check\": false,\n"},
              {"\"update_auto_apply\": false", "\"update_auto_apply\": true"},
              {"0001-01-01T00:00:00Z", "2024-02-03T04:05:06.700+05:45"},
              {"\"last_update_check\": \"2024-02-03T04:05:06.700+05:45\"",
               "\"last_update_check\": \"2024-02-03T04:05:06.700+05:45\",\n  \"latest_version\": \"9.9\""}}),
       Canon({{"  \"suppress_native_vkb\": true,\n",
               "  \"cosmic_display_map\": \"DP-2\",\n  \"capture_display\": \"eDP-1\",\n  "
               "\"suppress_native_vkb\": false,\n"},
              {"  \"update_check\": true,\n",
               "  \"text_injection\": false,\n  \"type_key_delay_ms\": 0,\n  \"firewall_asked_for\": \"x\",\n"
               "  \"suppressed_app_notices\": [\n    \"org.a\"\n  ],\n  \"update_check\": false,\n"},
              {"\"update_auto_apply\": false", "\"update_auto_apply\": true"},
              {"\"last_update_check\": \"0001-01-01T00:00:00Z\"",
               "\"last_update_check\": \"2024-02-03T04:05:06.7+05:45\",\n  \"latest_version\": \"9.9\""}}),
       std::string(kLoaded), false, true},
      {"optional keys empty are left out by a save",
       Canon({{"4444", "0"},
              {"  \"theme_mode\": \"dark\",\n",
               "  \"theme_mode\": \"dark\",\n  \"cosmic_display_map\": \"\",\n"
               "  \"suppressed_app_notices\": [],\n  \"latest_version\": \"\",\n"}}),
       Canon(), std::string(kLoaded), false, true},
      {"devices with unusable keys are named", Canon({{"\"devices\": []", "\"devices\": " + kDeviceBad}}),
       Canon({{"\"devices\": []", "\"devices\": " + kDeviceBad}}),
       "level=WARN msg=\"config: device has an unusable public key and cannot connect; re-pair it\" "
       "device_id=d2 "
       "name=\"Old <one>\" error=\"device public key is 3 bytes, want 32\"\n"
       "level=WARN msg=\"config: device has an unusable public key and cannot connect; re-pair it\" "
       "device_id=d3 "
       "name=Keyless error=\"device public key is 0 bytes, want 32\"\n"
       "level=INFO msg=\"config: loaded config\" server_id={ID} devices=3\n"},
      // Damaged files: moved aside, replaced by a new record.
      {"empty file", "", Fresh(), std::string(kCorrupt) + "\"unexpected end of JSON input\" path={PATH}\n",
       true, true, true},
      {"not JSON", "port=4444\n", Fresh(),
       std::string(kCorrupt) + "\"invalid JSON: parse error at line 1, column 1: syntax error while parsing "
                               "value - invalid literal; "
                               "last read: 'p'\" path={PATH}\n",
       true, true, true},
      {"wrong-typed port", Canon({{"4444", "\"4444\""}}), Fresh(),
       std::string(kCorrupt) + "\"cannot decode string into \\\"port\\\" (integer wanted)\" path={PATH}\n",
       true, true, true},
      {"fractional port", Canon({{"4444", "4444.5"}}), Fresh(),
       std::string(kCorrupt) +
           "\"cannot decode number 4444.5 into \\\"port\\\" (integer wanted)\" path={PATH}\n",
       true, true, true},
      {"top-level list", "[1]", Fresh(),
       std::string(kCorrupt) +
           "\"cannot decode array into \\\"(top level)\\\" (object wanted)\" path={PATH}\n",
       true, true, true},
  };

  // Cases share one directory, so each one begins without server.json or a backup; a backup left
  // by a damaged case would otherwise fail the next case's backup check.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(path_);
    fs::remove(dir_ / "server.json.bak");
    // {ID} is replaced here; an input that never contained it, such as "{}", comes through
    // unchanged.
    std::string input = ReplaceAll(tc.input, "{ID}", kId);
    WriteFile(path_, input);
    ino_t before = Inode(path_);

    // A capture per case, so Dump holds only the records of this first load.
    LogCapture logs;
    auto m = Load(Options());
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    // The id actually loaded, which stands for {ID} in the expected output and logs.
    std::string id = (*m)->Get().server_id;
    // A fresh id must be 22 characters that decode as base64url (16 bytes) and must differ from
    // kId.
    if (tc.new_id) {
      EXPECT_NE(id, kId);
      EXPECT_EQ(id.size(), 22u);
      EXPECT_TRUE(Base64UrlDecode(id).has_value());
    } else {
      EXPECT_EQ(id, kId);
    }
    std::string got = ReadFile(path_);
    // Byte comparison: indentation, key order, escaping and the final newline all count.
    EXPECT_EQ(got, ReplaceAll(tc.output, "{ID}", id));
    std::string want_logs = ReplaceAll(ReplaceAll(tc.logs, "{ID}", id), "{PATH}", path_.string());
    EXPECT_EQ(logs.Dump(), want_logs);
    // A backup exists exactly for damaged cases and holds the damaged input byte for byte.
    EXPECT_EQ(fs::exists(dir_ / "server.json.bak"), tc.backup);
    if (tc.backup) {
      EXPECT_EQ(ReadFile(dir_ / "server.json.bak"), input);
    }
    // A case is "saved" only when the inode changed. An in-memory repair that was not written
    // would fail a case marked saved.
    EXPECT_EQ(Inode(path_) != before, tc.saved);
    // Neither a successful save nor a load without one leaves the temporary file behind.
    EXPECT_FALSE(fs::exists(dir_ / "server.json.tmp"));
    // Files written by a save are owner read/write only (0600), whatever mode WriteFile gave the
    // input.
    if (tc.saved) {
      EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
    // No case, damaged or not, touches the key file.
    EXPECT_EQ(ReadFile(dir_ / "server_key"), kSeedText);

    // What was written loads again unchanged, without a save.
    ino_t after = Inode(path_);
    // Reloading the result must find nothing to repair. It must not save again, so the inode and
    // bytes stay the same, and it must yield an equal Config.
    auto again = Load(Options());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Inode(path_), after);
    EXPECT_EQ(ReadFile(path_), got);
    EXPECT_EQ((*again)->Get(), (*m)->Get());
  }
}

// A device whose last_seen is a number makes the whole file undecodable. The record is replaced,
// which drops every pairing, while the identity still comes from the existing server_key.
TEST_F(ConfigLoadTest, CorruptedFileKeepsTheKeyAndDropsThePairings) {
  WriteFile(path_,
            Canon({{"\"devices\": []", R"("devices": [{"device_id": "d", "name": "n", "last_seen": 5}])"}}));
  // A host name other than the fixture's shows the new record takes its friendly name from this
  // host source.
  auto before = Load(LoadOptions{path_, [] { return std::optional<std::string>("h"); }});
  ASSERT_TRUE(before.has_value());
  auto m = *std::move(before);
  EXPECT_TRUE(m->Get().devices.empty());
  // The public key that goes with the fixture's key file; it is unchanged by the replacement of
  // server.json.
  EXPECT_EQ(m->ServerPublicKey(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
  EXPECT_EQ(m->Get().friendly_name, "h");
}

// Only one backup is kept: a second damaged load overwrites the earlier server.json.bak.
TEST_F(ConfigLoadTest, BackupReplacesAnEarlierOne) {
  WriteFile(dir_ / "server.json.bak", "older damage");
  WriteFile(path_, "{");
  ASSERT_TRUE(Load(Options()).has_value());
  EXPECT_EQ(ReadFile(dir_ / "server.json.bak"), "{");
}

// A directory at the temporary path makes the save fail. Because the existing file was readable,
// Load only warns: the repaired values stay in memory and the file on disk keeps its old bytes.
TEST_F(ConfigLoadTest, RepairSaveFailureIsOnlyAWarning) {
  // The port edit makes a repair, and so a save, necessary; {ID} is swapped for kId so the id
  // itself needs no repair.
  WriteFile(path_, Canon({{"4444", "0"}, {"{ID}", std::string(kId)}}));
  fs::create_directory(dir_ / "server.json.tmp");  // the save cannot open its temporary file
  LogCapture logs;
  auto m = Load(Options());
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ((*m)->Get().port, 4444);
  // The warning carries the config path and the save's error as attributes, and loading still logs
  // its normal record afterwards.
  auto warn = logs.Find("config: could not persist load-time defaults");
  ASSERT_TRUE(warn.has_value()) << logs.Dump();
  EXPECT_EQ(warn->Attr("path"), path_.string());
  EXPECT_EQ(warn->Attr("error"), "write temp config: open " + path_.string() + ".tmp: is a directory");
  EXPECT_NE(logs.Find("config: loaded config"), std::nullopt);
  EXPECT_EQ(ReadFile(path_), Canon({{"4444", "0"}, {"{ID}", std::string(kId)}}));
  EXPECT_TRUE(fs::is_directory(dir_ / "server.json.tmp"));  // not ours to remove
}

// With no usable file to fall back on, a failed save fails Load with kSaveFailed, both for a first
// start and for a damaged file.
TEST_F(ConfigLoadTest, SaveFailureOfANewOrReplacedFileFailsLoad) {
  fs::create_directory(dir_ / "server.json.tmp");
  auto m = Load(Options());  // no server.json: a new record that cannot be written
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "write temp config: open " + path_.string() + ".tmp: is a directory");
  EXPECT_TRUE(m.error().Is(kSaveFailed));

  WriteFile(path_, "garbage");
  m = Load(Options());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().Is(kSaveFailed));
  // The damaged file is moved aside before the failing save, so its bytes survive even though Load
  // fails.
  EXPECT_EQ(ReadFile(dir_ / "server.json.bak"), "garbage");
}

TEST_F(ConfigLoadTest, ReadErrorOtherThanMissingFailsLoad) {
  fs::create_directory(path_);  // reading a directory fails with EISDIR
  auto m = Load(Options());
  ASSERT_FALSE(m.has_value());
  // The error chain is "read config", then the read call with the path and the system error text.
  EXPECT_EQ(m.error().Text(), "read config: read " + path_.string() + ": is a directory");
}

// dir_/file is a regular file, so making dir_/file/sub fails. The error names the path component
// that is not a directory.
TEST_F(ConfigLoadTest, ConfigDirectoryThatCannotBeMade) {
  WriteFile(dir_ / "file", "x");
  // An empty host source is enough here, because Load fails before any friendly name is needed.
  auto m = Load(LoadOptions{dir_ / "file" / "sub" / "server.json", {}});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "create config dir: mkdir " + (dir_ / "file").string() + ": not a directory");
}

// With LoadOptions left empty, Load places the config under $HOME/.config/zorvik and creates any
// missing directory there.
TEST(ConfigFirstStartTest, EmptyHomeGetsDirectoryKeyAndFile) {
  testing::ScopedHome home;
  LogCapture logs;
  auto m = Load({});
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  const fs::path dir = home.ConfigDir();
  EXPECT_EQ((*m)->Path(), dir / "server.json");

  // Both directories Load created, .config and zorvik, are owner-only (0700).
  EXPECT_EQ(fs::status(home.path() / ".config").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(dir / "server.json").permissions() & fs::perms::all, rw);
  EXPECT_EQ(fs::status(dir / "server_key").permissions() & fs::perms::all, rw);
  EXPECT_FALSE(fs::exists(dir / "server.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "server_key.tmp"));

  std::string key_text = ReadFile(dir / "server_key");
  // 32 seed bytes in unpadded base64url take 43 characters, plus a final newline, for 44 bytes.
  ASSERT_EQ(key_text.size(), 44u);
  EXPECT_EQ(key_text.back(), '\n');
  auto seed = Base64UrlDecode(key_text.substr(0, 43));
  ASSERT_TRUE(seed.has_value());
  auto key = (*m)->ServerKey();
  // The seed makes up the first 32 bytes of the in-memory key, matching the seed-then-public-key
  // layout of KeyFromSeed.
  EXPECT_TRUE(std::equal(seed->begin(), seed->end(), key.begin()));

  Config c = (*m)->Get();
  EXPECT_EQ(c.server_id.size(), 22u);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  // The expected name follows the same rule as DefaultFriendlyName's cases below: an empty host
  // name gives "Zorvik Server", otherwise at most 64 characters.
  std::string want_name = std::string(host).empty() ? "Zorvik Server" : std::string(host).substr(0, 64);
  EXPECT_EQ(c.friendly_name, want_name);
  EXPECT_EQ(ReadFile(dir / "server.json"),
            ReplaceAll(ReplaceAll(std::string(kCanonical), "{ID}", c.server_id), "testhost", want_name));
  // A first start logs exactly these two records, the key first; there is no "loaded config"
  // record.
  EXPECT_EQ(logs.Dump(),
            "level=INFO msg=\"config: generated server identity key\" path=" + (dir / "server_key").string() +
                "\nlevel=INFO msg=\"config: created new config\" server_id=" + c.server_id + "\n");

  // A second start makes nothing new.
  auto again = Load({});
  // The second start reads what the first wrote: the same Config and the same key.
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->Get(), c);
  EXPECT_EQ((*again)->ServerKey(), key);
}

// Load creates only missing directories; an existing one keeps its group bits.
TEST(ConfigFirstStartTest, ExistingDirectoryKeepsItsMode) {
  testing::ScopedHome home;
  fs::create_directories(home.ConfigDir());
  fs::permissions(home.ConfigDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(Load({}).has_value());
  EXPECT_EQ(fs::status(home.ConfigDir()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Each case uses its own TempDir, so every load is a first start that must derive the friendly
// name.
TEST(ConfigFirstStartTest, FriendlyNameFromTheHostName) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Zorvik Server"},
      {"", "Zorvik Server"},
      {" \t\n", "Zorvik Server"},
      {" spaced host ", " spaced host "},  // used untrimmed
      {std::string(80, 'h'), std::string(64, 'h')},
  };
  for (const auto& [host, want] : cases) {
    testing::TempDir dir;
    // The host optional is copied into the lambda, so each call returns the same value.
    auto m = Load(LoadOptions{dir / "server.json", [h = host] { return h; }});
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ((*m)->Get().friendly_name, want) << (host ? *host : "(unavailable)");
  }
}

// Without $HOME there is no config directory. Load with default options fails with that error
// under the prefix "config dir:".
TEST(PlatformConfigDirTest, FromHome) {
  testing::ScopedHome home;
  EXPECT_EQ(PlatformConfigDir(), home.path() / ".config" / "zorvik");
  env::Unset("HOME");
  auto dir = PlatformConfigDir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "get home directory: $HOME is not defined");
  auto m = Load({});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "config dir: get home directory: $HOME is not defined");
}

// ReadThemeMode looks only at "theme_mode". The type of other keys is ignored, and unknown theme
// values come back as written. A missing or unreadable file, invalid JSON or a non-text value all
// give "".
TEST(ReadThemeModeTest, StoredTextOrEmpty) {
  testing::TempDir dir;
  EXPECT_EQ(ReadThemeMode(dir.path()), "");  // missing
  WriteFile(dir / "server.json", R"({"theme_mode": "light", "port": "unchecked"})");
  EXPECT_EQ(ReadThemeMode(dir.path()), "light");
  WriteFile(dir / "server.json", R"({"theme_mode": "Neon"})");
  EXPECT_EQ(ReadThemeMode(dir.path()), "Neon");
  WriteFile(dir / "server.json", R"({"theme_mode": "light")");
  EXPECT_EQ(ReadThemeMode(dir.path()), "");  // not valid JSON
  WriteFile(dir / "server.json", R"({"theme_mode": 1})");
  EXPECT_EQ(ReadThemeMode(dir.path()), "");
  fs::remove(dir / "server.json");
  fs::create_directory(dir / "server.json");
  EXPECT_EQ(ReadThemeMode(dir.path()), "");  // unreadable
}

// Length errors report how many bytes decoded. Text that is not plain unpadded base64url fails at
// the offset of the first bad character: the trailing '=' at 43 and the '/' at 13.
TEST(DecodeDeviceKeyTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo", ""},
      {"", "device public key is 0 bytes, want 32"},
      {"AAAA", "device public key is 3 bytes, want 32"},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURoA", "device public key is 33 bytes, want 32"},
      {"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
       "decode device public key: illegal base64 data at input byte 43"},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",
       "decode device public key: illegal base64 data at input byte 13"},
  };
  // An empty expected error means the text must decode to a key.
  for (const auto& [text, want_error] : cases) {
    auto key = DecodeDeviceKey(text);
    if (want_error.empty()) {
      ASSERT_TRUE(key.has_value()) << text;
      // Spot checks of the first and last of the 32 decoded bytes.
      EXPECT_EQ((*key)[0], 0xd7);
      EXPECT_EQ((*key)[31], 0x1a);
    } else {
      ASSERT_FALSE(key.has_value()) << text;
      EXPECT_EQ(key.error().Text(), want_error);
    }
  }
}

}  // namespace
}  // namespace zorvik::config
