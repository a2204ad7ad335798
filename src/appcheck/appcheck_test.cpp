// The setting check as tables: Inspect over a row whose settings file the test provides (the
// shipped Krita row has no place for it on this platform), KritaVerdict and KritaFinding.
#include "src/appcheck/appcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace zorvik::appcheck {
namespace {

// A section header comes before any key, so KritaVerdict gives kBlocked for this text.
const std::string kBlockedText = "[General]\nfoo=bar\n";
const std::string kOkText = "useWin8PointerInput=true\n";
// The exact bytes KritaFinding's remedy must equal, compared byte for byte.
const std::string kRemedy =
    "Krita is set to use WinTab, which cannot see Zorvik's pen. In Krita, open Settings \xE2\x86\x92 Configure Krita "
    "\xE2\x86\x92 Tablet settings and choose \xE2\x80\x9CWindows 8+ Pointer Input (Windows Ink)\xE2\x80\x9D, then "
    "restart Krita.";

// A settings stream that counts how many are open.
class CountedStream : public std::istringstream {
 public:
  // The counter goes up on construction and down on destruction. A nonzero count after Inspect
  // means a stream it opened was not released.
  CountedStream(std::string text, int* open) : std::istringstream(std::move(text)), open_(open) { ++*open_; }
  ~CountedStream() override { --*open_; }

 private:
  int* open_;
};

struct Rig {
  std::string text = kBlockedText;
  bool open_fails = false;
  bool has_path = true;
  std::set<std::string> suppressed;
  std::vector<std::string> asked;  // ids the suppression test was asked about
  std::vector<std::string> opened;
  int open_streams = 0;

  // The callbacks capture this, so the Rig must outlive the Checker. Changing its fields between
  // calls changes what the Checker sees next.
  Checker Make() {
    CheckerOptions o;
    o.suppressed = [this](std::string_view id) {
      asked.emplace_back(id);
      return suppressed.contains(std::string(id));
    };
    o.open = [this](const std::string& path) -> Result<std::unique_ptr<std::istream>> {
      opened.push_back(path);
      if (open_fails) return Fail("open " + path + ": permission denied");
      return std::unique_ptr<std::istream>(std::make_unique<CountedStream>(text, &open_streams));
    };
    o.checks = {Check{{"krita", "krita.exe"},
                      [this]() -> std::optional<std::string> {
                        if (!has_path) return std::nullopt;
                        return "/home/u/.config/kritarc";
                      },
                      KritaVerdict, KritaFinding}};
    return Checker(std::move(o));
  }
};

// The cases run in order on one Checker, so both the remembered pids and each arrange step carry
// over. For example, pid 10 in "same process again" is refused because "id in capitals" already
// used it.
TEST(InspectTest, Cases) {
  Rig rig;
  Checker checker = rig.Make();
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string app_id;
    int pid;
    bool finding;
    bool opened;
  };
  // "no settings file" still has open_fails set from the case before. Nothing is opened because
  // the path lookup fails first.
  const Case cases[] = {
      {"empty id", nullptr, "", 1, false, false},
      {"unknown id", nullptr, "org.kde.krita", 2, false, false},
      {"id in capitals", nullptr, "KRITA", 10, true, true},
      {"same process again", nullptr, "krita", 10, false, false},
      {"second id of the row", nullptr, "Krita.EXE", 11, true, true},
      {"pid 0 is looked at", nullptr, "krita", 0, true, true},
      {"pid 0 is never remembered", nullptr, "krita", 0, true, true},
      {"suppressed", [](Rig& r) { r.suppressed = {"krita"}; }, "krita", 12, false, false},
      {"suppressed id's process was not remembered", [](Rig& r) { r.suppressed.clear(); }, "krita", 12, true, true},
      {"settings let the pen through", [](Rig& r) { r.text = kOkText; }, "krita", 13, false, true},
      {"remembered although it passed", [](Rig& r) { r.text = kBlockedText; }, "krita", 13, false, false},
      {"unreadable settings", [](Rig& r) { r.open_fails = true; }, "krita", 14, false, true},
      {"no settings file", [](Rig& r) { r.has_path = false; }, "krita", 15, false, false},
  };
  for (const auto& c : cases) {
    if (c.arrange) c.arrange(rig);
    // opened is cleared for each case, but asked accumulates across all of them.
    rig.opened.clear();
    auto f = checker.Inspect(c.app_id, c.pid);
    EXPECT_EQ(f.has_value(), c.finding) << c.name;
    EXPECT_EQ(!rig.opened.empty(), c.opened) << c.name;
    EXPECT_EQ(rig.open_streams, 0) << c.name << ": a settings stream was left open";
    if (f) {
      EXPECT_EQ(*f, (Finding{c.app_id, "Krita", Verdict::kBlocked, kRemedy})) << c.name;
      EXPECT_EQ(rig.opened, std::vector<std::string>{"/home/u/.config/kritarc"}) << c.name;
    }
  }
  // The suppression test is asked with the id as reported, and only for a known application.
  EXPECT_EQ(std::count(rig.asked.begin(), rig.asked.end(), "org.kde.krita"), 0);
  // "KRITA" is the id of only one case, so the suppression test saw it exactly once.
  EXPECT_EQ(std::count(rig.asked.begin(), rig.asked.end(), "KRITA"), 1);
}

// Pids 1000 to 1255 fill the memory's 256 slots. Pid 5000 is the 257th, so the set is emptied and
// holds only 5000, after which 1000 and 1255 count as new again.
TEST(InspectTest, TheMemoryHoldsAtMost256Processes) {
  Rig rig;
  Checker checker = rig.Make();
  for (int pid = 1000; pid < 1000 + static_cast<int>(kMaxSeenPids); ++pid) ASSERT_TRUE(checker.Inspect("krita", pid));
  EXPECT_FALSE(checker.Inspect("krita", 1000)) << "the first of 256 is still remembered";
  EXPECT_FALSE(checker.Inspect("krita", 1255));
  // A new one empties the memory first.
  EXPECT_TRUE(checker.Inspect("krita", 5000));
  EXPECT_FALSE(checker.Inspect("krita", 5000));
  EXPECT_TRUE(checker.Inspect("krita", 1000));
  EXPECT_TRUE(checker.Inspect("krita", 1255));
}

// With the shipped row, the suppression test is still asked for both known ids, but the path
// lookup returns nothing, so the default opener is never reached. "gimp" matches no row and is
// never asked about.
TEST(InspectTest, TheShippedTableFindsNothingHere) {
  EXPECT_EQ(KritarcPath(), std::nullopt);
  std::vector<std::string> asked;
  Checker checker(CheckerOptions{.suppressed = [&](std::string_view id) {
                                   asked.emplace_back(id);
                                   return false;
                                 },
                                 .open = nullptr,
                                 .checks = KnownChecks()});
  EXPECT_FALSE(checker.Inspect("krita", 42));
  EXPECT_FALSE(checker.Inspect("krita.exe", 0));
  EXPECT_FALSE(checker.Inspect("gimp", 43));
  EXPECT_EQ(asked, (std::vector<std::string>{"krita", "krita.exe"}));
}

TEST(KritaTest, Verdict) {
  struct Case {
    const char* name;
    std::string text;
    Verdict want;
  };
  // "k=" plus mib.substr(2) makes a line of exactly 1 MiB, which is read. "k=" plus the whole of
  // mib is two bytes over the limit and gives kUnknown.
  const std::string mib(size_t{1} << 20, 'x');
  const Case cases[] = {
      {"true in capitals", "useWin8PointerInput=TRUE\n", Verdict::kOk},
      {"false", "useWin8PointerInput=false\n", Verdict::kBlocked},
      {"another value", "useWin8PointerInput=yes\n", Verdict::kBlocked},
      {"key after a section header", "a=b\n[General]\nuseWin8PointerInput=true\n", Verdict::kBlocked},
      {"empty", "", Verdict::kBlocked},
      {"key missing", "foo=bar\n# useWin8PointerInput=true\n", Verdict::kBlocked},
      {"comments, blanks, spaces and case", "# settings\n\n  UseWin8PointerInput =  True  \r\n",
       Verdict::kOk},
      {"lines without '=' are skipped", "just words\nuseWin8PointerInput=true", Verdict::kOk},
      {"the first key decides", "useWin8PointerInput=false\nuseWin8PointerInput=true\n", Verdict::kBlocked},
      {"a line of 1 MiB is read", "k=" + mib.substr(2) + "\nuseWin8PointerInput=true\n", Verdict::kOk},
      {"a longer line fails the read", "k=" + mib + "\nuseWin8PointerInput=true\n", Verdict::kUnknown},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(KritaVerdict(&in), c.want) << c.name;
  }
  // A null stream and a stream with badbit both give kUnknown before anything is read.
  EXPECT_EQ(KritaVerdict(nullptr), Verdict::kUnknown);
  std::istringstream broken("useWin8PointerInput=true\n");
  broken.setstate(std::ios::badbit);
  EXPECT_EQ(KritaVerdict(&broken), Verdict::kUnknown);
}

TEST(KritaTest, Finding) {
  // The remedy is filled in only for kBlocked, and the id is kept as given, capitals included.
  EXPECT_EQ(KritaFinding("KRITA", Verdict::kBlocked), (Finding{"KRITA", "Krita", Verdict::kBlocked, kRemedy}));
  EXPECT_EQ(KritaFinding("krita", Verdict::kOk), (Finding{"krita", "Krita", Verdict::kOk, ""}));
  EXPECT_EQ(KritaFinding("krita", Verdict::kUnknown), (Finding{"krita", "Krita", Verdict::kUnknown, ""}));
}

}  // namespace
}  // namespace zorvik::appcheck
