// The text tests' private font world, set up once before any test (and any thread): a folder of
// links to chosen Debian fonts, a fontconfig configuration listing only that folder with its own
// cache and alias rules (FONTCONFIG_FILE), a cache directory of its own (XDG_CACHE_HOME), and the
// text debug log on (DAVIVARUVU=text,silent) with its lines captured instead of printed.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/text/shaper.h"
#include "testing/child_process.h"

namespace teglo::text::testing {

// The folder of font links and the two configurations: the private one and one with no fonts.
const std::string& FontDir();
const std::string& ConfigFile();
const std::string& EmptyConfigFile();
// A scratch folder that lives as long as the test binary.
const std::string& ScratchDir();
// The child helper program (teglo_text_child) beside the test binary.
std::string ChildProgram();

// Runs the child helper with args, the extra environment, the variables to unset and a working
// folder (empty: the test's).
zorvik::testing::ChildResult RunTextChild(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                          std::vector<std::string> unset = {}, std::string cwd = {});

// Debug-log lines captured since the last call; the capture is emptied.
std::vector<std::string> TakeLogLines();

// The UTF-8 form of runes, for test messages and UTF-8 inputs.
std::string Utf8(std::u32string_view runes);

// LayoutString of text, then every glyph NextGlyph hands out.
std::vector<Glyph> LaidOutGlyphs(Shaper& s, const Parameters& p, std::string_view text);

// A font file of the machine (Debian's font packages), whole.
std::string ReadFontFile(const std::string& path);

inline constexpr const char* kDejaVuDir = "/usr/share/fonts/truetype/dejavu/";
inline constexpr const char* kMicroHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
inline constexpr const char* kNotoEmoji = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

}  // namespace teglo::text::testing
