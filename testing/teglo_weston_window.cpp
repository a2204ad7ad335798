/*
 * Runs a toolkit window against weston nested in Xvfb. StartWeston brings up both servers and
 * routes window creation to the Wayland driver. Pump drives the window's loop while it records
 * frames, configurations and a destruction. RunWhilePumping lets an outside program such as
 * xdotool act while that loop keeps going.
 */
#include "testing/teglo_weston_window.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "teglo/app/driver.h"
#include "teglo/app/wayland/window.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "testing/gpu/headless_egl.h"
#include "testing/teglo_window_pump.h"

namespace teglo::testing {

using std::chrono::milliseconds;

void WestonWindowTest::StartWeston(const WestonSetup& setup) {
  gpu::driver::RegisterBackends();
  // The window's EGL display would unload Mesa's driver when it closes.
  auto kept = gputest::KeepEglDriverLoaded();
  ASSERT_TRUE(kept) << kept.error().Text();
  std::string error;
  xvfb_ = zorvik::testing::XvfbServer::Start({.width = setup.width, .height = setup.height}, &error);
  ASSERT_NE(xvfb_, nullptr) << error;
  zorvik::testing::WestonOptions wo;
  wo.width = setup.width;
  wo.height = setup.height;
  wo.x11_display = xvfb_->display();
  wo.shell = setup.shell;
  wo.config = setup.config;
  weston_ = zorvik::testing::WestonServer::Start(wo, &error);
  ASSERT_NE(weston_, nullptr) << error;
  // Wayland clients started from this process, the window included, find weston through this
  // variable.
  setenv("WAYLAND_DISPLAY", weston_->socket_path().c_str(), 1);
  app::SetWaylandDriver(&app::wayland::NewWindow);
  app::SetX11Driver({});
}

void WestonWindowTest::TearDown() {
  app::SetWaylandDriver({});
  // Either server may be missing when StartWeston stopped early.
  if (weston_ != nullptr) weston_->Stop();
  if (xvfb_ != nullptr) xvfb_->Stop();
}

void WestonWindowTest::DrawFrame(app::FrameEvent& f) {
  app::NewContext(ops_, f);
  op::paint::FillShape(ops_, kFill, op::clip::Rect{{{0, 0}, f.Size}}.Op());
  f.Frame(ops_);
}

bool WestonWindowTest::Pump(const std::function<bool()>& done) {
  // A destroyed window has no loop to run, so only the condition is checked.
  if (destroyed_) return done();
  return PumpWindow(
      w_, done,
      [this] {
        app::Event e = w_.Event();
        if (auto* f = std::get_if<app::FrameEvent>(&e)) {
          ++frames_;
          frame_ = f->Size;
          DrawFrame(*f);
        } else if (auto* c = std::get_if<app::ConfigEvent>(&e)) {
          config_ = c->Config;
        } else if (auto* d = std::get_if<app::DestroyEvent>(&e)) {
          destroyed_ = true;
          destroy_err_ = d->Err;
          if (!expect_destroy_) ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "no error");
        }
        return !destroyed_;
      },
      {.tick = milliseconds(20), .limit = std::chrono::seconds(20)});
}

zorvik::testing::ChildResult WestonWindowTest::RunWhilePumping(zorvik::testing::ChildOptions o) {
  o.timeout = std::chrono::seconds(20);
  std::atomic<bool> done{false};
  zorvik::testing::ChildResult r;
  // The program runs on another thread because the window's loop must be pumped on this one. done
  // is atomic because the pump reads it here while that thread sets it.
  std::jthread t([&] {
    r = zorvik::testing::RunChild(o);
    done = true;
  });
  // A window that ended (its close button clicked) has no loop left to run.
  EXPECT_TRUE(Pump([&] { return done.load() || destroyed_; })) << Describe();
  // The join waits for the child's thread even when the pump gave up, and r is read only after it.
  t.join();
  return r;
}

void WestonWindowTest::Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  zorvik::testing::ChildOptions o;
  o.argv = std::move(args);
  // xdotool acts on the X display, whose input weston's seat passes on to the window.
  o.env["DISPLAY"] = xvfb_->display();
  zorvik::testing::ChildResult r = RunWhilePumping(std::move(o));
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace teglo::testing
