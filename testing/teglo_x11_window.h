// A toolkit window on the X11 driver of a test's own Xvfb display, drawn with EGL on llvmpipe,
// its loop pumped by the test (teglo_window_pump.h), for end-to-end tests of what a window shows
// and the X input it takes.
//
//   class FieldX11Test : public teglo::testing::X11EglWindowTest {
//     void DrawFrame(app::FrameEvent& f) override {
//       layout::Context gtx = app::NewContext(ops_, f);
//       ...  // lay out into ops_
//       f.Frame(ops_);
//     }
//   };
//   TEST_F(FieldX11Test, Draws) {
//     w_.Option({app::Size(unit::Dp(300), unit::Dp(100))});
//     ASSERT_TRUE(Pump([&] { return frames_ > 1; }));
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "teglo/app/driver.h"
#include "teglo/app/window.h"
#include "teglo/app/x11/x11_test_display.h"
#include "teglo/op/ops.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::testing {

class X11EglWindowTest : public ::testing::Test {
 protected:
  explicit X11EglWindowTest(zorvik::testing::XvfbOptions screen = {}) : screen_(std::move(screen)) {}
  // Starts the display (DISPLAY names it, the X11 driver is the one registered), registers the
  // GPU back-ends, keeps Mesa's EGL driver loaded (the window's EGL display would unload it when
  // it closes) and has windows take EGL contexts.
  void SetUp() override;
  // Closes the window if it is still open and waits until it is gone; then undoes SetUp.
  void TearDown() override;

  // Draws one frame into ops_ and hands it over (f.Frame(ops_)).
  virtual void DrawFrame(app::FrameEvent& f) = 0;

  // Runs the window's loop until done() holds, the window is gone or 10 s have passed, waking it
  // every 50 ms; whether done() holds.
  bool Pump(const std::function<bool()>& done);

  app::x11::X11TestDisplay display_;
  app::Window w_;
  op::Ops ops_;
  app::X11ViewEvent view_{};  // the window's X11 view as the driver last reported it
  int frames_ = 0;            // frames drawn
  bool destroyed_ = false;
  std::string destroy_err_;  // why the window ended; "" for a close

 private:
  // One event of the window; false once it is gone.
  bool Step();

  zorvik::testing::XvfbOptions screen_;
};

}  // namespace teglo::testing
