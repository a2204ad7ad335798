// The X11 window's event loop on Xvfb, fed events that another client sends (XSendEvent) in
// batches the test controls: the test waits until the window's own connection has read a batch
// into Xlib's queue (XSync on it), so the next dispatch step takes the batch as a whole. Also the
// cursors the window defines, read back with XFixes, and a failed XInitThreads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/window.h"
#include "teglo/app/x11/x11.h"
#include "teglo/app/x11/x11_test_display.h"
#include "teglo/io/pointer.h"
#include "teglo/op/clip/clip.h"
#include "teglo/x11/errors.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#undef None
#undef Status
#undef Bool

namespace teglo::app::x11 {
namespace {

namespace pointer = io::pointer;
using namespace std::chrono_literals;
using zorvik::testing::ScopedEnv;
using zorvik::testing::XvfbServer;

XEvent ExposeEvent(int count) {
  XEvent e{};
  e.xexpose.type = Expose;
  e.xexpose.width = 10;
  e.xexpose.height = 10;
  e.xexpose.count = count;
  return e;
}

XEvent ConfigureEvent(image::Point size) {
  XEvent e{};
  e.xconfigure.type = ConfigureNotify;
  e.xconfigure.width = size.X;
  e.xconfigure.height = size.Y;
  return e;
}

XEvent FocusInEvent() {
  XEvent e{};
  e.xfocus.type = FocusIn;
  e.xfocus.mode = NotifyNormal;
  e.xfocus.detail = NotifyNonlinear;
  return e;
}

// The CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

class X11EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    display_ = X11TestDisplay::Start(&err, xvfb_options_);
    ASSERT_TRUE(display_.server) << err;
    xvfb_ = display_.server.get();
    other_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    if (other_ != nullptr) XCloseDisplay(other_);
    display_.Stop();
  }

  // Opens the window and runs it until its first frame, then until nothing is left to come.
  void Open(std::vector<Option> opts) {
    opts.push_back(CustomRenderer(true));
    w_.Option(std::move(opts));
    ASSERT_TRUE(Until([&] { return frames_ > 0 && dpy_ != nullptr; }));
    // The first frame may come before the map's expose event: that one is in Xlib's queue once
    // the window's connection is synced, and handled in the next step.
    XSync(dpy_, False);
    FramesUntilMarked();
  }

  // One event of the window, recorded; frames are drawn with draw_.
  void Take() {
    Event e = w_.Event();
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      ++frames_;
      frame_sizes_.push_back(f->Size);
      layout::Context gtx = NewContext(ops_, *f);
      if (draw_) draw_(ops_, gtx.Source);
      f->Frame(ops_);
    } else if (auto* c = std::get_if<ConfigEvent>(&e)) {
      config_ = c->Config;
    } else if (auto* v = std::get_if<X11ViewEvent>(&e)) {
      if (v->Valid()) {
        dpy_ = static_cast<Display*>(v->Display);
        xw_ = v->Window;
      }
    } else if (auto* d = std::get_if<DestroyEvent>(&e)) {
      destroyed_ = true;
      ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "no error");
    }
  }

  // Takes events until done() holds. The loop returns only with an event: when done() does not
  // hold within 10 s, a WM_DELETE_WINDOW from another client ends the window (a failure) rather
  // than the test hanging.
  bool Until(const std::function<bool()>& done) {
    std::jthread watchdog([this](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, st, 10s, [] { return false; });
      if (st.stop_requested()) return;
      Display* d = XOpenDisplay(xvfb_->display().c_str());
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
      Send(d, ev);
      XCloseDisplay(d);
    });
    while (!done() && !destroyed_) Take();
    return done();
  }

  void Send(Display* d, XEvent ev) {
    ev.xany.window = xw_;
    if (ev.type == ConfigureNotify) ev.xconfigure.window = xw_;
    // To the window's creator, the window's own connection.
    XSendEvent(d, xw_, False, 0, &ev);
    XSync(d, False);
  }

  // Sends the events and waits until the window's connection holds them all in Xlib's queue (the
  // server answers its XSync after it sent them): the next dispatch step takes them as a batch.
  void Queue(const std::vector<XEvent>& batch) {
    for (const XEvent& e : batch) Send(other_, e);
    XSync(dpy_, False);
  }

  // The frames the window makes for a batch: the batch ends with a size change of its own, seen
  // once the step that took the batch has ended, so the markers that follow (a size change too)
  // cannot join it.
  int FramesOfBatch(std::vector<XEvent> batch) {
    const image::Point end{300 + ++marks_, 200};
    batch.push_back(ConfigureEvent(end));
    Queue(batch);
    const int before = frames_;
    EXPECT_TRUE(Until([&] { return config_.Size == end; }));
    FramesUntilMarked();
    return frames_ - before;
  }

  // The frames the window makes until it has reported two new sizes in turn, each sent by another
  // client again and again until it arrives (so the loop wakes whatever the batch before left it
  // doing): by then whatever the batches before made has come out.
  int FramesUntilMarked() {
    const int before = frames_;
    for (int round = 0; round < 2; ++round) {
      const image::Point mark{400 + ++marks_, 300};
      std::jthread sender([this, mark](std::stop_token st) {
        Display* d = XOpenDisplay(xvfb_->display().c_str());
        while (!st.stop_requested()) {
          Send(d, ConfigureEvent(mark));
          std::this_thread::sleep_for(5ms);
        }
        XCloseDisplay(d);
      });
      EXPECT_TRUE(Until([&] { return config_.Size == mark; }));
    }
    return frames_ - before;
  }

  // A cursor theme of the test's own with only "xterm" (Adwaita's): "vertical-text" is neither in
  // it nor among the core cursor font's shapes. The window's handler covers the window and asks for
  // cursor_.
  void UseCursorTheme() {
    // libXcursor reads XCURSOR_PATH once per process: one theme directory for the whole binary.
    static const zorvik::testing::TempDir theme_dir;
    static const bool made = [] {
      std::filesystem::create_directories(theme_dir.path() / "zt" / "cursors");
      std::filesystem::create_symlink("/usr/share/icons/Adwaita/cursors/xterm",
                                      theme_dir.path() / "zt" / "cursors" / "xterm");
      return true;
    }();
    ASSERT_TRUE(made);
    theme_env_ = std::make_unique<ScopedEnv>(
        std::map<std::string, std::string>{{"XCURSOR_PATH", theme_dir.path().string()}, {"XCURSOR_THEME", "zt"}});
    draw_ = [this](op::Ops& ops, io::input::Source) {
      op::clip::Stack s = op::clip::Rect{{{0, 0}, {10000, 10000}}}.Push(ops);
      pointer::Add(ops, cursor_);
      s.Pop();
    };
  }
  void WarpPointer(int x, int y) {
    XWarpPointer(other_, 0, DefaultRootWindow(other_), 0, 0, 0, 0, x, y);
    XSync(other_, False);
  }
  // The handler asks for c from the next frame on; the window takes its cursor anew when the
  // pointer (near 10,10) moves, and the cursor is on the server once the window's connection is
  // synced.
  void ShowCursor(pointer::Cursor c) {
    cursor_ = c;
    const int n = frames_;
    w_.Option({Title("cursor " + std::to_string(static_cast<int>(c)))});
    EXPECT_TRUE(Until([&] { return frames_ > n; }));
    WarpPointer(10 + ++moves_ % 2, 10);
    FramesUntilMarked();
    XSync(dpy_, False);
  }

  std::unique_ptr<ScopedEnv> theme_env_;
  pointer::Cursor cursor_ = pointer::Cursor::kText;
  int moves_ = 0;
  zorvik::testing::XvfbOptions xvfb_options_;
  X11TestDisplay display_;
  XvfbServer* xvfb_ = nullptr;
  Display* other_ = nullptr;
  Window w_;
  op::Ops ops_;
  std::function<void(op::Ops&, io::input::Source)> draw_;
  Display* dpy_ = nullptr;  // the window's own connection
  unsigned long xw_ = 0;
  int frames_ = 0;
  std::vector<image::Point> frame_sizes_;
  Config config_{};
  bool destroyed_ = false;
  int marks_ = 0;
};

TEST_F(X11EventLoopTest, TheLastExposeOfABatchDecidesTheRedraw) {
  Open({});
  struct Case {
    const char* name;
    std::vector<std::vector<int>> batches;  // the expose counts of each batch
    int frames;
  };
  const Case cases[] = {
      {"one series", {{2, 1, 0}}, 1},
      {"a lone expose", {{0}}, 1},
      {"a series begun", {{3, 2}}, 0},
      {"a series ended, another begun", {{1, 0, 3}}, 0},
      {"a series split across two batches", {{3, 2}, {1, 0}}, 1},
      {"two series in two batches", {{1, 0}, {0}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int frames = 0;
    for (const auto& counts : c.batches) {
      std::vector<XEvent> batch;
      for (int n : counts) batch.push_back(ExposeEvent(n));
      frames += FramesOfBatch(batch);
    }
    EXPECT_EQ(frames, c.frames);
  }
}

TEST_F(X11EventLoopTest, NoFrameWhileASideIsZero) {
  Open({});
  // An expose while the width is 0: no frame.
  Queue({ConfigureEvent({0, 100}), ExposeEvent(0)});
  ASSERT_TRUE(Until([&] { return config_.Size == image::Point{0, 100}; }));
  EXPECT_EQ(FramesUntilMarked(), 0);
  // Animating with a height of 0: no frame, and the loop waits instead of spinning.
  Queue({ConfigureEvent({120, 0})});
  ASSERT_TRUE(Until([&] { return config_.Size == image::Point{120, 0}; }));
  w_.Option({Title("animating")});  // the window wants a frame at once
  std::jthread restore([this] {
    std::this_thread::sleep_for(1s);
    Display* d = XOpenDisplay(xvfb_->display().c_str());
    Send(d, ConfigureEvent({120, 80}));
    XCloseDisplay(d);
  });
  const auto cpu = ThreadCPU();
  const int frames = frames_;
  ASSERT_TRUE(Until([&] { return config_.Size == image::Point{120, 80}; }));
  EXPECT_EQ(frames_, frames);
  EXPECT_LT(ThreadCPU() - cpu, 200ms) << "the loop spun while it could not draw";
  // The size is back: the frame the window wanted comes, at that size.
  ASSERT_TRUE(Until([&] { return frames_ > frames; }));
  EXPECT_EQ(frame_sizes_.back(), (image::Point{120, 80}));
}

// Events Xlib read before the loop waits (here: during an XSync; in a program: during any round
// trip, such as a cursor load or a keymap fetch) are delivered without waiting for more.
TEST_F(X11EventLoopTest, EventsXlibAlreadyReadAreDeliveredBeforeTheLoopWaits) {
  Open({});
  Queue({ConfigureEvent({150, 90})});
  EXPECT_TRUE(Until([&] { return config_.Size == image::Point{150, 90}; }));
  // A focus change arrives the same way, and also while the loop waits.
  Queue({FocusInEvent()});
  EXPECT_TRUE(Until([&] { return config_.Focused; }));
  XEvent out = FocusInEvent();
  out.xfocus.type = FocusOut;
  std::jthread later([&] {
    std::this_thread::sleep_for(100ms);
    Send(other_, out);
  });
  EXPECT_TRUE(Until([&] { return !config_.Focused; }));
}

TEST_F(X11EventLoopTest, CursorsComeFromTheThemeAndAMissingOneLeavesTheParents) {
  UseCursorTheme();
  Open({Size(unit::Dp(100), unit::Dp(100))});
  // The cursor shown is the one under the pointer: the root's first, then the window's.
  auto cursor_name = [&] {
    XFixesCursorImage* img = XFixesGetCursorImage(other_);
    if (img == nullptr) return std::string("(none)");
    std::string name = img->name != nullptr ? img->name : "";
    XFree(img);
    return name;
  };
  auto cursor_serial = [&] {
    XFixesCursorImage* img = XFixesGetCursorImage(other_);
    unsigned long serial = img != nullptr ? img->cursor_serial : 0;
    if (img != nullptr) XFree(img);
    return serial;
  };
  WarpPointer(300, 300);
  const unsigned long root_cursor = cursor_serial();
  WarpPointer(10, 10);
  FramesUntilMarked();
  ShowCursor(pointer::Cursor::kText);
  EXPECT_EQ(cursor_name(), "xterm");
  ShowCursor(pointer::Cursor::kVerticalText);
  EXPECT_EQ(cursor_serial(), root_cursor) << cursor_name();
  ShowCursor(pointer::Cursor::kText);
  EXPECT_EQ(cursor_name(), "xterm");
}

// Xvfb draws the pointer into its framebuffer, which -fbdir keeps in a file (XWD): the only place a
// hidden cursor can be seen.
class X11HiddenCursorTest : public X11EventLoopTest {
 protected:
  void SetUp() override {
    xvfb_options_.args = {"-fbdir", fb_dir_.path().string()};
    X11EventLoopTest::SetUp();
  }
  // The raw pixels of the screen's top-left 40×40 (the pointer sits at 10,10 there).
  std::string Corner() {
    std::ifstream in(fb_dir_.path() / "Xvfb_screen0", std::ios::binary);
    std::string xwd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto field = [&](size_t i) {
      const auto* b = reinterpret_cast<const unsigned char*>(xwd.data() + 4 * i);
      return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    };
    if (xwd.size() < 100) return {};
    const size_t header = field(0), bpp = field(11), line = field(12), colors = field(19);
    const size_t data = header + 12 * colors;
    std::string out;
    for (size_t y = 0; y < 40; ++y) {
      const size_t at = data + y * line;
      if (at + 40 * bpp / 8 > xwd.size()) return {};
      out.append(xwd, at, 40 * bpp / 8);
    }
    return out;
  }
  zorvik::testing::TempDir fb_dir_;
};

TEST_F(X11HiddenCursorTest, NoneHidesTheCursorAndAnotherShowsItAgain) {
  UseCursorTheme();
  Open({Size(unit::Dp(100), unit::Dp(100))});
  // The corner without the pointer.
  WarpPointer(300, 300);
  std::string bare;
  ASSERT_TRUE(zorvik::testing::WaitFor([&] { return !(bare = Corner()).empty() && Corner() == bare; }));
  WarpPointer(10, 10);
  FramesUntilMarked();
  ShowCursor(pointer::Cursor::kText);
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return Corner() != bare; })) << "no cursor drawn";
  ShowCursor(pointer::Cursor::kNone);
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return Corner() == bare; })) << "the cursor is still drawn";
  ShowCursor(pointer::Cursor::kText);
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return Corner() != bare; })) << "the cursor stayed hidden";
}

// XInitThreads failing is a creation error. It runs once per process, so the case runs in a
// process of its own (gtest's threadsafe death test style starts this binary again for it).
TEST(X11ThreadsInitTest, AFailedXInitThreadsIsACreationError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        teglo::x11::SetInitThreadsForTesting([] { return 0; });
        SetWaylandDriver({});
        SetX11Driver(&NewWindow);
        Window w;
        w.Option({CustomRenderer(true)});
        Event e = w.Event();
        auto* d = std::get_if<DestroyEvent>(&e);
        const bool ok = d != nullptr && d->Err && d->Err->Text() == "x11: threads init failed";
        std::fprintf(stderr, "%s\n", d != nullptr && d->Err ? d->Err->Text().c_str() : "no error");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "x11: threads init failed");
}

}  // namespace
}  // namespace teglo::app::x11
