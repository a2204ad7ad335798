// The Wayland window's configures, decoration modes and frame pacing against the test compositor:
// a configure without a size, a decoration mode sent again, and an animating window that draws
// once per frame callback the compositor releases (the compositor holds them until the test says).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/titlebar.h"
#include "teglo/app/wayland/edge_fixture.h"
#include "teglo/op/op.h"
#include "testing/wait_for.h"

namespace teglo::app::wayland {
namespace {

using namespace std::chrono_literals;

// The toolkit's own title bar, reduced to its height.
class PlainBar final : public TitleBar {
 public:
  static constexpr float kHeight = 24;
  unit::Dp Measure() override { return unit::Dp(kHeight); }
  void SetColors(const BarColors&) override {}
  io::system::Action Update(const layout::Context&) override { return {}; }
  layout::Dimensions Layout(const layout::Context& gtx, io::system::Action, std::string_view, bool) override {
    return {image::Point{gtx.Constraints.Max.X, gtx.Dp(unit::Dp(kHeight))}};
  }
};

class WaylandWindowFrameTest : public EdgeFixture {
 protected:
  void TearDown() override {
    SetTitleBar(nullptr);
    EdgeFixture::TearDown();
  }

  int Count(const std::string& prefix) {
    auto r = server_->Requests();
    return static_cast<int>(std::ranges::count_if(r, [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  // The requests that start with prefix.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (std::string& l : server_->Requests()) {
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }
  // For each acknowledged configure in order: whether the window renewed its opaque region while
  // handling it (the region is set before the acknowledgement, since the toplevel's configure
  // comes before its xdg surface's).
  std::vector<bool> OpaqueRegionPerConfigure() {
    std::vector<bool> out;
    bool opaque = false;
    for (const std::string& l : server_->Requests()) {
      if (l == "wl_surface.set_opaque_region") opaque = true;
      if (l.starts_with("xdg_surface.ack_configure ")) out.push_back(std::exchange(opaque, false));
    }
    return out;
  }
  // A configure round: a synchronised frame.
  FrameEvent Flush(Window& w) {
    server_->ConfigureToplevel(0, 0);
    return NextFrame(w);
  }
  // Until the compositor has every request the window made before: a ping, answered in the
  // window's next dispatch step and sent in the one after, follows them on the wire.
  void Sync(Window& w) {
    const uint32_t serial = ++pings_;
    server_->Ping(serial);
    Flush(w);
    Flush(w);
    EXPECT_TRUE(zorvik::testing::WaitFor([&] { return server_->Saw("xdg_wm_base.pong " + std::to_string(serial)); },
                                         std::chrono::seconds(10)));
  }
  uint32_t pings_ = 0;
};

TEST_F(WaylandWindowFrameTest, AConfigureWithoutASizeKeepsTheCurrentOne) {
  Start({});
  Window w;
  Open(w, {Size(unit::Dp(100), unit::Dp(80))});
  server_->ConfigureToplevel(300, 200);
  EXPECT_EQ(NextFrame(w).Size, (image::Point{300, 200}));
  // A side of 0 leaves the size to the window: the whole size stays.
  struct Case {
    int width, height;
  } cases[] = {{0, 0}, {0, 150}, {250, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    server_->ConfigureToplevel(c.width, c.height);
    EXPECT_EQ(NextFrame(w).Size, (image::Point{300, 200}));
  }
  server_->ConfigureToplevel(320, 240);
  EXPECT_EQ(NextFrame(w).Size, (image::Point{320, 240}));
  Sync(w);
  // The first configure (serial 1, which left the size to the window) found the region set at
  // creation; then 300x200 renews it, the three without a size do not, 320x240 does.
  std::vector<bool> opaque = OpaqueRegionPerConfigure();
  ASSERT_GE(opaque.size(), 6u);
  opaque.resize(6);
  EXPECT_EQ(opaque, (std::vector<bool>{true, true, false, false, false, true}));
}

TEST_F(WaylandWindowFrameTest, ADecorationModeSentAgainChangesNothing) {
  wl::ServerOptions o;
  o.decoration_mode = 2;  // server side from the start
  Start(o);
  // The toolkit's title bar: its height is what the window's size gains while the compositor
  // does not decorate.
  SetTitleBar([] { return std::make_unique<PlainBar>(); });
  Window w;
  Open(w, {Decorated(true), Size(unit::Dp(200), unit::Dp(100)), MinSize(unit::Dp(50), unit::Dp(40))});
  const image::Point server_side = Flush(w).Size;
  EXPECT_EQ(server_side, (image::Point{200, 100}));
  // The same mode again: the size and the size limits stay.
  server_->ConfigureDecoration(2);
  EXPECT_EQ(Flush(w).Size, server_side);
  // Client side: the toolkit's bar comes back (the frame's content stays 200x100 below it).
  server_->ConfigureDecoration(1);
  const image::Point client_side = Flush(w).Size;
  EXPECT_EQ(client_side, (image::Point{200, 124}));
  server_->ConfigureDecoration(1);
  EXPECT_EQ(Flush(w).Size, client_side);
  Sync(w);
  // Minimum sizes: with the bar's allowance at creation, without it under server-side
  // decorations, with it again on the way back; nothing for the repeats.
  EXPECT_EQ(Lines("xdg_toplevel.set_min_size "),
            (std::vector<std::string>{"xdg_toplevel.set_min_size 50 64", "xdg_toplevel.set_min_size 50 40",
                                      "xdg_toplevel.set_min_size 50 64"}));
}

TEST_F(WaylandWindowFrameTest, AnAnimatingWindowDrawsOncePerFrameCallback) {
  wl::ServerOptions o;
  o.hold_frames = true;
  Start(o);
  Window w;
  std::atomic<bool> animate = false;
  on_frame_ = [&](io::input::Source src) {
    if (animate) src.Execute(op::InvalidateCmd{});
  };
  Open(w, {});
  auto frame_requests = [&] { return Count("wl_surface.frame"); };
  // The first synchronised draw came while the window still wanted its first frame, so it asked
  // for a callback; released now, after the window stopped animating, it draws nothing.
  Sync(w);
  const int base = frame_requests();
  EXPECT_EQ(server_->FrameDone(), base);
  // A helper releases the callbacks from the compositor's side once the window has made `requests`
  // frame requests; `releasing` says which release has begun (a frame can arrive before FrameDone
  // returns), `released` counts the callbacks released. When a request does not come, it closes
  // the window, so the main thread's wait ends in a failure, not a hang.
  std::atomic<int> releasing = 0;
  auto release_after = [&](int requests, std::atomic<int>& released) {
    return std::jthread([&, requests] {
      if (!zorvik::testing::WaitFor([&] { return frame_requests() >= base + requests; }, 10s)) {
        ADD_FAILURE() << "frame request " << requests << " never came";
        server_->CloseToplevel();
        return;
      }
      releasing = requests;
      released += server_->FrameDone();
    });
  };

  // A frame that asks for the next one starts the animation: the window draws at once and asks
  // for a frame callback.
  animate = true;
  Flush(w);
  NextFrame(w);
  // Each further frame waits for the compositor to release the callback of the one before.
  std::atomic<int> released = 0;
  for (int k = 1; k <= 5; ++k) {
    std::jthread pacer = release_after(k, released);
    NextFrame(w);
    EXPECT_EQ(releasing.load(), k);
    pacer.join();
    EXPECT_EQ(released.load(), k);
  }
  // A synchronised draw (a configure) while a callback is pending replaces it: when both are
  // released, the replaced one draws nothing, the new one draws once.
  Flush(w);
  std::atomic<int> both = 0;
  {
    std::jthread pacer = release_after(7, both);
    animate = false;  // this frame asks for no further one: the animation ends after it
    NextFrame(w);
    EXPECT_EQ(releasing.load(), 7);
  }
  EXPECT_EQ(both.load(), 2);
  // The animation starts again (a wake-up) while the callback of the last animated draw is
  // still pending: nothing is drawn until it is released.
  animate = true;
  w.Perform(io::system::Action::kRaise);  // wakes the loop
  Event e = w.Event();
  EXPECT_TRUE(std::holds_alternative<WakeupEvent>(e)) << "a frame came while a callback was pending";
  {
    std::atomic<int> one = 0;
    std::jthread pacer = release_after(8, one);
    animate = false;
    NextFrame(w);
    EXPECT_EQ(releasing.load(), 8);
  }
  // The callback asked for by that draw, released once the animation is over, draws nothing:
  // the dispatch step that handles it (and then a ping) delivers no frame, so the pong goes out
  // and only the configure sent after it brings a frame.
  std::atomic<bool> configured = false;
  {
    std::jthread pacer([&] {
      std::atomic<int> last = 0;
      release_after(9, last).join();
      EXPECT_EQ(last.load(), 1);
      server_->Ping(77);
      EXPECT_TRUE(zorvik::testing::WaitFor([&] { return server_->Saw("xdg_wm_base.pong 77"); }, 10s));
      configured = true;
      server_->ConfigureToplevel(0, 0);
    });
    NextFrame(w);
    EXPECT_TRUE(configured.load()) << "a frame came without a callback";
  }
  Sync(w);
  // One request per animated draw: the first, five paced, the replacing one, the one after it
  // and the restarted one.
  EXPECT_EQ(frame_requests(), base + 9);
  // Animating again, a synchronised draw replaces the pending callback (the compositor holds
  // it); the window then closes before either is done: both are freed (a leak under ASan
  // otherwise).
  animate = true;
  Flush(w);
  NextFrame(w);
  Flush(w);
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return frame_requests() == base + 10; }, 10s));
}

}  // namespace
}  // namespace teglo::app::wayland
