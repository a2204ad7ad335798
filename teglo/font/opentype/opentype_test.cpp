/*
 * Tests the OpenType parser on installed DejaVu and WenQuanYi fonts. It covers the descriptors
 * read from each face, a collection split into separate faces, a weight class patched to a value
 * with no name, and errors for truncated, empty and random bytes and for a missing file.
 */
#include "teglo/font/opentype/opentype.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "teglo/text/text_test_env.h"

namespace teglo::font::opentype {
namespace {

using text::testing::kDejaVuDir;
using text::testing::kMicroHei;
using text::testing::ReadFontFile;

// Gives a byte view of s without copying it. ParseCollection copies the bytes, so s may be a
// temporary.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(OpenTypeTest, CollectionGivesEachFaceWithItsFamily) {
  std::string data = ReadFontFile(kMicroHei);
  auto faces = ParseCollection(Bytes(data));
  ASSERT_TRUE(faces) << faces.error().Text();
  ASSERT_EQ(faces->size(), 2u);
  EXPECT_EQ((*faces)[0].Font, (Font{"WenQuanYi Micro Hei", Style::kRegular, Weight::kNormal}));
  EXPECT_EQ((*faces)[1].Font, (Font{"WenQuanYi Micro Hei Mono", Style::kRegular, Weight::kNormal}));
  // The two faces must be distinct parsed fonts, since a shaper tells faces apart by ShapingFace.
  EXPECT_NE((*faces)[0].Face->ShapingFace(), (*faces)[1].Face->ShapingFace());
  EXPECT_TRUE((*faces)[0].Face->HasRune(U'漢'));
  // Each face's Face describes itself with the same descriptor.
  EXPECT_EQ(static_cast<const Face&>(*(*faces)[1].Face).Font(), (*faces)[1].Font);
}

TEST(OpenTypeTest, DejaVuFilesWithTheirStylesAndWeights) {
  struct Case {
    const char* file;
    Font font;
  };
  for (const Case& c : {
           Case{"DejaVuSans.ttf", {"DejaVu Sans", Style::kRegular, Weight::kNormal}},
           Case{"DejaVuSans-Bold.ttf", {"DejaVu Sans", Style::kRegular, Weight::kBold}},
           Case{"DejaVuSans-Oblique.ttf", {"DejaVu Sans", Style::kItalic, Weight::kNormal}},
           Case{"DejaVuSans-BoldOblique.ttf", {"DejaVu Sans", Style::kItalic, Weight::kBold}},
           Case{"DejaVuSans-ExtraLight.ttf", {"DejaVu Sans", Style::kRegular, Weight::kExtraLight}},
           Case{"DejaVuSerif-Italic.ttf", {"DejaVu Serif", Style::kItalic, Weight::kNormal}},
           Case{"DejaVuSansMono-BoldOblique.ttf", {"DejaVu Sans Mono", Style::kItalic, Weight::kBold}},
       }) {
    // Each of these files holds a single font rather than a collection, so exactly one face is
    // expected.
    std::string data = ReadFontFile(std::string(kDejaVuDir) + c.file);
    auto faces = ParseCollection(Bytes(data));
    ASSERT_TRUE(faces) << c.file << ": " << faces.error().Text();
    ASSERT_EQ(faces->size(), 1u) << c.file;
    EXPECT_EQ((*faces)[0].Font, c.font) << c.file << " gave " << (*faces)[0].Font.Typeface << " "
                                        << String((*faces)[0].Font.Style) << " "
                                        << static_cast<int>((*faces)[0].Font.Weight);
  }
}

// Reads the big-endian 32-bit value starting at byte at; OpenType stores its integers big-endian.
uint32_t Be32(const std::string& d, size_t at) {
  return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
         uint8_t(d[at + 3]);
}

TEST(OpenTypeTest, WeightClassWithoutNameIsNormal) {
  // A copy of DejaVu Sans Bold whose OS/2 weight class says 450.
  std::string data = ReadFontFile(std::string(kDejaVuDir) + "DejaVuSans-Bold.ttf");
  // The font header keeps the table count in bytes 4 and 5. The 16-byte table records follow the
  // 12-byte header, each one a tag followed by a checksum, an offset and a length, so rec + 8
  // holds the table's offset.
  int num_tables = (uint8_t(data[4]) << 8) | uint8_t(data[5]);
  bool patched = false;
  for (int i = 0; i < num_tables; ++i) {
    size_t rec = 12 + 16 * static_cast<size_t>(i);
    if (data.compare(rec, 4, "OS/2") != 0) continue;
    size_t os2 = Be32(data, rec + 8);
    // The weight class is the third 16-bit field of the OS/2 table, at bytes 4 and 5, stored high
    // byte first.
    data[os2 + 4] = static_cast<char>(450 >> 8);
    data[os2 + 5] = static_cast<char>(450 & 0xFF);
    patched = true;
  }
  ASSERT_TRUE(patched);
  auto faces = ParseCollection(Bytes(data));
  ASSERT_TRUE(faces) << faces.error().Text();
  EXPECT_EQ((*faces)[0].Font, (Font{"DejaVu Sans", Style::kRegular, Weight::kNormal}));
  // Describe still reports the raw class of 450; only the mapping to Font turns it into Normal.
  EXPECT_EQ(Describe((*faces)[0].Face->ShapingFace()).weight, 450);
}

TEST(OpenTypeTest, TruncatedAndGarbageBytesAreErrors) {
  std::string sans = ReadFontFile(std::string(kDejaVuDir) + "DejaVuSans.ttf");
  std::string hei = ReadFontFile(kMicroHei);
  // Each listed prefix length must fail both for a single font and for a two-face collection.
  for (size_t n : {size_t{0}, size_t{4}, size_t{12}, size_t{100}, size_t{1000}, size_t{20000}}) {
    auto faces = ParseCollection(Bytes(sans.substr(0, n)));
    EXPECT_FALSE(faces) << "DejaVu Sans cut at " << n;
    auto collection = ParseCollection(Bytes(hei.substr(0, n)));
    EXPECT_FALSE(collection) << "WenQuanYi cut at " << n;
  }
  auto none = ParseCollection(Bytes(""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "reading font collection: no font face found");
  // A 1000-byte prefix still gives a face count, so the failure comes from Face::New on face 0
  // rather than from the empty-collection check.
  auto cut = ParseCollection(Bytes(sans.substr(0, 1000)));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("reading font 0 of collection: ")) << cut.error().Text();
  // A collection header claiming a thousand faces at offsets past the end.
  std::string ttc("ttcf\0\1\0\0\0\0\3\xE8", 12);
  for (int i = 0; i < 1000; ++i) ttc += std::string("\x7F\xFF\xFF\xF0", 4);
  // None of the claimed faces can be parsed from bytes that are not there, so the call must return
  // an error.
  EXPECT_FALSE(ParseCollection(Bytes(ttc)));
  // The fixed seed keeps the 50 random inputs the same on every run. Even rounds overwrite a fixed
  // four-byte prefix, and std::min keeps that copy inside buffers shorter than four bytes.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string junk(1 + rng() % 4096, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    if (round % 2 == 0) std::memcpy(junk.data(), "\0\1\0\0", std::min<size_t>(4, junk.size()));
    EXPECT_FALSE(ParseCollection(Bytes(junk))) << "round " << round;
  }
}

TEST(OpenTypeTest, MissingFileIsAnError) {
  // An unreadable path makes hb_blob_create_from_file_or_fail return null, which LoadFile turns
  // into an error.
  auto face = LoadFile("/nonexistent/font.ttf", 0);
  ASSERT_FALSE(face);
  auto ok = LoadFile(std::string(kDejaVuDir) + "DejaVuSans.ttf", 0);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Font().Typeface, "DejaVu Sans");
  // DejaVu Sans covers Latin and Hebrew but has no Han glyph, so the range lookup is checked both
  // ways.
  EXPECT_TRUE((*ok)->HasRune(U'a'));
  EXPECT_TRUE((*ok)->HasRune(U'ש'));
  EXPECT_FALSE((*ok)->HasRune(U'漢'));
}

}  // namespace
}  // namespace teglo::font::opentype
