// The bridge from the fake /dev/uinput to XTest, driven by the real uinput back-end in this
// process (under the shim, forwarding to the bridge) on a private Xvfb: where the pointer lands
// and which buttons the X server holds after each injection.
#include "testing/uinput_x_bridge.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/input/uinput/uinput.h"
#include "testing/wl_test_compositor/fixture.h"

// Xlib last: its macros rename what follows.
#include <X11/Xlib.h>

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 320, kH = 200;

using ForwardFn = int (*)(const char*);

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto forward = reinterpret_cast<ForwardFn>(dlsym(RTLD_DEFAULT, "zorvik_fake_uinput_forward"));
    ASSERT_NE(forward, nullptr) << "not running under the fake_uinput shim";
    forward_ = forward;
    std::string why;
    x_ = XvfbServer::Start({.width = kW, .height = kH}, &why);
    ASSERT_TRUE(x_) << why;
    bridge_ = UinputXBridge::Start(x_->display(), &why);
    ASSERT_TRUE(bridge_) << why;
    ASSERT_EQ(forward_(bridge_->socket_path().c_str()), 0);
    auto in = input::uinput::New();
    ASSERT_TRUE(in) << in.error().Text();
    in_ = std::move(*in);
    dpy_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (forward_ != nullptr) forward_(nullptr);
    if (in_) (void)in_->Close();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // Waits for the reports the last injection wrote, then asks the X server where the pointer is
  // and which buttons are down.
  struct Pointer {
    int x = -1, y = -1;
    unsigned mask = 0;
  };
  Pointer After(size_t reports_before, size_t new_reports) {
    EXPECT_TRUE(bridge_->WaitForReports(reports_before + new_reports, 5s));
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask & (Button1Mask | Button2Mask | Button3Mask)};
  }
  size_t Played() const { return bridge_->Reports().size(); }

  ForwardFn forward_ = nullptr;
  std::unique_ptr<XvfbServer> x_;
  std::unique_ptr<UinputXBridge> bridge_;
  std::unique_ptr<input::Backend> in_;
  Display* dpy_ = nullptr;
};

TEST(BridgeMapping, AxisRangeSpansTheScreensPixels) {
  struct Case {
    int64_t v, min, max;
    int size, want;
  };
  const Case cases[] = {
      {0, 0, 65535, 1920, 0},         {65535, 0, 65535, 1920, 1919}, {32768, 0, 65535, 1920, 959},
      {-5, 0, 65535, 1920, 0},        {70000, 0, 65535, 1920, 1919}, {0, -100, 100, 201, 100},
      {100, -100, 100, 201, 200},     {7, 7, 7, 640, 0},             {500, 0, 65535, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UinputXBridge::ToScreen(c.v, c.min, c.max, c.size), c.want)
        << c.v << " in [" << c.min << ", " << c.max << "] over " << c.size;
  }
}

// The tablet's absolute positions land on the pixels its range maps to, corners included; a
// hovering pen holds no button, a touching one holds button 1 until it lifts.
TEST_F(BridgeTest, PenPositionsAndTipPlayAsPointerAndButtonOne) {
  struct Step {
    uint8_t flags;
    uint16_t x, y;
    size_t reports;  // the back-end's reports for this sample
    int want_x, want_y;
    unsigned want_mask;
  };
  const Step steps[] = {
      {1, 0, 0, 1, 0, 0, 0},                    // comes into range: tool then one report
      {1, 65535, 65535, 1, kW - 1, kH - 1, 0},  // the far corner
      {3, 32768, 16384, 1, 159, 49, Button1Mask},
      {3, 40000, 30000, 1, 194, 91, Button1Mask},  // drawing
      {1, 40000, 30000, 1, 194, 91, 0},            // tip up
      {3, 1000, 60000, 1, 4, 182, Button1Mask},
      {0, 1000, 60000, 1, 4, 182, 0},  // out of range
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "flags " << int{s.flags} << " at " << s.x << "," << s.y);
    const size_t before = Played();
    ASSERT_TRUE(in_->PenInput(s.flags, s.x, s.y, s.flags & 2 ? 30000 : 0, 0, 0, 0));
    const Pointer p = After(before, s.reports);
    EXPECT_EQ(p.x, s.want_x);
    EXPECT_EQ(p.y, s.want_y);
    EXPECT_EQ(p.mask, s.want_mask);
  }
  // Every report of the tablet moved the pointer absolutely and carries the shim's stamp.
  for (const auto& r : bridge_->Reports()) {
    EXPECT_TRUE(r.absolute);
    EXPECT_GT(r.written_ns, 0);
    EXPECT_GE(r.played_ns, r.written_ns);
  }
}

// Relative motion moves by pixels and stops at the screen's edge; the mouse's buttons are X
// buttons 1, 3 and 2; the wheel clicks buttons 4 and 5; the absolute mouse places the pointer.
TEST_F(BridgeTest, MouseMotionButtonsAndWheel) {
  size_t before = Played();
  ASSERT_TRUE(in_->MouseMoveAbsolute(65535 / 2, 65535 / 2));
  Pointer p = After(before, 1);
  EXPECT_EQ(p.x, (kW - 1) / 2);
  EXPECT_EQ(p.y, (kH - 1) / 2);

  struct Move {
    int16_t dx, dy;
    int want_x, want_y;
  };
  const Move moves[] = {{5, -7, 164, 92}, {-30000, 3, 0, 95}, {400, 500, kW - 1, kH - 1}};
  for (const auto& m : moves) {
    SCOPED_TRACE(::testing::Message() << "move " << m.dx << "," << m.dy);
    before = Played();
    ASSERT_TRUE(in_->MoveMouse(m.dx, m.dy));
    p = After(before, 1);
    EXPECT_EQ(p.x, m.want_x);
    EXPECT_EQ(p.y, m.want_y);
  }

  struct Press {
    uint8_t button;  // the back-end's numbering: 1 left, 2 right, 4 middle
    unsigned want_mask;
  };
  for (const Press& b : {Press{1, Button1Mask}, Press{2, Button3Mask}, Press{4, Button2Mask}}) {
    SCOPED_TRACE(::testing::Message() << "button " << int{b.button});
    before = Played();
    ASSERT_TRUE(in_->MouseButton(b.button, true));
    EXPECT_EQ(After(before, 1).mask, b.want_mask);
    before = Played();
    ASSERT_TRUE(in_->MouseButton(b.button, false));
    EXPECT_EQ(After(before, 1).mask, 0u);
  }

  before = Played();
  ASSERT_TRUE(in_->Scroll(-120, input::ScrollStyle::kDetents));  // two detents down
  ASSERT_TRUE(bridge_->WaitForReports(before + 1, 5s));
  std::vector<std::pair<unsigned, bool>> clicks;
  const auto reports = bridge_->Reports();
  for (size_t i = before; i < reports.size(); ++i) {
    clicks.insert(clicks.end(), reports[i].buttons.begin(), reports[i].buttons.end());
  }
  EXPECT_EQ(clicks, (std::vector<std::pair<unsigned, bool>>{{5, true}, {5, false}, {5, true}, {5, false}}));
}

// A game controller's axes share the codes of a pointer's but move nothing.
TEST_F(BridgeTest, GamepadAxesMoveNothing) {
  size_t before = Played();
  ASSERT_TRUE(in_->MouseMoveAbsolute(0, 0));
  ASSERT_EQ(After(before, 1).x, 0);
  ASSERT_TRUE(in_->GamepadAxis(0, 20000));
  ASSERT_TRUE(in_->GamepadAxis(1, -20000));
  // A pointer report after them shows they were read past, not played.
  before = Played();
  ASSERT_TRUE(in_->MoveMouse(1, 1));
  const Pointer p = After(before, 1);
  EXPECT_EQ(p.x, 1);
  EXPECT_EQ(p.y, 1);
  for (const auto& r : bridge_->Reports()) EXPECT_NE(r.device, 3) << "the gamepad (third device) was played";
}

}  // namespace
}  // namespace zorvik::testing
