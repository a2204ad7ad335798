// Helpers of the X11 capture tests: a second X client that draws on the root window, and pixel
// reads from a captured image.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "src/screen/backends.h"
#include "src/screen/screen.h"
#include "teglo/x11/errors.h"

struct _XGC;

namespace zorvik::screen::testutil {

// A client of its own that fills rectangles on the root window, as another program would draw.
class Drawer {
 public:
  explicit Drawer(const std::string& display);
  ~Drawer();
  bool ok() const { return dpy_ != nullptr; }
  // Fills the rectangle (root pixels) with 0xRRGGBB and waits until the server has drawn it.
  void Fill(const Rect& r, uint32_t rgb);
  // Draws a picture of packed BGRA rows (w × 4 bytes each; the fourth byte is ignored) with its
  // top-left corner at (x, y), and waits until the server has drawn it. The root must be 24 bits
  // deep, as Xvfb's default screen is.
  void Put(int x, int y, int w, int h, std::span<const uint8_t> bgra);

 private:
  teglo::x11::DisplayPtr dpy_;
  struct _XGC* gc_ = nullptr;
};

// The pixel at (x, y) as 0xRRGGBB, read from the B, G, R bytes.
inline uint32_t PixelAt(const Image& img, int x, int y) {
  const uint8_t* p = img.pix.data() + static_cast<size_t>(y) * img.stride + static_cast<size_t>(x) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

}  // namespace zorvik::screen::testutil
