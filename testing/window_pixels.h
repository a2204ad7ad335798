// What a test reads back from a window's pixels as a user's eye would: how much of a colour an
// area shows, and where the lines of text drawn in a colour are.
//
//   std::vector<Box> rows = TextLines(*user->Grab(w), palette.TextPrimary, {0, 100, 520, 540});
//   user->Click(w, rows[1].CentreX(), rows[1].CentreY());
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "teglo/image/image.h"

namespace zorvik::testing {

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  int CentreX() const { return (x0 + x1) / 2; }
  int CentreY() const { return (y0 + y1) / 2; }
  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
};

// Within tolerance of c in every channel (0: exactly c), alpha aside.
inline bool Near(teglo::image::RGBA p, teglo::image::NRGBA c, int tolerance = 0) {
  return std::abs(p.R - c.R) <= tolerance && std::abs(p.G - c.G) <= tolerance && std::abs(p.B - c.B) <= tolerance;
}

// The area's pixels as 0xRRGGBB, row by row: to tell whether what it shows has changed.
inline std::vector<uint32_t> PixelsIn(const teglo::image::RGBAImage& img, Box area) {
  std::vector<uint32_t> out;
  const int w = static_cast<int>(img.Bounds().Dx()), h = static_cast<int>(img.Bounds().Dy());
  for (int y = std::max(area.y0, 0); y < std::min(area.y1, h); ++y) {
    for (int x = std::max(area.x0, 0); x < std::min(area.x1, w); ++x) {
      const teglo::image::RGBA p = img.At(x, y);
      out.push_back(uint32_t{p.R} << 16 | uint32_t{p.G} << 8 | p.B);
    }
  }
  return out;
}

// How many pixels of colour c the area holds.
inline int CountIn(const teglo::image::RGBAImage& img, teglo::image::NRGBA c, Box area, int tolerance = 0) {
  int n = 0;
  const int w = static_cast<int>(img.Bounds().Dx()), h = static_cast<int>(img.Bounds().Dy());
  for (int y = std::max(area.y0, 0); y < std::min(area.y1, h); ++y) {
    for (int x = std::max(area.x0, 0); x < std::min(area.x1, w); ++x) {
      if (Near(img.At(x, y), c, tolerance)) n++;
    }
  }
  return n;
}

// The lines of text drawn in colour c inside area, top to bottom: runs of pixel rows holding that
// colour (a glyph's anti-aliased edges may leave a row or two without it inside a line), each with
// the extent of its pixels. A tolerance also takes the core of thin anti-aliased strokes.
inline std::vector<Box> TextLines(const teglo::image::RGBAImage& img, teglo::image::NRGBA c, Box area,
                                  int tolerance = 0) {
  constexpr int kGap = 4;  // fewer empty rows than this do not end a line
  const int w = static_cast<int>(img.Bounds().Dx()), h = static_cast<int>(img.Bounds().Dy());
  std::vector<Box> lines;
  int last_row = -kGap - 1;
  for (int y = std::max(area.y0, 0); y < std::min(area.y1, h); ++y) {
    int first = -1, last = -1;
    for (int x = std::max(area.x0, 0); x < std::min(area.x1, w); ++x) {
      if (!Near(img.At(x, y), c, tolerance)) continue;
      if (first < 0) first = x;
      last = x;
    }
    if (first < 0) continue;
    if (y - last_row > kGap) lines.push_back({first, y, last + 1, y + 1});
    last_row = y;
    Box& b = lines.back();
    b.x0 = std::min(b.x0, first);
    b.x1 = std::max(b.x1, last + 1);
    b.y1 = y + 1;
  }
  return lines;
}

}  // namespace zorvik::testing
