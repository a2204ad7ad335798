// The component table against the built zorvik-server: every shared library in its dynamic
// section, every library it loads at run time, every third-party file it embeds must have a row,
// and every row must stand for one of those or for code compiled into the program; so a new
// dependency without a row, or a row left behind by a dropped one, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "src/assets/assets.h"
#include "testing/child_process.h"
#include "testing/regex.h"

namespace zorvik::app {
namespace {

// Library names (without ".so" and the version) -> the row that covers them.
const std::map<std::string, std::string>& RowOfLibrary() {
  static const auto* m = new std::map<std::string, std::string>{
      {"libc", "GNU C Library"},
      {"libm", "GNU C Library"},
      {"ld-linux-x86-64", "GNU C Library"},
      {"libstdc++", "GCC runtime libraries"},
      {"libgcc_s", "GCC runtime libraries"},
      {"libssl", "OpenSSL"},
      {"libcrypto", "OpenSSL"},
      {"libcurl", "curl"},
      {"libfmt", "{fmt}"},
      {"libplist-2.0", "libplist"},
      {"liblz4", "LZ4"},
      {"libturbojpeg", "libjpeg-turbo"},
      {"libpng16", "libpng"},
      {"libqrencode", "libqrencode"},
      {"libicuuc", "ICU"},
      {"libharfbuzz", "HarfBuzz"},
      {"libfreetype", "FreeType"},
      {"libfontconfig", "Fontconfig"},
      {"libtiff", "LibTIFF"},
      {"libxkbcommon", "xkbcommon"},
      {"libxkbcommon-x11", "xkbcommon"},
      {"libX11", "libX11"},
      {"libX11-xcb", "libX11"},
      {"libXext", "libXext"},
      {"libXdamage", "libXdamage"},
      {"libXfixes", "libXfixes"},
      {"libXrandr", "libXrandr"},
      {"libXcursor", "libXcursor"},
      {"libXi", "libXi"},
      {"libxcb", "libxcb"},
      {"libwayland-client", "Wayland"},
      {"libwayland-cursor", "Wayland"},
      {"libwayland-egl", "Wayland"},
      {"libEGL", "libglvnd"},
      {"libGLESv2", "libglvnd"},
      {"libvulkan", "Vulkan loader"},
      {"libpipewire-0.3", "PipeWire"},
      {"libpcre2-8", "PCRE2"},
      {"libexpat", "Expat"},
      {"libelf", "libelf"},
      {"liburiparser", "uriparser"},
  };
  return *m;
}

// What is compiled into the program rather than linked: the toolkit and the D-Bus client of this
// project, the header-only JSON library, xxHash inlined from its header, and the line icons
// redrawn as paths.
const std::set<std::string> kCompiledIn = {"Teglo", "Ostrand", "JSON for Modern C++", "xxHash", "Tabler Icons"};

std::string Output(std::vector<std::string> argv) {
  testing::ChildOptions o;
  o.argv = std::move(argv);
  testing::ChildResult r = testing::RunChild(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

std::string Stem(const std::string& soname) { return soname.substr(0, soname.find(".so")); }

// The shared libraries readelf lists as needed.
std::set<std::string> Needed(const std::string& binary) {
  std::set<std::string> out;
  const std::string dyn = Output({"readelf", "-d", "-W", binary});
  static const testing::Regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (const auto& m : kNeeded.FindAll(dyn)) out.insert(m[1]);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// The NUL-terminated strings of the file that are bare library names ("libvulkan.so.1"): the
// names the program hands to dlopen, beside the needed ones of the dynamic string table.
std::set<std::string> LibraryNameStrings(const std::string& bytes) {
  static const testing::Regex kName(R"(^lib[A-Za-z0-9_+.-]+\.so(\.[0-9]+)*$)");
  std::set<std::string> out;
  // From each ".so" out to the NULs around it: a scan by the library's find, quick over the
  // whole program even in a debug build.
  for (size_t at = bytes.find(".so"); at != std::string::npos; at = bytes.find(".so", at + 1)) {
    const size_t nul = bytes.rfind('\0', at);
    const size_t start = nul == std::string::npos ? 0 : nul + 1;
    const size_t end = std::min(bytes.find('\0', at), bytes.size());
    if (end - start < 6 || end - start >= 64) continue;
    const std::string_view s(bytes.data() + start, end - start);
    if (s.starts_with("lib") && kName.Matches(s)) out.emplace(s);
  }
  return out;
}

TEST(ComponentTable, EveryLinkedLoadedOrEmbeddedComponentHasARowAndNoRowIsLeftOver) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build links its runtime and resolves libraries differently from what ships.
  GTEST_SKIP() << "the component table describes the shipped build, not a sanitizer build";
#endif
  const std::string binary = ZORVIK_SERVER_BINARY;
  std::set<std::string> rows;
  for (const assets::LicenseRow& r : assets::LicenseRows()) {
    EXPECT_TRUE(rows.insert(std::string(r.name)).second) << "two rows named " << r.name;
  }
  std::set<std::string> used;  // rows something in the binary stands for
  const auto cover = [&](const std::string& what, const std::string& row) {
    EXPECT_TRUE(rows.contains(row)) << what << " needs the row " << row;
    used.insert(row);
  };

  const std::set<std::string> needed = Needed(binary);
  ASSERT_TRUE(needed.contains("libc.so.6")) << "readelf listed nothing";
  std::set<std::string> libraries = needed;
  const std::string bytes = ReadAll(binary);
  const std::set<std::string> named = LibraryNameStrings(bytes);
  // The libraries loaded at run time are among the names the program carries.
  for (const char* loaded : {"libGLESv2.so.2", "libvulkan.so.1"}) EXPECT_TRUE(named.contains(loaded)) << loaded;
  libraries.insert(named.begin(), named.end());
  for (const std::string& lib : libraries) {
    const auto it = RowOfLibrary().find(Stem(lib));
    if (it == RowOfLibrary().end()) {
      ADD_FAILURE() << lib << " has no row in the component table";
      continue;
    }
    cover(lib, it->second);
  }

  // The embedded faces: their file names are in the program beside their bytes.
  const bool faces = bytes.find(std::string_view("DejaVuSans.ttf\0", 15)) != std::string::npos;
  EXPECT_TRUE(faces);
  if (faces) cover("the built-in faces", "DejaVu fonts");
  // The toggle icons generated from the Material Design icon font, by their exported symbol
  // (teglo::widget::icons::CheckBoxChecked()).
  const bool icons = bytes.find("_ZN5teglo6widget5icons15CheckBoxCheckedEv") != std::string::npos;
  EXPECT_TRUE(icons);
  if (icons) cover("the toggle icons", "Material Design icons");
  for (const std::string& c : kCompiledIn) cover("compiled in", c);

  for (const std::string& row : rows) {
    EXPECT_TRUE(used.contains(row)) << "the row " << row << " stands for nothing the program links, loads or embeds";
  }
}

}  // namespace
}  // namespace zorvik::app
