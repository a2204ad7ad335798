// A window's grab is the pixels the X server holds for it, each channel where the visual puts it.
#include "testing/teglo_x11_grab.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "testing/wl_test_compositor/fixture.h"

// Last: Xlib defines None, Status and Bool, which the headers above use as names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace teglo::testing {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A mapped window of w × h on the display's default screen.
Window MappedWindow(Display* dpy, int w, int h) {
  XSetWindowAttributes a{};
  a.event_mask = StructureNotifyMask;
  Window win =
      XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                    CopyFromParent, InputOutput, CopyFromParent, CWEventMask, &a);
  XMapWindow(dpy, win);
  XEvent ev{};
  do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
  while (ev.type != MapNotify);
  return win;
}

// Every pixel of a window whose width is odd and whose channels differ from pixel to pixel
// comes back where it was drawn, with its own red, green and blue, opaque.
TEST(GrabWindowTest, EveryPixelComesBackWithItsOwnChannels) {
  std::string error;
  auto x = zorvik::testing::XvfbServer::Start({.width = 64, .height = 64}, &error);
  ASSERT_TRUE(x) << error;
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(x->display().c_str()));
  ASSERT_TRUE(dpy);
  constexpr int kW = 37, kH = 9;
  const Window win = MappedWindow(dpy.get(), kW, kH);
  auto colour = [](int px, int py) {
    return image::RGBA{static_cast<uint8_t>(px * 7), static_cast<uint8_t>(py * 29 + px),
                       static_cast<uint8_t>(255 - px * 3), 255};
  };
  // The picture goes in through Xlib's own pixel encoding for the visual.
  Visual* visual = DefaultVisual(dpy.get(), DefaultScreen(dpy.get()));
  const int depth = DefaultDepth(dpy.get(), DefaultScreen(dpy.get()));
  XImage* src =
      XCreateImage(dpy.get(), visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr, kW, kH, 32, 0);
  ASSERT_NE(src, nullptr);
  src->data = static_cast<char*>(std::calloc(static_cast<size_t>(src->bytes_per_line) * kH, 1));
  auto place = [](unsigned long v, unsigned long mask) { return v << std::countr_zero(mask) & mask; };
  for (int py = 0; py < kH; ++py) {
    for (int px = 0; px < kW; ++px) {
      const image::RGBA c = colour(px, py);
      XPutPixel(src, px, py,
                place(c.R, src->red_mask) | place(c.G, src->green_mask) | place(c.B, src->blue_mask));
    }
  }
  GC gc = XCreateGC(dpy.get(), win, 0, nullptr);
  XPutImage(dpy.get(), win, gc, src, 0, 0, 0, 0, kW, kH);
  XFreeGC(dpy.get(), gc);
  XDestroyImage(src);
  XSync(dpy.get(), False);

  auto got = GrabWindow(dpy.get(), win);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Bounds(), image::Rect(0, 0, kW, kH));
  int wrong = 0;
  for (int py = 0; py < kH; ++py) {
    for (int px = 0; px < kW; ++px) {
      const image::RGBA want = colour(px, py), have = got->At(px, py);
      if (have != want && wrong++ < 5) {
        ADD_FAILURE() << "(" << px << "," << py << "): " << int{have.R} << " " << int{have.G} << " "
                      << int{have.B} << " " << int{have.A} << ", want " << int{want.R} << " " << int{want.G}
                      << " " << int{want.B} << " 255";
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A screen of two bytes a pixel is not taken for one of four.
TEST(GrabWindowTest, ASixteenBitScreenIsRefused) {
  std::string error;
  auto x = zorvik::testing::XvfbServer::Start({.width = 64, .height = 64, .depth = 16}, &error);
  ASSERT_TRUE(x) << error;
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(x->display().c_str()));
  ASSERT_TRUE(dpy);
  const Window win = MappedWindow(dpy.get(), 8, 8);
  auto got = GrabWindow(dpy.get(), win);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "grab: unsupported pixel format");
}

}  // namespace
}  // namespace teglo::testing
