// The smallest drawing application, for the ink tests and the ink-latency benchmark: one window
// covering the whole X screen, white, that paints a 4 × 4 black dot at every pointer position it
// is told of (motion and button presses), pixels x - 2 .. x + 1 and y - 2 .. y + 1, and flushes
// as soon as it has no further event queued. Plain Xlib: no toolkit, no compositor, no double
// buffering, so the dot is in the X server's framebuffer one request after the event.
//
// It needs no window manager (the window is override-redirect) and hides the pointer over its
// window, so that no cursor image covers a dot. Once the window is mapped and exposed it prints
// "ready <window id>". With --stamps it then prints "dot X Y NS" for every dot once it is flushed,
// NS being the CLOCK_MONOTONIC nanoseconds at which the event was read: a drawing application
// holds the pointer grabbed while a button is down, so only it can tell when its events came.
#include <time.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct Dot {
  int x, y;
  int64_t read_ns;
};

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stamps = argc > 1 && std::strcmp(argv[1], "--stamps") == 0;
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
  std::vector<Dot> drawn;
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    const int64_t read_ns = stamps ? MonotonicNs() : 0;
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
    if (dot) {
      XFillRectangle(d, win, gc, x - 2, y - 2, 4, 4);
      if (stamps) drawn.push_back({x, y, read_ns});
    }
    // Events already read are drawn before anything goes out; then everything goes at once.
    if (dot && XQLength(d) == 0) {
      XFlush(d);
      for (const Dot& k : drawn) std::printf("dot %d %d %lld\n", k.x, k.y, static_cast<long long>(k.read_ns));
      if (!drawn.empty()) std::fflush(stdout);
      drawn.clear();
    }
  }
}
