// Reading a window's pixels the way a user's eye finds things on it: the pixels of one colour in
// an area, and the lines of text drawn in a colour, each with its extent. Text glyphs have exact
// colour in their cores; anti-aliased edges are ignored unless a tolerance takes them in (the
// core of a thin stroke may have no pixel of exactly its colour).
//
//   std::vector<testing::Box> lines = testing::TextLines(*user.Grab(w), palette.TextPrimary, {0, 0, 520, 600});
//   user.Click(w, lines[0].CentreX(), lines[0].CentreY());
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "teglo/image/image.h"

namespace zorvik::testing {

inline bool Same(teglo::image::RGBA p, teglo::image::NRGBA c) { return p.R == c.R && p.G == c.G && p.B == c.B; }
// Within tolerance of c in every channel (0: Same), alpha aside.
inline bool Near(teglo::image::RGBA p, teglo::image::NRGBA c, int tolerance = 0) {
  return std::abs(p.R - c.R) <= tolerance && std::abs(p.G - c.G) <= tolerance && std::abs(p.B - c.B) <= tolerance;
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  int CentreX() const { return (x0 + x1) / 2; }
  int CentreY() const { return (y0 + y1) / 2; }
  int Width() const { return x1 - x0; }
  int Height() const { return y1 - y0; }
};

// The area's pixels as 0xRRGGBB, row by row: to tell whether what it shows has changed.
inline std::vector<uint32_t> PixelsIn(const teglo::image::RGBAImage& img, Box area) {
  std::vector<uint32_t> out;
  for (int y = std::max(area.y0, 0); y < std::min<int>(area.y1, img.Bounds().Dy()); ++y) {
    for (int x = std::max(area.x0, 0); x < std::min<int>(area.x1, img.Bounds().Dx()); ++x) {
      const teglo::image::RGBA p = img.At(x, y);
      out.push_back(uint32_t{p.R} << 16 | uint32_t{p.G} << 8 | p.B);
    }
  }
  return out;
}

// How many pixels of colour c (within tolerance) the area holds.
inline int CountIn(const teglo::image::RGBAImage& img, teglo::image::NRGBA c, Box area, int tolerance = 0) {
  int n = 0;
  for (int y = std::max(area.y0, 0); y < std::min<int>(area.y1, img.Bounds().Dy()); ++y) {
    for (int x = std::max(area.x0, 0); x < std::min<int>(area.x1, img.Bounds().Dx()); ++x) {
      if (Near(img.At(x, y), c, tolerance)) n++;
    }
  }
  return n;
}

// The lines of text drawn in colour c inside area, top to bottom: runs of pixel rows holding that
// colour (a glyph's anti-aliased edges may leave a row or two without it inside a line), each with
// the extent of its pixels.
inline std::vector<Box> TextLines(const teglo::image::RGBAImage& img, teglo::image::NRGBA c, Box area,
                                  int tolerance = 0) {
  constexpr int kGap = 4;  // fewer empty rows than this do not end a line
  std::vector<Box> lines;
  int last_row = -kGap - 1;
  for (int y = std::max(area.y0, 0); y < std::min<int>(area.y1, img.Bounds().Dy()); ++y) {
    int first = -1, last = -1;
    for (int x = std::max(area.x0, 0); x < std::min<int>(area.x1, img.Bounds().Dx()); ++x) {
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
