// The QR picture of a payload, encoded by libqrencode.
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "src/ui/qrcode/qrcode.h"

namespace zorvik::ui::qrcode {

namespace {

// Light space around the symbol that scanners need to find its edges, in modules.
constexpr int64_t kQuietZone = 4;

constexpr teglo::image::NRGBA kPaletteColors[2] = {{255, 255, 255, 255}, {0, 0, 0, 255}};

// Frees the encoder's symbol after wiping its modules, which spell out the secret just as the
// payload does.
struct SymbolFree {
  void operator()(QRcode* q) const {
    if (q->data != nullptr)
      crypto::Cleanse(q->data, static_cast<size_t>(q->width) * static_cast<size_t>(q->width));
    QRcode_free(q);
  }
};
using Symbol = std::unique_ptr<QRcode, SymbolFree>;

}  // namespace

PalettedImage::PalettedImage(int64_t side)
    : side_(side < 0 ? 0 : side), pix_(static_cast<size_t>(side_ * side_), kWhite) {}

std::span<const teglo::image::NRGBA, 2> PalettedImage::Palette() { return kPaletteColors; }

size_t PalettedImage::Offset(int64_t x, int64_t y) const {
  ZORVIK_CHECK(x >= 0 && x < side_ && y >= 0 && y < side_, "pixel outside the image");
  return static_cast<size_t>(y * side_ + x);
}

teglo::image::RGBA PalettedImage::At(int64_t x, int64_t y) const {
  return teglo::image::Premultiply(kPaletteColors[pix_[Offset(x, y)] & 1]);
}

uint8_t PalettedImage::IndexAt(int64_t x, int64_t y) const { return pix_[Offset(x, y)]; }

void PalettedImage::SetIndex(int64_t x, int64_t y, uint8_t index) {
  ZORVIK_CHECK(index <= kBlack, "palette index out of range");
  pix_[Offset(x, y)] = index;
}

void PalettedImage::Wipe() { crypto::Cleanse(pix_.data(), pix_.size()); }

Result<std::shared_ptr<PalettedImage>> GenerateQR(std::string_view payload, int size) {
  // Byte mode over the whole text at level M; version 0 lets the encoder take the smallest version
  // that holds it, and it picks the mask by the standard's penalty rules.
  errno = 0;
  Symbol symbol(QRcode_encodeData(static_cast<int>(payload.size()),
                                  reinterpret_cast<const unsigned char*>(payload.data()), 0, QR_ECLEVEL_M));
  if (symbol == nullptr) {
    int err = errno;
    if (err == ERANGE) return Fail(Wrap("create QR code", Error(kContentTooLong)));
    return Fail(Error::FromErrno(err == 0 ? EINVAL : err, "create QR code"));
  }
  const int64_t width = symbol->width;
  const int64_t m = width + 2 * kQuietZone;
  const int64_t side = size < m ? m : size;

  // Dark modules of the symbol with the quiet zone around it, one row at a time, so that each
  // module's pixel columns are computed once.
  auto image = std::make_shared<PalettedImage>(side);
  std::vector<int64_t> module_of(static_cast<size_t>(side));
  for (int64_t p = 0; p < side; ++p) module_of[static_cast<size_t>(p)] = p * m / side - kQuietZone;
  auto dark = [&](int64_t mx, int64_t my) {
    if (mx < 0 || my < 0 || mx >= width || my >= width) return false;
    return (symbol->data[my * width + mx] & 1) != 0;
  };
  for (int64_t y = 0; y < side; ++y) {
    int64_t my = module_of[static_cast<size_t>(y)];
    for (int64_t x = 0; x < side; ++x) {
      if (dark(module_of[static_cast<size_t>(x)], my)) image->SetIndex(x, y, PalettedImage::kBlack);
    }
  }
  return image;
}

}  // namespace zorvik::ui::qrcode
