// Pixel kernels of the tile pyramid and the tile encoder, over BGRA images (4 bytes a pixel:
// blue, green, red, alpha in memory order).
//
// The pyramid halves whole levels, or only the squares of changed tiles, with exact 2×2
// averages; the encoder turns one tile into RGBA for JPEG:
//
//   HalfRegionInto(level0, level1, x0, y0, x1, y1);           // one square, on this thread
//   ScaleBgraInto(level0, level1);                            // a whole level, rows in parallel
//   screen::Image small = ScaleBgra(src, 320, 180, std::move(spare));
//   rgba = BgraTileToRgba(src, x, y, 128, 128, std::move(rgba));  // reuses rgba's memory
//
// Views never own pixels; the caller keeps the memory alive during the call. Every routine
// writes only the destination pixels it is asked for, and the row-parallel ones write each
// destination row from one thread.
#pragma once

#include <cstdint>
#include <span>

#include "src/screen/screen.h"

namespace zorvik::streamer {

inline constexpr int kBytesPerPixel = 4;

// BGRA pixels someone else owns: row r starts at pix + r * stride.
struct ImageView {
  const uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  bool empty() const { return width <= 0 || height <= 0; }
};

// Writable BGRA pixels someone else owns.
struct MutableImageView {
  uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;

  operator ImageView() const { return {pix, width, height, stride}; }  // NOLINT: a view narrows freely
};

ImageView ViewOf(const screen::Image& image);
MutableImageView MutableViewOf(screen::Image& image);

// Averages n 2×2 blocks: output pixel i, byte c = (the four samples of byte c in source pixels
// 2i and 2i+1 of both rows + 2) >> 2. dst holds 4n bytes, each source row 8n.
void Avg2x2Row(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower, int n);
// The same bytes, one pixel at a time; built on every machine so tests compare the two.
void Avg2x2RowPortable(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower,
                       int n);
#ifdef __SSE2__
// The first n - n % 4 pixels, four at a time; the rest is the caller's.
void Avg2x2RowSSE2(std::span<uint8_t> dst, std::span<const uint8_t> upper, std::span<const uint8_t> lower, int n);
#endif

// Halves the destination region [x0, x1) × [y0, y1) from src, on the calling thread. dst is at
// most ((src.width + 1) / 2) × ((src.height + 1) / 2); an odd source width makes the last column
// the vertical average of the last source column, an odd height repeats the last source row.
void HalfRegionInto(ImageView src, MutableImageView dst, int x0, int y0, int x1, int y1);

// Scales src to dst's size, rows split over parallel::Rows: the exact half when dst is
// ((w + 1) / 2) × ((h + 1) / 2), an integer box average when both sizes divide the source's,
// otherwise area-weighted in two separable passes. An empty source or target gives zero bytes.
void ScaleBgraInto(ImageView src, MutableImageView dst);

// ScaleBgraInto into a new image of the target size (stride width × 4), whose pixels are those
// of reuse when its capacity suffices. A size ≤ 0 gives an image without pixels.
screen::Image ScaleBgra(ImageView src, int width, int height, screen::PixelBuffer reuse = {});

// The tile (x, y, width, height) of src as RGBA (bytes 0 and 2 of every pixel swapped, alpha
// copied as captured), stride width × 4. reuse's pixel memory is kept when it holds the tile.
screen::Image BgraTileToRgba(ImageView src, int x, int y, int width, int height, screen::Image reuse = {});

}  // namespace zorvik::streamer
