/*
 * Checks the embedded data against the build and against itself. The version and toolkit commit
 * are compared with values the build passes in. Each icon is decoded with libpng's simplified API
 * to confirm its pixel size and that it is really drawn. Every licence key must resolve to a text
 * headed by its component's name. Unknown names must fail with the exact error text.
 */
#include "src/assets/assets.h"

#include <gtest/gtest.h>
#include <png.h>

#include <set>

namespace zorvik::assets {
namespace {

struct Decoded {
  bool ok = false;
  unsigned width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// On a header that fails to parse, the result keeps ok false and zero sizes. The format is set
// only after begin_read so finish_read converts any stored format to 8-bit RGBA. Stride 0 means
// tightly packed rows.
Decoded DecodePng(std::span<const unsigned char> data) {
  Decoded d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  d.ok = png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr) != 0;
  d.width = img.width;
  d.height = img.height;
  return d;
}

TEST(AssetsTest, VersionAndToolkitCommitComeFromTheBuild) {
  EXPECT_EQ(Version(), ZORVIK_EXPECTED_VERSION);
  EXPECT_EQ(TegloCommit(), ZORVIK_EXPECTED_TEGLO_COMMIT);
  EXPECT_FALSE(Version().empty());
}

TEST(AssetsTest, IconsDecodeAsPngsOfTheirSizes) {
  struct Case {
    const char* what;
    Result<std::span<const unsigned char>> data;
    unsigned size;
  };
  Case cases[] = {
      {"app 48", AppIconBluePng(48), 48},
      {"app 128", AppIconBluePng(128), 128},
      {"app 64 (any other size)", AppIconBluePng(64), 128},
      {"tray", TrayIconSni(), 128},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.data) << c.what;
    Decoded d = DecodePng(*c.data);
    ASSERT_TRUE(d.ok) << c.what;
    EXPECT_EQ(d.width, c.size) << c.what;
    EXPECT_EQ(d.height, c.size) << c.what;
    // Drawn, not blank: both transparent and opaque pixels are there.
    bool clear = false, opaque = false;
    // Alpha is every fourth byte starting at index 3. A fully opaque or fully blank icon fails the
    // check below.
    for (size_t i = 3; i < d.rgba.size(); i += 4) {
      clear = clear || d.rgba[i] == 0;
      opaque = opaque || d.rgba[i] == 255;
    }
    EXPECT_TRUE(clear && opaque) << c.what;
  }
  // Compares pointers, so it proves the 64 request returns the very same embedded bytes as 128,
  // not merely equal ones.
  EXPECT_EQ(AppIconBluePng(64)->data(), AppIconBluePng(128)->data());
}

TEST(AssetsTest, EveryLicenceRowHasItsTextAndUnknownKeysFail) {
  std::set<std::string> keys;
  for (const auto& [name, key] : LicenseKeys()) {
    auto text = LicenseText(key);
    ASSERT_TRUE(text) << name << ": " << text.error().Text();
    EXPECT_TRUE(text->starts_with(name + "\n")) << name;
    EXPECT_GT(text->size(), 500u) << name;
    // insert's second is false when the key was already seen, which catches two names mapped to
    // one text.
    EXPECT_TRUE(keys.insert(key).second) << "two rows share " << key;
  }
  for (const char* must : {"Teglo", "Ostrand", "OpenSSL", "libpng", "DejaVu fonts"}) {
    EXPECT_TRUE(LicenseKeys().contains(must)) << must;
  }
  auto missing = LicenseText("no-such-component");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open licenses/no-such-component.txt: file does not exist");
  EXPECT_FALSE(ReadFile("icons/none.png"));
}

}  // namespace
}  // namespace zorvik::assets
