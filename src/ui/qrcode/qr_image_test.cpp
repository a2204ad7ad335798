// The QR picture: its size rules, palette and module mapping against the encoder's own matrix, the
// capacity limit, and zbarimg reading it back as a phone would.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <memory>
#include <string>
#include <vector>

#include "src/base/base64.h"
#include "src/ui/qrcode/payload_testing.h"
#include "src/ui/qrcode/qrcode.h"
#include "testing/device_sim/pairing_payload.h"
#include "testing/qr_decode.h"

namespace zorvik::ui::qrcode {
namespace {

using teglo::image::NRGBA;
using teglo::image::RGBA;

// The palette colours are opaque, so premultiplying leaves them unchanged and At must return
// exactly these values.
constexpr RGBA kWhitePixel{255, 255, 255, 255};
constexpr RGBA kBlackPixel{0, 0, 0, 255};

// The encoder's matrix for the same text and settings, asked for directly.
struct Matrix {
  // A version of 0 with empty dark means the encoder refused the text, so each test asserts the
  // version is above 0 before reading the matrix.
  int version = 0;
  int width = 0;
  std::vector<bool> dark;
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y * width + x)]; }
};

// Calls libqrencode with the same arguments GenerateQR passes (byte mode, version 0, level M) and
// keeps only bit 0 of each module byte, the same bit GenerateQR's dark lambda reads.
Matrix EncoderMatrix(std::string_view text) {
  QRcode* q = QRcode_encodeData(static_cast<int>(text.size()),
                                reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  Matrix m;
  if (q == nullptr) return m;
  m.version = q->version;
  m.width = q->width;
  for (int i = 0; i < q->width * q->width; ++i) m.dark.push_back((q->data[i] & 1) != 0);
  QRcode_free(q);
  return m;
}

TEST(GenerateQRTest, SmallestImageIsTheSymbolModuleByModuleInsideItsQuietZone) {
  const std::string payload = FixedPayload();
  Matrix want = EncoderMatrix(payload);
  ASSERT_GT(want.version, 0);
  // A version v symbol is 4v+17 modules wide, plus 4 quiet modules on each side: version 1 gives
  // 21+8 = 29.
  const int m = 4 * want.version + 17 + 8;
  ASSERT_EQ(want.width + 8, m);

  // Every size below m, including negative and zero, is raised to m, so each gives the same m×m
  // image; at size m, module_of(p) = p − 4, one pixel per module.
  for (int size : {-5, 0, 1, m - 1, m}) {
    SCOPED_TRACE(size);
    auto img = GenerateQR(payload, size);
    ASSERT_TRUE(img.has_value()) << img.error().Text();
    ASSERT_EQ((*img)->Bounds(), teglo::image::Rect(0, 0, m, m));
    for (int y = 0; y < m; ++y) {
      for (int x = 0; x < m; ++x) {
        // The 4-pixel border is the quiet zone and must stay white.
        bool in_symbol = x >= 4 && y >= 4 && x < 4 + want.width && y < 4 + want.width;
        bool dark = in_symbol && want.Dark(x - 4, y - 4);
        ASSERT_EQ((*img)->IndexAt(x, y), dark ? PalettedImage::kBlack : PalettedImage::kWhite)
            << x << "," << y;
        ASSERT_EQ((*img)->At(x, y), dark ? kBlackPixel : kWhitePixel);
      }
    }
  }
}

TEST(GenerateQRTest, LargerSizesRepeatModulesWithoutSmoothing) {
  const std::string payload = FixedPayload();
  auto small = GenerateQR(payload, 0);
  ASSERT_TRUE(small.has_value());
  const int64_t m = (*small)->Side();
  // 400 as the application asks, a multiple of m, and one pixel more than m, where a single
  // module is two pixels wide.
  for (int64_t size : {int64_t{400}, 3 * m, m + 1}) {
    SCOPED_TRACE(size);
    auto img = GenerateQR(payload, static_cast<int>(size));
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ((*img)->Bounds(), teglo::image::Rect(0, 0, size, size));
    std::vector<int> run(static_cast<size_t>(m));
    // Counts how many pixel columns floor(x·m/size) assigns to each module; at size m+1 one module
    // gets 2 and the rest get 1.
    for (int64_t x = 0; x < size; ++x) ++run[static_cast<size_t>(x * m / size)];
    for (int r : run) {
      // Runs may differ by at most one pixel, so no module is visibly wider than another.
      EXPECT_TRUE(r == size / m || r == size / m + 1) << r;
    }
    for (int64_t y = 0; y < size; ++y) {
      for (int64_t x = 0; x < size; ++x) {
        // No smoothing: every pixel has exactly the index of its module's pixel in the smallest
        // image.
        ASSERT_EQ((*img)->IndexAt(x, y), (*small)->IndexAt(x * m / size, y * m / size)) << x << "," << y;
      }
    }
  }
}

TEST(GenerateQRTest, PaletteIsWhiteThenBlack) {
  auto palette = PalettedImage::Palette();
  EXPECT_EQ(palette[0], (NRGBA{255, 255, 255, 255}));
  EXPECT_EQ(palette[1], (NRGBA{0, 0, 0, 255}));
  EXPECT_EQ(PalettedImage::kWhite, 0);
  EXPECT_EQ(PalettedImage::kBlack, 1);
}

TEST(GenerateQRTest, TakesTheSmallestVersionThatHoldsTheBytes) {
  // Byte-mode capacities at level M: 14 bytes in version 1, 26 in version 2, 2,331 in version 40.
  struct Case {
    size_t bytes;
    int64_t side;
  };
  // The side is 4v+25: 1 and 14 bytes fit version 1 (29), 15 and 26 fit version 2 (33), 27 needs
  // version 3 (37), and 2,331 needs version 40 (185).
  for (Case c : {Case{1, 29}, Case{14, 29}, Case{15, 33}, Case{26, 33}, Case{27, 37}, Case{2331, 185}}) {
    SCOPED_TRACE(c.bytes);
    // Lower-case letters and punctuation, which only byte mode carries.
    std::string text(c.bytes, 'x');
    for (size_t i = 0; i < text.size(); i += 7) text[i] = '{';
    auto img = GenerateQR(text, 0);
    ASSERT_TRUE(img.has_value()) << img.error().Text();
    EXPECT_EQ((*img)->Side(), c.side);
  }
}

TEST(GenerateQRTest, OneByteBeyondTheLargestVersionFails) {
  // 2,332 bytes is one over version 40's capacity; the encoder reports ERANGE, which GenerateQR
  // turns into kContentTooLong.
  auto img = GenerateQR(std::string(2332, 'x'), 400);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Text(), "create QR code: content too long to encode");
  EXPECT_TRUE(img.error().Is(kContentTooLong));
}

TEST(GenerateQRTest, AnEmptyTextIsRefusedByTheEncoder) {
  // The encoder refuses empty input with some errno other than ERANGE, so the error keeps the
  // "create QR code" prefix without being kContentTooLong.
  auto img = GenerateQR("", 400);
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(img.error().Text().starts_with("create QR code: ")) << img.error().Text();
  EXPECT_FALSE(img.error().Is(kContentTooLong));
}

TEST(GenerateQRTest, WipingTurnsEveryPixelWhite) {
  auto img = GenerateQR(FixedPayload(), 100);
  ASSERT_TRUE(img.has_value());
  (*img)->Wipe();
  for (int64_t y = 0; y < 100; ++y) {
    for (int64_t x = 0; x < 100; ++x) ASSERT_EQ((*img)->At(x, y), kWhitePixel);
  }
}

TEST(GenerateQRTest, ZbarimgReadsThePayloadBackExactly) {
  const std::string payload = FixedPayload();
  auto img = GenerateQR(payload, 400);
  ASSERT_TRUE(img.has_value());
  auto text = testing::DecodeQR(**img);
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text, payload);
  // And the device reads the pairing out of what the camera saw.
  auto read = device_sim::ReadPairingPayload(*text);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(read->server_name, kTestServerName);
}

TEST(GenerateQRTest, ZbarimgReadsNonAsciiAndTheLargestSymbol) {
  // Multi-byte UTF-8 must survive byte mode, and at 800 pixels the 185-module symbol gets only 4
  // or 5 pixels per module.
  for (std::string payload : {std::string(R"({"n":"Büro ✓ 日本 😀"})"), std::string(2331, 'z')}) {
    auto img = GenerateQR(payload, 800);
    ASSERT_TRUE(img.has_value());
    auto text = testing::DecodeQR(**img);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    EXPECT_EQ(*text, payload);
  }
}

}  // namespace
}  // namespace zorvik::ui::qrcode
