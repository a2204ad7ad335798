/*
 * Builds, as a gtest global environment, the font world the header describes, and hands its paths
 * and helpers to the text tests. SetUp makes a temporary tree of font links and two fontconfig
 * files and points the environment variables at them. It then installs a log sink that appends
 * each line to a shared list under a mutex; TearDown removes the sink and deletes the tree. The
 * accessors read the function-local State, so they hold paths only after SetUp has run.
 */
#include "teglo/text/text_test_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "teglo/base/log.h"
#include "teglo/base/utf8.h"
#include "teglo/debug/debug.h"
#include "testing/child_process.h"

namespace teglo::text::testing {
namespace {

namespace fs = std::filesystem;

// Shared by SetUp, the log sink and the accessors; mu guards only lines, the one field written
// after SetUp.
struct State {
  std::string root, fonts, config, empty_config, scratch;
  std::mutex mu;
  std::vector<std::string> lines;
};

State& S() {
  static State s;
  return s;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

class FontWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    State& s = S();
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/teglo_text_test.XXXXXX";
    s.root = ::mkdtemp(tmpl);
    s.fonts = s.root + "/fonts";
    s.scratch = s.root + "/scratch";
    fs::create_directories(s.fonts);
    fs::create_directories(s.scratch);
    for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf", "DejaVuSerif.ttf",
                             "DejaVuSansMono.ttf"}) {
      fs::create_symlink(std::string(kDejaVuDir) + name, s.fonts + "/" + name);
    }
    fs::create_symlink(kMicroHei, s.fonts + "/wqy-microhei.ttc");
    fs::create_symlink(kNotoEmoji, s.fonts + "/NotoColorEmoji.ttf");
    s.config = s.root + "/fonts.conf";
    // The match appends sans-serif to every pattern whose families are none of the three generic
    // names, so any unknown family falls back through the sans-serif alias.
    WriteFile(s.config, R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "fonts.dtd">
<fontconfig>
  <dir>)" + s.fonts + R"(</dir>
  <cachedir>)" + s.root + R"(/fontconfig-cache</cachedir>
  <match target="pattern">
    <test qual="all" name="family" compare="not_eq"><string>sans-serif</string></test>
    <test qual="all" name="family" compare="not_eq"><string>serif</string></test>
    <test qual="all" name="family" compare="not_eq"><string>monospace</string></test>
    <edit name="family" mode="append_last"><string>sans-serif</string></edit>
  </match>
  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family><family>WenQuanYi Micro Hei</family></prefer></alias>
  <alias><family>serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
  <alias><family>monospace</family><prefer><family>DejaVu Sans Mono</family></prefer></alias>
</fontconfig>
)");
    // It uses the same cache folder as the main configuration but has no <dir> entry.
    s.empty_config = s.root + "/empty.conf";
    WriteFile(s.empty_config, "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" + s.root +
                                  "/fontconfig-cache</cachedir>\n</fontconfig>\n");
    ::setenv("FONTCONFIG_FILE", s.config.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (s.root + "/xdg-cache").c_str(), 1);
    ::setenv("DAVIVARUVU", "text,silent", 1);
    // Parse comes after the setenv calls, so DAVIVARUVU is already in place.
    debug::Parse();
    SetLogSink([](std::string_view line) {
      std::lock_guard lock(S().mu);
      S().lines.emplace_back(line);
    });
  }
  void TearDown() override {
    SetLogSink(nullptr);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(S().root, ec);
  }
};

// Registration runs during static initialisation, before RUN_ALL_TESTS; gtest takes ownership of
// the environment.
[[maybe_unused]] ::testing::Environment* const kWorld = ::testing::AddGlobalTestEnvironment(new FontWorld);

}  // namespace

const std::string& FontDir() { return S().fonts; }
const std::string& ConfigFile() { return S().config; }
const std::string& EmptyConfigFile() { return S().empty_config; }
const std::string& ScratchDir() { return S().scratch; }
std::string ChildProgram() { return zorvik::testing::BinaryDir() + "/teglo/text/teglo_text_child"; }

zorvik::testing::ChildResult RunTextChild(std::vector<std::string> args, std::map<std::string, std::string> env,
                                          std::vector<std::string> unset, std::string cwd) {
  zorvik::testing::ChildOptions opts;
  opts.argv = std::move(args);
  // The program path goes in front as argv[0], ahead of the caller's arguments.
  opts.argv.insert(opts.argv.begin(), ChildProgram());
  opts.env = std::move(env);
  opts.unset_env = std::move(unset);
  opts.cwd = std::move(cwd);
  return zorvik::testing::RunChild(opts);
}

std::vector<std::string> TakeLogLines() {
  std::lock_guard lock(S().mu);
  // Swaps in an empty list under the lock, so each captured line is returned exactly once.
  return std::exchange(S().lines, {});
}

std::string ReadFontFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Copies the whole stream buffer, so the font's bytes, NULs included, come through unchanged.
  ss << in.rdbuf();
  return ss.str();
}

std::string Utf8(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) utf8::AppendRune(out, r);
  return out;
}

std::vector<Glyph> LaidOutGlyphs(Shaper& s, const Parameters& p, std::string_view text) {
  s.LayoutString(p, text);
  std::vector<Glyph> out;
  while (std::optional<Glyph> g = s.NextGlyph()) out.push_back(*g);
  return out;
}

}  // namespace teglo::text::testing
