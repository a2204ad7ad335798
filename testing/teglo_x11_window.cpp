/*
 * Runs the X11/EGL window fixture. SetUp makes the display, back-ends and EGL context constructor
 * ready before any window opens. Step hands each event to DrawFrame or records the view or the
 * destruction. TearDown closes the window and pumps until the DestroyEvent arrives, and only then
 * clears the constructor and stops the display.
 */
#include "testing/teglo_x11_window.h"

#include <chrono>
#include <variant>

#include "teglo/app/x11/x11.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/io/system.h"
#include "testing/gpu/headless_egl.h"
#include "testing/teglo_window_pump.h"

namespace teglo::testing {

void X11EglWindowTest::SetUp() {
  std::string err;
  display_ = app::x11::X11TestDisplay::Start(&err, screen_);
  ASSERT_TRUE(display_.server) << err;
  gpu::driver::RegisterBackends();
  auto kept = gputest::KeepEglDriverLoaded();
  ASSERT_TRUE(kept) << kept.error().Text();
  app::x11::SetContextConstructor(&app::x11::NewEGLContext);
}

void X11EglWindowTest::TearDown() {
  if (!destroyed_) {
    w_.Perform(io::system::Action::kClose);
    // The close takes effect only as a DestroyEvent read by Step, so the loop must keep running
    // until then.
    Pump([&] { return destroyed_; });
  }
  app::x11::SetContextConstructor({});
  display_.Stop();
}

bool X11EglWindowTest::Pump(const std::function<bool()>& done) {
  return PumpWindow(w_, done, [this] { return Step(); }, {.tick = std::chrono::milliseconds(50)});
}

bool X11EglWindowTest::Step() {
  app::Event e = w_.Event();
  if (auto* f = std::get_if<app::FrameEvent>(&e)) {
    DrawFrame(*f);
    ++frames_;
  } else if (auto* v = std::get_if<app::X11ViewEvent>(&e)) {
    view_ = *v;
  } else if (auto* d = std::get_if<app::DestroyEvent>(&e)) {
    destroyed_ = true;
    destroy_err_ = d->Err ? d->Err->Text() : "";
    return false;
  }
  return true;
}

}  // namespace teglo::testing
