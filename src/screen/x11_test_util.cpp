/*
 * Opens its own X connection to the named display and fills rectangles on the root window with one
 * graphics context, which is created only when the display opened and freed only when it exists.
 */
#include "src/screen/x11_test_util.h"

#include <X11/Xlib.h>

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
  // Passing False keeps queued events, and the round trip means the server has drawn the rectangle
  // before Fill returns.
  XSync(dpy_.get(), False);
}

}  // namespace zorvik::screen::testutil
