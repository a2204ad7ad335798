// The debug switch, the system font scan's cache directory and the font map's resolution, with
// fontconfig under the tests' private configuration.
#include "teglo/text/fontmap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "teglo/font/builtin/builtin.h"
#include "teglo/font/opentype/opentype.h"
#include "teglo/text/shaper_impl.h"
#include "teglo/text/text_test_env.h"

namespace teglo::text {
namespace {

namespace fs = std::filesystem;

// Expected standard error, compared byte for byte, for any value with an entry the switch rejects
// and no silent entry; a change to the usage wording must be copied here.
const char kUsage[] =
    "Usage of DAVIVARUVU:\n\tA comma-delimited list of debug subsystems to enable. Currently recognized systems:\n\n"
    "\t- text: text debug info including system font resolution\n\t- silent: silence this usage message even if "
    "DAVIVARUVU contains invalid content\n";

TEST(DebugSwitchTest, EntriesUsageAndTheTextLog) {
  struct Case {
    const char* value;  // nullptr: unset
    bool text;
    bool usage;
  };
  // The table shows the parsing rules: "text," turns text on but still prints the usage because of
  // its empty entry, " text" and "TEXT" are rejected because blanks are not trimmed and names are
  // case-sensitive, and "bogus,silent" prints nothing and leaves text off.
  const Case cases[] = {
      {nullptr, false, false},    {"text", true, false},   {"text,silent", true, false},
      {"silent,text", true, false}, {"text,", true, true},  {"", false, true},
      {" text", false, true},     {"bogus", false, true},  {"bogus,silent", false, false},
      {"TEXT", false, true},
  };
  for (const Case& c : cases) {
    // The unset case lists the variable for removal so that a value inherited from the test's own
    // environment cannot reach the child.
    auto r = c.value == nullptr ? testing::RunTextChild({"debug", "sink"}, {}, {"DAVIVARUVU"})
                                : testing::RunTextChild({"debug", "sink"}, {{"DAVIVARUVU", c.value}});
    std::string name = c.value == nullptr ? "(unset)" : std::string("\"") + c.value + "\"";
    ASSERT_EQ(r.exit_code, 0) << name << r.err;
    EXPECT_EQ(r.err, c.usage ? kUsage : "") << name;
    // With text on, the sink sees two lines: one for the face that loaded and one for the parse
    // error of a typeface with an unterminated quote.
    std::string want = std::string("text=") + (c.text ? "1" : "0") + "\n";
    if (c.text) {
      want += "log=[text] loaded face DejaVu Sans(style:Regular, weight:0)\n";
      want += "log=[text] Unable to parse typeface \"'unterminated\": unexpected EOF while parsing '-quoted family\n";
    }
    // faces=1 is expected in every case, so the switch changes only what is logged and never what
    // loads.
    want += "faces=1\n";
    EXPECT_EQ(r.out, want) << name;
  }
}

// Without the sink argument, the same two lines appear on r.err with only the "[text]" prefix and
// no "log=".
TEST(DebugSwitchTest, TextLogGoesToStandardErrorWithoutASink) {
  auto r = testing::RunTextChild({"debug"}, {{"DAVIVARUVU", "text"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "[text] loaded face DejaVu Sans(style:Regular, weight:0)\n[text] Unable to parse typeface "
                   "\"'unterminated\": unexpected EOF while parsing '-quoted family\n");
}

// Reports whether dir holds an entry whose name contains ".cache-"; the error_code form of
// is_directory turns a missing folder into false instead of an exception.
bool HasIndexUnder(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".cache-") != std::string::npos) return true;
  }
  return false;
}

// XDG_CACHE_HOME, when set and absolute, takes the index under teglo/fonts; when it is unset or
// empty, HOME/.cache/teglo/fonts is used; a relative value, or neither variable, stops the scan
// with a logged reason.
TEST(SystemFontScanTest, CacheDirectoryRules) {
  struct Case {
    const char* name;
    const char* xdg;   // nullptr: unset; "$" + name: a fresh folder of the scratch dir
    const char* home;  // likewise
    const char* failure;  // the cache-dir failure, or nullptr when the scan runs
    const char* index_under;  // relative to the fresh folder
  };
  const Case cases[] = {
      {"xdg", "$", "$", nullptr, "teglo/fonts"},
      {"home", nullptr, "$", nullptr, ".cache/teglo/fonts"},
      {"empty_xdg", "", "$", nullptr, ".cache/teglo/fonts"},
      {"relative", "relative/cache", "$", "path in $XDG_CACHE_HOME is relative", nullptr},
      {"none", nullptr, nullptr, "neither $XDG_CACHE_HOME nor $HOME are defined", nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so an index written by an earlier case cannot satisfy
    // HasIndexUnder for a later one.
    std::string dir = testing::ScratchDir() + "/cache-" + c.name;
    fs::create_directories(dir);
    std::map<std::string, std::string> env{{"DAVIVARUVU", "text"}};
    std::vector<std::string> unset;
    // "$" stands for the case's fresh folder, and nullptr moves the variable to the unset list.
    for (auto [var, value] : {std::pair{"XDG_CACHE_HOME", c.xdg}, std::pair{"HOME", c.home}}) {
      if (value == nullptr) {
        unset.push_back(var);
      } else {
        env[var] = std::string(value) == "$" ? dir : value;
      }
    }
    auto r = testing::RunTextChild({"scan", "sink"}, env, unset, dir);
    ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
    if (c.failure != nullptr) {
      // A failed cache directory also skips the system font load, so shaping falls back to the
      // synthetic face.
      EXPECT_EQ(r.out, std::string("text=1\nlog=[text] failed resolving font cache dir: ") + c.failure +
                           "\nlog=[text] skipping system font load\nshaped=synthetic:1\n")
          << c.name;
      // A relative XDG_CACHE_HOME must not create a folder of that name inside the case's folder.
      EXPECT_FALSE(fs::exists(dir + "/relative")) << c.name;
    } else {
      EXPECT_EQ(r.out, "text=1\nlog=[text] loaded face DejaVu Sans(style:Regular, weight:0)\nshaped=DejaVu Sans:1\n")
          << c.name;
      EXPECT_TRUE(HasIndexUnder(dir + "/" + c.index_under)) << c.name;
    }
  }
}

// A FONTCONFIG_FILE that cannot be loaded produces its own log line and the same synthetic
// fallback, with no cache-directory line.
TEST(SystemFontScanTest, ConfigurationThatDoesNotLoadIsLoggedAndSkipped) {
  auto r = testing::RunTextChild({"scan", "sink"},
                                 {{"DAVIVARUVU", "text"}, {"FONTCONFIG_FILE", "/nonexistent/fonts.conf"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "text=1\nlog=[text] failed loading system fonts: fontconfig: cannot load the configuration "
            "/nonexistent/fonts.conf\nshaped=synthetic:1\n");
}

// In-process font map cases: the test process scanned the private configuration.
class FontMapTest : public ::testing::Test {
 protected:
  static std::string Family(ShaperImpl& d, char32_t r) {
    int i = d.ResolveFace(r);
    return i < 0 ? "<none>" : d.FaceMeta(i).Typeface;
  }
};

// The cases follow the resolution order: named families (case and blanks ignored), generic
// substitutes, then any face covering the rune, and last the query's own face for a rune nothing
// covers.
TEST_F(FontMapTest, NamedFamiliesGenericAliasesAndFallbacks) {
  ShaperImpl d(true, font::builtin::Regular());
  struct Case {
    const char* typeface;
    char32_t rune;
    const char* family;
  };
  for (const Case& c : {
           Case{"", U'a', "DejaVu Sans"},  // the default families
           Case{"DejaVu Serif", U'a', "DejaVu Serif"},
           Case{"dejavu serif", U'a', "DejaVu Serif"},  // case and blanks as fontconfig compares them
           Case{"No Such Font, DejaVu Serif", U'a', "DejaVu Serif"},
           Case{"monospace", U'a', "DejaVu Sans Mono"},
           Case{"serif", U'a', "DejaVu Serif"},
           Case{"sans-serif", U'a', "DejaVu Sans"},
           Case{"sans-serif", U'漢', "WenQuanYi Micro Hei"},
           Case{"DejaVu Serif", U'漢', "WenQuanYi Micro Hei"},  // the family lacks it: any face covering it
           Case{"", U'漢', "WenQuanYi Micro Hei"},
           Case{"", U'🚀', "Noto Color Emoji"},
           Case{"", U'😀', "DejaVu Sans"},  // DejaVu Sans has the emoticons
           Case{"WenQuanYi Micro Hei Mono", U'a', "WenQuanYi Micro Hei Mono"},
           Case{"", U'\uE000', "DejaVu Sans"},  // nothing has it: the query's own face
       }) {
    // Each case changes the query, so a rune cached under the previous case's query must not leak
    // into this one.
    d.SetQuery(font::Font{c.typeface});
    EXPECT_EQ(Family(d, c.rune), c.family) << '"' << c.typeface << "\" U+" << std::hex << uint32_t(c.rune);
  }
}

// The trailing comma makes "serif," unparsable, so resolution uses the default families and logs
// exactly one line.
TEST_F(FontMapTest, UnparsableTypefaceFallsBackToTheDefaultFamiliesWithItsLogLine) {
  ShaperImpl d(true, font::builtin::Regular());
  d.SetQuery(font::Font{"serif"});
  ASSERT_EQ(Family(d, U'a'), "DejaVu Serif");
  // Drains the earlier log lines so that only the parse error of the next query is compared.
  testing::TakeLogLines();
  d.SetQuery(font::Font{"serif,"});
  EXPECT_EQ(Family(d, U'a'), "DejaVu Sans");
  EXPECT_EQ(testing::TakeLogLines(),
            std::vector<std::string>{"[text] Unable to parse typeface \"serif,\": expected family name, got EOF"});
}

TEST_F(FontMapTest, RegisteredFacesWinOverSystemFacesOfTheirFamily) {
  // DejaVu Serif is also a system font here; the registered copy is the one used.
  std::string data = testing::ReadFontFile(std::string(testing::kDejaVuDir) + "DejaVuSerif.ttf");
  auto faces = font::opentype::ParseCollection({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  ASSERT_TRUE(faces);
  ShaperImpl d(true, *faces);
  d.SetQuery(font::Font{"DejaVu Serif"});
  int i = d.ResolveFace(U'a');
  ASSERT_GE(i, 0);
  // Pointer equality shows that the registered face itself was chosen, not the system copy of the
  // same file.
  EXPECT_EQ(d.FaceAt(i), (*faces)[0].Face);
  // The registered regular face also wins over the system's bold face of its family for a bold
  // query, which the family's system faces alone would answer with their bold.
  ShaperImpl builtin(true, font::builtin::Regular());
  // A bold query still gets the registered regular face, because a family's registered faces are
  // searched before its system faces.
  builtin.SetQuery(font::Font{"DejaVu Sans", font::Style::kRegular, font::Weight::kBold});
  EXPECT_EQ(builtin.FaceAt(builtin.ResolveFace(U'a')), font::builtin::Regular()[0].Face);
}

TEST_F(FontMapTest, NearestStyleAndWeight) {
  ShaperImpl d(true, {});
  struct Case {
    font::Style style;
    font::Weight weight;
    font::Font want;
  };
  // Black falls to bold and light to normal, the nearest weights available; italic bold gives the
  // plain oblique, because style outweighs weight.
  for (const Case& c : {
           Case{font::Style::kRegular, font::Weight::kNormal, {"DejaVu Sans", font::Style::kRegular, font::Weight::kNormal}},
           Case{font::Style::kRegular, font::Weight::kBold, {"DejaVu Sans", font::Style::kRegular, font::Weight::kBold}},
           Case{font::Style::kRegular, font::Weight::kBlack, {"DejaVu Sans", font::Style::kRegular, font::Weight::kBold}},
           Case{font::Style::kRegular, font::Weight::kLight, {"DejaVu Sans", font::Style::kRegular, font::Weight::kNormal}},
           Case{font::Style::kItalic, font::Weight::kNormal, {"DejaVu Sans", font::Style::kItalic, font::Weight::kNormal}},
           // The style matters more than the weight: no bold oblique here, so the oblique.
           Case{font::Style::kItalic, font::Weight::kBold, {"DejaVu Sans", font::Style::kItalic, font::Weight::kNormal}},
       }) {
    d.SetQuery(font::Font{"DejaVu Sans", c.style, c.weight});
    int i = d.ResolveFace(U'a');
    ASSERT_GE(i, 0);
    EXPECT_EQ(d.FaceMeta(i), c.want) << font::String(c.style) << " " << font::String(c.weight);
  }
}

// Index 0 is the registered builtin face; system faces take the next indices in the order they are
// first resolved (serif 1, CJK 2, monospace 3) and keep them across query changes.
TEST_F(FontMapTest, FaceIndicesAreStable) {
  ShaperImpl d(true, font::builtin::Regular());
  ASSERT_EQ(d.NumFaces(), 1u);
  d.SetQuery(font::Font{"serif"});
  int serif = d.ResolveFace(U'a');
  int cjk = d.ResolveFace(U'漢');
  EXPECT_EQ(serif, 1);
  EXPECT_EQ(cjk, 2);
  EXPECT_EQ(d.ResolveFace(U'a'), serif);
  d.SetQuery(font::Font{"monospace"});
  int mono = d.ResolveFace(U'a');
  EXPECT_EQ(mono, 3);
  d.SetQuery(font::Font{"serif"});
  EXPECT_EQ(d.ResolveFace(U'b'), serif);  // a system face resolved again keeps its index
  EXPECT_EQ(d.ResolveFace(U'字'), cjk);
  // The same FontFace loaded twice keeps one index.
  d.Load(font::builtin::Regular()[0]);
  d.Load(font::builtin::Regular()[0]);
  // Four faces: the builtin face, loaded twice but counted once, plus the three system faces
  // resolved above.
  EXPECT_EQ(d.NumFaces(), 4u);
  EXPECT_EQ(d.FaceAt(0), font::builtin::Regular()[0].Face);
  // The collection's medium and small-caps slots reuse parsed faces: eight indices for twelve slots.
  ShaperImpl all(false, font::builtin::Collection());
  EXPECT_EQ(all.NumFaces(), 8u);
  EXPECT_EQ(all.DefaultFaces().size(), 12u);
}

TEST_F(FontMapTest, SystemFacesAreParsedOncePerProcess) {
  ShaperImpl a(true, {});
  ShaperImpl b(true, {});
  a.SetQuery(font::Font{"serif"});
  b.SetQuery(font::Font{"serif"});
  // Two drivers get the same face pointer because a system face is parsed once per process and
  // shared.
  EXPECT_EQ(a.FaceAt(a.ResolveFace(U'a')), b.FaceAt(b.ResolveFace(U'a')));
}

}  // namespace
}  // namespace teglo::text
