// The smallest drawing application, for the ink tests and the ink-latency benchmark: one window
// covering the whole X screen, white, that paints a 4 × 4 black dot at every pointer position it
// is told of (motion and button presses), pixels x - 2 .. x + 1 and y - 2 .. y + 1, and flushes
// as soon as it has no further event queued. Plain Xlib: no toolkit, no compositor, no double
// buffering, so the dot is in the X server's framebuffer one request after the event.
//
// It needs no window manager (the window is override-redirect) and hides the pointer over its
// window, so that no cursor image covers a dot. Once the window is mapped and exposed it prints
// "ready <window id>".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::printf("error cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen);
  const int h = DisplayHeight(d, screen);

  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, screen);
  attrs.override_redirect = True;
  attrs.event_mask = PointerMotionMask | ButtonPressMask | ExposureMask;
  // An empty cursor: the pointer shows nothing over the canvas.
  const Pixmap blank = XCreatePixmap(d, root, 1, 1, 1);
  XColor black{};
  attrs.cursor = XCreatePixmapCursor(d, blank, blank, &black, &black, 0, 0);
  const Window win = XCreateWindow(d, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                   CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWOverrideRedirect | CWEventMask | CWCursor, &attrs);
  XStoreName(d, win, "ink");
  const GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, BlackPixel(d, screen));
  XMapRaised(d, win);

  bool ready = false;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    int x = 0, y = 0;
    bool dot = false;
    if (ev.type == MotionNotify) {
      x = ev.xmotion.x;
      y = ev.xmotion.y;
      dot = true;
    } else if (ev.type == ButtonPress) {
      x = ev.xbutton.x;
      y = ev.xbutton.y;
      dot = true;
    } else if (ev.type == Expose && !ready) {
      XSync(d, False);
      std::printf("ready %lu\n", win);
      std::fflush(stdout);
      ready = true;
    }
    if (dot) XFillRectangle(d, win, gc, x - 2, y - 2, 4, 4);
    // Events already read are drawn before anything goes out; then everything goes at once.
    if (dot && XQLength(d) == 0) XFlush(d);
  }
}
