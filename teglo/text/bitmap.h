// Bitmap glyphs (colour emoji and other fonts with embedded images): where a face keeps a glyph's
// image and how it is decoded. Font files come from system and user-writable folders, so all of
// it is outside input: every offset of an sbix table is checked against the table's size, and an
// image that fails to decode, is empty, or claims more than 4,096 pixels a side is refused (before
// anything is allocated for it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "teglo/image/image.h"

namespace teglo::text::internal {

inline constexpr int64_t kMaxBitmapSide = 4096;

enum class BitmapFormat : uint8_t { kPNG = 2, kJPEG = 3, kTIFF = 4 };

// The image of a glyph in an sbix table: the strike chosen for `ppem` (the smallest one at least
// that large, else the largest), its glyph record's graphic type and data. A 'dupe' record is
// followed once. None when the table or the record is malformed or of another type.
struct SbixImage {
  BitmapFormat format;
  std::span<const uint8_t> data;
  int strike_ppem = 0;              // the pixels per em the image is drawn for
  int16_t origin_x = 0, origin_y = 0;  // the image's offset from the glyph origin, pixels, y up
};
std::optional<SbixImage> FindSbixImage(std::span<const uint8_t> table, uint32_t num_glyphs, uint32_t glyph,
                                       int ppem);

// The image's width and height from its header alone; none when the header does not read, the
// image is empty or too large.
std::optional<image::Point> BitmapSize(BitmapFormat format, std::span<const uint8_t> data);

// The decoded image, premultiplied, at the origin; null when the data does not decode, is
// empty or is too large.
std::shared_ptr<const image::RGBAImage> DecodeBitmap(BitmapFormat format, std::span<const uint8_t> data);

}  // namespace teglo::text::internal
