// The X11 back-end against a real Xvfb, with openbox as the window manager (and without one),
// and a small X11 application of the tests' own. dpkg-query is a recording stand-in first on
// PATH, so the machine's package database never answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "src/base/env.h"
#include "src/window/window.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

namespace zorvik::window {

void PrintTo(const Info& i, std::ostream* os) {
  *os << "{\"" << (i.title.size() > 40 ? i.title.substr(0, 40) + "..." : i.title) << "\" (" << i.title.size()
      << "), " << i.app_id << ", " << i.version << ", " << i.pid << "}";
}

namespace {

using namespace std::chrono_literals;

class X11Test : public ::testing::Test {
 protected:
  void SetUp() override { Start(true); }
  void TearDown() override {
    if (backend_) (void)backend_->Close();
    env::Set(env::kPath, old_path_);
  }

  void Start(bool with_wm) {
    std::string err;
    x_ = testing::XvfbServer::Start({.width = 1000, .height = 800}, &err);
    ASSERT_TRUE(x_) << err;
    if (with_wm) {
      wm_ = testing::OpenboxWM::Start(x_->display(), &err);
      ASSERT_TRUE(wm_) << err;
    }
    client_ = testing::X11Client::Start(x_->display(), &err);
    ASSERT_TRUE(client_) << err;
    ASSERT_TRUE(client_->Do("comm paintapp"));
    // dpkg-query knows the client's program as version 7.7-1 of "paintapp".
    old_path_ = env::Get(env::kPath);
    std::filesystem::create_directories(dir_ / "shims");
    auto shim = dir_ / "shims/dpkg-query";
    std::ofstream(shim) << "#!/bin/sh\necho \"$*\" >> '" << (dir_ / "calls.log").string() << "'\n"
                        << "case \"$1\" in -S) echo \"paintapp: $2\";; -W) echo 7.7-1;; esac\n";
    chmod(shim.c_str(), 0755);
    env::Set(env::kPath, (dir_ / "shims").string() + ":" + old_path_);
    auto b = OpenX11(x_->display());
    ASSERT_TRUE(b) << b.error().Text();
    backend_ = std::move(*b);
  }

  Focuser& focuser() { return *dynamic_cast<Focuser*>(backend_.get()); }
  Info Active() {
    auto r = backend_->ActiveWindow();
    EXPECT_TRUE(r);
    return r ? *r : Info{};
  }
  bool WaitActiveTitle(const std::string& title) {
    bool ok = testing::WaitFor([&] { return Active().title == title; }, 10s);
    if (!ok) ADD_FAILURE() << "active: " << ::testing::PrintToString(Active()) << ", wanted " << title;
    return ok;
  }
  int DpkgCalls() {
    std::ifstream in(dir_ / "calls.log");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  Info App(const std::string& title) { return Info{title, "paintapp", "7.7-1", 0}; }
  // Asks the window manager to activate the window and waits until it is the active one.
  bool Activate(const std::string& id, const std::string& title) {
    return client_->Do("activate " + id).has_value() && WaitActiveTitle(title);
  }
  bool Activate(unsigned long id, const std::string& title) { return Activate(std::to_string(id), title); }

  testing::TempDir dir_;
  std::string old_path_ = env::Get(env::kPath);
  std::unique_ptr<testing::XvfbServer> x_;
  std::unique_ptr<testing::OpenboxWM> wm_;
  std::unique_ptr<testing::X11Client> client_;
  std::unique_ptr<Backend> backend_;
};

// Collects what a Watch on its own thread delivers.
class Watcher {
 public:
  explicit Watcher(Backend& b) : ctx_(Context::WithCancel(Context::Background())) {
    thread_ = std::jthread([this, &b] {
      Status r = b.Watch(ctx_, [this](const Info& info) {
        std::lock_guard lock(mu_);
        got_.push_back(info);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      result_ = r;
      cv_.notify_all();
    });
  }
  ~Watcher() {
    ctx_.Cancel();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return !got_.empty() && pred(got_); });
  }
  std::vector<Info> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::optional<Status> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return result_.has_value(); });
    return result_;
  }
  void Cancel() { ctx_.Cancel(); }

 private:
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Info> got_;
  std::optional<Status> result_;
  std::jthread thread_;
};

TEST_F(X11Test, WatchDeliversEachChangeOfTheActiveWindowOnce) {
  ASSERT_TRUE(backend_);
  unsigned long a = client_->NewWindow(0, 0, 400, 300, "alpha");
  unsigned long b = client_->NewWindow(500, 0, 400, 300, "beta");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // openbox gives each window the focus as it maps it, in its own time: "alpha" may read as
  // active from alpha's own map while beta's is still to come, and beta would then become active
  // under the watch before anything was asked. Beta active first means both maps are behind us;
  // from then on only the test's own requests change the active window.
  ASSERT_TRUE(Activate(b, "beta"));
  ASSERT_TRUE(Activate(a, "alpha"));
  Watcher w(*backend_);
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.size() == 1; }));  // the first reading
  ASSERT_TRUE(Activate(b, "beta"));
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.back().title == "beta"; }));
  // (A rename of the active window alone is no reading: X11NoWmTest shows it where nothing else
  // sets the active window. Here openbox may set the same window once more, in its own time,
  // after the reading above, and that reading would take in any new title.)
  ASSERT_TRUE(Activate(a, "alpha"));
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.back().title == "alpha"; }));
  std::this_thread::sleep_for(200ms);  // nothing more arrives
  // The window manager may clear the active window for a moment while it moves the focus, and
  // set the same window again after it; those readings are changes too. No reading is delivered
  // twice in a row.
  std::vector<Info> got = w.Got();
  std::vector<Info> windows;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      EXPECT_NE(got[i], got[i - 1]);
    }
    const Info& seen = got[i];
    if (!seen.Empty() && (windows.empty() || windows.back() != seen)) windows.push_back(seen);
  }
  // The window manager may also hand the focus back and forth on its way; what was activated in
  // order comes first and last, and nothing else is read.
  ASSERT_GE(windows.size(), 3u);
  EXPECT_EQ(windows[0], App("alpha"));
  EXPECT_EQ(windows[1], App("beta"));
  EXPECT_EQ(windows.back(), App("alpha"));
  for (const Info& i : windows) EXPECT_TRUE(i == App("alpha") || i == App("beta")) << i.title;
  // One package lookup for the program, however many readings.
  EXPECT_EQ(DpkgCalls(), 2);
  w.Cancel();
  auto r = w.Wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().Is(kCanceled));
}

TEST_F(X11Test, CloseEndsAWatchWithoutErrorAndLaterCallsFail) {
  ASSERT_TRUE(backend_);
  Watcher w(*backend_);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(backend_->Close());
  auto r = w.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r) << r->error().Text();
  auto active = backend_->ActiveWindow();
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Text(), "window/x11: backend closed");
  auto again = backend_->Watch(Context::Background(), [](const Info&) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "window/x11: backend closed");
  EXPECT_FALSE(focuser().FocusAt(1, 1));
  EXPECT_TRUE(backend_->Close());  // a second Close does nothing
}

TEST_F(X11Test, AWatchEndsWithAnErrorWhenTheServerGoes) {
  ASSERT_TRUE(backend_);
  Watcher w(*backend_);
  std::this_thread::sleep_for(100ms);
  x_->Stop();
  auto r = w.Wait();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "window/x11: connection to the X server lost");
}

// A watcher that restarts against the lost server, as the server's watcher does, and the other
// calls afterwards fail at once; Close then returns at once too, from another thread than the
// one that met the loss.
TEST_F(X11Test, AfterTheServerWentEveryCallFailsAtOnceAndCloseReturns) {
  ASSERT_TRUE(backend_);
  {
    Watcher w(*backend_);
    std::this_thread::sleep_for(100ms);
    x_->Stop();
    auto r = w.Wait();
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
  }
  for (int restart = 0; restart < 3; ++restart) {
    Watcher again(*backend_);
    auto r = again.Wait();
    ASSERT_TRUE(r.has_value()) << "a restarted watch did not end, restart " << restart;
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Text(), "window/x11: connection to the X server lost");
  }
  std::atomic<bool> closed = false;
  std::jthread closer([&] {
    EXPECT_FALSE(backend_->ActiveWindow());
    EXPECT_FALSE(focuser().FocusAt(5, 5));
    EXPECT_TRUE(backend_->Close());
    closed = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return closed.load(); }, 2s)) << "Close hangs on the lost display";
  if (!closed) {
    // The closer cannot be joined: end here rather than hang the run.
    std::fputs("Close hangs on the lost display\n", stderr);
    std::_Exit(1);
  }
}

TEST_F(X11Test, InfoOfAWindow) {
  ASSERT_TRUE(backend_);
  // The title is cut at 4096 bytes.
  unsigned long a = client_->NewWindow(0, 0, 300, 300, "x");
  ASSERT_TRUE(client_->Do("title-fill " + std::to_string(a) + " 5000 t"));
  ASSERT_TRUE(Activate(a, std::string(4096, 't')));
  EXPECT_EQ(Active(), App(std::string(4096, 't')));
  // Without _NET_WM_NAME, WM_NAME; without a PID, the title only.
  auto id = client_->Do("new 400 0 300 300");
  ASSERT_TRUE(id);
  ASSERT_TRUE(client_->Do("wmname " + *id + " plain title"));
  ASSERT_TRUE(client_->Do("map " + *id));
  ASSERT_TRUE(Activate(*id, "plain title"));
  EXPECT_EQ(Active(), (Info{"plain title", "", "", 0}));
  // A PID that names no process: the title only, and no version.
  ASSERT_TRUE(client_->Do("pid " + *id + " 2147483647"));
  EXPECT_EQ(Active(), (Info{"plain title", "", "", 0}));
  EXPECT_EQ(DpkgCalls(), 2);
}

TEST_F(X11Test, FocusAtActivatesTheTopMostClientUnderThePoint) {
  ASSERT_TRUE(backend_);
  unsigned long a = client_->NewWindow(0, 0, 400, 400, "alpha");
  unsigned long b = client_->NewWindow(200, 200, 400, 400, "beta");  // over alpha's corner
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  auto child = client_->Do("child " + std::to_string(a) + " 10 10 50 50");
  ASSERT_TRUE(child);
  ASSERT_TRUE(Activate(b, "beta"));
  testing::LogCapture logs;

  // Over alpha's own child window: alpha, the client it belongs to.
  auto r = focuser().FocusAt(20, 20);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, App("alpha"));
  EXPECT_TRUE(WaitActiveTitle("alpha"));
  auto rec = logs.Find("window/x11: focused");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attr("app"), "paintapp");
  EXPECT_EQ(rec->Attr("x"), "20");

  r = focuser().FocusAt(550, 550);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "beta");
  EXPECT_TRUE(WaitActiveTitle("beta"));
}

TEST_F(X11Test, BackgroundDockAndDesktopWindowsGiveNothing) {
  ASSERT_TRUE(backend_);
  unsigned long a = client_->NewWindow(0, 0, 300, 300, "alpha");
  ASSERT_NE(a, 0u);
  for (std::string type : {"dock", "desktop"}) {
    auto id = client_->Do(type == "dock" ? "new 400 0 200 100" : "new 400 400 200 100");
    ASSERT_TRUE(id);
    ASSERT_TRUE(client_->Do("type " + *id + " " + type));
    ASSERT_TRUE(client_->Do("title " + *id + " " + type));
    ASSERT_TRUE(client_->Do("map " + *id));
  }
  ASSERT_TRUE(Activate(a, "alpha"));
  for (auto [x, y] : {std::pair{900, 700}, std::pair{450, 50}, std::pair{450, 450}}) {
    auto r = focuser().FocusAt(x, y);
    ASSERT_TRUE(r) << x << "," << y;
    EXPECT_TRUE(r->Empty()) << x << "," << y << ": " << r->title;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Active().title, "alpha");  // nothing was focused
}

TEST_F(X11Test, OddWindowsGiveAClearResult) {
  ASSERT_TRUE(backend_);
  // No properties at all but WM_STATE: focused, with the empty Info.
  unsigned long other = client_->NewWindow(600, 600, 100, 100, "other");
  ASSERT_TRUE(Activate(other, "other"));
  auto bare = client_->Do("new 0 0 200 200");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(client_->Do("map " + *bare));
  // Once openbox manages it (WM_STATE), focusing it answers the empty Info and activates it.
  Info got{"not yet", "", "", 0};
  ASSERT_TRUE(testing::WaitFor([&] {
    auto r = focuser().FocusAt(100, 100);
    if (r) got = *r;
    return r && r->Empty() && Active().title.empty();
  }, 10s)) << ::testing::PrintToString(got);
  // A window type list longer than a read: only its first 1024 atoms count, so the dock atom
  // past them is not seen and the window is an application's.
  auto big = client_->Do("new 300 0 200 200");
  ASSERT_TRUE(big);
  ASSERT_TRUE(client_->Do("type " + *big + " fill"));
  ASSERT_TRUE(client_->Do("title " + *big + " big"));
  ASSERT_TRUE(client_->Do("map " + *big));
  ASSERT_TRUE(Activate(*big, "big"));
  auto r = focuser().FocusAt(400, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "big");
  // A window that is gone: nothing, and the back-end still works.
  ASSERT_TRUE(client_->Do("destroy " + *big));
  r = focuser().FocusAt(400, 100);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Empty());
  EXPECT_TRUE(backend_->ActiveWindow());
}

class X11NoWmTest : public X11Test {
 protected:
  void SetUp() override { Start(false); }
};

// Only a change of the root's _NET_ACTIVE_WINDOW makes a reading; the title is read then. With no
// window manager, the test alone sets the property, so every reading has a known cause.
TEST_F(X11NoWmTest, ARenameOfTheActiveWindowAloneIsNoReading) {
  ASSERT_TRUE(backend_);
  const unsigned long a = client_->NewWindow(0, 0, 400, 300, "alpha");
  const unsigned long b = client_->NewWindow(500, 0, 400, 300, "beta");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  const std::string ida = std::to_string(a), idb = std::to_string(b);
  ASSERT_TRUE(client_->Do("setactive " + idb));
  Watcher w(*backend_);
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.back().title == "beta"; }));
  // The rename makes no reading; the next change of the active window comes right after beta.
  ASSERT_TRUE(client_->Do("title " + idb + " beta renamed"));
  ASSERT_TRUE(client_->Do("setactive " + ida));
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.back().title == "alpha"; }));
  EXPECT_EQ(w.Got(), (std::vector<Info>{App("beta"), App("alpha")}));
  // Set again, the window is read with the title it has now. The same window set once more is
  // read again too: unchanged it is no new reading, renamed meanwhile it is.
  ASSERT_TRUE(client_->Do("setactive " + idb));
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.back().title == "beta renamed"; }));
  ASSERT_TRUE(client_->Do("setactive " + idb));
  ASSERT_TRUE(client_->Do("title " + idb + " beta twice renamed"));
  ASSERT_TRUE(client_->Do("setactive " + idb));
  ASSERT_TRUE(
      w.WaitFor([](const std::vector<Info>& got) { return got.back().title == "beta twice renamed"; }));
  ASSERT_TRUE(client_->Do("setactive 0"));
  ASSERT_TRUE(w.WaitFor([](const std::vector<Info>& got) { return got.back().Empty(); }));
  EXPECT_EQ(w.Got(), (std::vector<Info>{App("beta"), App("alpha"), App("beta renamed"),
                                        App("beta twice renamed"), Info{}}));
  w.Cancel();
  ASSERT_TRUE(w.Wait().has_value());
}

TEST_F(X11NoWmTest, WithoutAWindowManagerTheWindowIsRaisedAndFocusedDirectly) {
  ASSERT_TRUE(backend_);
  unsigned long a = client_->NewWindow(0, 0, 400, 400, "alpha");
  unsigned long b = client_->NewWindow(100, 100, 400, 400, "beta");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_TRUE(client_->Do("wmstate " + std::to_string(a)));
  ASSERT_TRUE(client_->Do("wmstate " + std::to_string(b)));
  // No window manager: nobody sets _NET_ACTIVE_WINDOW.
  EXPECT_TRUE(Active().Empty());
  auto r = focuser().FocusAt(50, 50);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, App("alpha"));
  EXPECT_EQ(client_->Do("focus"), std::to_string(a));
  // Raised: alpha is now on top where they overlap.
  r = focuser().FocusAt(200, 200);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "alpha");
  // Without WM_STATE anywhere up the tree there is no client window.
  auto plain = client_->Do("new 600 600 100 100");
  ASSERT_TRUE(plain);
  ASSERT_TRUE(client_->Do("map " + *plain));
  r = focuser().FocusAt(650, 650);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Empty());
  EXPECT_EQ(client_->Do("focus"), std::to_string(a));
}

TEST(X11OpenTest, ADisplayThatCannotBeOpenedIsNamed) {
  auto r = OpenX11("/nonexistent:7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "window/x11: cannot open display \"/nonexistent:7\"");
}

}  // namespace
}  // namespace zorvik::window
