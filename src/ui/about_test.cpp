// The About window's content without a GPU: the grouping of a sixteen-row table into licence
// bands, unfolding entries with real pointer input through the frame harness (places found
// through the semantic labels the texts leave), the notice's text, the fallback licence text and
// a logo that cannot be decoded.
#include "src/ui/about.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/assets/assets.h"
#include "src/ui/config_data.h"
#include "src/ui/about_testing.h"

namespace zorvik::ui::abouttabletest {
namespace {

using teglo::image::Point;
using teglo::image::Rectangle;
using abouttest::AboutRig;
using abouttest::Centre;
using abouttest::SixteenRows;

TEST(AboutLicenses, SixteenRowsMakeFourBandsInFirstOccurrenceOrder) {
  const std::vector<LicenseEntry> rows = SixteenRows();
  const std::vector<LicenseGroup> groups = GroupLicenses(rows);
  struct Want {
    const char* license;
    size_t first, count;  // rows of the table
  };
  const Want want[] = {{"MIT", 0, 8}, {"BSD-3-Clause", 8, 5}, {"BSD-2-Clause", 13, 2}, {"Apache-2.0", 15, 1}};
  ASSERT_EQ(groups.size(), std::size(want));
  for (size_t g = 0; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].License, want[g].license);
    const std::vector<LicenseEntry> expect(rows.begin() + static_cast<ptrdiff_t>(want[g].first),
                                           rows.begin() + static_cast<ptrdiff_t>(want[g].first + want[g].count));
    EXPECT_EQ(groups[g].Entries, expect) << want[g].license;
  }
  AboutState state(rows);
  EXPECT_EQ(state.RowBase(), (std::vector<size_t>{0, 8, 13, 15}));
  EXPECT_EQ(state.Groups(), groups);
}

TEST(AboutLicenses, InterleavedLicencesJoinTheirFirstBand) {
  const std::vector<LicenseEntry> rows = {
      {"a", "", "X"}, {"b", "", "Y"}, {"c", "", "X"}, {"d", "", "Z"}, {"e", "", "Y"}};
  const std::vector<LicenseGroup> groups = GroupLicenses(rows);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (LicenseGroup{"X", {rows[0], rows[2]}}));
  EXPECT_EQ(groups[1], (LicenseGroup{"Y", {rows[1], rows[4]}}));
  EXPECT_EQ(groups[2], (LicenseGroup{"Z", {rows[3]}}));
  EXPECT_EQ(AboutState(rows).RowBase(), (std::vector<size_t>{0, 2, 4}));
  EXPECT_TRUE(GroupLicenses({}).empty());
}

TEST(AboutLicenses, TheProgramsTableComesFromTheAssetsRows) {
  const std::vector<LicenseEntry> rows = AboutLicenses();
  ASSERT_EQ(rows.size(), assets::LicenseRows().size());
  ASSERT_EQ(rows.size(), assets::LicenseKeys().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const assets::LicenseRow& r = assets::LicenseRows()[i];
    EXPECT_EQ(rows[i], (LicenseEntry{std::string(r.name), std::string(r.description), std::string(r.license)}));
    EXPECT_FALSE(rows[i].Description.empty()) << r.name;
    EXPECT_FALSE(rows[i].License.empty()) << r.name;
    EXPECT_NE(LicenseTextFor(rows[i].Name), kNoLicenseText) << r.name;
  }
}

TEST(AboutLicenses, TextForANameWithoutAKeyOrFileIsTheFallback) {
  EXPECT_EQ(LicenseTextFor("No Such Component"), kNoLicenseText);
  EXPECT_EQ(LicenseTextFor(""), kNoLicenseText);
  const std::string openssl = LicenseTextFor("OpenSSL");
  EXPECT_TRUE(openssl.starts_with("OpenSSL\n")) << openssl.substr(0, 40);
  // A name whose key names no shipped file.
  const std::map<std::string, std::string> keys = {{"Ghost", "not-shipped"}, {"Crypto", "openssl"}};
  EXPECT_EQ(LicenseTextFor("Ghost", keys), kNoLicenseText);
  EXPECT_EQ(LicenseTextFor("Crypto", keys), openssl);
  EXPECT_EQ(LicenseTextFor("OpenSSL", keys), kNoLicenseText);
}

TEST(AboutLicenses, TextsAreCutAtLineEndsIntoPiecesThatJoinBackWhole) {
  const auto lines = [](int n, const char* end = "") {
    std::string t;
    for (int i = 0; i < n; ++i) t += (i ? "\n" : "") + std::string(i % 5 == 4 ? "" : "line ") + std::to_string(i);
    return t + end;
  };
  struct Case {
    std::string text;
    size_t pieces;
  };
  const Case cases[] = {
      {"", 1}, {"one line", 1}, {lines(12), 1}, {lines(13), 2}, {lines(24), 2}, {lines(25), 3},
      {lines(12, "\n"), 2},  // the empty line after the last newline is a piece of its own
      {"\n\n\n", 1},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = SplitLicenseText(c.text);
    EXPECT_EQ(pieces.size(), c.pieces) << c.text;
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      joined += (i ? "\n" : "") + pieces[i];
      EXPECT_LT(std::count(pieces[i].begin(), pieces[i].end(), '\n'), static_cast<ptrdiff_t>(kLicenseChunkLines));
    }
    EXPECT_EQ(joined, c.text);
  }
}

TEST(AboutHeader, NoticeTextsAndTheShownVersion) {
  struct Case {
    AboutUpdate update;
    const char* want;
  };
  const Case cases[] = {
      {{"2.0.0", false}, "Version 2.0.0 is available. "},
      {{"2.0.0", true}, "Version 2.0.0 is a security update. "},
      // The release's own text, suffix and all.
      {{"2.1.0-rc1", false}, "Version 2.1.0-rc1 is available. "},
  };
  for (const Case& c : cases) EXPECT_EQ(UpdateNoticeText(c.update), c.want);
  struct VersionCase {
    const char* build;
    const char* shown;
  };
  const VersionCase versions[] = {{"1.1.0-rc1", "1.1.0"}, {"1.1.0-beta.2", "1.1.0"}, {"1.1.0", "1.1.0"},
                                  {"2.0.0-rc1-hotfix", "2.0.0"}, {"", ""}};
  for (const VersionCase& v : versions) EXPECT_EQ(Semver(v.build), v.shown) << v.build;
}

TEST(AboutHeader, TheBuiltInIconDecodesAndBadBytesLeaveNoImage) {
  auto icon = assets::AppIconBluePng(128);
  ASSERT_TRUE(icon);
  EXPECT_EQ(DecodeLogo(*icon).Size(), (Point{128, 128}));
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
  std::vector<unsigned char> truncated(icon->begin(), icon->begin() + static_cast<ptrdiff_t>(icon->size() / 2));
  for (std::span<const unsigned char> bytes :
       {std::span<const unsigned char>(junk), std::span<const unsigned char>(truncated), std::span<const unsigned char>()}) {
    EXPECT_EQ(DecodeLogo(bytes).Size(), (Point{})) << bytes.size();
  }
  EXPECT_TRUE(AboutState(SixteenRows()).HasLogo());
  EXPECT_FALSE(AboutState(SixteenRows(), junk).HasLogo());
}

TEST(AboutEntries, AClickFlipsOnlyItsOwnEntryInEveryBand) {
  // The first entry of each band and one from the middle of the first.
  struct Case {
    const char* name;
    size_t flat;
  };
  const Case cases[] = {{"Toolkit", 0}, {"Service announcer", 5}, {"Shaper", 8}, {"Ostrand/dbus", 13}, {"Tray", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AboutRig rig(SixteenRows());
    rig.Frame();
    const std::optional<Rectangle> at = rig.LabelAt(c.name);
    ASSERT_TRUE(at.has_value());
    rig.Click(Centre(*at));
    std::vector<bool> want(16, false);
    want[c.flat] = true;
    EXPECT_EQ(rig.Expanded(), want);
  }
}

TEST(AboutEntries, AClickOnTheUnfoldedTextFoldsItAndOthersStayOpen) {
  std::vector<LicenseEntry> rows = {{"OpenSSL", "DTLS", "Apache-2.0"},
                                    {"No Such Component", "unknown", "Apache-2.0"},
                                    {"curl", "HTTPS", "curl"}};
  AboutRig rig(rows, {420, 4000});
  rig.Frame();
  rig.Click(Centre(*rig.LabelAt("curl")));
  rig.Click(Centre(*rig.LabelAt("No Such Component")));
  EXPECT_EQ(rig.Expanded(), (std::vector<bool>{false, true, true}));
  // The unknown name unfolds to the fallback text, laid out under its row.
  const std::optional<Rectangle> fallback = rig.LabelAt(kNoLicenseText);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_GT(fallback->Min.Y, rig.LabelAt("No Such Component")->Min.Y + 16);
  // curl's own text shows below its row, in pieces.
  const std::vector<std::string> curl = SplitLicenseText(LicenseTextFor("curl"));
  ASSERT_GT(curl.size(), 1u);
  ASSERT_TRUE(rig.LabelAt(curl.front()).has_value());
  ASSERT_TRUE(rig.LabelAt(curl.back()).has_value());
  // A click on the fallback text folds that entry only.
  rig.Click(Centre(*fallback));
  EXPECT_EQ(rig.Expanded(), (std::vector<bool>{false, false, true}));
  EXPECT_FALSE(rig.LabelAt(kNoLicenseText).has_value());
  // and again on the last piece of curl's text.
  rig.Click(Centre(*rig.LabelAt(curl.back())));
  EXPECT_EQ(rig.Expanded(), (std::vector<bool>{false, false, false}));
  EXPECT_FALSE(rig.LabelAt(curl.front()).has_value());
}

TEST(AboutHeader, TheTextsInOrderAndTheNoticeOnlyWithARelease) {
  for (bool with_update : {false, true}) {
    SCOPED_TRACE(with_update);
    AboutRig rig(SixteenRows(), {420, 460});
    if (with_update) rig.update = AboutUpdate{"2.0.0", true};
    rig.Frame();
    const std::optional<Rectangle> title = rig.LabelAt(kAboutTitle);
    const std::optional<Rectangle> version = rig.LabelAt("Version 1.1.0");
    const std::optional<Rectangle> maker = rig.LabelAt(kMakerName);
    ASSERT_TRUE(title && version && maker);
    // Under the 28 dp inset and the 48 dp logo with 12 dp below it; the 21 sp title's line is
    // more than 21 px tall.
    EXPECT_GE(title->Min.Y, 28 + 48 + 12);
    EXPECT_GT(version->Min.Y, title->Min.Y + 21);
    EXPECT_GT(maker->Min.Y, version->Min.Y + 15);
    // Centred: the shorter version line starts further right than the title.
    EXPECT_GT(version->Min.X, title->Min.X);
    EXPECT_GT(title->Min.X, 100);
    const std::optional<Rectangle> notice = rig.LabelAt("Version 2.0.0 is a security update. ");
    const std::optional<Rectangle> link = rig.LabelAt(kWhatChanged);
    EXPECT_EQ(notice.has_value(), with_update);
    EXPECT_EQ(link.has_value(), with_update);
    if (with_update) {
      EXPECT_GT(notice->Min.Y, version->Min.Y + 15);
      EXPECT_GT(maker->Min.Y, notice->Min.Y + 14);
      // The link follows the text on its line.
      EXPECT_NEAR(link->Min.Y, notice->Min.Y, 2);
      EXPECT_GT(link->Min.X, notice->Min.X + 200);
    }
  }
}

// The program's own table drawn whole: one band per licence in upper case, in the order the
// licences first occur, each above its entries.
TEST(AboutEntries, TheProgramsBandsInFirstOccurrenceOrderInUpperCase) {
  AboutRig rig(AboutLicenses(), {420, 6000});
  rig.Frame();
  const std::vector<LicenseGroup> groups = GroupLicenses(AboutLicenses());
  ASSERT_GT(groups.size(), 4u);
  int64_t last = 0;
  for (const LicenseGroup& g : groups) {
    std::string upper = g.License;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::optional<Rectangle> band = rig.LabelAt(upper);
    ASSERT_TRUE(band.has_value()) << upper;
    EXPECT_GT(band->Min.Y, last) << upper;
    for (const LicenseEntry& e : g.Entries) {
      const std::optional<Rectangle> name = rig.LabelAt(e.Name);
      ASSERT_TRUE(name.has_value()) << e.Name;
      EXPECT_GT(name->Min.Y, band->Min.Y) << e.Name;
      last = std::max(last, name->Min.Y);
    }
  }
  EXPECT_EQ(groups.front().License, "MIT");
}

}  // namespace
}  // namespace zorvik::ui::abouttabletest
