// A toolkit window on the Wayland driver inside weston nested in Xvfb, for end-to-end tests of
// Wayland windows with a real compositor: the test pumps the window's loop itself, and programs
// that act on the X display (xdotool: pointer and keys, which weston's real seat hands on) or on
// weston (wl-clipboard) run while that loop goes on.
//
//   class MyTest : public teglo::testing::WestonWindowTest {
//     void SetUp() override { StartWeston({.shell = "kiosk-shell.so"}); }
//   };
//   TEST_F(MyTest, Clicks) {
//     w_.Option({app::Title("T")});
//     ASSERT_TRUE(Pump([&] { return frames_ > 0; }));
//     Xdotool({"mousemove", "10", "10", "click", "1"});
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "teglo/app/window.h"
#include "teglo/base/error.h"
#include "teglo/image/image.h"
#include "teglo/op/ops.h"
#include "testing/child_process.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::testing {

class WestonWindowTest : public ::testing::Test {
 protected:
  struct WestonSetup {
    // The X screen's and weston's output size.
    int width = 640;
    int height = 480;
    // weston's shell module; empty: its default, desktop-shell.
    std::string shell = {};
    // The contents of weston.ini; empty: none.
    std::string config = {};
  };

  // Starts Xvfb and weston nested in it, points WAYLAND_DISPLAY at weston and has windows made
  // by the Wayland driver. A failure to start fails the test (check HasFatalFailure after it).
  void StartWeston(const WestonSetup& setup);
  // Drops the driver and stops weston and Xvfb.
  void TearDown() override;

  // Draws one frame; the default paints the whole frame in kFill (kiosk-shell shows and focuses a
  // window only once it has content).
  virtual void DrawFrame(app::FrameEvent& f);
  // What a failed wait adds to its message.
  virtual std::string Describe() const { return {}; }

  // Runs the window's loop until done() holds, the window is gone or 20 s passed; whether done()
  // holds. Another thread wakes the loop every 20 ms, so a condition that nothing in the loop
  // would wake for is still seen. A window that ends fails the test unless expect_destroy_ is set.
  bool Pump(const std::function<bool()>& done);
  // Runs a program to its end (20 s at most) while the window's loop goes on.
  zorvik::testing::ChildResult RunWhilePumping(zorvik::testing::ChildOptions o);
  // Runs xdotool on the X display with the arguments; it must succeed.
  void Xdotool(std::vector<std::string> args);

  static constexpr image::NRGBA kFill{40, 80, 120, 255};

  std::unique_ptr<zorvik::testing::XvfbServer> xvfb_;
  std::unique_ptr<zorvik::testing::WestonServer> weston_;
  app::Window w_;
  op::Ops ops_;
  int frames_ = 0;
  image::Point frame_{};  // the last frame's size
  app::Config config_{};
  bool destroyed_ = false;
  std::optional<Error> destroy_err_;
  bool expect_destroy_ = false;
};

}  // namespace teglo::testing
