/*
 * Copies an X11 window's current pixels into an opaque RGBA image. It fetches a ZPixmap XImage of
 * the window's full size and decodes each 32-bit pixel with that image's own channel masks.
 */
#include "testing/teglo_x11_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <cstdint>

namespace teglo::testing {

Result<image::RGBAImage> GrabWindow(_XDisplay* display, unsigned long window) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, window, &attrs) == 0) return Fail("grab: XGetWindowAttributes failed");
  XImage* xi = XGetImage(display, window, 0, 0, static_cast<unsigned>(attrs.width),
                         static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (xi == nullptr) return Fail("grab: XGetImage failed");
  // The decoder below reads exactly four bytes per pixel, so any other layout fails here (a 16-bit
  // screen, for instance). The XImage is freed on this path too.
  if (xi->bits_per_pixel != 32 || xi->red_mask == 0 || xi->green_mask == 0 || xi->blue_mask == 0) {
    XDestroyImage(xi);
    return Fail("grab: unsupported pixel format");
  }
  // The rows are read as they came rather than through XGetPixel: tests grab whole windows while
  // they wait for what one shows, and a call per pixel made the grab cost more than the drawing.
  const auto red = static_cast<uint32_t>(xi->red_mask);
  const auto green = static_cast<uint32_t>(xi->green_mask);
  const auto blue = static_cast<uint32_t>(xi->blue_mask);
  // A mask's trailing zero count is where its channel begins. For example, a red mask of
  // 0x00FF0000 gives shift 16, so (p & red) >> 16 is the red byte.
  const int red_shift = std::countr_zero(red), green_shift = std::countr_zero(green);
  const int blue_shift = std::countr_zero(blue);
  const bool lsb_first = xi->byte_order == LSBFirst;
  image::RGBAImage img(image::Rect(0, 0, attrs.width, attrs.height));
  uint8_t* out = img.Pix().data();
  for (int y = 0; y < attrs.height; ++y) {
    const auto* in =
        reinterpret_cast<const uint8_t*>(xi->data) + static_cast<ptrdiff_t>(y) * xi->bytes_per_line;
    uint8_t* row = out + static_cast<size_t>(y) * img.Stride();
    for (int x = 0; x < attrs.width; ++x, in += 4, row += 4) {
      // The four bytes are assembled in the image's own byte order, so the masks apply the same
      // way whichever order the server sends.
      const uint32_t p =
          lsb_first ? uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24
                    : uint32_t{in[3]} | uint32_t{in[2]} << 8 | uint32_t{in[1]} << 16 | uint32_t{in[0]} << 24;
      row[0] = static_cast<uint8_t>((p & red) >> red_shift);
      row[1] = static_cast<uint8_t>((p & green) >> green_shift);
      row[2] = static_cast<uint8_t>((p & blue) >> blue_shift);
      // The X pixel's remaining bits are not read, so every output pixel is opaque.
      row[3] = 255;
    }
  }
  XDestroyImage(xi);
  return img;
}

}  // namespace teglo::testing
