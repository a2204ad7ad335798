// The tray icon's image as tray hosts take it: rows of 32-bit ARGB pixels, each pixel's four
// bytes in network order (alpha first), straight (not premultiplied) alpha.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/base/error.h"

namespace zorvik::ui::tray {

struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;  // width * height * 4 bytes, row after row
};

// Decodes a PNG (any colour type libpng reads) into a Pixmap; fails for bytes that are not a
// readable PNG.
Result<Pixmap> DecodePng(std::span<const unsigned char> png);

// The built-in 32 x 32 PNG of the program's mark, used when the embedded tray icon cannot be read.
std::span<const unsigned char> FallbackIconPng();

}  // namespace zorvik::ui::tray
