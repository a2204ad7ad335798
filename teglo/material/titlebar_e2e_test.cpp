// The material title bar end to end: a real toolkit window on the Wayland driver, in weston with
// desktop-shell nested on Xvfb (weston 10 offers no decoration manager, so the window draws its
// own bar), drawn by the real renderer on llvmpipe. weston shows its output in an X window, so a
// grab of the Xvfb root shows the window wherever desktop-shell placed it: the bar is found there
// by its accent colour, with the application's content right below it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/material/decorations.h"
#include "teglo/material/material_test_util.h"
#include "teglo/material/theme.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "testing/teglo_x11_grab.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

namespace teglo::material {
namespace {

using zorvik::testing::WestonServer;
using zorvik::testing::XvfbServer;

constexpr image::NRGBA kContent{0x20, 0xc0, 0x60, 0xff};

bool Is(image::RGBA p, image::NRGBA c, int tol = 2) {
  return std::abs(p.R - c.R) <= tol && std::abs(p.G - c.G) <= tol && std::abs(p.B - c.B) <= tol;
}

// Where a colour covers a rectangle of the image: the bounding box of its pixels, when every
// pixel inside that box that is not part of the bar's drawing has it (title and icons are drawn
// over the bar in its foreground colour, so only the box is checked).
std::optional<image::Rectangle> Box(const image::RGBAImage& img, image::NRGBA c) {
  image::Rectangle box{{INT64_MAX, INT64_MAX}, {INT64_MIN, INT64_MIN}};
  const image::Rectangle b = img.Bounds();
  int64_t n = 0;
  for (int64_t y = b.Min.Y; y < b.Max.Y; ++y) {
    for (int64_t x = b.Min.X; x < b.Max.X; ++x) {
      if (!Is(img.At(x, y), c)) continue;
      ++n;
      box = {{std::min(box.Min.X, x), std::min(box.Min.Y, y)}, {std::max(box.Max.X, x + 1), std::max(box.Max.Y, y + 1)}};
    }
  }
  if (n == 0) return std::nullopt;
  return box;
}

class TitleBarEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::driver::RegisterBackends();
    std::string error;
    xvfb_ = XvfbServer::Start({.width = 800, .height = 600}, &error);
    ASSERT_NE(xvfb_, nullptr) << error;
    zorvik::testing::WestonOptions wo;
    wo.width = 800;
    wo.height = 600;
    wo.x11_display = xvfb_->display();
    wo.shell = "desktop-shell.so";
    weston_ = WestonServer::Start(wo, &error);
    ASSERT_NE(weston_, nullptr) << error;
    setenv("WAYLAND_DISPLAY", weston_->socket_path().c_str(), 1);
    app::SetWaylandDriver(&app::wayland::NewWindow);
    app::SetX11Driver({});
    RegisterTitleBar();
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    app::SetTitleBar(nullptr);
    app::SetWaylandDriver({});
    weston_.reset();
    xvfb_.reset();
  }

  // Events until a frame, drawn with the content colour over the whole content area.
  app::FrameEvent Draw(app::Window& w) {
    for (;;) {
      app::Event e = w.Event();
      if (auto* d = std::get_if<app::DestroyEvent>(&e)) {
        ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "");
        return {};
      }
      if (auto* f = std::get_if<app::FrameEvent>(&e)) {
        ops_.Reset();
        op::paint::FillShape(ops_, kContent, op::clip::Rect{{{0, 0}, f->Size}}.Op());
        f->Frame(ops_);
        return *f;
      }
    }
  }
  Result<image::RGBAImage> Grab() { return teglo::testing::GrabWindow(dpy_, DefaultRootWindow(dpy_)); }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<WestonServer> weston_;
  Display* dpy_ = nullptr;
  op::Ops ops_;
};

TEST_F(TitleBarEndToEndTest, TheBarIsDrawnAboveTheContent) {
  app::Window w;
  w.Option({app::Title("Zorvik"), app::Size(unit::Dp(300), unit::Dp(200))});
  app::FrameEvent f = Draw(w);
  ASSERT_GT(f.Size.X, 0);
  w.Invalidate();
  f = Draw(w);
  // The bar: the accent across the window's width, its measured height tall; the content of the
  // frame's size right below it.
  std::optional<image::Rectangle> bar, content;
  const bool shown = zorvik::testing::WaitFor(
      [&] {
        Result<image::RGBAImage> img = Grab();
        if (!img) return false;
        bar = Box(*img, kDefaultPalette.ContrastBg);
        content = Box(*img, kContent);
        return bar && content && content->Dx() == f.Size.X && content->Dy() == f.Size.Y;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(shown) << (bar ? bar->String() : "no bar") << " " << (content ? content->String() : "no content")
                     << " frame " << f.Size.String() << " bar " << materialtest::BarDp();
  EXPECT_EQ(bar->Dx(), f.Size.X);
  EXPECT_EQ(bar->Min.X, content->Min.X);
  // The content starts the measured bar height below the bar's top, right where the bar ends,
  // and all of it shows.
  EXPECT_EQ(content->Min.Y - bar->Min.Y, materialtest::BarDp());
  EXPECT_EQ(bar->Max.Y, content->Min.Y);
  EXPECT_EQ(content->Size(), f.Size);
}

}  // namespace
}  // namespace teglo::material
