#include "teglo/app/wayland/window.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "teglo/app/driver_contract.h"
#include "teglo/gpu/backends/backends.h"
#include "testing/gpu/headless_egl.h"
#include "testing/regex.h"
#include "testing/stderr_to_file.h"
#include "testing/teglo_weston_shot.h"
#include "testing/temp_dir.h"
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
    // The windows' EGL displays would unload Mesa's driver with the last of them.
    auto kept = gputest::KeepEglDriverLoaded();
    ASSERT_TRUE(kept) << kept.error().Text();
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

// On weston headless with desktop-shell and its debug protocols: the globals are bound at the
// driver's own versions though weston announces higher ones, the toplevel has the application id
// and title, and a frame filled with one colour shows on the output.
TEST(WaylandWindowShownTest, BindsItsVersionsNamesItselfAndShowsItsFrame) {
  gpu::driver::RegisterBackends();
  // The window's EGL display would unload Mesa's driver when the window goes, as in WestonTraits.
  auto kept = gputest::KeepEglDriverLoaded();
  ASSERT_TRUE(kept) << kept.error().Text();
  zorvik::testing::WestonOptions opts;
  opts.debug = true;
  std::string error;
  auto weston = WestonServer::Start(opts, &error);
  ASSERT_NE(weston, nullptr) << error;
  setenv("WAYLAND_DISPLAY", weston->socket_path().c_str(), 1);
  setenv("WAYLAND_DEBUG", "client", 1);
  SetWaylandDriver(&NewWindow);
  SetX11Driver({});
  SetID("zorvik-wayland-test");
  zorvik::testing::TempDir dir;
  const image::NRGBA kColour{0x20, 0xc0, 0x60, 0xff};
  Window w;
  op::Ops ops;
  image::Point size{};
  {
    zorvik::testing::StderrToFile capture(dir / "wayland-debug.log");
    w.Option({Title("Hello Wayland"), Size(unit::Dp(200), unit::Dp(120))});
    for (int frames = 0; frames < 2;) {
      Event e = w.Event();
      ASSERT_FALSE(std::holds_alternative<DestroyEvent>(e));
      auto* f = std::get_if<FrameEvent>(&e);
      if (f == nullptr) continue;
      NewContext(ops, *f);
      size = f->Size;
      op::paint::FillShape(ops, kColour, op::clip::Rect{{{0, 0}, size}}.Op());
      f->Frame(ops);
      if (++frames == 1) w.Invalidate();
    }
  }
  unsetenv("WAYLAND_DEBUG");
  std::string log = zorvik::testing::ReadFile(dir / "wayland-debug.log");
  // Announced and bound versions by interface.
  std::map<std::string, int> announced, bound;
  static const zorvik::testing::Regex kGlobal(R"re(wl_registry@\d+\.global\(\d+, "(\w+)", (\d+)\))re");
  static const zorvik::testing::Regex kBind(R"re(wl_registry@\d+\.bind\(\d+, "(\w+)", (\d+),)re");
  for (const auto& m : kGlobal.FindAll(log)) announced[m[1]] = std::stoi(m[2]);
  for (const auto& m : kBind.FindAll(log)) bound[m[1]] = std::stoi(m[2]);
  EXPECT_EQ(bound, (std::map<std::string, int>{{"wl_compositor", 3},
                                               {"wl_data_device_manager", 3},
                                               {"wl_output", 2},
                                               {"wl_shm", 1},
                                               {"xdg_wm_base", 1}}))
      << log.substr(0, 4000);
  EXPECT_GT(announced["wl_compositor"], 3);
  EXPECT_GT(announced["xdg_wm_base"], 1);
  EXPECT_GT(announced["wl_output"], 2);
  EXPECT_EQ(announced.count("wl_seat"), 0u);  // headless: no seat, and the window opened all the same
  EXPECT_NE(log.find(R"(.set_app_id("zorvik-wayland-test"))"), std::string::npos);
  EXPECT_NE(log.find(R"(.set_title("Hello Wayland"))"), std::string::npos);

  // The screenshot shows the frame somewhere (desktop-shell places the window).
  ASSERT_GT(size.X, 0);
  int64_t want = size.X * size.Y;
  EXPECT_GE(teglo::testing::ShownPixels(*weston, kColour, want), want) << "pixels of the frame's colour";
}

}  // namespace

}  // namespace teglo::app::wayland

namespace teglo::app::contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Weston, DriverContract, ::testing::Types<wayland::WestonTraits>);
}  // namespace teglo::app::contract
