// The seat on a real compositor: weston nested in Xvfb with kiosk-shell, which shows the window at
// the output's origin and size, so X pixels are window pixels; xdotool moves, clicks, scrolls and
// types on the X display, and weston's real wl_seat hands it on. Key repeat runs on the real
// timerfd here, with the rate and delay of weston.ini.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/wayland/key_repeat.h"
#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "testing/child_process.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::app::wayland {
namespace {

namespace pointer = io::pointer;
namespace key = io::key;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;
using zorvik::testing::WestonServer;
using zorvik::testing::XvfbServer;

constexpr int kRepeatRate = 10;
constexpr int kRepeatDelayMs = 200;

class WaylandSeatWestonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::driver::RegisterBackends();
    std::string error;
    xvfb_ = XvfbServer::Start({.width = 640, .height = 480}, &error);
    ASSERT_NE(xvfb_, nullptr) << error;
    weston_ = WestonServer::Start({.width = 640,
                                   .height = 480,
                                   .x11_display = xvfb_->display(),
                                   .shell = "kiosk-shell.so",
                                   .config = "[keyboard]\nrepeat-rate=" + std::to_string(kRepeatRate) +
                                             "\nrepeat-delay=" + std::to_string(kRepeatDelayMs) + "\n"},
                                  &error);
    ASSERT_NE(weston_, nullptr) << error;
    setenv("WAYLAND_DISPLAY", weston_->socket_path().c_str(), 1);
    SetWaylandDriver(&NewWindow);
    SetX11Driver({});
    SetRepeatTimerMaker({});
    WindowTesting::ObserveInput(w_, [this](const io::event::Event& e) {
      if (auto* p = std::get_if<pointer::Event>(&e)) {
        pointer_.push_back(*p);
      } else if (auto* k = std::get_if<key::Event>(&e)) {
        keys_.push_back((k->State == key::State::kPress ? "press " : "release ") + k->Name);
      } else if (auto* t = std::get_if<key::EditEvent>(&e)) {
        text_ += t->Text;
      }
    });
  }
  void TearDown() override {
    SetWaylandDriver({});
    if (weston_ != nullptr) weston_->Stop();
    if (xvfb_ != nullptr) xvfb_->Stop();
  }

  // Runs the window's loop until done() holds (false after 20 s), woken now and then.
  bool Pump(const std::function<bool()>& done) {
    std::atomic<bool> stop{false};
    std::jthread ticker([&] {
      while (!stop.load()) {
        std::this_thread::sleep_for(milliseconds(20));
        w_.Invalidate();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ok = false;
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline) {
      Event e = w_.Event();
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        ++frames_;
        NewContext(ops_, *f);
        // A buffer on the surface: kiosk-shell shows (and focuses) a window once it has content.
        op::paint::FillShape(ops_, image::NRGBA{40, 80, 120, 255}, op::clip::Rect{{{0, 0}, f->Size}}.Op());
        f->Frame(ops_);
      } else if (auto* c = std::get_if<ConfigEvent>(&e)) {
        config_ = c->Config;
      } else if (auto* d = std::get_if<DestroyEvent>(&e)) {
        ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "no error");
        break;
      }
    }
    stop = true;
    return ok;
  }
  // Runs xdotool on the X display while the window's loop goes on.
  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::atomic<bool> done{false};
    zorvik::testing::ChildResult r;
    std::jthread t([&] {
      zorvik::testing::ChildOptions o;
      o.argv = args;
      o.env["DISPLAY"] = xvfb_->display();
      o.timeout = std::chrono::seconds(20);
      r = zorvik::testing::RunChild(o);
      done = true;
    });
    EXPECT_TRUE(Pump([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  // The window shown and focused, the pointer at the origin.
  void Open() {
    w_.Option({Title("Seat")});
    ASSERT_TRUE(Pump([&] { return frames_ >= 2 && config_.Focused; }));
    // weston's X11 back-end moves its pointer by the X pointer's steps, from its own origin: one
    // move to the X origin puts both at the same place (weston's stops at its edge).
    Xdotool({"mousemove", "0", "0"});
  }
  std::string Positions() const {
    std::string out;
    for (const pointer::Event& e : pointer_) out += pointer::String(e.Kind) + " " + e.Position.String() + "; ";
    return out;
  }
  std::vector<pointer::Event> Kinds(pointer::Kind k) const {
    std::vector<pointer::Event> out;
    std::ranges::copy_if(pointer_, std::back_inserter(out), [k](const pointer::Event& e) { return e.Kind == k; });
    return out;
  }

  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<WestonServer> weston_;
  Window w_;
  op::Ops ops_;
  int frames_ = 0;
  Config config_{};
  std::vector<pointer::Event> pointer_;
  Strings keys_;
  std::string text_;
};

TEST_F(WaylandSeatWestonTest, MotionClicksAndWheelReachTheWindowAtTheirPixel) {
  Open();
  Xdotool({"mousemove", "120", "90"});
  ASSERT_TRUE(Pump([&] {
    return std::ranges::any_of(pointer_, [](const pointer::Event& e) { return e.Position == f32::Point{120, 90}; });
  })) << Positions();
  Xdotool({"click", "1", "click", "3"});
  ASSERT_TRUE(Pump([&] { return Kinds(pointer::Kind::kRelease).size() >= 2; }));
  std::vector<pointer::Event> presses = Kinds(pointer::Kind::kPress);
  std::vector<pointer::Event> releases = Kinds(pointer::Kind::kRelease);
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].Buttons, pointer::Buttons::kPrimary);
  EXPECT_EQ(presses[1].Buttons, pointer::Buttons::kSecondary);
  for (const auto& e : presses) EXPECT_EQ(e.Position, (f32::Point{120, 90}));
  for (const auto& e : releases) EXPECT_EQ(e.Position, (f32::Point{120, 90}));
  EXPECT_EQ(releases[1].Buttons, pointer::Buttons{});
  EXPECT_LE(presses[0].Time, releases[0].Time);
  // A notch down, then two up: each a scroll of whole detents, in its direction.
  Xdotool({"click", "5"});
  ASSERT_TRUE(Pump([&] { return Kinds(pointer::Kind::kScroll).size() >= 1; }));
  Xdotool({"click", "4", "click", "4"});
  ASSERT_TRUE(Pump([&] { return Kinds(pointer::Kind::kScroll).size() >= 3; }));
  std::vector<pointer::Event> scrolls = Kinds(pointer::Kind::kScroll);
  ASSERT_EQ(scrolls.size(), 3u);
  // weston reports a notch as 10 units and one step, which count as 100.
  EXPECT_EQ(scrolls[0].Scroll, (f32::Point{0, 100}));
  for (size_t i = 1; i < 3; ++i) EXPECT_EQ(scrolls[i].Scroll, (f32::Point{0, -scrolls[0].Scroll.Y}));
  EXPECT_EQ(scrolls[0].Position, (f32::Point{120, 90}));
}

TEST_F(WaylandSeatWestonTest, FocusKeysAndTypedText) {
  Open();
  EXPECT_TRUE(config_.Focused);
  Xdotool({"mousemove", "50", "50"});
  Xdotool({"type", "--delay", "30", "hello"});
  ASSERT_TRUE(Pump([&] { return text_.size() >= 5; }));
  EXPECT_EQ(text_, "hello");
  // The keymap came from weston's descriptor: the key events carry its names.
  EXPECT_EQ(std::ranges::count(keys_, std::string("press L")), 2);
  EXPECT_EQ(std::ranges::count(keys_, std::string("release O")), 1);
}

TEST_F(WaylandSeatWestonTest, AHeldKeyRepeatsAtWestonsRateAndDelay) {
  Open();
  Xdotool({"mousemove", "50", "50"});
  keys_.clear();
  const auto t0 = std::chrono::steady_clock::now();
  Xdotool({"keydown", "a", "sleep", "1.2", "keyup", "a"});
  const auto held = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(Pump([&] { return std::ranges::count(keys_, std::string("release A")) == 1; }));
  const auto presses = std::ranges::count(keys_, std::string("press A"));
  EXPECT_EQ(keys_.back(), "release A");
  // The schedule: a repeat at the delay, then one per period, until the release. The hold lasted
  // at least the 1.2 s xdotool slept and at most the time the whole command took; the repeats
  // the window's clock had not reached when the release came may be fewer by a couple.
  auto due = [](std::chrono::nanoseconds hold) -> int64_t {
    const int64_t ms = std::chrono::duration_cast<milliseconds>(hold).count();
    return ms < kRepeatDelayMs ? 0 : (ms - kRepeatDelayMs) * kRepeatRate / 1000 + 1;
  };
  const int64_t most = due(held);
  const int64_t least = due(milliseconds(1200)) - 2;
  EXPECT_GE(presses - 1, least) << ::testing::PrintToString(keys_);
  EXPECT_LE(presses - 1, most) << ::testing::PrintToString(keys_);
  EXPECT_EQ(text_, std::string(static_cast<size_t>(presses), 'a'));
  RecordProperty("repeats", static_cast<int>(presses - 1));
}

}  // namespace
}  // namespace teglo::app::wayland
