// The seat's input against the test compositor, which sends pointer, touch and keyboard events
// with the timestamps and serials a test chooses and records what the window asks for (cursors,
// interactive moves and resizes, the devices it gets and releases). Key repeat runs on a manual
// timer, so nothing here sleeps. The window's input is observed as its driver delivers it, before
// the router.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "teglo/app/wayland/display.h"
#include "teglo/app/wayland/manual_repeat_timer.h"
#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "teglo/io/system.h"
#include "teglo/op/clip/clip.h"
#include "testing/teglo_window_pump.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/server.h"

namespace teglo::app::wayland {
namespace {

namespace wl = zorvik::testing::wl;
namespace pointer = io::pointer;
namespace key = io::key;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr uint32_t kAllCaps = kCapPointer | kCapKeyboard | kCapTouch;
// Kernel codes.
constexpr uint32_t kBtnLeft = 272;
constexpr uint32_t kKeyA = 30;
constexpr uint32_t kKeyB = 48;
constexpr uint32_t kKeyY = 21;
constexpr uint32_t kKeyQ = 16;
constexpr uint32_t kKeyLeftShift = 42;
// Modifier masks of the test compositor's keymaps.
constexpr uint32_t kShiftMask = 1;
constexpr uint32_t kCtrlMask = 4;

class WaylandSeatTest : public ::testing::Test {
 protected:
  void Start(wl::ServerOptions opts = {}) {
    opts.desktop = true;
    if (!opts.capabilities) opts.capabilities = kAllCaps;
    std::string socket = (dir_.path() / "wl-seat").string();
    std::string error;
    server_ = wl::Server::Create(opts, socket, &error);
    ASSERT_NE(server_, nullptr) << error;
    server_->StartThread();
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    setenv("XCURSOR_THEME", "Adwaita", 1);
    SetWaylandDriver(&NewWindow);
    SetX11Driver({});
    SetRepeatTimerMaker([c = timer_] { return ManualRepeatTimer::New(c); });
    WindowTesting::ObserveInput(w_, [this](const io::event::Event& e) { Record(e); });
  }
  void TearDown() override {
    SetWaylandDriver({});
    SetRepeatTimerMaker({});
    unsetenv("XCURSOR_THEME");
  }

  void Record(const io::event::Event& e) {
    if (auto* p = std::get_if<pointer::Event>(&e)) {
      pointer_.push_back(*p);
    } else if (auto* k = std::get_if<key::Event>(&e)) {
      key_marks_.push_back(pointer_.size());
      keys_.push_back((k->State == key::State::kPress ? "press " : "release ") + k->Name +
                      (k->Modifiers != key::Modifiers{} ? " " + key::String(k->Modifiers) : ""));
    } else if (auto* t = std::get_if<key::EditEvent>(&e)) {
      keys_.push_back("text " + t->Text);
    }
  }

  // Runs the window's loop until done() holds (false after 10 s); another thread wakes the loop
  // every 5 ms, so a condition that input alone would not wake is still seen.
  bool Pump(const std::function<bool()>& done) {
    return teglo::testing::PumpWindow(w_, done, [this] { return Step(); }, {.tick = milliseconds(5)});
  }
  // One event of the window; false once the window is gone (which fails the test).
  bool Step() {
    Event e = w_.Event();
    if (auto* f = std::get_if<FrameEvent>(&e)) {
      ++frames_;
      size_ = f->Size;
      NewContext(ops_, *f);
      if (move_area_) {
        op::clip::Stack s = op::clip::Rect{*move_area_}.Push(ops_);
        io::system::ActionInputOp{io::system::Action::kMove}.Add(ops_);
        s.Pop();
      }
      if (cursor_) {
        op::clip::Stack s = op::clip::Rect{{{0, 0}, f->Size}}.Push(ops_);
        pointer::Add(ops_, *cursor_);
        s.Pop();
      }
      f->Frame(ops_);
    } else if (auto* c = std::get_if<ConfigEvent>(&e)) {
      config_ = c->Config;
      focus_.push_back(c->Config.Focused);
    } else if (auto* d = std::get_if<DestroyEvent>(&e)) {
      ADD_FAILURE() << "destroyed: " << (d->Err ? d->Err->Text() : "no error");
      return false;
    }
    return true;
  }
  // Opens the window and runs it until its first frame and its devices are there.
  void Open(std::vector<Option> opts = {}) {
    opts.push_back(CustomRenderer(true));
    w_.Option(std::move(opts));
    ASSERT_TRUE(Pump([&] { return frames_ > 0; }));
  }
  void Enter(uint32_t serial, double x, double y) {
    entered_ = true;
    server_->PointerEnter(serial, x, y);
  }
  // Every request the window made so far has reached the compositor and is recorded: a title
  // change sent now comes after them on the wire.
  void Flush() {
    const std::string title = "flush " + std::to_string(++flushes_);
    w_.Option({Title(title)});
    ASSERT_TRUE(PumpUntilSaw("xdg_toplevel.set_title " + title));
  }
  // Runs until the compositor saw a request starting with prefix.
  bool PumpUntilSaw(const std::string& prefix) {
    return Pump([&] { return server_->Saw(prefix); });
  }
  // A pointer motion as a marker: once it arrives, everything sent before it was handled.
  void Sync(double x = 100, double y = 40) {
    // Motion goes to the window under the pointer: bring it there first when it never was.
    if (!entered_) Enter(999, x, y);
    size_t n = pointer_.size();
    server_->PointerMotion(++time_, x, y);
    ASSERT_TRUE(Pump([&] {
      for (size_t i = n; i < pointer_.size(); ++i) {
        if (pointer_[i].Kind == pointer::Kind::kMove && pointer_[i].Source == pointer::Source::kMouse) return true;
      }
      return false;
    }));
  }
  // The pointer events from index `from` on, without mouse moves.
  std::vector<pointer::Event> NonMoves(size_t from = 0) const {
    std::vector<pointer::Event> out;
    for (size_t i = from; i < pointer_.size(); ++i) {
      if (!(pointer_[i].Kind == pointer::Kind::kMove && pointer_[i].Source == pointer::Source::kMouse)) {
        out.push_back(pointer_[i]);
      }
    }
    return out;
  }
  std::vector<pointer::Event> Scrolls(size_t from = 0) const {
    std::vector<pointer::Event> out;
    for (size_t i = from; i < pointer_.size(); ++i) {
      if (pointer_[i].Kind == pointer::Kind::kScroll) out.push_back(pointer_[i]);
    }
    return out;
  }
  // The requests recorded that start with prefix.
  Strings Requests(const std::string& prefix) {
    Strings out;
    for (std::string& r : server_->Requests()) {
      if (r.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // A click at a corner, then one over the move area (serials 2 to 5).
  void PressCornerAndMoveArea() {
    Enter(1, 1, 1);
    server_->PointerButton(2, ++time_, kBtnLeft, true);
    server_->PointerButton(3, ++time_, kBtnLeft, false);
    server_->PointerMotion(++time_, 100, 10);
    server_->PointerButton(4, ++time_, kBtnLeft, true);
    server_->PointerButton(5, ++time_, kBtnLeft, false);
    Sync();
  }
  void PumpKeys(size_t n) {
    ASSERT_TRUE(Pump([&] { return keys_.size() >= n; })) << ::testing::PrintToString(keys_);
  }

  zorvik::testing::TempDir dir_;
  std::unique_ptr<wl::Server> server_;
  std::shared_ptr<ManualRepeatTimer::Clock> timer_ = std::make_shared<ManualRepeatTimer::Clock>();
  Window w_;
  op::Ops ops_;
  std::optional<image::Rectangle> move_area_;
  // The cursor the application asks for over the whole window.
  std::optional<pointer::Cursor> cursor_;
  int frames_ = 0;
  image::Point size_{};
  Config config_{};
  std::vector<bool> focus_;
  std::vector<pointer::Event> pointer_;
  Strings keys_;
  // For each key event, how many pointer events came before it.
  std::vector<size_t> key_marks_;
  uint32_t time_ = 5000;
  int flushes_ = 0;
  bool entered_ = false;
};

// Capabilities.

TEST_F(WaylandSeatTest, CapabilitiesGetAndReleaseTheDevices) {
  wl::ServerOptions o;
  o.capabilities = 0;
  Start(o);
  Open();
  struct Step {
    uint32_t caps;
    Strings want;  // the device requests this change adds, in order
  } steps[] = {
      {kAllCaps, {"wl_seat.get_pointer", "wl_seat.get_touch", "wl_seat.get_keyboard"}},
      {kCapKeyboard, {"wl_pointer.release", "wl_touch.release"}},
      {kCapKeyboard | kCapTouch, {"wl_seat.get_touch"}},
      {0, {"wl_touch.release", "wl_keyboard.release"}},
      {kCapPointer, {"wl_seat.get_pointer"}},
  };
  auto devices = [&] {
    Strings out;
    for (std::string& r : server_->Requests()) {
      if (r.starts_with("wl_seat.get_") || r.ends_with(".release")) out.push_back(std::move(r));
    }
    return out;
  };
  Strings want;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.caps);
    server_->SetCapabilities(s.caps);
    want.insert(want.end(), s.want.begin(), s.want.end());
    EXPECT_TRUE(Pump([&] { return devices().size() >= want.size(); }));
    EXPECT_EQ(devices(), want);
  }
}

// Pointer.

TEST_F(WaylandSeatTest, PositionsAreInPixelsAtBufferScaleTwo) {
  wl::ServerOptions o;
  o.output_scales = {2};
  Start(o);
  Open({Size(unit::Dp(200), unit::Dp(100))});
  Enter(77, 10.5, 20);
  server_->PointerButton(78, 1234, kBtnLeft, true);
  server_->PointerMotion(1240, 30.25, 5);
  server_->PointerButton(79, 1250, kBtnLeft, false);
  ASSERT_TRUE(Pump([&] { return pointer_.size() >= 3; }));
  ASSERT_EQ(pointer_.size(), 3u);
  // The enter delivers nothing; the press is at the enter's position in pixels.
  EXPECT_EQ(pointer_[0].Kind, pointer::Kind::kPress);
  EXPECT_EQ(pointer_[0].Position, (f32::Point{21, 40}));
  EXPECT_EQ(pointer_[0].Time, milliseconds(1234));
  EXPECT_EQ(pointer_[0].Buttons, pointer::Buttons::kPrimary);
  EXPECT_EQ(pointer_[0].Source, pointer::Source::kMouse);
  EXPECT_EQ(pointer_[0].PointerID, 0);
  EXPECT_EQ(pointer_[1].Kind, pointer::Kind::kMove);
  EXPECT_EQ(pointer_[1].Position, (f32::Point{60.5, 10}));
  EXPECT_EQ(pointer_[1].Buttons, pointer::Buttons::kPrimary);
  EXPECT_EQ(pointer_[2].Kind, pointer::Kind::kRelease);
  EXPECT_EQ(pointer_[2].Position, (f32::Point{60.5, 10}));
  EXPECT_EQ(pointer_[2].Buttons, pointer::Buttons{});
  // The cursor is shown with the enter's serial.
  EXPECT_TRUE(PumpUntilSaw("wl_pointer.set_cursor 77 "));
}

TEST_F(WaylandSeatTest, ButtonCodesMapToToolkitButtons) {
  Start();
  Open({Size(unit::Dp(200), unit::Dp(100))});
  Enter(1, 100, 50);
  struct Case {
    uint32_t code;
    pointer::Buttons want;  // none: ignored
  } cases[] = {{273, pointer::Buttons::kSecondary},
               {274, pointer::Buttons::kTertiary},
               {275, pointer::Buttons::kQuaternary},
               {276, pointer::Buttons::kQuinary},
               {277, pointer::Buttons{}},
               {271, pointer::Buttons{}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    size_t n = pointer_.size();
    server_->PointerButton(10, ++time_, c.code, true);
    server_->PointerButton(11, ++time_, c.code, false);
    Sync();
    std::vector<pointer::Event> got = NonMoves(n);
    if (c.want == pointer::Buttons{}) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Kind, pointer::Kind::kPress);
    EXPECT_EQ(got[0].Buttons, c.want);
    EXPECT_EQ(got[1].Kind, pointer::Kind::kRelease);
    EXPECT_EQ(got[1].Buttons, pointer::Buttons{});
  }
}

TEST_F(WaylandSeatTest, WheelAndAxisBatches) {
  Start();
  Open({Size(unit::Dp(200), unit::Dp(100))});
  server_->KeyboardEnter(1);
  Enter(2, 100, 50);
  struct Axis {
    uint32_t time;
    uint32_t axis;
    double value;
    int32_t steps;  // 0: no discrete event
  };
  struct Case {
    const char* name;
    uint32_t mods;
    std::vector<Axis> axes;
    f32::Point want;
    uint32_t want_time;
  } cases[] = {
      {"a detent counts ten times its distance", 0, {{100, 0, 10, 1}}, {0, 100}, 100},
      {"shift turns the wheel sideways", kShiftMask, {{110, 0, 10, 1}}, {100, 0}, 110},
      {"shift and ctrl keep it vertical", kShiftMask | kCtrlMask, {{120, 0, -10, -1}}, {0, -100}, 120},
      {"a horizontal wheel", 0, {{130, 1, 5, 1}}, {50, 0}, 130},
      {"one frame sums its axis events at the first time", 0, {{140, 0, 3, 0}, {145, 0, 4.5, 0}, {150, 1, 2, 0}},
       {2, 7.5}, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Modifiers(3, c.mods, 0, 0, 0);
    size_t n = pointer_.size();
    for (const Axis& a : c.axes) {
      server_->PointerAxis(a.time, a.axis, a.value);
      if (a.steps != 0) server_->PointerAxisDiscrete(a.axis, a.steps);
    }
    server_->PointerFrame();
    Sync(100, 50);
    std::vector<pointer::Event> got = Scrolls(n);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Scroll, c.want);
    EXPECT_EQ(got[0].Time, milliseconds(c.want_time));
    EXPECT_EQ(got[0].Position, (f32::Point{100, 50}));
    EXPECT_EQ(got[0].Modifiers, c.mods == 0 ? key::Modifiers{} : c.mods == kShiftMask ? key::Modifiers::kShift
                                                                                       : key::Modifiers::kShift | key::Modifiers::kCtrl);
  }
}

TEST_F(WaylandSeatTest, ATouchpadScrollFlingsUntilAPressOrAKey) {
  Start();
  Open({Size(unit::Dp(200), unit::Dp(100))});
  server_->KeyboardEnter(1);
  Enter(2, 100, 50);
  for (const char* stopper : {"button", "key"}) {
    SCOPED_TRACE(stopper);
    // A finger scroll of 20 units every 10 ms, then the fingers lift.
    size_t n = pointer_.size();
    for (int i = 0; i < 8; ++i) {
      server_->PointerAxisSource(1 /* finger */);
      server_->PointerAxis(time_ += 10, 0, 20);
      server_->PointerFrame();
    }
    server_->PointerAxisStop(time_ += 10, 0);
    server_->PointerFrame();
    ASSERT_TRUE(Pump([&] { return Scrolls(n).size() >= 8; }));
    // Later frames carry the fling on, in the scroll's direction.
    ASSERT_TRUE(Pump([&] { return Scrolls(n).size() >= 11; }));
    std::vector<pointer::Event> flung = Scrolls(n);
    for (size_t i = 8; i < flung.size(); ++i) {
      const pointer::Event& e = flung[i];
      EXPECT_EQ(e.Scroll.X, 0);
      EXPECT_GT(e.Scroll.Y, 0);
    }
    // The stopper (a motion would stop the fling too, so nothing else is sent).
    size_t after = 0;
    if (std::string(stopper) == "button") {
      server_->PointerButton(5, time_ += 10, 273, true);
      ASSERT_TRUE(Pump([&] { return !NonMoves(n).empty() && NonMoves(n).back().Kind == pointer::Kind::kPress; }));
      after = pointer_.size();
      server_->PointerButton(6, time_ += 10, 273, false);
    } else {
      size_t k = key_marks_.size();
      server_->Key(5, time_ += 10, kKeyA, true);
      ASSERT_TRUE(Pump([&] { return key_marks_.size() > k; }));
      after = key_marks_[k];
      server_->Key(6, time_ += 10, kKeyA, false);
    }
    // Frames go on for a while (the ticker); none carries a step any more.
    int f = frames_;
    ASSERT_TRUE(Pump([&] { return frames_ >= f + 5; }));
    EXPECT_TRUE(Scrolls(after).empty());
    Sync();
  }
}

TEST_F(WaylandSeatTest, BordersResizeAndMoveAreasMoveAnUndecoratedWindowedWindow) {
  Start();
  move_area_ = image::Rectangle{{20, 0}, {180, 20}};
  Open({Size(unit::Dp(200), unit::Dp(100))});
  ASSERT_EQ(size_, (image::Point{200, 100}));
  Enter(1, 100, 50);
  // The border is 3 pixels at one pixel per dp.
  struct Case {
    double x, y;
    std::string want;  // the request, or "" for a press delivered to the window
  } cases[] = {
      {1, 1, "resize 5"},    {199, 0, "resize 9"},  {3, 97, "resize 6"},   {197, 99, "resize 10"},
      {100, 2, "resize 1"},  {100, 99, "resize 2"}, {0, 50, "resize 4"},   {199.5, 50, "resize 8"},
      {100, 10, "move"},     {4, 50, ""},           {100, 50, ""},         {196, 96, ""},
  };
  uint32_t serial = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    server_->PointerMotion(++time_, c.x, c.y);
    size_t n = pointer_.size();
    size_t moves = Requests("xdg_toplevel.move").size() + Requests("xdg_toplevel.resize").size();
    ++serial;
    server_->PointerButton(serial, ++time_, kBtnLeft, true);
    if (c.want.empty()) {
      Sync(c.x, c.y);
      std::vector<pointer::Event> got = NonMoves(n);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Kind, pointer::Kind::kPress);
    } else {
      const std::string want = "xdg_toplevel." + (c.want == "move" ? "move " + std::to_string(serial)
                                                                    : "resize " + std::to_string(serial) +
                                                                          c.want.substr(6));
      EXPECT_TRUE(PumpUntilSaw(want));
      Sync(c.x, c.y);
      EXPECT_TRUE(NonMoves(n).empty());
    }
    Flush();
    EXPECT_EQ(Requests("xdg_toplevel.move").size() + Requests("xdg_toplevel.resize").size(),
              moves + (c.want.empty() ? 0 : 1));
    // The release ends what the compositor took over.
    server_->PointerButton(++serial, ++time_, kBtnLeft, false);
    Sync(c.x, c.y);
  }
}

TEST_F(WaylandSeatTest, NoBorderResizeWhileTheCompositorDecorates) {
  wl::ServerOptions o;
  o.decoration_mode = 2;
  Start(o);
  move_area_ = image::Rectangle{{20, 0}, {180, 20}};
  Open({Size(unit::Dp(200), unit::Dp(100))});
  ASSERT_TRUE(Pump([&] { return config_.Decorated; }));
  PressCornerAndMoveArea();
  // Every press but the one over the move area reaches the window.
  std::vector<pointer::Event> got = NonMoves();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, pointer::Kind::kPress);
  Flush();
  EXPECT_TRUE(server_->Saw("xdg_toplevel.move 4"));
  EXPECT_FALSE(server_->Saw("xdg_toplevel.resize"));
}

TEST_F(WaylandSeatTest, NeitherResizeNorMoveWhileMaximised) {
  Start();
  move_area_ = image::Rectangle{{20, 0}, {180, 20}};
  Open({Size(unit::Dp(200), unit::Dp(100))});
  w_.Option({Mode(WindowMode::kMaximized)});
  ASSERT_TRUE(Pump([&] { return config_.Mode == WindowMode::kMaximized; }));
  PressCornerAndMoveArea();
  std::vector<pointer::Event> got = NonMoves();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Kind, pointer::Kind::kPress);
  EXPECT_EQ(got[2].Kind, pointer::Kind::kPress);
  Flush();
  EXPECT_FALSE(server_->Saw("xdg_toplevel.move"));
  EXPECT_FALSE(server_->Saw("xdg_toplevel.resize"));
}

TEST_F(WaylandSeatTest, OneCancelAtTheLeaveAfterAMove) {
  Start();
  move_area_ = image::Rectangle{{20, 0}, {180, 20}};
  Open({Size(unit::Dp(200), unit::Dp(100))});
  auto cancels = [&] {
    return std::ranges::count(pointer_, pointer::Kind::kCancel, &pointer::Event::Kind);
  };
  Enter(1, 100, 10);
  server_->PointerButton(2, ++time_, kBtnLeft, true);
  EXPECT_TRUE(PumpUntilSaw("xdg_toplevel.move 2"));
  // The compositor's move took the pointer: its release never comes, the leave does.
  server_->PointerLeave(3);
  Enter(4, 100, 50);
  Sync(100, 50);
  EXPECT_EQ(cancels(), 1);
  const pointer::Event* cancel = nullptr;
  for (const pointer::Event& e : pointer_) {
    if (e.Kind == pointer::Kind::kCancel) cancel = &e;
  }
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(*cancel, (pointer::Event{.Kind = pointer::Kind::kCancel}));
  // A leave without a move, and one after a click that ended normally, deliver nothing.
  server_->PointerLeave(5);
  Enter(6, 100, 50);
  server_->PointerButton(7, ++time_, kBtnLeft, true);
  server_->PointerButton(8, ++time_, kBtnLeft, false);
  server_->PointerLeave(9);
  Enter(10, 100, 50);
  Sync(100, 50);
  EXPECT_EQ(cancels(), 1);
  Flush();
  EXPECT_EQ(Requests("xdg_toplevel.move"), (Strings{"xdg_toplevel.move 2"}));
}

TEST_F(WaylandSeatTest, TheBorderCursorFollowsThePointer) {
  Start();
  Open({Size(unit::Dp(200), unit::Dp(100))});
  auto last_cursor = [&] {
    Strings c = Requests("wl_pointer.set_cursor");
    return c.empty() ? std::string() : c.back();
  };
  Enter(21, 100, 50);
  ASSERT_TRUE(PumpUntilSaw("wl_pointer.set_cursor 21 "));
  const std::string arrow = last_cursor();
  struct Case {
    double x, y;
    const char* want;  // "arrow", "changed" (a border cursor other than the arrow), "same"
  } cases[] = {{1, 1, "changed"}, {2, 2, "same"}, {100, 1, "changed"}, {100, 50, "arrow"}, {150, 50, "same"}};
  std::string prev = arrow;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    size_t n = Requests("wl_pointer.set_cursor").size();
    Sync(c.x, c.y);
    Flush();
    const std::string now = last_cursor();
    EXPECT_TRUE(now.starts_with("wl_pointer.set_cursor 21 ")) << now;
    if (std::string(c.want) == "same") {
      EXPECT_EQ(Requests("wl_pointer.set_cursor").size(), n);
    } else if (std::string(c.want) == "arrow") {
      EXPECT_EQ(now, arrow);
    } else {
      EXPECT_NE(now, arrow);
      EXPECT_NE(now, prev);
    }
    prev = now;
  }
}

// Touch.

TEST_F(WaylandSeatTest, TouchPointsAndCancel) {
  Start();
  Open({Size(unit::Dp(200), unit::Dp(100))});
  server_->KeyboardEnter(1);
  server_->Modifiers(2, kCtrlMask, 0, 0, 0);
  server_->TouchDown(3, 100, 1, 10, 10);
  server_->TouchDown(4, 101, 2, 50, 50);
  server_->TouchMotion(102, 2, 60.5, 70);
  server_->Modifiers(5, 0, 0, 0, 0);
  server_->TouchUp(6, 103, 1);
  server_->TouchMotion(104, 7, 1, 1);  // a point that is not down
  server_->TouchUp(7, 105, 9);
  ASSERT_TRUE(Pump([&] { return pointer_.size() >= 4; }));
  Sync();
  std::vector<pointer::Event> got = NonMoves();
  // The moves of touch points are kept by NonMoves.
  ASSERT_EQ(got.size(), 4u);
  auto touch = [](pointer::Kind k, uint16_t id, f32::Point p, int t, key::Modifiers m) {
    return pointer::Event{.Kind = k, .Source = pointer::Source::kTouch, .PointerID = id, .Time = milliseconds(t),
                          .Position = p, .Modifiers = m};
  };
  const key::Modifiers ctrl = key::Modifiers::kCtrl;
  EXPECT_EQ(got[0], touch(pointer::Kind::kPress, 1, {10, 10}, 100, ctrl));
  EXPECT_EQ(got[1], touch(pointer::Kind::kPress, 2, {50, 50}, 101, ctrl));
  EXPECT_EQ(got[2], touch(pointer::Kind::kMove, 2, {60.5, 70}, 102, ctrl));
  // One position for every point: the first finger lifts where the second one last was.
  EXPECT_EQ(got[3], touch(pointer::Kind::kRelease, 1, {60.5, 70}, 103, key::Modifiers{}));
  // A cancel ends every point still down, one Cancel each; so does the touch device going away.
  server_->TouchDown(8, 110, 3, 5, 5);
  server_->TouchCancel();
  server_->TouchDown(9, 120, 4, 5, 5);
  server_->TouchDown(10, 121, 5, 6, 6);
  server_->SetCapabilities(kCapPointer | kCapKeyboard);
  ASSERT_TRUE(PumpUntilSaw("wl_touch.release"));
  Sync();
  Strings kinds;
  for (const pointer::Event& e : NonMoves()) {
    if (e.Kind == pointer::Kind::kCancel) {
      EXPECT_EQ(e, (pointer::Event{.Kind = pointer::Kind::kCancel, .Source = pointer::Source::kTouch}));
    }
    kinds.push_back(pointer::String(e.Kind));
  }
  // The cancel ends the second finger, still down, and the third.
  EXPECT_EQ(kinds, (Strings{"Press", "Press", "Move", "Release", "Press", "Cancel", "Cancel", "Press", "Press",
                            "Cancel", "Cancel"}));
}

// Keyboard.

TEST_F(WaylandSeatTest, FocusKeysAndText) {
  Start();
  Open();
  server_->KeyboardEnter(1);
  ASSERT_TRUE(Pump([&] { return !focus_.empty() && focus_.back(); }));
  server_->Key(2, 100, kKeyA, true);
  server_->Key(3, 110, kKeyA, false);
  server_->Modifiers(4, kShiftMask, 0, 0, 0);
  server_->Key(5, 120, kKeyB, true);
  server_->Key(6, 130, kKeyB, false);
  server_->Modifiers(7, 0, 0, 0, 0);
  PumpKeys(6);
  EXPECT_EQ(keys_, (Strings{"press A", "text a", "release A", "press B Shift", "text B", "release B Shift"}));
  server_->KeyboardLeave(8);
  ASSERT_TRUE(Pump([&] { return !focus_.back(); }));
  // A key after the leave still goes to the window that last had the focus.
  EXPECT_EQ(config_.Focused, false);
}

TEST_F(WaylandSeatTest, TheCompositorsGroupIsTheLayout) {
  Start();
  Open();
  server_->SendKeymap("keymap", "us,de,fr");
  server_->KeyboardEnter(1);
  struct Case {
    uint32_t group, key;
    const char* want;
  } cases[] = {{0, kKeyY, "text y"}, {1, kKeyY, "text z"}, {2, kKeyQ, "text a"}, {0, kKeyQ, "text q"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_->Modifiers(2, 0, 0, 0, c.group);
    keys_.clear();
    server_->Key(3, ++time_, c.key, true);
    server_->Key(4, ++time_, c.key, false);
    PumpKeys(3);
    EXPECT_EQ(keys_[1], c.want);
  }
}

TEST_F(WaylandSeatTest, AKeymapThatDoesNotLoadLeavesKeysSilent) {
  for (const char* kind : {"no-keymap", "bad-size"}) {
    SCOPED_TRACE(kind);
    if (server_ == nullptr) {
      Start();
      Open();
      server_->KeyboardEnter(1);
    }
    server_->SendKeymap(kind);
    server_->Modifiers(2, kShiftMask, 0, 0, 0);
    keys_.clear();
    server_->Key(3, ++time_, kKeyA, true);
    server_->Key(4, ++time_, kKeyA, false);
    size_t n = pointer_.size();
    Sync();
    EXPECT_TRUE(keys_.empty()) << ::testing::PrintToString(keys_);
    EXPECT_EQ(pointer_[n].Modifiers, key::Modifiers{});
    // The next good keymap works again.
    server_->SendKeymap("keymap");
    server_->Modifiers(5, kShiftMask, 0, 0, 0);
    server_->Key(6, ++time_, kKeyA, true);
    PumpKeys(2);
    EXPECT_EQ(keys_, (Strings{"press A Shift", "text A"}));
    server_->Key(7, ++time_, kKeyA, false);
    server_->Modifiers(8, 0, 0, 0, 0);
    PumpKeys(3);
  }
}

TEST_F(WaylandSeatTest, AKeymapModeOfTheCompositorLeavesKeysSilent) {
  for (const char* mode : {"no-keymap", "bad-size"}) {
    SCOPED_TRACE(mode);
    wl::ServerOptions o;
    o.mode = mode;
    server_.reset();
    Start(o);
    Window w;
    std::vector<std::string> got;
    WindowTesting::ObserveInput(w, [&](const io::event::Event& e) {
      if (std::holds_alternative<key::Event>(e) || std::holds_alternative<key::EditEvent>(e)) got.push_back("key");
      if (auto* p = std::get_if<pointer::Event>(&e)) got.push_back("pointer " + key::String(p->Modifiers));
    });
    w.Option({CustomRenderer(true)});
    while (!std::holds_alternative<FrameEvent>(w.Event())) {
    }
    server_->KeyboardEnter(1);
    server_->Modifiers(2, kShiftMask, 0, 0, 0);
    server_->Key(3, 10, kKeyA, true);
    Enter(4, 10, 10);
    server_->PointerButton(5, 11, kBtnLeft, true);
    while (got.empty()) {
      Event e = w.Event();
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        NewContext(ops_, *f);
        f->Frame(ops_);
      }
    }
    EXPECT_EQ(got, Strings{"pointer "});
  }
}

// Key repeat on the manual timer.

TEST_F(WaylandSeatTest, RepeatFollowsTheDelayAndThePeriod) {
  Start();
  Open();
  server_->RepeatInfo(25, 600);
  server_->KeyboardEnter(1);
  server_->Key(2, 1000, kKeyA, true);
  PumpKeys(2);
  EXPECT_TRUE(timer_->armed);
  EXPECT_EQ(timer_->first, milliseconds(600));
  EXPECT_EQ(timer_->period, milliseconds(40));
  // Each expiration the timer counts moves the clock by the delay first, then by a period; a
  // step that is late produces every repeat that came due.
  struct Step {
    uint64_t fire;
    size_t repeats;  // in total
  } steps[] = {{1, 1}, {1, 2}, {3, 5}};
  for (const Step& s : steps) {
    timer_->Fire(s.fire);
    PumpKeys(2 + 2 * s.repeats);
    Sync();
    EXPECT_EQ(keys_.size(), 2 + 2 * s.repeats);
  }
  for (size_t i = 0; i < keys_.size(); i += 2) {
    EXPECT_EQ(keys_[i], "press A");
    EXPECT_EQ(keys_[i + 1], "text a");
  }
  server_->Key(3, 2000, kKeyA, false);
  PumpKeys(keys_.size() + 1);
  EXPECT_FALSE(timer_->armed);
  EXPECT_EQ(keys_.back(), "release A");
}

TEST_F(WaylandSeatTest, ALateReleaseStillGetsTheRepeatsDueBeforeIt) {
  Start();
  Open();
  server_->RepeatInfo(25, 600);
  server_->KeyboardEnter(1);
  server_->Key(2, 1000, kKeyA, true);
  PumpKeys(2);
  // The loop is busy: by the time it runs, the timer expired five times (760 ms) and the release
  // at 700 ms is waiting. The repeats at 600, 640 and 680 ms come, and before the release.
  timer_->Fire(5);
  server_->Key(3, 1700, kKeyA, false);
  PumpKeys(9);
  Sync();
  EXPECT_EQ(keys_, (Strings{"press A", "text a", "press A", "text a", "press A", "text a", "press A", "text a",
                            "release A"}));
}

TEST_F(WaylandSeatTest, WhatStopsOrNeverStartsTheRepeat) {
  Start();
  Open();
  server_->KeyboardEnter(1);
  struct Case {
    const char* name;
    std::function<void()> act;  // after the press, with two repeats due
    bool starts = true;         // the press arms the timer
    int32_t rate = 25;
  } cases[] = {
      {"a modifier change", [&] { server_->Modifiers(10, 0, 0, 0, 0); }},
      {"the focus leaving", [&] { server_->KeyboardLeave(10); }},
      {"a new keymap", [&] { server_->SendKeymap("keymap"); }},
      {"new repeat information", [&] { server_->RepeatInfo(25, 600); }},
      {"rate 0", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->KeyboardEnter(2);
    server_->RepeatInfo(c.rate, 600);
    Sync();
    const int arms = timer_->arms;
    keys_.clear();
    server_->Key(3, ++time_, kKeyA, true);
    PumpKeys(2);
    EXPECT_EQ(timer_->arms, arms + (c.starts ? 1 : 0));
    timer_->Fire(2);
    if (c.act) c.act();
    Sync();
    EXPECT_FALSE(timer_->armed);
    timer_->Fire(2);
    server_->Key(4, ++time_, kKeyA, false);
    Sync();
    EXPECT_EQ(keys_, (Strings{"press A", "text a", "release A"}));
  }
  // A key the keymap does not repeat never arms the timer.
  const int arms = timer_->arms;
  server_->KeyboardEnter(5);
  server_->RepeatInfo(25, 600);
  server_->Key(6, ++time_, kKeyLeftShift, true);
  server_->Key(7, ++time_, kKeyLeftShift, false);
  Sync();
  EXPECT_EQ(timer_->arms, arms);
}

TEST_F(WaylandSeatTest, AnotherRepeatingKeyRestartsTheRepeat) {
  Start();
  Open();
  server_->RepeatInfo(25, 600);
  server_->KeyboardEnter(1);
  server_->Key(2, 1000, kKeyA, true);
  PumpKeys(2);
  timer_->Fire(1);
  PumpKeys(4);
  // B pressed while A is held: A's due repeat is dropped, B repeats from its own press.
  timer_->Fire(1);
  server_->Key(3, 1650, kKeyB, true);
  PumpKeys(6);
  EXPECT_EQ(timer_->arms, 2);
  timer_->Fire(1);
  PumpKeys(8);
  Sync();
  EXPECT_EQ(keys_, (Strings{"press A", "text a", "press A", "text a", "press B", "text b", "press B", "text b"}));
}

TEST(KeyRepeatTest, ThePeriodOfARate) {
  struct Case {
    int32_t rate;
    std::chrono::nanoseconds want;
  } cases[] = {{25, milliseconds(40)},          {33, std::chrono::nanoseconds(30'303'030)},
               {1000, milliseconds(1)},         {1001, milliseconds(1)},
               {2'000'000'000, milliseconds(1)}, {0, std::chrono::nanoseconds(0)},
               {-5, std::chrono::nanoseconds(0)}};
  for (const Case& c : cases) {
    KeyRepeat r(std::make_unique<ManualRepeatTimer>(std::make_shared<ManualRepeatTimer::Clock>()));
    r.SetInfo(c.rate, 200);
    EXPECT_EQ(r.Period(), c.want) << c.rate;
  }
}

TEST_F(WaylandSeatTest, AnAbsurdRateRepeatsOncePerMillisecond) {
  Start();
  Open();
  // A rate above a billion would make the period 0 and the catch-up loop endless.
  server_->RepeatInfo(2'000'000'000, 0);
  server_->KeyboardEnter(1);
  server_->Key(2, 1000, kKeyA, true);
  PumpKeys(2);
  EXPECT_EQ(timer_->period, milliseconds(1));
  EXPECT_GT(timer_->first, std::chrono::nanoseconds(0));
  // The zero delay passes with the first expiration, then one repeat per period.
  timer_->Fire(4);
  PumpKeys(8);
  server_->Key(3, 1010, kKeyA, false);
  PumpKeys(9);
  EXPECT_EQ(std::ranges::count(keys_, std::string("press A")), 4);
}

TEST_F(WaylandSeatTest, TheApplicationsCursorAndAHiddenOne) {
  Start();
  Open({Size(unit::Dp(200), unit::Dp(100))});
  Enter(31, 100, 50);
  Sync(100, 50);
  Flush();
  const std::string arrow = Requests("wl_pointer.set_cursor").back();
  struct Case {
    pointer::Cursor cursor;
    const char* want;  // "none", "arrow" or "other"
  } cases[] = {{pointer::Cursor::kNone, "none"}, {pointer::Cursor::kText, "other"}, {pointer::Cursor::kDefault, "arrow"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    cursor_ = c.cursor;
    // The window takes the cursor of the area under the pointer at the next pointer event.
    const int f = frames_;
    w_.Invalidate();
    ASSERT_TRUE(Pump([&] { return frames_ > f; }));
    Sync(100 + frames_ % 7, 50);
    Flush();
    const std::string got = Requests("wl_pointer.set_cursor").back();
    if (std::string(c.want) == "none") {
      EXPECT_EQ(got, "wl_pointer.set_cursor 31 none");
    } else if (std::string(c.want) == "arrow") {
      EXPECT_EQ(got, arrow);
    } else {
      EXPECT_TRUE(got.starts_with("wl_pointer.set_cursor 31 ")) << got;
      EXPECT_NE(got, arrow);
      EXPECT_NE(got, "wl_pointer.set_cursor 31 none");
    }
  }
}

TEST_F(WaylandSeatTest, ARaiseQuotesTheLastInputSerial) {
  wl::ServerOptions o;
  o.activation = true;
  Start(o);
  Open();
  server_->KeyboardEnter(51);
  server_->Key(52, ++time_, kKeyA, true);
  server_->Key(53, ++time_, kKeyA, false);
  PumpKeys(3);
  w_.Perform(io::system::Action::kRaise);
  EXPECT_TRUE(PumpUntilSaw("xdg_activation_v1.activate token-1"));
  EXPECT_EQ(Requests("xdg_activation_token_v1."),
            (Strings{"xdg_activation_token_v1.set_serial 53", "xdg_activation_token_v1.set_surface",
                     "xdg_activation_token_v1.commit"}));
}

TEST_F(WaylandSeatTest, KeymapDescriptorsAreClosed) {
  Start();
  Open();
  auto open_fds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  server_->KeyboardEnter(1);
  Sync();
  const auto before = open_fds();
  for (const char* kind : {"keymap", "no-keymap", "bad-size", "keymap", "bad-size", "keymap"}) server_->SendKeymap(kind);
  // The last keymap works, so every one before it was handled.
  server_->Key(2, ++time_, kKeyA, true);
  PumpKeys(2);
  EXPECT_EQ(open_fds(), before);
}

TEST(ResizeBorderTest, WidthEdgesAndCursors) {
  struct Width {
    float ppdp;
    int scale, want;
  } widths[] = {{1, 1, 3}, {1, 2, 6}, {1.5f, 2, 9}, {0.5f, 1, 2}, {0, 2, 3}, {1.25f, 1, 4}};
  for (const Width& w : widths) EXPECT_EQ(ResizeBorder(w.ppdp, w.scale), w.want) << w.ppdp << " x" << w.scale;
  // A 100x50 window with 3-pixel borders: positions are truncated toward zero first.
  struct Edge {
    f32::Point pos;
    uint32_t want;
    pointer::Cursor cursor;
  } edges[] = {
      {{3.9f, 3.9f}, 5, pointer::Cursor::kNorthWestResize}, {{97, 0}, 9, pointer::Cursor::kNorthEastResize},
      {{0, 47}, 6, pointer::Cursor::kSouthWestResize},      {{99, 49}, 10, pointer::Cursor::kSouthEastResize},
      {{50, 3}, 1, pointer::Cursor::kNorthResize},          {{50, 47}, 2, pointer::Cursor::kSouthResize},
      {{3, 25}, 4, pointer::Cursor::kWestResize},           {{97, 25}, 8, pointer::Cursor::kEastResize},
      {{4, 4}, 0, pointer::Cursor::kDefault},               {{96.9f, 46.9f}, 0, pointer::Cursor::kDefault},
      {{-0.5f, 25}, 4, pointer::Cursor::kWestResize},
  };
  for (const Edge& e : edges) {
    EXPECT_EQ(ResizeEdge(e.pos, {100, 50}, 3), e.want) << e.pos.String();
    EXPECT_EQ(ResizeCursor(e.want), e.cursor) << e.pos.String();
  }
}

}  // namespace
}  // namespace teglo::app::wayland
