/*
 * Draws on the root window from a second X client, so capture tests see pixels another program put
 * there. The constructor opens the display and makes one graphics context on the root. Fill paints
 * solid rectangles and Put uploads BGRA pictures, and both end with XSync so that a capture taken
 * afterwards sees the result.
 */
#include "src/screen/x11_testing.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace zorvik::screen::testutil {

Drawer::Drawer(const std::string& display) : dpy_(teglo::x11::OpenDisplay(display)) {
  if (dpy_) gc_ = XCreateGC(dpy_.get(), DefaultRootWindow(dpy_.get()), 0, nullptr);
}

Drawer::~Drawer() {
  if (dpy_ && gc_ != nullptr) XFreeGC(dpy_.get(), gc_);
}

void Drawer::Fill(const Rect& r, uint32_t rgb) {
  XSetForeground(dpy_.get(), gc_, rgb);
  XFillRectangle(dpy_.get(), DefaultRootWindow(dpy_.get()), gc_, r.x, r.y, static_cast<unsigned>(r.w),
                 static_cast<unsigned>(r.h));
  XSync(dpy_.get(), False);
}

void Drawer::Put(int x, int y, int w, int h, std::span<const uint8_t> bgra) {
  Display* d = dpy_.get();
  // XCreateImage takes a non-const data pointer, so the bytes are copied into a buffer that must
  // outlive XPutImage.
  std::vector<char> pixels(bgra.begin(), bgra.end());
  // 32 bits per pixel with rows of w * 4 bytes: w = 3 gives 12-byte rows with no padding.
  XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, pixels.data(),
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  if (img == nullptr) return;
  img->byte_order = LSBFirst;  // B, G, R, X in memory, whatever the client's own order
  XPutImage(d, DefaultRootWindow(d), gc_, img, 0, 0, x, y, static_cast<unsigned>(w),
            static_cast<unsigned>(h));
  XSync(d, False);
  // Detaching the data keeps XDestroyImage from freeing the vector's buffer.
  img->data = nullptr;  // the vector owns the pixels
  XDestroyImage(img);
}

}  // namespace zorvik::screen::testutil
