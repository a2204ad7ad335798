// The window's edge cases against the test compositor, a real wire-protocol peer for what weston
// does not send: output scales and their changes, decoration modes, a compositor close, missing
// globals, activation, the mode table and the size limits. No pixels: CustomRenderer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "teglo/app/wayland/display.h"
#include "teglo/app/wayland/edge_fixture.h"
#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "testing/teglo_scripted_driver.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/server.h"

namespace teglo::app::wayland {
namespace {

using WaylandWindowEdgeTest = EdgeFixture;

TEST_F(WaylandWindowEdgeTest, OutputScalesSetTheBufferScaleAndFrameSize) {
  wl::ServerOptions o;
  o.output_scales = {2};
  Start(o);
  Window w;
  FrameEvent f = Open(w, {Size(unit::Dp(100), unit::Dp(50))});
  // Created at the largest output scale: buffer scale 2, the metric twice the desktop's factor.
  EXPECT_TRUE(server_->Saw("wl_surface.set_buffer_scale 2"));
  const float base = f.Metric.PxPerDp / 2;
  EXPECT_EQ(base, DetectUIScale());
  // A 0x0 configure left the size to the window; a real one sets it in surface units.
  server_->ConfigureToplevel(300, 200);
  f = NextFrame(w);
  EXPECT_EQ(f.Size, (image::Point{600, 400}));
  // A scale-3 output appears (the window binds it at its next step); the surface enters both:
  // the buffer scale goes up to the larger one.
  int big = server_->AddOutput(3);
  auto output_binds = [&] {
    auto b = server_->Binds();
    return std::ranges::count(b, std::string("wl_output"), &wl::Server::Bind::interface);
  };
  for (int i = 0; i < 50 && output_binds() < 2; ++i) {
    server_->ConfigureToplevel(0, 0);
    NextFrame(w);
  }
  ASSERT_EQ(output_binds(), 2);
  server_->EnterOutput(0);
  server_->EnterOutput(big);
  for (int i = 0; i < 50 && f.Metric.PxPerDp != 3 * base; ++i) f = NextFrame(w);
  EXPECT_TRUE(SawFlushed(w, "wl_surface.set_buffer_scale 3"));
  EXPECT_EQ(f.Metric.PxPerDp, 3 * base);
  EXPECT_EQ(f.Size, (image::Point{900, 600}));
  // Leaving it: back to 2. Leaving every output and the output going away: the last scale stays.
  server_->EnterOutput(big, false);
  for (int i = 0; i < 50 && f.Metric.PxPerDp != 2 * base; ++i) f = NextFrame(w);
  EXPECT_EQ(f.Metric.PxPerDp, 2 * base);
  server_->EnterOutput(0, false);
  server_->RemoveOutput(big);
  server_->ConfigureToplevel(0, 0);
  f = NextFrame(w);
  EXPECT_EQ(f.Metric.PxPerDp, 2 * base);
}

TEST_F(WaylandWindowEdgeTest, ServerSideDecorationsAreFollowedOnce) {
  wl::ServerOptions o;
  o.decoration_mode = 2;
  Start(o);
  Window w;
  w.Option({CustomRenderer(true), Decorated(true)});
  Event e = Until(w, [](const Event& e) {
    auto* c = std::get_if<ConfigEvent>(&e);
    return c != nullptr && c->Config.Decorated;
  });
  EXPECT_TRUE(std::get<ConfigEvent>(e).Config.Decorated);
  // No mode is ever asked for.
  EXPECT_FALSE(server_->Saw("zxdg_toplevel_decoration_v1.set_mode"));
  // Client side again: the toolkit decorates.
  server_->ConfigureDecoration(1);
  server_->ConfigureToplevel(0, 0);
  NextFrame(w);
}

TEST_F(WaylandWindowEdgeTest, ACompositorCloseEndsWithTheViewGoneAndNoError) {
  Start({});
  Window w;
  Open(w, {Title("Closed")});
  EXPECT_TRUE(SawOnce("xdg_toplevel.set_title Closed"));
  server_->CloseToplevel();
  bool view_gone = false;
  for (;;) {
    Event e = w.Event();
    if (auto* v = std::get_if<WaylandViewEvent>(&e)) view_gone = !v->Valid();
    if (auto* d = std::get_if<DestroyEvent>(&e)) {
      EXPECT_FALSE(d->Err.has_value()) << d->Err->Text();
      break;
    }
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      NewContext(ops_, *f);
      f->Frame(ops_);
    }
  }
  EXPECT_TRUE(view_gone);
}

TEST_F(WaylandWindowEdgeTest, ARaiseWithoutAnInputSerialStillCommitsAToken) {
  wl::ServerOptions o;
  o.activation = true;
  Start(o);
  Window w;
  Open(w, {});
  w.Perform(io::system::Action::kRaise);
  w.Invalidate();
  EXPECT_TRUE(zorvik::testing::WaitFor([&] {
    w.Invalidate();
    NextFrame(w);
    return server_->Saw("xdg_activation_v1.activate token-1");
  }));
  EXPECT_TRUE(server_->Saw("xdg_activation_token_v1.commit"));
  EXPECT_FALSE(server_->Saw("xdg_activation_token_v1.set_serial"));
}

TEST_F(WaylandWindowEdgeTest, ModesAndSizeLimits) {
  Start({});
  Window w;
  Open(w, {Size(unit::Dp(100), unit::Dp(80)), MinSize(unit::Dp(50), unit::Dp(40))});
  EXPECT_TRUE(SawFlushed(w, "xdg_toplevel.set_min_size 50 40"));
  // A zero minimum is not sent: the earlier one stays.
  w.Option({MinSize(unit::Dp(0), unit::Dp(0))});
  w.Option({Mode(WindowMode::kMaximized)});
  auto config_with = [](WindowMode m) {
    return [m](const Event& e) {
      auto* c = std::get_if<ConfigEvent>(&e);
      return c != nullptr && c->Config.Mode == m;
    };
  };
  Until(w, config_with(WindowMode::kMaximized));
  EXPECT_TRUE(SawFlushed(w, "xdg_toplevel.set_maximized"));
  w.Option({Mode(WindowMode::kWindowed)});
  Event e = Until(w, config_with(WindowMode::kWindowed));
  EXPECT_TRUE(SawFlushed(w, "xdg_toplevel.unset_maximized"));
  EXPECT_EQ(std::get<ConfigEvent>(e).Config.Size, (image::Point{100, 80}));  // the saved size
  w.Option({Mode(WindowMode::kFullscreen)});
  Until(w, config_with(WindowMode::kFullscreen));
  EXPECT_TRUE(SawFlushed(w, "xdg_toplevel.set_fullscreen"));
  w.Option({Mode(WindowMode::kMinimized)});  // from fullscreen: nothing
  w.Option({Mode(WindowMode::kWindowed)});
  Until(w, config_with(WindowMode::kWindowed));
  EXPECT_TRUE(SawFlushed(w, "xdg_toplevel.unset_fullscreen"));
  EXPECT_FALSE(server_->Saw("xdg_toplevel.set_minimized"));
  EXPECT_FALSE(server_->Saw("xdg_toplevel.set_min_size 0 0"));
}

TEST_F(WaylandWindowEdgeTest, EachMissingGlobalIsACreationError) {
  struct Case {
    const char* omit;
    const char* want;
  } cases[] = {
      {"wl_compositor", "wayland: no compositor available"},
      {"xdg_wm_base", "wayland: no xdg_wm_base available"},
      {"wl_shm", "wayland: no wl_shm available"},
      {"wl_output", "wayland: no outputs available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.omit);
    wl::ServerOptions o;
    o.omit = {c.omit};
    server_.reset();
    Start(o);
    Window w;
    w.Option({CustomRenderer(true)});
    Event e = w.Event();
    auto* d = std::get_if<DestroyEvent>(&e);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->Err.has_value());
    EXPECT_EQ(d->Err->Text(), c.want);
  }
  // With a second driver registered, the factory goes on to it.
  auto platform = std::make_shared<teglo::testing::ScriptedPlatform>();
  platform->auto_frames = true;
  platform->Install();
  SetWaylandDriver(&NewWindow);
  Window w;
  w.Option({CustomRenderer(true), Title("Fallback")});
  Event e = Until(w, [](const Event& e) { return std::holds_alternative<ConfigEvent>(e); });
  EXPECT_EQ(std::get<ConfigEvent>(e).Config.Title, "Fallback");
  teglo::testing::ScriptedPlatform::Uninstall();
}

}  // namespace
}  // namespace teglo::app::wayland
