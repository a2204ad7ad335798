// Bitmap glyphs: the image decoders (libpng, libjpeg-turbo, libtiff) with their refusals, a
// fixture font whose sbix table the test builds with fontTools, and Noto Color Emoji's real CBDT
// strike drawn through Bitmaps.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "teglo/base/utf8.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/font/opentype/opentype.h"
#include "teglo/op/reader.h"
#include "teglo/text/bitmap.h"
#include "teglo/text/shaper.h"
#include "teglo/text/text_test_env.h"
#include "testing/counting_alloc.h"

namespace teglo::text {
namespace {

using internal::BitmapFormat;
using internal::DecodeBitmap;

std::vector<uint8_t> WritePNG(int w, int h, const std::vector<uint8_t>& rgba) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&img, nullptr, &size, 0, rgba.data(), 0, nullptr), 0);
  std::vector<uint8_t> out(size);
  EXPECT_NE(png_image_write_to_memory(&img, out.data(), &size, 0, rgba.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

std::vector<uint8_t> WriteJPEG(int w, int h, const std::vector<uint8_t>& rgba) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgba.data(), w, 0, h, TJPF_RGBA, &buf, &size, TJSAMP_444, 95, 0), 0);
  std::vector<uint8_t> out(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return {s.begin(), s.end()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
}

std::vector<uint8_t> WriteTIFF(int w, int h, const std::vector<uint8_t>& rgba) {
  const std::string path = testing::ScratchDir() + "/bitmap.tiff";
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  for (int y = 0; y < h; ++y) {
    TIFFWriteScanline(t, const_cast<uint8_t*>(rgba.data()) + static_cast<size_t>(y) * w * 4, static_cast<uint32_t>(y), 0);
  }
  TIFFClose(t);
  return ReadFile(path);
}

uint32_t Crc32(const uint8_t* d, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= d[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// A PNG whose header (with a valid checksum) claims w × h pixels, followed by nothing useful.
std::vector<uint8_t> ClaimingPNG(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  std::vector<uint8_t> chunk = {'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(v >> s));
  }
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  uint32_t crc = Crc32(chunk.data(), chunk.size());
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
  std::vector<uint8_t> idat = {0, 0, 0, 4, 'I', 'D', 'A', 'T', 1, 2, 3, 4, 0, 0, 0, 0};
  out.insert(out.end(), idat.begin(), idat.end());
  return out;
}

// A 4 × 2 picture: opaque red, half-transparent green, clear, opaque blue; then white, black,
// grey, half-transparent white.
std::vector<uint8_t> Picture() {
  return {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 0, 0, 0, 0, 255, 255,
          255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 128};
}

int Byte(const image::RGBAImage& img, int x, int y, int c) {
  return img.Pix()[static_cast<size_t>(y) * img.Stride() + static_cast<size_t>(x) * 4 + static_cast<size_t>(c)];
}

TEST(BitmapDecodeTest, FormatsDecodePremultiplied) {
  const std::vector<uint8_t> pic = Picture();
  std::vector<uint8_t> premul = pic;
  for (size_t i = 0; i < premul.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) premul[i + c] = static_cast<uint8_t>((pic[i + c] * pic[i + 3] + 127) / 255);
  }
  for (auto [format, data, exact] : {std::tuple{BitmapFormat::kPNG, WritePNG(4, 2, pic), true},
                                     std::tuple{BitmapFormat::kTIFF, WriteTIFF(4, 2, pic), true}}) {
    auto img = DecodeBitmap(format, data);
    ASSERT_NE(img, nullptr) << static_cast<int>(format);
    EXPECT_EQ(img->Bounds(), (image::Rectangle{{0, 0}, {4, 2}}));
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 4; ++x) {
        for (int c = 0; c < 4; ++c) {
          int want = premul[(static_cast<size_t>(y) * 4 + x) * 4 + c];
          int got = Byte(*img, x, y, c);
          EXPECT_NEAR(got, want, exact ? 1 : 0) << static_cast<int>(format) << " " << x << "," << y << " " << c;
        }
      }
    }
  }
  // JPEG is lossy and opaque: a flat colour comes back close.
  std::vector<uint8_t> flat;
  for (int i = 0; i < 16 * 8; ++i) flat.insert(flat.end(), {200, 100, 50, 255});
  auto jpeg = DecodeBitmap(BitmapFormat::kJPEG, WriteJPEG(16, 8, flat));
  ASSERT_NE(jpeg, nullptr);
  EXPECT_EQ(jpeg->Bounds(), (image::Rectangle{{0, 0}, {16, 8}}));
  EXPECT_NEAR(Byte(*jpeg, 5, 5, 0), 200, 4);
  EXPECT_NEAR(Byte(*jpeg, 5, 5, 1), 100, 4);
  EXPECT_NEAR(Byte(*jpeg, 5, 5, 2), 50, 4);
  EXPECT_EQ(Byte(*jpeg, 5, 5, 3), 255);
}

TEST(BitmapDecodeTest, BadEmptyAndHugeImagesAreRefused) {
  std::vector<uint8_t> corrupt = WritePNG(4, 2, Picture());
  for (size_t i = 40; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
  EXPECT_EQ(DecodeBitmap(BitmapFormat::kPNG, corrupt), nullptr);
  EXPECT_EQ(DecodeBitmap(BitmapFormat::kJPEG, {corrupt.data(), 20}), nullptr);
  EXPECT_EQ(DecodeBitmap(BitmapFormat::kTIFF, corrupt), nullptr);
  for (BitmapFormat f : {BitmapFormat::kPNG, BitmapFormat::kJPEG, BitmapFormat::kTIFF}) {
    EXPECT_EQ(DecodeBitmap(f, {}), nullptr);
  }
  // Past 4,096 pixels a side: refused from the header, before the pixels get memory. (An attempt
  // at the largest claim, 2^31 − 1 a side, could not be allocated at all.)
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{4097, 10}, {10, 5000}, {0x7FFFFFFF, 0x7FFFFFFF}}) {
    zorvik::testing::AllocCounter allocs;
    EXPECT_EQ(DecodeBitmap(BitmapFormat::kPNG, ClaimingPNG(w, h)), nullptr) << w << "x" << h;
    EXPECT_LT(allocs.Allocations(), 40u) << w << "x" << h;
  }
  std::vector<uint8_t> big(4097 * 4 * 2, 255);
  EXPECT_EQ(DecodeBitmap(BitmapFormat::kJPEG, WriteJPEG(4097, 2, big)), nullptr);
  EXPECT_EQ(DecodeBitmap(BitmapFormat::kTIFF, WriteTIFF(4097, 2, big)), nullptr);
  EXPECT_NE(DecodeBitmap(BitmapFormat::kPNG, WritePNG(4096, 2, big)), nullptr) << "4,096 itself is allowed";
}

// The operations a macro of Bitmaps records, read through a Call as the renderer reads them.
struct Recorded {
  std::vector<op::OpType> types;
  std::vector<f32::Affine2D> transforms;
  std::vector<image::Rectangle> clips;
};

Recorded Read(const op::CallOp& call) {
  Recorded out;
  op::Ops frame;
  call.Add(frame);
  op::Reader r;
  r.Reset(frame);
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    auto type = static_cast<op::OpType>(e->data[0]);
    out.types.push_back(type);
    if (type == op::OpType::kTransform) out.transforms.push_back(op::DecodeTransform(e->data).t);
    if (type == op::OpType::kClip) out.clips.push_back(op::ClipOp::Decode(e->data).Bounds);
  }
  return out;
}


TEST(BitmapGlyphTest, NotoColorEmojiStrike) {
  Shaper s = NewShaper(WithCollection(font::builtin::Regular()));
  Parameters p;
  p.PxPerEm = Fixed{872};  // 13.625 px: the 109 px strike's 136 × 128 images shown 17 × 16 large
  p.MaxWidth = 1000;
  p.Locale = {"en", io::system::kLTR};
  std::vector<Glyph> run = testing::LaidOutGlyphs(s, p, "a\xF0\x9F\x9A\x80");
  ASSERT_EQ(run.size(), 2u);
  const Glyph& g = run[1];
  EXPECT_FALSE(s.Shape(std::span<const Glyph>(run).subspan(1)).has_segments) << "the emoji is no outline";
  Recorded rec = Read(s.Bitmaps(run));
  using T = op::OpType;
  EXPECT_EQ(rec.types, (std::vector<T>{T::kTransform, T::kClip, T::kTransform, T::kImage, T::kPaint,
                                       T::kPopTransform, T::kPopClip, T::kPopTransform}));
  ASSERT_EQ(rec.transforms.size(), 2u);
  // Translated to the glyph's place from the run's first glyph (the letter a).
  auto move = rec.transforms[0].Elems();
  EXPECT_FLOAT_EQ(move[2], (g.X - run[0].X - g.Offset.X).Float());
  EXPECT_FLOAT_EQ(move[5], (g.Offset.Y + g.Bounds.Min.Y).Float());
  ASSERT_EQ(rec.clips.size(), 1u);
  EXPECT_EQ(rec.clips[0], (image::Rectangle{{0, 0}, {136, 128}}));
  const int w = g.Bounds.Max.X.Round() - g.Bounds.Min.X.Round();
  const int h = g.Bounds.Max.Y.Round() - g.Bounds.Min.Y.Round();
  EXPECT_EQ(w, 17);
  EXPECT_EQ(h, 16);
  auto scale = rec.transforms[1].Elems();
  EXPECT_FLOAT_EQ(scale[0], 0.125f);
  EXPECT_FLOAT_EQ(scale[4], 0.125f);
  EXPECT_EQ(internal::BitmapDecodes(s), 1u);
  // Another run with the same glyph: no second decode; the empty run: an empty macro.
  std::vector<Glyph> again = testing::LaidOutGlyphs(s, p, "\xF0\x9F\x9A\x80\xF0\x9F\x9A\x80 b");
  Recorded twice = Read(s.Bitmaps(again));
  EXPECT_EQ(std::count(twice.types.begin(), twice.types.end(), T::kImage), 2);
  EXPECT_EQ(internal::BitmapDecodes(s), 1u);
  EXPECT_TRUE(Read(s.Bitmaps({})).types.empty());
}

TEST(BitmapGlyphTest, SbixFixtureFont) {
  const std::string dir = testing::ScratchDir();
  std::vector<uint8_t> pic = Picture();
  std::vector<uint8_t> corrupt = WritePNG(4, 2, pic);
  for (size_t i = 40; i < corrupt.size(); ++i) corrupt[i] ^= 0x5A;
  std::vector<uint8_t> flat;
  for (int i = 0; i < 8 * 8; ++i) flat.insert(flat.end(), {10, 20, 30, 255});
  struct Image {
    const char* type;
    std::string name;
    std::vector<uint8_t> bytes;
    bool draws;
  };
  std::vector<Image> images = {
      {"png", "a.png", WritePNG(4, 2, pic), true},           {"jpg", "b.jpg", WriteJPEG(8, 8, flat), true},
      {"tiff", "c.tiff", WriteTIFF(4, 2, pic), true},        {"png", "d.png", corrupt, false},
      {"png", "e.png", {}, false},                           {"png", "f.png", ClaimingPNG(100000, 100000), false},
  };
  // Debian's interpreter, which has python3-fonttools (not whatever python3 comes first on PATH).
  std::vector<std::string> args = {"/usr/bin/python3", TEGLO_TEXT_TESTDATA "/make_sbix_font.py", dir + "/sbix.ttf", "20"};
  for (const Image& im : images) {
    WriteFile(dir + "/" + im.name, im.bytes);
    args.push_back(std::string(im.type) + ":" + dir + "/" + im.name);
  }
  zorvik::testing::ChildOptions opts;
  opts.argv = args;
  zorvik::testing::ChildResult r = zorvik::testing::RunChild(opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<uint8_t> font = ReadFile(dir + "/sbix.ttf");
  auto faces = font::opentype::ParseCollection(font);
  ASSERT_TRUE(faces.has_value()) << faces.error().Text();
  Shaper s = NewShaper(NoSystemFonts(), WithCollection(*faces));
  Parameters p;
  p.PxPerEm = Fixed::FromInt(20);
  p.MaxWidth = 10000;
  p.Locale = {"en", io::system::kLTR};
  std::string text;
  for (size_t i = 0; i < images.size(); ++i) utf8::AppendRune(text, static_cast<char32_t>(0xE000 + i));
  std::vector<Glyph> run = testing::LaidOutGlyphs(s, p, text);
  ASSERT_EQ(run.size(), images.size());
  EXPECT_FALSE(s.Shape(run).has_segments);
  Recorded rec = Read(s.Bitmaps(run));
  using T = op::OpType;
  EXPECT_EQ(std::count(rec.types.begin(), rec.types.end(), T::kImage), 3) << "PNG, JPEG and TIFF draw";
  EXPECT_EQ(std::count(rec.types.begin(), rec.types.end(), T::kPaint), 3);
  ASSERT_EQ(rec.clips.size(), 3u);
  EXPECT_EQ(rec.clips[0], (image::Rectangle{{0, 0}, {4, 2}}));
  EXPECT_EQ(rec.clips[1], (image::Rectangle{{0, 0}, {8, 8}}));
  EXPECT_EQ(rec.clips[2], (image::Rectangle{{0, 0}, {4, 2}}));
  // Each glyph's box is its image at the strike's size (HarfBuzz measures PNG strikes, the driver
  // the JPEG and TIFF ones), so at 20 px every image is drawn at its own size.
  ASSERT_EQ(rec.transforms.size(), 6u);
  for (size_t i = 1; i < 6; i += 2) {
    auto m = rec.transforms[i].Elems();
    EXPECT_FLOAT_EQ(m[0], 1.0f) << "image " << i / 2;
    EXPECT_FLOAT_EQ(m[4], 1.0f) << "image " << i / 2;
  }
  const size_t decodes = internal::BitmapDecodes(s);
  EXPECT_GE(decodes, 5u);
  // Decoded once: a second run over the same glyphs, elsewhere and in another order, decodes
  // nothing; a failed glyph stays cached as nothing.
  std::vector<Glyph> again = {run[2], run[0], run[5], run[3]};
  Recorded rec2 = Read(s.Bitmaps(again));
  EXPECT_EQ(std::count(rec2.types.begin(), rec2.types.end(), T::kImage), 2);
  EXPECT_EQ(internal::BitmapDecodes(s), decodes);
}

TEST(BitmapGlyphTest, SbixOffsetsAreChecked) {
  // A table whose strike offset or glyph offsets point past its end finds nothing.
  std::vector<uint8_t> t = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 12,  // version, flags, 1 strike at 12
                            0, 20, 0, 72,                           // ppem 20, 72 dpi
                            0, 0, 0, 16, 0, 0, 0, 40,               // glyph 0 from 16 to 40: past the end
                            0, 0, 0, 0};
  EXPECT_FALSE(internal::FindSbixImage(t, 1, 0, 20).has_value());
  t[11] = 200;  // the strike past the end
  EXPECT_FALSE(internal::FindSbixImage(t, 1, 0, 20).has_value());
  EXPECT_FALSE(internal::FindSbixImage({t.data(), 5}, 1, 0, 20).has_value());
  EXPECT_FALSE(internal::FindSbixImage(t, 1, 7, 20).has_value()) << "a glyph past the count";
  // A well-formed record of type 'png '.
  std::vector<uint8_t> ok = {0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 12, 0, 20, 0, 72, 0, 0, 0, 12, 0, 0, 0, 22,
                             0, 0, 0, 0, 'p', 'n', 'g', ' ', 7, 9};
  auto img = internal::FindSbixImage(ok, 1, 0, 20);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->format, BitmapFormat::kPNG);
  ASSERT_EQ(img->data.size(), 2u);
  EXPECT_EQ(img->data[0], 7);
}

}  // namespace
}  // namespace teglo::text
