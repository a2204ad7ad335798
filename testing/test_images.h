// Seeded BGRA test pictures for the pixel and pyramid tests: desktop-like flat areas with sharp
// edges, gradients and noise, in images whose stride may carry padding that must never matter.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "src/streamer/bgra.h"

namespace zorvik::streamer::testimages {

struct TestImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;

  TestImage() = default;
  // padding bytes after each row, filled with a marker that differs from any picture byte pattern.
  TestImage(int w, int h, int padding = 0) : width(w), height(h), stride(w * 4 + padding) {
    bytes.assign(static_cast<size_t>(stride) * static_cast<size_t>(h > 0 ? h : 0), 0xA5);
  }

  uint8_t* Px(int x, int y) { return bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4; }
  const uint8_t* Px(int x, int y) const {
    return bytes.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
  }
  void Set(int x, int y, uint32_t bgra) {
    uint8_t* p = Px(x, y);
    for (int c = 0; c < 4; ++c) p[c] = static_cast<uint8_t>(bgra >> (8 * c));
  }
  ImageView View() const { return {bytes.data(), width, height, stride}; }
  MutableImageView MutableView() { return {bytes.data(), width, height, stride}; }
  // The pixel bytes row by row, without padding.
  std::vector<uint8_t> Packed() const {
    std::vector<uint8_t> out;
    for (int y = 0; y < height; ++y) out.insert(out.end(), Px(0, y), Px(0, y) + width * 4);
    return out;
  }
};

// Packed pixels of any view (rows without padding).
inline std::vector<uint8_t> PackedOf(ImageView v) {
  std::vector<uint8_t> out;
  for (int y = 0; y < v.height; ++y) {
    const uint8_t* row = v.pix + static_cast<size_t>(y) * v.stride;
    out.insert(out.end(), row, row + static_cast<size_t>(v.width) * 4);
  }
  return out;
}

inline void FillNoise(TestImage& img, std::mt19937& rng, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) img.Set(x, y, static_cast<uint32_t>(rng()));
  }
}

inline void FillRect(TestImage& img, int x0, int y0, int x1, int y1, uint32_t bgra) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) img.Set(x, y, bgra);
  }
}

inline void FillGradient(TestImage& img, int x0, int y0, int x1, int y1, int phase) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint32_t b = static_cast<uint32_t>(x + phase) & 0xFF;
      uint32_t g = static_cast<uint32_t>(y * 3 + phase) & 0xFF;
      uint32_t r = static_cast<uint32_t>((x + y) / 2) & 0xFF;
      img.Set(x, y, b | g << 8 | r << 16 | 0xFFu << 24);
    }
  }
}

// A desktop-like picture: a flat background, a gradient band, flat windows with sharp edges and
// a few noisy patches (photos, text).
inline TestImage Desktop(int w, int h, uint32_t seed, int padding = 0) {
  std::mt19937 rng(seed);
  TestImage img(w, h, padding);
  FillRect(img, 0, 0, w, h, 0xFF203040u ^ (seed & 0x0F0F0F));
  FillGradient(img, 0, 0, w, h / 5, static_cast<int>(seed));
  for (int i = 0; i < 6; ++i) {
    int x0 = static_cast<int>(rng() % static_cast<uint32_t>(w));
    int y0 = static_cast<int>(rng() % static_cast<uint32_t>(h));
    int x1 = std::min(w, x0 + 1 + static_cast<int>(rng() % static_cast<uint32_t>(w)));
    int y1 = std::min(h, y0 + 1 + static_cast<int>(rng() % static_cast<uint32_t>(h)));
    if (i % 3 == 2) {
      FillNoise(img, rng, x0, y0, x1, y1);
    } else {
      FillRect(img, x0, y0, x1, y1, static_cast<uint32_t>(rng()));
    }
  }
  return img;
}

// Text-like strokes: dark one- and two-pixel lines in short runs on a light page, as lines of
// glyphs would give.
inline TestImage TextStrokes(int w, int h, uint32_t seed, int padding = 0) {
  std::mt19937 rng(seed);
  TestImage img(w, h, padding);
  FillRect(img, 0, 0, w, h, 0xFFF4F2F0u);
  for (int base = 4; base + 12 < h; base += 18) {
    for (int x = 2; x + 1 < w; x += 1 + static_cast<int>(rng() % 3)) {
      if (rng() % 5 == 0) continue;  // a space between words
      const int top = base + static_cast<int>(rng() % 4);
      const int len = 3 + static_cast<int>(rng() % 9);
      const uint32_t ink = 0xFF101010u + (rng() % 0x30) * 0x010101u;
      FillRect(img, x, top, x + 1 + static_cast<int>(rng() % 2), std::min(h, top + len), ink);
      if (rng() % 3 == 0) FillRect(img, x, top + len / 2, std::min(w, x + 4), top + len / 2 + 1, ink);
    }
  }
  return img;
}

// Noise everywhere: the content no lossless coder shrinks.
inline TestImage Noise(int w, int h, uint32_t seed, int padding = 0) {
  std::mt19937 rng(seed);
  TestImage img(w, h, padding);
  FillNoise(img, rng, 0, 0, w, h);
  return img;
}

// Smooth shading with grain, as photographs give. With `every` 1 every pixel carries grain: too
// busy for a plain tile's LZ4 budget, yet one grain value for all three colours and an opaque
// fourth byte leave LZ4 enough repeats to bring a 128 × 128 tile to about 48 KB, inside one
// refinement message. A larger `every` leaves the grain on one pixel in about that many, still
// beyond a plain tile's budget.
inline TestImage Photo(int w, int h, uint32_t seed, int every = 1) {
  std::mt19937 rng(seed);
  TestImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool grainy = every <= 1 || (x * 7 + y * 3) % every == 0;
      const int grain = grainy ? static_cast<int>(rng() % 17) - 8 : 0;
      auto c = [&](int v) { return static_cast<uint32_t>(std::clamp(v + grain, 0, 255)); };
      img.Set(x, y, c(x / 9 + y / 7) | c(128 + (x - y) / 15) << 8 | c(255 - y / 5) << 16 | 0xFF000000u);
    }
  }
  return img;
}

// The shading of Photo with a grain of its own in every byte of every pixel, the fourth one
// included: a 128 × 128 tile of it does not fit one refinement message as LZ4 (it stays above
// 65535 bytes), while its JPEG keeps the colours within about 34 dB at quality 75. Of grainy
// pictures only one that is never opaque gets there: with the fourth byte fixed, LZ4 finds repeats
// in any grain a JPEG renders that closely (UniqueShading gets there without grain).
inline TestImage GrainEverywhere(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  TestImage img(w, h);
  auto grainy = [&](int v, int amplitude) {
    const int grain = static_cast<int>(rng() % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
    return static_cast<uint32_t>(std::clamp(v + grain, 0, 255));
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t b = grainy(x / 9 + y / 7, 8);
      const uint32_t g = grainy(128 + (x - y) / 15, 8);
      const uint32_t r = grainy(255 - y / 5, 8);
      img.Set(x, y, b | g << 8 | r << 16 | grainy(127, 64) << 24);
    }
  }
  return img;
}

// A smooth shading in which each pixel of a tile-aligned 128 × 128 square has a blue and green
// pair of its own (both ramp up by two per pixel, then back down over the next 128): no four bytes
// of such a tile repeat, whatever the fourth byte holds, so LZ4 finds no match and the tile stays
// at 65794 bytes, beyond one refinement message, while its JPEG at quality 75 comes within about
// 46 dB. An X screen, which drops the fourth byte, shows it the same.
inline TestImage UniqueShading(int w, int h) {
  auto ramp = [](int v) { return static_cast<uint32_t>(v % 256 < 128 ? 2 * (v % 128) : 255 - 2 * (v % 128)); };
  TestImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.Set(x, y, ramp(x) | ramp(y) << 8 | static_cast<uint32_t>(96 + (x % 256 + y % 256) / 8) << 16 | 0xFF000000u);
    }
  }
  return img;
}

}  // namespace zorvik::streamer::testimages
