// The manager's operations: each setter's clamp or check and its save, failed saves, the device
// operations, application notices and the copies that reads hand out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/config/config.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::config {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ReadFile;
using testing::WriteFile;

ino_t InodeOf(const fs::path& p) {
  // The struct is zeroed and a failed stat yields 0, so a file that does not exist reads as inode
  // 0.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Each test gets a fresh temporary directory holding a key file, and a manager loaded from
// server.json in it; the hostname callback answers "host", which later cases expect as the default
// friendly name.
class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "server_key", "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A\n");
    m_ = Reload();
  }

  // EXPECT rather than ASSERT because the helper returns a value; on a failed load it hands back
  // nullptr. The streamed error text is only evaluated when the expectation fails, so error() is
  // never read on success.
  std::unique_ptr<Manager> Reload() {
    LogCapture quiet;
    auto m = Load(LoadOptions{path_, [] { return std::optional<std::string>("host"); }});
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  // Whether fn replaced server.json (a save renames a new file over it).
  template <class Fn>
  bool Saves(Fn&& fn) {
    // A save that renames a new file into place changes the inode even when the bytes are equal,
    // so comparing inodes tells a save from a skipped one.
    ino_t before = InodeOf(path_);
    fn();
    return InodeOf(path_) != before;
  }

  testing::TempDir dir_;
  fs::path path_ = dir_ / "server.json";
  std::unique_ptr<Manager> m_;
};

// One case per mutating call: set performs it, holds checks the result straight after it, and
// after_reload overrides holds when the next load rewrites the value.
struct SetterCase {
  const char* name;
  std::function<Status(Manager&)> set;
  std::function<bool(const Config&)> holds;  // the stored value, in memory and after a reload
  // Where the next load repairs the stored value: what holds after a reload instead.
  std::function<bool(const Config&)> after_reload = nullptr;
};

// Cases run against a manager that already holds devices "a" then "b", so removing "a" leaves only
// "b" and updating "b" touches devices[1].
std::vector<SetterCase> SetterCases() {
  // 1 byte "n" plus 62 bytes "x" is 63 bytes, and the two-byte é brings it to 65 bytes and 64
  // runes, so the cut keeps substr(0, 65) and drops "tail".
  const std::string long_name = "n" + std::string(62, 'x') + "\xC3\xA9tail";  // 64 runes end with the é
  return {
      {"friendly name", [](Manager& m) { return m.SetFriendlyName("Desk <1>"); },
       [](const Config& c) { return c.friendly_name == "Desk <1>"; }},
      {"friendly name cut to 64 runes", [=](Manager& m) { return m.SetFriendlyName(long_name); },
       [=](const Config& c) { return c.friendly_name == long_name.substr(0, 65); }},
      {"friendly name of spaces stored as is", [](Manager& m) { return m.SetFriendlyName("   "); },
       [](const Config& c) { return c.friendly_name == "   "; },
       [](const Config& c) { return c.friendly_name == "host"; }},
      {"friendly name empty stored as is", [](Manager& m) { return m.SetFriendlyName(""); },
       [](const Config& c) { return c.friendly_name.empty(); },
       [](const Config& c) { return c.friendly_name == "host"; }},
      {"max connections 5", [](Manager& m) { return m.SetMaxConnections(5); },
       [](const Config& c) { return c.max_connections == 5; }},
      {"max connections 0 gives 1", [](Manager& m) { return m.SetMaxConnections(0); },
       [](const Config& c) { return c.max_connections == 1; }},
      {"max connections -9 gives 1", [](Manager& m) { return m.SetMaxConnections(-9); },
       [](const Config& c) { return c.max_connections == 1; }},
      {"max connections 17 gives 16", [](Manager& m) { return m.SetMaxConnections(17); },
       [](const Config& c) { return c.max_connections == 16; }},
      {"auto start", [](Manager& m) { return m.SetAutoStart(true); },
       [](const Config& c) { return c.auto_start; }},
      {"cosmic display map", [](Manager& m) { return m.SetCosmicDisplayMap("DP-3"); },
       [](const Config& c) { return c.cosmic_display_map == "DP-3"; }},
      {"capture display", [](Manager& m) { return m.SetCaptureDisplay("HDMI-1"); },
       [](const Config& c) { return c.capture_display == "HDMI-1"; }},
      {"theme light", [](Manager& m) { return m.SetThemeMode("light"); },
       [](const Config& c) { return c.theme_mode == "light"; }},
      {"theme system", [](Manager& m) { return m.SetThemeMode("system"); },
       [](const Config& c) { return c.theme_mode == "system"; }},
      {"update check off", [](Manager& m) { return m.SetUpdateCheck(false); },
       [](const Config& c) { return c.update_check == std::optional<bool>(false); }},
      {"update auto apply", [](Manager& m) { return m.SetUpdateAutoApply(true); },
       [](const Config& c) { return c.update_auto_apply; }},
      {"last update check",
       [](Manager& m) {
         // All three fields are compared after a reload as well, so each must round-trip through
         // the file.
         return m.SetLastUpdateCheck({1718000000, 250000000, 7200});
       },
       [](const Config& c) {
         return c.last_update_check == Timestamp{1718000000, 250000000, 7200};
       }},
      {"latest version", [](Manager& m) { return m.SetLatestVersion("2.0.1"); },
       [](const Config& c) { return c.latest_version == "2.0.1"; }},
      {"native keyboard suppression off", [](Manager& m) { return m.SetSuppressNativeVkb(false); },
       [](const Config& c) { return c.suppress_native_vkb == std::optional<bool>(false); }},
      {"type key delay 7", [](Manager& m) { return m.SetTypeKeyDelayMs(7); },
       [](const Config& c) {
         // The accessor must agree with the stored optional once it is set.
         return c.type_key_delay_ms == std::optional<int64_t>(7) && c.TypeKeyDelay() == 7;
       }},
      {"type key delay 0 gives 1", [](Manager& m) { return m.SetTypeKeyDelayMs(0); },
       [](const Config& c) { return c.type_key_delay_ms == std::optional<int64_t>(1); }},
      {"type key delay 51 gives 50", [](Manager& m) { return m.SetTypeKeyDelayMs(51); },
       [](const Config& c) { return c.type_key_delay_ms == std::optional<int64_t>(50); }},
      {"text injection refused", [](Manager& m) { return m.SetTextInjection(false); },
       [](const Config& c) { return c.text_injection == std::optional<bool>(false); }},
      {"add device",
       [](Manager& m) {
         // The appended record must compare equal field for field and land at the end of the list.
         return m.AddDevice({"new", "Pad", "pk", "", {"t"}});
       },
       [](const Config& c) {
         return !c.devices.empty() && c.devices.back() == Device{"new", "Pad", "pk", "", {"t"}};
       }},
      {"remove device", [](Manager& m) { return m.RemoveDevice("a"); },
       [](const Config& c) { return c.devices.size() == 1 && c.devices[0].device_id == "b"; }},
      {"update device",
       [](Manager& m) { return m.UpdateDevice("b", [](Device& d) { d.last_seen = "now"; }); },
       [](const Config& c) { return c.devices.size() == 2 && c.devices[1].last_seen == "now"; }},
      {"suppress app notice", [](Manager& m) { return m.SuppressAppNotice("Org.App"); },
       [](const Config& c) { return c.suppressed_app_notices == std::vector<std::string>{"org.app"}; }},
  };
}

// Per case the file is deleted and reloaded so no earlier case's value leaks in. Each setter must
// replace the file, leave it at mode 0600 with no temporary left, and keep the value across a
// reload.
TEST_F(ConfigManagerTest, EverySetterStoresAndSaves) {
  for (const auto& tc : SetterCases()) {
    SCOPED_TRACE(tc.name);
    fs::remove(path_);
    m_ = Reload();
    ASSERT_TRUE(m_->AddDevice({"a", "A", "", "", {}}).has_value());
    ASSERT_TRUE(m_->AddDevice({"b", "B", "", "", {}}).has_value());
    Status st;
    EXPECT_TRUE(Saves([&] { st = tc.set(*m_); }));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    EXPECT_TRUE(tc.holds(m_->Get()));
    // Masking with perms::all drops the set-id and sticky bits so only the nine permission bits
    // are compared.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir_ / "server.json.tmp"));
    auto again = Reload();
    // Names of only spaces or empty are kept in memory but replaced by the hostname "host" on the
    // next load.
    EXPECT_TRUE((tc.after_reload ? tc.after_reload : tc.holds)(again->Get()));
  }
}

TEST_F(ConfigManagerTest, FailedSaveKeepsTheValueAndReturnsTheError) {
  for (const auto& tc : SetterCases()) {
    SCOPED_TRACE(tc.name);
    // The previous iteration left a directory at the temporary name, which fs::remove would not
    // take away if it held anything; remove_all clears it before the fresh load saves.
    fs::remove_all(dir_ / "server.json.tmp");
    fs::remove(path_);
    m_ = Reload();
    ASSERT_TRUE(m_->AddDevice({"a", "A", "", "", {}}).has_value());
    ASSERT_TRUE(m_->AddDevice({"b", "B", "", "", {}}).has_value());
    std::string before = ReadFile(path_);
    // Tests run as root, so the save is made to fail by what lies at the temporary name.
    fs::create_directory(dir_ / "server.json.tmp");
    Status st;
    EXPECT_FALSE(Saves([&] { st = tc.set(*m_); }));
    ASSERT_FALSE(st.has_value());
    // A failed save is reported as kSaveFailed only, and the open's errno is kept alongside the
    // text.
    EXPECT_TRUE(st.error().Is(kSaveFailed));
    EXPECT_FALSE(st.error().Is(kDeviceNotFound));
    EXPECT_EQ(st.error().Text(), "write temp config: open " + path_.string() + ".tmp: is a directory");
    EXPECT_EQ(st.error().Errno(), EISDIR);
    EXPECT_TRUE(tc.holds(m_->Get()));  // in memory for the rest of the run
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_TRUE(fs::is_directory(dir_ / "server.json.tmp"));
    // The lock was released: the manager still answers.
    auto next = m_->SetAutoStart(false);
    // The directory is still in place, so the next save fails the same way instead of blocking.
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(next.error().Is(kSaveFailed));
  }
}

// Modes match exactly: no case folding and no trimming. A refused mode is not a save failure,
// writes nothing and leaves the default "dark".
TEST_F(ConfigManagerTest, InvalidThemeModeChangesNothing) {
  for (std::string_view mode : {"Dark", "LIGHT", "purple", "", "dark "}) {
    Status st;
    EXPECT_FALSE(Saves([&] { st = m_->SetThemeMode(mode); }));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(),
              "invalid theme mode \"" + std::string(mode) + "\" (want \"light\", \"dark\" or \"system\")");
    EXPECT_FALSE(st.error().Is(kSaveFailed));
    EXPECT_EQ(m_->Get().theme_mode, "dark");
  }
  // The mode is quoted in the message with its quote and newline escaped.
  EXPECT_EQ(m_->SetThemeMode("a\"b\n").error().Text(),
            "invalid theme mode \"a\\\"b\\n\" (want \"light\", \"dark\" or \"system\")");
}

// A 10000-byte temporary file with mode 0777 stands where a crashed save left it; the next save
// must truncate it, reset it to 0600 and rename it over server.json.
TEST_F(ConfigManagerTest, LeftoverTemporaryFileIsTruncatedReusedAndEnds0600) {
  const fs::path tmp = dir_ / "server.json.tmp";
  WriteFile(tmp, std::string(10000, '#'));
  fs::permissions(tmp, fs::perms::all);
  ino_t leftover = InodeOf(tmp);
  ASSERT_TRUE(m_->SetFriendlyName("after crash").has_value());
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(InodeOf(path_), leftover);  // the same file, renamed into place
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string now = ReadFile(path_);
  // No '#' byte survives, so the old contents were truncated rather than overwritten in part.
  EXPECT_EQ(now.find('#'), std::string::npos);
  EXPECT_EQ(Reload()->Get().friendly_name, "after crash");
}

// A symbolic link at the temporary name makes the save fail rather than write through it to the
// target.
TEST_F(ConfigManagerTest, LinkAtTemporaryNameIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  WriteFile(target, "untouched");
  fs::create_symlink(target, dir_ / "server.json.tmp");
  auto st = m_->SetFriendlyName("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kSaveFailed));
  EXPECT_EQ(ReadFile(target), "untouched");
  // symlink_status looks at the link itself, so this checks that the link is gone and not merely
  // that its target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "server.json.tmp")));  // the failed save removed it
}

// Two records share id "d". The unknown id must fail without running the mutator or saving, and
// with kDeviceNotFound rather than kSaveFailed.
TEST_F(ConfigManagerTest, UpdateDevice) {
  ASSERT_TRUE(m_->AddDevice({"d", "first", "", "", {}}).has_value());
  ASSERT_TRUE(m_->AddDevice({"d", "second", "", "", {}}).has_value());  // no look-up on add

  Status st;
  EXPECT_FALSE(Saves([&] { st = m_->UpdateDevice("zz", [](Device&) { ADD_FAILURE() << "ran"; }); }));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kDeviceNotFound));
  EXPECT_FALSE(st.error().Is(kSaveFailed));
  EXPECT_EQ(st.error().Text(), "device not found: zz");

  // The mutator runs on the first record with the id only, then the whole list is saved.
  EXPECT_TRUE(Saves([&] { st = m_->UpdateDevice("d", [](Device& d) { d.hello_tokens = {"t1", "t2"}; }); }));
  ASSERT_TRUE(st.has_value());
  auto c = Reload()->Get();
  ASSERT_EQ(c.devices.size(), 2u);
  EXPECT_EQ(c.devices[0].hello_tokens, (std::vector<std::string>{"t1", "t2"}));  // the first match only
  EXPECT_TRUE(c.devices[1].hello_tokens.empty());
}

// Every record with the id goes, and the rest keep their order: a, b, a, c leaves b, c.
TEST_F(ConfigManagerTest, RemoveDevice) {
  for (const char* id : {"a", "b", "a", "c"}) ASSERT_TRUE(m_->AddDevice({id, id, "", "", {}}).has_value());
  Status st;
  EXPECT_TRUE(Saves([&] { st = m_->RemoveDevice("a"); }));
  ASSERT_TRUE(st.has_value());
  auto devices = m_->Get().devices;
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].device_id, "b");
  EXPECT_EQ(devices[1].device_id, "c");
  EXPECT_TRUE(Saves([&] { st = m_->RemoveDevice("nobody"); }));  // saves also when none matched
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(m_->Get().devices.size(), 2u);
}

// An empty id is accepted without saving and never counts as suppressed.
TEST_F(ConfigManagerTest, ApplicationNoticesAreComparedLowerCased) {
  Status st;
  EXPECT_FALSE(Saves([&] { st = m_->SuppressAppNotice(""); }));
  EXPECT_TRUE(st.has_value());
  EXPECT_FALSE(m_->AppNoticeSuppressed(""));

  EXPECT_TRUE(Saves([&] { st = m_->SuppressAppNotice("Org.Example.APP"); }));
  EXPECT_TRUE(m_->AppNoticeSuppressed("org.example.app"));
  EXPECT_TRUE(m_->AppNoticeSuppressed("ORG.EXAMPLE.APP"));
  EXPECT_FALSE(m_->AppNoticeSuppressed("org.example.ap"));
  EXPECT_FALSE(Saves([&] { st = m_->SuppressAppNotice("org.example.app"); }));  // already there
  EXPECT_TRUE(st.has_value());

  // The literal is split because a hex escape takes all following hex digits, and "C" and "A"
  // would join \x89. The capital É must be lower-cased to é too, so the folding reaches past
  // ASCII.
  EXPECT_TRUE(m_->SuppressAppNotice("\xC3\x89"
                                    "CRAN")
                  .has_value());  // ÉCRAN
  EXPECT_TRUE(
      m_->AppNoticeSuppressed("\xC3\xA9"
                              "cran"));
  EXPECT_EQ(Reload()->Get().suppressed_app_notices, (std::vector<std::string>{"org.example.app",
                                                                              "\xC3\xA9"
                                                                              "cran"}));

  // An entry written in capitals by hand matches nothing: only lower-cased ids are compared.
  std::string file = ReadFile(path_);
  // 17 is the length of "\"org.example.app\"": 15 characters plus two quotes.
  file.replace(file.find("\"org.example.app\""), 17, "\"Org.Hand\"");
  WriteFile(path_, file);
  m_ = Reload();
  // Only the query is lower-cased, so an entry stored with capitals can never equal it.
  EXPECT_FALSE(m_->AppNoticeSuppressed("Org.Hand"));
  EXPECT_FALSE(m_->AppNoticeSuppressed("org.hand"));
}

// Get hands out a deep copy: changing its device tokens, gesture keys or name must not reach the
// manager.
TEST_F(ConfigManagerTest, ReadsHandOutCopies) {
  ASSERT_TRUE(m_->AddDevice({"d", "Pad", "pk", "", {"t"}}).has_value());
  ASSERT_TRUE(m_->AddDevice({"d", "Twin", "", "", {}}).has_value());
  Config c = m_->Get();
  c.devices[0].hello_tokens.push_back("leak");
  c.gesture_mappings[0].keys.push_back(1);
  c.friendly_name = "changed";
  EXPECT_EQ(m_->Get().devices[0].hello_tokens, std::vector<std::string>{"t"});
  EXPECT_EQ(m_->Get().gesture_mappings[0].keys, std::vector<uint16_t>{125});
  EXPECT_EQ(m_->Get().friendly_name, "host");

  auto d = m_->GetDevice("d");
  ASSERT_TRUE(d.has_value());
  // Lookup by id returns the first of the duplicates, again as a copy.
  EXPECT_EQ(d->name, "Pad");  // the first record with the id
  d->hello_tokens.clear();
  EXPECT_EQ(m_->GetDevice("d")->hello_tokens.size(), 1u);
  EXPECT_FALSE(m_->GetDevice("x").has_value());

  // Defaults exist for three fingers in direction 2 but none for direction 4 or for two fingers,
  // which give nullopt.
  EXPECT_EQ(m_->GetGestureMapping(3, 2), (std::vector<uint16_t>{29, 56, 105}));
  EXPECT_EQ(m_->GetGestureMapping(3, 4), std::nullopt);
  EXPECT_EQ(m_->GetGestureMapping(2, 0), std::nullopt);
}

// Both entries go ahead of the defaults; the first match wins, so the later one with empty keys
// never shadows it.
TEST_F(ConfigManagerTest, FirstMatchingGestureMappingApplies) {
  std::string file = ReadFile(path_);
  // 21 is the length of "\"gesture_mappings\": [", so the insert lands just inside the bracket,
  // and the trailing comma joins the existing entries.
  size_t at = file.find("\"gesture_mappings\": [") + 21;
  file.insert(
      at, R"({"fingers": 3, "direction": 1, "keys": [1, 2]}, {"fingers": 3, "direction": 1, "keys": []},)");
  WriteFile(path_, file);
  m_ = Reload();
  EXPECT_EQ(m_->GetGestureMapping(3, 1), (std::vector<uint16_t>{1, 2}));
  // Direction 0 is still answered by the default entry.
  EXPECT_EQ(m_->GetGestureMapping(3, 0), std::vector<uint16_t>{125});
}

// Spot checks the bytes at both ends of each 32-byte half of the key loaded from the file written
// in SetUp, and the public key text the manager reports for it.
TEST_F(ConfigManagerTest, ServerKeyAndPublicKey) {
  auto key = m_->ServerKey();
  EXPECT_EQ(key[0], 0x9d);
  EXPECT_EQ(key[31], 0x60);
  EXPECT_EQ(key[32], 0xd7);
  EXPECT_EQ(key[63], 0x1a);
  EXPECT_EQ(m_->ServerPublicKey(), "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo");
}

using ConfigManagerDeathTest = ConfigManagerTest;

// The threadsafe style runs each death statement in a freshly started copy of the test binary.
// Reading or saving from inside a mutator must end the process with this message.
TEST_F(ConfigManagerDeathTest, MutatorCallingBackIntoTheManagerStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(m_->AddDevice({"d", "Pad", "", "", {}}).has_value());
  EXPECT_DEATH({ (void)m_->UpdateDevice("d", [&](Device&) { (void)m_->Get(); }); },
               "a device mutator must not call back into the manager");
  EXPECT_DEATH({ (void)m_->UpdateDevice("d", [&](Device&) { (void)m_->SetAutoStart(true); }); },
               "a device mutator must not call back into the manager");
  // Outside a mutator the same calls are fine.
  EXPECT_TRUE(m_->SetAutoStart(true).has_value());
}

}  // namespace
}  // namespace zorvik::config
