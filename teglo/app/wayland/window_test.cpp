#include "teglo/app/wayland/window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "teglo/app/driver_contract.h"
#include "teglo/gpu/backends/backends.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::app::wayland {

using zorvik::testing::WestonServer;

// weston headless per test, the Wayland driver registered and the only one.
struct WestonTraits {
  static std::unique_ptr<WestonServer>& Weston() {
    static std::unique_ptr<WestonServer> w;
    return w;
  }
  static void SetUp() {
    gpu::driver::RegisterBackends();
    std::string error;
    Weston() = WestonServer::Start({}, &error);
    ASSERT_NE(Weston(), nullptr) << error;
    setenv("WAYLAND_DISPLAY", Weston()->socket_path().c_str(), 1);
    SetWaylandDriver(&NewWindow);
    SetX11Driver({});
  }
  static void TearDown() {
    SetWaylandDriver({});
    Weston().reset();
  }
  static std::vector<Option> Options() { return {}; }
};

namespace {

TEST(WaylandCursorTest, NamesAndThemeSize) {
  using C = io::pointer::Cursor;
  EXPECT_EQ(XCursorName(C::kDefault), "left_ptr");
  EXPECT_EQ(XCursorName(C::kNone), "");
  EXPECT_EQ(XCursorName(C::kText), "xterm");
  EXPECT_EQ(XCursorName(C::kNorthSouthResize), "sb_v_double_arrow");
  EXPECT_EQ(XCursorName(C::kRowResize), "sb_v_double_arrow");
  EXPECT_EQ(XCursorName(C::kNorthWestSouthEastResize), "bd_double_arrow");
  struct Case {
    const char* env;
    int want;
  } cases[] = {{nullptr, 32}, {"", 32}, {"24", 24}, {"48", 48}, {"big", 32}, {"24px", 32}, {"-8", -8}};
  for (const Case& c : cases) EXPECT_EQ(CursorThemeSize(c.env), c.want) << (c.env ? c.env : "unset");
}

class WaylandWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { WestonTraits::SetUp(); }
  void TearDown() override { WestonTraits::TearDown(); }
  op::Ops ops_;
};

TEST_F(WaylandWindowTest, AWindowEndsWithTheDisplayGoneErrorWhenTheCompositorDies) {
  Window w;
  w.Option({Title("Dies")});
  // The view first, then frames on the real renderer.
  bool view = false;
  for (int frames = 0; frames < 2;) {
    Event e = w.Event();
    if (auto* v = std::get_if<WaylandViewEvent>(&e)) view = v->Valid();
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      NewContext(ops_, *f);
      f->Frame(ops_);
      ++frames;
      if (frames == 1) w.Invalidate();
    }
    ASSERT_FALSE(std::holds_alternative<DestroyEvent>(e));
  }
  EXPECT_TRUE(view);
  WestonTraits::Weston()->Stop();
  bool view_gone = false;
  for (;;) {
    Event e = w.Event();
    if (auto* v = std::get_if<WaylandViewEvent>(&e)) view_gone = !v->Valid();
    if (auto* d = std::get_if<DestroyEvent>(&e)) {
      ASSERT_TRUE(d->Err.has_value());
      EXPECT_EQ(d->Err->Text(), "wayland: display file descriptor gone");
      break;
    }
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      NewContext(ops_, *f);
      f->Frame(ops_);
    }
  }
  EXPECT_TRUE(view_gone);
}

}  // namespace

}  // namespace teglo::app::wayland

namespace teglo::app::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Weston, DriverContract, ::testing::Types<wayland::WestonTraits>);
}  // namespace teglo::app::contract
