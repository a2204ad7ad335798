// The material title bar end to end: a real toolkit window on the Wayland driver, in weston with
// desktop-shell nested on Xvfb (weston 10 offers no decoration manager, so the window draws its
// own bar), drawn by the real renderer on llvmpipe. weston shows its output in an X window at the
// root's origin, so a grab of the Xvfb root shows the window wherever desktop-shell placed it:
// the bar is found there by its accent colour, with the application's content right below it.
// xdotool drives the X pointer, which weston's real seat hands on to the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/io/pointer.h"
#include "teglo/material/decorations.h"
#include "teglo/material/material_testing.h"
#include "teglo/material/theme.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "testing/stderr_to_file.h"
#include "testing/teglo_weston_window.h"
#include "testing/teglo_x11_grab.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

namespace teglo::material {
namespace {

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

class TitleBarEndToEndTest : public teglo::testing::WestonWindowTest {
 protected:
  void SetUp() override {
    StartWeston({.width = 800, .height = 600, .shell = "desktop-shell.so"});
    if (HasFatalFailure()) return;
    // Clicking the close button ends the window: that is no failure here.
    expect_destroy_ = true;
    RegisterTitleBar();
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    app::WindowTesting::ObserveInput(w_, [this](const io::event::Event& e) {
      if (auto* p = std::get_if<io::pointer::Event>(&e)) {
        pointer_ += io::pointer::String(p->Kind) + " " + p->Position.String() + " b" +
                    std::to_string(static_cast<int>(p->Buttons)) + "; ";
      }
    });
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    app::SetTitleBar(nullptr);
    WestonWindowTest::TearDown();
  }

  // Frames are drawn with the content colour over the whole content area.
  void DrawFrame(app::FrameEvent& f) override {
    ops_.Reset();
    op::paint::FillShape(ops_, kContent, op::clip::Rect{{{0, 0}, f.Size}}.Op());
    f.Frame(ops_);
  }
  std::string Describe() const override { return Where() + "\n" + pointer_; }
  // The bar and the content as the screen shows them, once pred holds of them (pumping the loop
  // meanwhile); false after 20 s.
  bool Shown(const std::function<bool(const image::RGBAImage&)>& pred = {}) {
    return Pump([&] {
      Result<image::RGBAImage> img = teglo::testing::GrabWindow(dpy_, DefaultRootWindow(dpy_));
      if (!img) return false;
      bar_ = Box(*img, kDefaultPalette.ContrastBg);
      content_ = Box(*img, kContent);
      return frames_ > 0 && bar_ && content_ && content_->Size() == frame_ && (!pred || pred(*img));
    });
  }
  std::string Where() const {
    return (bar_ ? "bar " + bar_->String() : "no bar") + " " + (content_ ? "content " + content_->String() : "no content") +
           " frame " + frame_.String();
  }
  static std::string Str(int64_t v) { return std::to_string(v); }
  // weston's X11 back-end moves its pointer by the X pointer's steps from its own origin: one
  // move to the X origin puts both at the same place.
  void AlignPointers() { Xdotool({"mousemove", "0", "0"}); }

  Display* dpy_ = nullptr;
  std::optional<image::Rectangle> bar_, content_;
  std::string pointer_;  // what the window got of the pointer, for failure messages
};

TEST_F(TitleBarEndToEndTest, TheBarIsDrawnAboveTheContent) {
  w_.Option({app::Title("Zorvik"), app::Size(unit::Dp(300), unit::Dp(200))});
  ASSERT_TRUE(Shown()) << Where();
  EXPECT_EQ(frame_, (image::Point{300, 200}));
  EXPECT_EQ(bar_->Dx(), frame_.X);
  EXPECT_EQ(bar_->Min.X, content_->Min.X);
  // The content starts the measured bar height below the bar's top, right where the bar ends,
  // and all of it shows.
  EXPECT_EQ(content_->Min.Y - bar_->Min.Y, materialtest::BarDp());
  EXPECT_EQ(bar_->Max.Y, content_->Min.Y);
}

// A press on the title sends the toplevel's move request, and the drag moves the window by its
// distance.
TEST_F(TitleBarEndToEndTest, APressOnTheTitleMovesTheWindow) {
  zorvik::testing::TempDir dir;
  // libwayland reads the switch when it connects, and logs to standard error from then on.
  setenv("WAYLAND_DEBUG", "client", 1);
  zorvik::testing::StderrToFile capture(dir / "wayland-debug.log");
  w_.Option({app::Title("Zorvik"), app::Size(unit::Dp(300), unit::Dp(200))});
  ASSERT_TRUE(Shown()) << Where();
  unsetenv("WAYLAND_DEBUG");
  AlignPointers();
  const image::Rectangle before = *bar_;
  const image::Point title = before.Min.Add({30, 20});
  Xdotool({"mousemove", Str(title.X), Str(title.Y), "mousedown", "1"});
  ASSERT_TRUE(Pump([&] {
    return zorvik::testing::ReadFile(dir / "wayland-debug.log").find(".move(") != std::string::npos;
  }));
  Xdotool({"mousemove", Str(title.X + 60), Str(title.Y + 40), "mouseup", "1"});
  ASSERT_TRUE(Shown([&](const image::RGBAImage&) { return bar_->Min != before.Min; })) << Where();
  EXPECT_EQ(bar_->Min, before.Min.Add({60, 40})) << Where();
  EXPECT_EQ(config_.Mode, app::WindowMode::kWindowed);
}

// The maximise button maximises the window and turns into restore, which restores it; the close
// button ends the window without an error.
TEST_F(TitleBarEndToEndTest, ButtonsMaximiseRestoreAndClose) {
  w_.Option({app::Title("Zorvik"), app::Size(unit::Dp(300), unit::Dp(200))});
  ASSERT_TRUE(Shown()) << Where();
  AlignPointers();
  // The icon in the middle button: a filled top edge in the maximise icon (icon pixel (10, 6)),
  // the right edge of the first square in the restore icon (icon pixel (12, 10)).
  auto icon_pixel = [&](const image::RGBAImage& img, int64_t x, int64_t y) {
    return img.At(bar_->Max.X - 80 + 10 + x, bar_->Min.Y + 10 + y);
  };
  auto maximize_icon = [&](const image::RGBAImage& img) {
    return Is(icon_pixel(img, 10, 6), kDefaultPalette.ContrastFg) &&
           Is(icon_pixel(img, 12, 10), kDefaultPalette.ContrastBg);
  };
  auto restore_icon = [&](const image::RGBAImage& img) {
    return Is(icon_pixel(img, 10, 6), kDefaultPalette.ContrastBg) &&
           Is(icon_pixel(img, 12, 10), kDefaultPalette.ContrastFg);
  };
  ASSERT_TRUE(Shown(maximize_icon)) << Where();
  auto click_at = [&](image::Point p) { Xdotool({"mousemove", Str(p.X), Str(p.Y), "click", "1"}); };
  click_at({bar_->Max.X - 60, bar_->Min.Y + 20});
  ASSERT_TRUE(Pump([&] { return config_.Mode == app::WindowMode::kMaximized; })) << Where() << "\n" << pointer_;
  ASSERT_TRUE(Shown(restore_icon)) << Where();
  EXPECT_EQ(bar_->Dx(), 800);  // across the output
  click_at({bar_->Max.X - 60, bar_->Min.Y + 20});
  ASSERT_TRUE(Pump([&] { return config_.Mode == app::WindowMode::kWindowed; })) << Where() << "\n" << pointer_;
  ASSERT_TRUE(Shown(maximize_icon)) << Where();
  EXPECT_EQ(bar_->Dx(), 300);
  click_at({bar_->Max.X - 20, bar_->Min.Y + 20});
  ASSERT_TRUE(Pump([&] { return destroyed_; })) << Where() << "\n" << pointer_;
  EXPECT_FALSE(destroy_err_.has_value()) << destroy_err_->Text();
}

}  // namespace
}  // namespace teglo::material
