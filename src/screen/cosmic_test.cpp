// The COSMIC tablet mapping: the scanner over hand-written fixture files and their expected
// bytes, the file written under a temporary HOME, and the connected outputs over a fixture tree.
#include "src/screen/cosmic.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::screen {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(ZORVIK_SCREEN_TESTDATA) / "cosmic";
constexpr const char* kEntry = "\"Zorvik Virtual Tablet\":(state:Enabled,map_to_output:Some(\"DP-2\"))";

std::optional<std::string> Fixture(const std::string& name) {
  if (!fs::exists(kFixtures / name)) return std::nullopt;
  return testing::ReadFile(kFixtures / name);
}

ino_t Inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

mode_t FileMode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class CosmicMapTest : public ::testing::Test {
 protected:
  fs::path File() const { return home_.path() / kCosmicInputDevicesPath; }
  void Put(const std::string& text) { testing::WriteFile(File(), text); }
  bool NoTemporaryLeft() const { return !fs::exists(fs::symlink_status(File().string() + ".tmp")); }

  testing::ScopedHome home_;
};

// Each fixture NAME.ron, added to ("DP-2") and removed from through WriteCosmicTabletMap; the
// expected bytes are NAME.added.ron and NAME.removed.ron (no such file: the file is left alone).
TEST_F(CosmicMapTest, FixturesAddAndRemoveByteExactly) {
  for (const char* name : {"empty_map", "empty_map_multiline", "trailing_comma", "no_trailing_comma", "single_line",
                           "replace_keeps_comments", "name_as_value_or_nested", "remove_last_entry",
                           "remove_first_entry", "only_entry"}) {
    SCOPED_TRACE(name);
    const std::string input = *Fixture(std::string(name) + ".ron");
    const std::string added = *Fixture(std::string(name) + ".added.ron");
    const std::optional<std::string> removed = Fixture(std::string(name) + ".removed.ron");

    Put(input);
    testing::LogCapture logs;
    ASSERT_TRUE(WriteCosmicTabletMap("DP-2"));
    EXPECT_EQ(testing::ReadFile(File()), added);
    auto wrote = logs.Find("screen: wrote COSMIC tablet mapping");
    ASSERT_TRUE(wrote) << logs.Dump();
    EXPECT_EQ(wrote->Attr("output"), "DP-2");

    // Adding again changes nothing, but the file is still written.
    ino_t before = Inode(File());
    ASSERT_TRUE(WriteCosmicTabletMap("DP-2"));
    EXPECT_EQ(testing::ReadFile(File()), added);
    EXPECT_NE(Inode(File()), before);

    Put(input);
    before = Inode(File());
    ASSERT_TRUE(WriteCosmicTabletMap(""));
    if (removed) {
      EXPECT_EQ(testing::ReadFile(File()), *removed);
      EXPECT_EQ(logs.Count("screen: removed COSMIC tablet mapping"), 1u);
    } else {
      EXPECT_EQ(testing::ReadFile(File()), input);
      EXPECT_EQ(Inode(File()), before) << "nothing to remove, nothing written";
      EXPECT_EQ(logs.Count("screen: removed COSMIC tablet mapping"), 0u);
    }
    EXPECT_TRUE(NoTemporaryLeft());
  }
}

// Texts the scanner cannot read: reported, and the file is not touched.
TEST_F(CosmicMapTest, ScannerErrorsLeaveTheFileUntouched) {
  struct Case {
    const char* name;
    const char* add_error;  // nullptr: adding succeeds
    const char* remove_error;
  };
  for (const Case& c : {
           Case{"white_space_only", nullptr, "cosmic config remove: the file does not hold a RON map"},
           Case{"not_a_map", "cosmic config merge: the file does not hold a RON map",
                "cosmic config remove: the file does not hold a RON map"},
           Case{"unterminated_string", "cosmic config merge: a string at byte 6 does not end",
                "cosmic config remove: a string at byte 6 does not end"},
           Case{"unbalanced", "cosmic config merge: the map does not end",
                "cosmic config remove: the map does not end"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string input = *Fixture(std::string(c.name) + ".ron");
    Put(input);
    const ino_t before = Inode(File());
    auto st = WriteCosmicTabletMap("");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.remove_error);
    auto added = WriteCosmicTabletMap("DP-2");
    if (c.add_error == nullptr) {
      ASSERT_TRUE(added) << added.error().Text();
      EXPECT_EQ(testing::ReadFile(File()), std::string("{") + kEntry + "}");
      continue;
    }
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Text(), c.add_error);
    EXPECT_EQ(testing::ReadFile(File()), input);
    EXPECT_EQ(Inode(File()), before);
    EXPECT_TRUE(NoTemporaryLeft());
  }
}

TEST_F(CosmicMapTest, WithoutAFileAddingCreatesItAndRemovingDoesNothing) {
  ASSERT_TRUE(WriteCosmicTabletMap(""));
  EXPECT_FALSE(fs::exists(home_.path() / ".config"));

  ASSERT_TRUE(WriteCosmicTabletMap("HDMI-A-1"));
  EXPECT_EQ(testing::ReadFile(File()),
            "{\"Zorvik Virtual Tablet\":(state:Enabled,map_to_output:Some(\"HDMI-A-1\"))}");
  EXPECT_EQ(FileMode(File()), 0644u);
  EXPECT_EQ(FileMode(File().parent_path()), 0755u);
}

TEST_F(CosmicMapTest, NamesAreQuotedAndKeysComparedAsWritten) {
  ASSERT_TRUE(WriteCosmicTabletMap("odd\"name\\"));
  EXPECT_EQ(testing::ReadFile(File()),
            "{\"Zorvik Virtual Tablet\":(state:Enabled,map_to_output:Some(\"odd\\\"name\\\\\"))}");

  // Raw bytes between the quotes: an escaped spelling of a key is another key.
  auto found = cosmic::FindEntry(R"({"a\"b": 1, "c": 2})", R"(a\"b)");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (cosmic::Entry{1, 10}));
  found = cosmic::FindEntry(R"({"a\"b": 1})", "a\"b");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  // A key without a colon behind it is no entry.
  found = cosmic::FindEntry(R"({"x" "x": 1})", "x");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (cosmic::Entry{5, 11}));
  EXPECT_EQ(cosmic::RonQuote(R"(a"b\c)"), R"("a\"b\\c")");
}

TEST_F(CosmicMapTest, ScannerStepsAlone) {
  // Comments are skipped whole; an unclosed one runs to the end; block comments do not nest.
  EXPECT_EQ(cosmic::SkipRonSpace(" \t\r\n// c\n/* b */x", 0), 16u);
  EXPECT_EQ(cosmic::SkipRonSpace("// no end", 0), 9u);
  EXPECT_EQ(cosmic::SkipRonSpace("/* a /* b */ */x", 0), 13u);
  // A value ends before the comma or the closing brace, comments before them included.
  EXPECT_EQ(*cosmic::RonValueEnd(R"( ("}", [1,2]) ,)", 0), 13u);
  EXPECT_EQ(*cosmic::RonValueEnd(" (a) // c\n}", 0), 9u);
  EXPECT_EQ(*cosmic::RonValueEnd("   ,", 0), 0u);
  EXPECT_EQ(cosmic::RonValueEnd(" (a", 0).error().Text(), "the map does not end");
  EXPECT_EQ(cosmic::RonValueEnd(R"( "a)", 0).error().Text(), "a string at byte 1 does not end");
  // Appending needs both braces.
  EXPECT_EQ(cosmic::AppendEntry("{ \"a\": 1", "E").error().Text(), "the map has no closing brace");
  EXPECT_EQ(cosmic::AppendEntry(" \n}", "E").error().Text(), "the map has no opening brace");
  EXPECT_EQ(*cosmic::AppendEntry("{\"a\":1,}", "E"), "{\"a\":1,E}");
}

TEST_F(CosmicMapTest, FileErrorsNameTheStep) {
  {
    std::optional<std::string> home = env::Lookup("HOME");
    env::Unset("HOME");
    auto st = WriteCosmicTabletMap("DP-2");
    env::Set("HOME", *home);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "cosmic config: $HOME is not defined");
  }
  // A directory where the file should be cannot be read.
  fs::create_directories(File());
  for (const char* output : {"DP-2", ""}) {
    auto st = WriteCosmicTabletMap(output);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "cosmic config read: read " + File().string() + ": is a directory");
    EXPECT_EQ(st.error().Errno(), EISDIR);
  }
  fs::remove_all(home_.path() / ".config");
  // A dangling link on the way: the file reads as missing, but its directory cannot be made.
  fs::create_directories(home_.path() / ".config");
  fs::create_symlink(home_.path() / "gone" / "cosmic", home_.path() / ".config" / "cosmic");
  auto st = WriteCosmicTabletMap("DP-2");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("cosmic config dir: mkdir ")) << st.error().Text();
  EXPECT_EQ(st.error().Errno(), ENOENT);
}

// The compositor's whole device file is at stake: a write that cannot finish leaves it whole.
TEST_F(CosmicMapTest, AWriteFailingMidwayLeavesTheOldFileWhole) {
  const std::string input = *Fixture("trailing_comma.ron");
  Put(input);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, prior {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &prior), 0);
  // Files of this process may grow to 64 bytes: the new map is longer.
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteCosmicTabletMap("DP-2");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &prior, nullptr), 0);

  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("cosmic config write: ")) << st.error().Text();
  EXPECT_EQ(st.error().Errno(), EFBIG);
  EXPECT_EQ(testing::ReadFile(File()), input);
  EXPECT_TRUE(NoTemporaryLeft());
}

TEST_F(CosmicMapTest, TheFileKeepsItsModeAndALinkStaysALink) {
  const fs::path real = home_.path() / "dotfiles" / "input_devices";
  testing::WriteFile(real, *Fixture("no_trailing_comma.ron"));
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_directories(File().parent_path());
  fs::create_symlink("../../../../dotfiles/input_devices", File());

  ASSERT_TRUE(WriteCosmicTabletMap("DP-2"));
  EXPECT_TRUE(fs::is_symlink(File()));
  EXPECT_EQ(testing::ReadFile(real), *Fixture("no_trailing_comma.added.ron"));
  EXPECT_EQ(FileMode(real), 0600u);
  ASSERT_TRUE(WriteCosmicTabletMap(""));
  EXPECT_TRUE(fs::is_symlink(File()));
  // The last entry goes with the comma in front of it and the line break behind it.
  EXPECT_EQ(testing::ReadFile(real), "{\n\t\"Mouse\": (state: Disabled)}\n");
  EXPECT_EQ(FileMode(real), 0600u);
  EXPECT_TRUE(NoTemporaryLeft());
  EXPECT_FALSE(fs::exists(real.string() + ".tmp"));
}

TEST(ConnectedOutputsTest, ListsConnectedConnectorsInNameOrder) {
  testing::TempDir drm;
  auto status = [&](const std::string& entry, const std::string& text) {
    testing::WriteFile(drm / entry / "status", text);
  };
  status("card1-DP-2", "connected\n");
  status("card0-eDP-1", "  connected \n");
  status("card1-DP-3", "disconnected\n");
  status("card2-DP-2", "connected");  // a second graphics card
  status("card1-HDMI-A-1", "connected-ish\n");
  fs::create_directories(drm / "card1-DVI-D-1");  // no status file
  status("card0", "connected\n");                 // no connector
  status("renderD128-x", "connected\n");          // not a card
  testing::WriteFile(drm / "version", "drm 1.1.0\n");

  EXPECT_EQ(ConnectedOutputs(drm.path()), (std::vector<std::string>{"eDP-1", "DP-2", "DP-2"}));
  EXPECT_TRUE(ConnectedOutputs(drm / "missing").empty());
}

}  // namespace
}  // namespace zorvik::screen
