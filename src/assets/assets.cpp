#include "src/assets/assets.h"

#include "src/assets/embedded.h"

namespace zorvik::assets {

namespace internal {
std::span<const EmbeddedFile> Files();  // generated
}  // namespace internal

Result<std::span<const unsigned char>> ReadFile(std::string_view name) {
  for (const EmbeddedFile& f : internal::Files()) {
    if (f.name == name) return f.data;
  }
  return Fail("open " + std::string(name) + ": file does not exist");
}

Result<std::span<const unsigned char>> AppIconBluePng(int size) {
  return ReadFile(size == 48 ? "icons/app_blue_48.png" : "icons/app_blue_128.png");
}

Result<std::span<const unsigned char>> TrayIconSni() { return ReadFile("icons/tray_sni.png"); }

const std::map<std::string, std::string>& LicenseKeys() {
  // One row per component this build links or is made of.
  static const auto* keys = new std::map<std::string, std::string>{
      {"Teglo", "teglo"},
      {"Ostrand", "ostrand"},
      {"OpenSSL", "openssl"},
      {"{fmt}", "fmt"},
      {"JSON for Modern C++", "nlohmann-json"},
      {"libplist", "libplist"},
      {"LZ4", "lz4"},
      {"libjpeg-turbo", "libjpeg-turbo"},
      {"libpng", "libpng"},
      {"xxHash", "xxhash"},
      {"libqrencode", "libqrencode"},
      {"curl", "curl"},
      {"ICU", "icu"},
      {"HarfBuzz", "harfbuzz"},
      {"FreeType", "freetype"},
      {"LibTIFF", "libtiff"},
      {"xkbcommon", "xkbcommon"},
      {"libX11", "libx11"},
      {"libXext", "libxext"},
      {"libXdamage", "libxdamage"},
      {"libXfixes", "libxfixes"},
      {"libXrandr", "libxrandr"},
      {"DejaVu fonts", "dejavu-fonts"},
      {"Material Design icons", "material-design-icons"},
      {"PCRE2", "pcre2"},
      {"Expat", "expat"},
  };
  return *keys;
}

Result<std::string_view> LicenseText(std::string_view key) {
  auto data = ZORVIK_TRY(ReadFile("licenses/" + std::string(key) + ".txt"));
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace zorvik::assets
