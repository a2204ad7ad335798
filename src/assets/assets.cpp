/*
 * Looks up data compiled into the program by name and hands out views of its bytes. It holds the
 * table of licensed components the About window lists. ReadFile scans the table from
 * internal::Files() for an exact name match. The icon getters and LicenseText are ReadFile calls
 * with fixed or derived names. LicenseRows exposes a constant array in display order. LicenseKeys
 * builds a name-to-key map from that same array once, on first call, and returns the same map
 * afterwards.
 */
#include "src/assets/assets.h"

#include "src/assets/embedded.h"

namespace zorvik::assets {

namespace internal {
// The table ReadFile scans front to back, so if two entries shared a name only the first could
// ever be returned.
std::span<const EmbeddedFile> Files();  // generated
}  // namespace internal

// A linear scan comparing whole names byte for byte, with no path normalisation, so
// "icons/tray_sni.png" matches but "./icons/tray_sni.png" or "icons/tray_sni.png/" do not. On
// success the span is the entry's own data, not a copy. On a miss, "abc" gives "open abc: file
// does not exist".
Result<std::span<const unsigned char>> ReadFile(std::string_view name) {
  for (const EmbeddedFile& f : internal::Files()) {
    if (f.name == name) return f.data;
  }
  return Fail("open " + std::string(name) + ": file does not exist");
}

// Only exactly 48 selects the small file; 0, -1, 64 or 256 all return the 128 px bytes unscaled,
// so a caller asking for 64 must scale it itself.
Result<std::span<const unsigned char>> AppIconBluePng(int size) {
  return ReadFile(size == 48 ? "icons/app_blue_48.png" : "icons/app_blue_128.png");
}

Result<std::span<const unsigned char>> TrayIconSni() { return ReadFile("icons/tray_sni.png"); }

namespace {

// The rows share a licence band in the About window when their SPDX expressions are equal, and
// the bands stand in the order their licence first occurs here. Each text is the copyright file of
// the Debian package the component comes from (the program's own parts and what no package ships
// carry theirs as their projects give them).
constexpr LicenseRow kLicenseRows[] = {
    {"Teglo", "teglo", "MIT", "UI toolkit and shader programs"},
    {"Tabler Icons", "tabler-icons", "MIT", "Interface icons, redrawn as vector paths"},
    {"JSON for Modern C++", "nlohmann-json", "MIT", "JSON files and pairing codes"},
    {"{fmt}", "fmt", "MIT", "Text formatting"},
    {"xkbcommon", "xkbcommon", "MIT", "Keyboard maps"},
    {"Expat", "expat", "MIT", "Reading firewall service files"},
    {"PipeWire", "pipewire", "MIT", "Screen capture on Wayland"},
    {"Wayland", "wayland", "MIT", "Windows on Wayland desktops"},
    {"libX11", "libx11", "MIT", "Windows and screen capture on X11"},
    {"libXext", "libxext", "MIT", "Shared-memory screen capture on X11"},
    {"libXdamage", "libxdamage", "MIT", "Screen change tracking on X11"},
    {"libXfixes", "libxfixes", "MIT", "Cursor images and damage regions on X11"},
    {"libXrandr", "libxrandr", "MIT", "Monitor layout on X11"},
    {"libXcursor", "libxcursor", "MIT", "Pointer cursors on X11"},
    {"libXi", "libxi", "MIT", "Pen and touch input on X11"},
    {"libglvnd", "libglvnd", "MIT", "EGL and OpenGL ES dispatch"},
    {"libxcb", "libxcb", "X11", "X11 protocol connection"},
    {"Fontconfig", "fontconfig", "HPND-sell-variant", "Finding the system's fonts"},
    {"Ostrand", "ostrand", "BSD-2-Clause", "D-Bus client"},
    {"LZ4", "lz4", "BSD-2-Clause", "Screen tile compression"},
    {"xxHash", "xxhash", "BSD-2-Clause", "Frame and tile hashing"},
    {"uriparser", "uriparser", "BSD-3-Clause", "Checking web links before they open"},
    {"PCRE2", "pcre2", "BSD-3-Clause WITH PCRE2-exception", "Reading the desktop's status texts"},
    {"OpenSSL", "openssl", "Apache-2.0", "DTLS, key exchange and signatures"},
    {"Vulkan loader", "vulkan-loader", "Apache-2.0", "Vulkan rendering"},
    {"Material Design icons", "material-design-icons", "Apache-2.0", "Check box and radio icons"},
    {"curl", "curl", "curl", "Update checks over HTTPS"},
    {"libplist", "libplist", "LGPL-2.1-or-later", "Property lists for USB connections"},
    {"libqrencode", "libqrencode", "LGPL-2.1-or-later", "QR code generation"},
    {"GNU C Library", "glibc", "LGPL-2.1-or-later", "C runtime"},
    {"libelf", "libelf", "GPL-2.0-or-later OR LGPL-3.0-or-later", "Reading the symbols of the input library"},
    {"HarfBuzz", "harfbuzz", "MIT-Modern-Variant", "Font reading and shaping"},
    {"FreeType", "freetype", "FTL OR GPL-2.0-or-later", "Icon rasterising"},
    {"libjpeg-turbo", "libjpeg-turbo", "IJG AND BSD-3-Clause AND Zlib", "Screen tile compression (JPEG)"},
    {"libpng", "libpng", "libpng-2.0", "PNG images"},
    {"LibTIFF", "libtiff", "libtiff", "Bitmap glyphs in colour fonts"},
    {"DejaVu fonts", "dejavu-fonts", "Bitstream-Vera", "Bitstream Vera by Jim Lyles, extended by the DejaVu team"},
    {"ICU", "icu", "Unicode-DFS-2016", "Bidi, line breaks and normalisation"},
    {"GCC runtime libraries", "gcc-runtime", "GPL-3.0-or-later WITH GCC-exception-3.1", "C++ runtime"},
};

}  // namespace

// A view of the static array itself, so its order is the About window's order and it stays valid
// for the program's whole run.
std::span<const LicenseRow> LicenseRows() { return kLicenseRows; }

// The map is keyed by shown name and iterates alphabetically, not in row order, so display order
// must come from LicenseRows. emplace keeps the first row if two rows shared a name.
const std::map<std::string, std::string>& LicenseKeys() {
  // Made from the rows, so the About window's list and the texts it unfolds cannot drift apart.
  static const auto* keys = [] {
    // Allocated once and never deleted, so the returned reference stays usable even from code
    // running during static destruction.
    auto* m = new std::map<std::string, std::string>;
    for (const LicenseRow& r : kLicenseRows) m->emplace(r.name, r.key);
    return m;
  }();
  return *keys;
}

// The key is pasted into the name as given: "fmt" reads "licenses/fmt.txt". An unknown key passes
// ReadFile's failure through unchanged, for example "open licenses/x.txt: file does not exist".
Result<std::string_view> LicenseText(std::string_view key) {
  auto data = ZORVIK_TRY(ReadFile("licenses/" + std::string(key) + ".txt"));
  // Reinterprets the same embedded bytes as characters without copying; the length comes from the
  // span, so no terminating NUL is needed or assumed.
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace zorvik::assets
