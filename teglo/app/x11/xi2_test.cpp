// The XInput2 side of the X11 window on Xvfb (XInputExtension 2.4): the initialiser, the mouse's
// events through XInput2 in place of core events, and rescans on device hierarchy changes raised
// with xinput. Xvfb has no tablet, so pens themselves are tried on hand-built records
// (pens_test.cpp).
#include "teglo/app/x11/xi2.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "teglo/app/x11/xi2_init.h"
#include "testing/child_process.h"
#include "testing/wl_test_compositor/fixture.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef None
#undef Status
#undef Bool

// The initialiser's first call into libXi, seen from this program: it counts the callers inside
// at once and, when asked, stays a while, as a thread the scheduler sets aside would.
namespace {
std::atomic<int> queries_inside{0};
std::atomic<int> most_queries_inside{0};
std::atomic<bool> slow_queries{false};
}  // namespace

extern "C" int XIQueryVersion(Display* display, int* major, int* minor) {
  using Query = int (*)(Display*, int*, int*);
  static const Query real = reinterpret_cast<Query>(dlsym(RTLD_NEXT, "XIQueryVersion"));
  const int inside = ++queries_inside;
  int most = most_queries_inside.load();
  while (inside > most && !most_queries_inside.compare_exchange_weak(most, inside)) {
  }
  if (slow_queries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int status = real(display, major, minor);
  --queries_inside;
  return status;
}

namespace teglo::app::x11 {
namespace {

namespace pointer = io::pointer;
namespace key = io::key;
using zorvik::testing::ChildOptions;
using zorvik::testing::RunChild;
using zorvik::testing::XvfbServer;
using Strings = std::vector<std::string>;

class Recorder final : public XI2Target {
 public:
  key::Modifiers Modifiers() override { return {}; }
  void DeliverPointer(const pointer::Event& e) override {
    got.push_back(fmt::format("pen {}", pointer::String(e.Kind)));
  }
  void MouseButton(unsigned button, bool pressed, std::chrono::nanoseconds, float x, float y) override {
    got.push_back(fmt::format("mouse {} {} ({:g},{:g})", pressed ? "press" : "release", button, x, y));
  }
  void MouseMove(std::chrono::nanoseconds, float x, float y) override {
    got.push_back(fmt::format("mouse move ({:g},{:g})", x, y));
  }
  Strings got;
};

class XI2XvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    xvfb_ = XvfbServer::Start(&err);
    ASSERT_TRUE(xvfb_) << err;
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    XSetWindowAttributes swa{};
    // The core masks the window selects too: XInput2 must take their place.
    swa.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask;
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 100, 0, CopyFromParent, InputOutput,
                       CopyFromParent, CWEventMask, &swa);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    if (xvfb_) xvfb_->Stop();
  }

  void Tool(const Strings& argv) {
    ChildOptions o;
    o.argv = argv;
    o.env = {{"DISPLAY", xvfb_->display()}};
    o.timeout = std::chrono::seconds(20);
    auto r = RunChild(o);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  }

  // Handles the window's events until done() holds or 10 s have passed; core pointer events are
  // counted.
  bool Pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    XFlush(dpy_);
    while (!done()) {
      while (XPending(dpy_) != 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == GenericEvent) {
          xi_.Handle(dpy_, ev, rec_);
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease || ev.type == MotionNotify) {
          ++core_events_;
        }
      }
      if (done()) break;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 100);
    }
    return true;
  }

  // The slave pointers as the server lists them now, on a connection of its own.
  std::vector<XI2::Scanned> ServerPointers() {
    Display* other = XOpenDisplay(xvfb_->display().c_str());
    EXPECT_NE(other, nullptr);
    std::vector<XI2::Scanned> out;
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(other, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (info[i].use == XISlavePointer) out.push_back({info[i].deviceid, info[i].name});
    }
    XIFreeDeviceInfo(info);
    XCloseDisplay(other);
    return out;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  ::Window w_ = 0;
  XI2 xi_;
  Recorder rec_;
  int core_events_ = 0;
};

TEST_F(XI2XvfbTest, TheInitialiserSelectsXInput22) {
  int opcode = 0;
  ASSERT_NE(teglo_xi2_init(dpy_, w_, &opcode), 0);
  int major = 0, ev_base = 0, err_base = 0;
  ASSERT_TRUE(XQueryExtension(dpy_, "XInputExtension", &major, &ev_base, &err_base));
  EXPECT_EQ(opcode, major);
  // The window gets device events of all master devices; the root hierarchy changes of all.
  int n = 0;
  XIEventMask* masks = XIGetSelectedEvents(dpy_, w_, &n);
  ASSERT_NE(masks, nullptr);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(masks[0].deviceid, XIAllMasterDevices);
  std::set<int> bits;
  for (int i = 0; i < masks[0].mask_len * 8; ++i) {
    if (XIMaskIsSet(masks[0].mask, i)) bits.insert(i);
  }
  EXPECT_EQ(bits, (std::set<int>{XI_ButtonPress, XI_ButtonRelease, XI_Motion, XI_Leave}));
  XFree(masks);
  masks = XIGetSelectedEvents(dpy_, DefaultRootWindow(dpy_), &n);
  ASSERT_NE(masks, nullptr);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(masks[0].deviceid, XIAllDevices);
  bits.clear();
  for (int i = 0; i < masks[0].mask_len * 8; ++i) {
    if (XIMaskIsSet(masks[0].mask, i)) bits.insert(i);
  }
  EXPECT_EQ(bits, (std::set<int>{XI_HierarchyChanged}));
  XFree(masks);
}

// Windows open on threads of their own. libXi makes its one record of the extension on first use
// without a lock, so windows switching XInput2 on at once would each make one: they take turns.
TEST_F(XI2XvfbTest, WindowsOnManyThreadsSwitchItOnOneAtATime) {
  constexpr int kWindows = 4;
  slow_queries = true;
  most_queries_inside = 0;
  std::barrier start(kWindows);
  std::atomic<int> enabled{0};
  {
    std::vector<std::jthread> windows;
    for (int i = 0; i < kWindows; ++i) {
      windows.emplace_back([&] {
        Display* dpy = XOpenDisplay(xvfb_->display().c_str());
        ASSERT_NE(dpy, nullptr);
        const ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
        XI2 xi;
        Recorder rec;
        start.arrive_and_wait();
        xi.Init(dpy, w, rec);
        if (xi.enabled()) ++enabled;
        XCloseDisplay(dpy);
      });
    }
  }
  slow_queries = false;
  EXPECT_EQ(enabled.load(), kWindows);
  EXPECT_EQ(most_queries_inside.load(), 1);
}

TEST_F(XI2XvfbTest, TheMouseArrivesThroughXInput2) {
  xi_.Init(dpy_, w_, rec_);
  ASSERT_TRUE(xi_.enabled());
  EXPECT_EQ(xi_.scans(), 1);
  EXPECT_EQ(xi_.scanned(), ServerPointers());
  EXPECT_TRUE(xi_.pens().devices().empty());
  XMapWindow(dpy_, w_);
  XSync(dpy_, False);
  Tool({"xdotool", "mousemove", "30", "40"});
  ASSERT_TRUE(Pump([&] { return !rec_.got.empty(); }));
  EXPECT_EQ(rec_.got, Strings{"mouse move (30,40)"});
  rec_.got.clear();
  Tool({"xdotool", "click", "1", "click", "3", "mousemove", "35", "45"});
  ASSERT_TRUE(Pump([&] { return rec_.got.size() >= 5; }));
  EXPECT_EQ(rec_.got, (Strings{"mouse press 1 (30,40)", "mouse release 1 (30,40)", "mouse press 3 (30,40)",
                               "mouse release 3 (30,40)", "mouse move (35,45)"}));
  // Leaving the window with no pen about gives nothing; no core event ever came.
  rec_.got.clear();
  Tool({"xdotool", "mousemove", "300", "300", "mousemove", "10", "10"});
  ASSERT_TRUE(Pump([&] { return !rec_.got.empty(); }));
  EXPECT_EQ(rec_.got, Strings{"mouse move (10,10)"});
  EXPECT_EQ(core_events_, 0);
}

TEST_F(XI2XvfbTest, HierarchyChangesRescan) {
  xi_.Init(dpy_, w_, rec_);
  ASSERT_TRUE(xi_.enabled());
  XSync(dpy_, False);
  // The XTEST devices cannot be disabled; the Xvfb mouse can.
  const std::vector<Strings> changes = {{"xinput", "create-master", "second"},
                                        {"xinput", "disable", "Xvfb mouse"},
                                        {"xinput", "enable", "Xvfb mouse"}};
  for (const Strings& argv : changes) {
    SCOPED_TRACE(argv[1]);
    const int before = xi_.scans();
    Tool(argv);
    // A change may come as more than one event: the registry follows the server's list by the last.
    ASSERT_TRUE(Pump([&] { return xi_.scans() > before && xi_.scanned() == ServerPointers(); }))
        << ::testing::PrintToString(xi_.scanned().size());
    EXPECT_TRUE(xi_.pens().devices().empty());
    EXPECT_EQ(xi_.pens().active(), 0);
  }
  EXPECT_TRUE(rec_.got.empty());
}

}  // namespace
}  // namespace teglo::app::x11
