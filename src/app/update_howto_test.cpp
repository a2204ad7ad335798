/*
 * Checks the how-to text from its inputs to Text(). Table cases write the marker and os-release
 * into a fresh temp dir and compare the result with strings built from kManual, kOther and
 * WithCommand. Other tests cover a missing os-release, a single computation under 16 concurrent
 * callers using a counting reader, the default source paths, and IsSuse's word rules on their own.
 */
#include "src/app/update_howto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace zorvik::app {
namespace {

// These must match UpdateHowToFor's wording character for character, with "zorvik.invalid" as the
// vendor host the tests pass in.
const std::string kManual =
    "Zorvik was installed manually, so you need to update it manually: download the new version from "
    "zorvik.invalid and install it. Then quit Zorvik and open the new version.";
const std::string kOther =
    "You installed Zorvik with a package manager, so update it there. Then quit Zorvik and open it again.";
std::string WithCommand(std::string_view command) {
  return "You installed Zorvik with a package manager, so update it there: run " + std::string(command) +
         " in a terminal. Then quit Zorvik and open it again.";
}

const char kSuseLike[] = "NAME=\"SLES\"\nID=\"sles\"\nID_LIKE=\"suse\"\n";
const char kSuseBare[] = "NAME=Something\nID_LIKE=suse\n";
// ID "opensuse-leap" already matches by prefix, before ID_LIKE is reached.
const char kOpenSuseLeap[] = "NAME=\"openSUSE Leap\"\nID=opensuse-leap\nID_LIKE=\"suse opensuse\"\n";
const char kOpenSuseQuoted[] = "ID='opensuse-tumbleweed'\n";
const char kFedora[] = "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=40\n";
// Each line just misses. VARIANT_ID and IDX are not the keys looked at, and "susex" neither equals
// suse nor starts with opensuse, so rpm gets dnf.
const char kNotQuiteSuse[] = "ID=fedora\nVARIANT_ID=suse\nIDX=opensuse\nID_LIKE=\"rhel susex\"\n";

// The marker and os-release files read from a temp dir: nullopt leaves the file out.
TEST(UpdateHowToTest, FromTheFiles) {
  struct Case {
    // nullopt leaves the marker file unwritten, while "" writes an empty one; both must give the
    // manual text.
    std::optional<std::string> marker;
    std::string os_release;
    std::string want;
  } cases[] = {
      {std::nullopt, kFedora, kManual},
      {"", kFedora, kManual},
      {" \n", kFedora, kManual},
      {"deb", "", WithCommand("sudo apt update && sudo apt upgrade")},
      {"deb\n", "", WithCommand("sudo apt update && sudo apt upgrade")},
      {"rpm", kSuseLike, WithCommand("sudo zypper update")},
      {"rpm", kSuseBare, WithCommand("sudo zypper update")},
      {"rpm", kOpenSuseLeap, WithCommand("sudo zypper update")},
      {"rpm\n", kOpenSuseQuoted, WithCommand("sudo zypper update")},
      {"rpm", kFedora, WithCommand("sudo dnf upgrade")},
      {"rpm", kNotQuiteSuse, WithCommand("sudo dnf upgrade")},
      {"rpm", "", WithCommand("sudo dnf upgrade")},
      {"pacman", "", WithCommand("sudo pacman -Syu")},
      {"flatpak", "", kOther},
      {"DEB", "", kOther},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps an earlier case's marker from being read.
    zorvik::testing::TempDir tmp;
    HowToSources s;
    s.marker = tmp / "share/zorvik-server/package";
    s.os_release = tmp / "os-release";
    s.vendor_host = "zorvik.invalid";
    if (c.marker) zorvik::testing::WriteFile(s.marker, *c.marker);
    zorvik::testing::WriteFile(s.os_release, c.os_release);
    // A new UpdateHowTo per case is needed because Text caches its first result.
    UpdateHowTo how_to(s);
    EXPECT_EQ(how_to.Text(), c.want) << (c.marker ? *c.marker : "(no marker)") << " / " << c.os_release;
  }
}

TEST(UpdateHowToTest, MissingOsReleaseCountsAsEmpty) {
  zorvik::testing::TempDir tmp;
  // A null reader means the default file reader; the absent os-release reads as nullopt, then "",
  // so rpm falls to dnf.
  HowToSources s{tmp / "package", tmp / "absent", "zorvik.invalid", nullptr};
  zorvik::testing::WriteFile(s.marker, "rpm");
  UpdateHowTo how_to(s);
  EXPECT_EQ(how_to.Text(), WithCommand("sudo dnf upgrade"));
}

TEST(UpdateHowToTest, ComputedOnceEvenWhenManyAskAtOnce) {
  std::atomic<int> reads{0};
  // The 50 ms sleep keeps the first caller inside call_once while the other threads arrive. Only
  // the marker path returns "deb".
  HowToSources s{"/marker", "/os-release", "zorvik.invalid",
                 [&reads](const std::filesystem::path& p) -> std::optional<std::string> {
                   ++reads;
                   std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   return p == "/marker" ? std::optional<std::string>("deb") : std::nullopt;
                 }};
  UpdateHowTo how_to(s);
  std::vector<std::string> seen(16);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = how_to.Text(); });
  }
  // A third read would mean the sources were read twice.
  EXPECT_EQ(reads.load(), 2);  // the marker and os-release, once
  for (const auto& t : seen) EXPECT_EQ(t, WithCommand("sudo apt update && sudo apt upgrade"));
  // A call after all threads finished reads nothing either.
  how_to.Text();
  EXPECT_EQ(reads.load(), 2);
}

TEST(UpdateHowToTest, DefaultSourcesSitBesideTheExecutable) {
  HowToSources s = DefaultHowToSources();
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  // The lexically_normal form folds bin/.. away, so this equals the exe dir/../share path the code
  // builds.
  EXPECT_EQ(s.marker, (exe.parent_path().parent_path() / "share/zorvik-server/package").lexically_normal());
  EXPECT_EQ(s.os_release, "/etc/os-release");
  EXPECT_EQ(s.vendor_host, "zorvik.invalid");
}

TEST(IsSuseTest, Words) {
  EXPECT_TRUE(IsSuse("ID_LIKE=\"suse\""));
  EXPECT_TRUE(IsSuse("  ID = \"x\"\n  ID_LIKE=\"rhel suse\"  \n"));
  // The trimmed line keeps the inner space, so the key is "ID ", not "ID".
  EXPECT_FALSE(IsSuse("ID = suse"));  // the key must be exactly ID
  EXPECT_TRUE(IsSuse("ID=opensuse"));
  EXPECT_TRUE(IsSuse("ID=\"'opensuse-microos'\""));
  // One word that neither equals suse nor starts with opensuse.
  EXPECT_FALSE(IsSuse("ID=sles-suse"));
  EXPECT_FALSE(IsSuse("PRETTY_NAME=\"suse\""));
  EXPECT_FALSE(IsSuse(""));
}

}  // namespace
}  // namespace zorvik::app
