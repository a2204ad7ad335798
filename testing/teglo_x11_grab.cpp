#include "testing/teglo_x11_grab.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>

namespace teglo::testing {

Result<image::RGBAImage> GrabWindow(_XDisplay* display, unsigned long window) {
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display, window, &attrs) == 0) return Fail("grab: XGetWindowAttributes failed");
  XImage* xi = XGetImage(display, window, 0, 0, static_cast<unsigned>(attrs.width),
                         static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (xi == nullptr) return Fail("grab: XGetImage failed");
  if (xi->bits_per_pixel != 32 || xi->red_mask == 0 || xi->green_mask == 0 || xi->blue_mask == 0) {
    XDestroyImage(xi);
    return Fail("grab: unsupported pixel format");
  }
  auto channel = [](unsigned long pixel, unsigned long mask) {
    return static_cast<uint8_t>((pixel & mask) >> std::countr_zero(mask));
  };
  image::RGBAImage img(image::Rect(0, 0, attrs.width, attrs.height));
  for (int y = 0; y < attrs.height; ++y) {
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(xi, x, y);
      img.Set(x, y, {channel(p, xi->red_mask), channel(p, xi->green_mask), channel(p, xi->blue_mask), 255});
    }
  }
  XDestroyImage(xi);
  return img;
}

}  // namespace teglo::testing
