// The seat on a real compositor: weston nested in Xvfb with kiosk-shell, which shows the window at
// the output's origin and size, so X pixels are window pixels; xdotool moves, clicks, scrolls and
// types on the X display, and weston's real wl_seat hands it on. Key repeat runs on the real
// timerfd here, with the rate and delay of weston.ini.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "teglo/app/wayland/key_repeat.h"
#include "teglo/app/window.h"
#include "teglo/app/window_testing.h"
#include "testing/teglo_weston_window.h"

namespace teglo::app::wayland {
namespace {

namespace pointer = io::pointer;
namespace key = io::key;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr int kRepeatRate = 10;
constexpr int kRepeatDelayMs = 200;

class WaylandSeatWestonTest : public teglo::testing::WestonWindowTest {
 protected:
  void SetUp() override {
    StartWeston({.shell = "kiosk-shell.so",
                 .config = "[keyboard]\nrepeat-rate=" + std::to_string(kRepeatRate) +
                           "\nrepeat-delay=" + std::to_string(kRepeatDelayMs) + "\n"});
    if (HasFatalFailure()) return;
    SetRepeatTimerMaker({});
    WindowTesting::ObserveInput(w_, [this](const io::event::Event& e) {
      if (auto* p = std::get_if<pointer::Event>(&e)) {
        pointer_.push_back(*p);
      } else if (auto* k = std::get_if<key::Event>(&e)) {
        keys_.push_back((k->State == key::State::kPress ? "press " : "release ") + k->Name);
        key_times_.push_back(std::chrono::steady_clock::now());
      } else if (auto* t = std::get_if<key::EditEvent>(&e)) {
        text_ += t->Text;
      }
    });
  }
  void TearDown() override {
    SetRepeatTimerMaker({});
    WestonWindowTest::TearDown();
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

  std::vector<pointer::Event> pointer_;
  Strings keys_;
  std::vector<std::chrono::steady_clock::time_point> key_times_;  // when each of keys_ arrived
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
  // The text is complete at the last key's press; its release comes in a later event, so wait
  // for that too before counting the key events.
  ASSERT_TRUE(Pump([&] { return text_.size() >= 5 && std::ranges::count(keys_, std::string("release O")) >= 1; }));
  EXPECT_EQ(text_, "hello");
  // The keymap came from weston's descriptor: the key events carry its names.
  EXPECT_EQ(std::ranges::count(keys_, std::string("press L")), 2);
  EXPECT_EQ(std::ranges::count(keys_, std::string("release O")), 1);
}

// The real timer, with the arming the repeat asked of it recorded.
class RecordingRepeatTimer final : public RepeatTimer {
 public:
  struct Arming {
    std::chrono::nanoseconds first;
    std::chrono::nanoseconds period;
    friend bool operator==(const Arming&, const Arming&) = default;
    friend void PrintTo(const Arming& a, std::ostream* os) {
      *os << "first " << a.first.count() << " ns, period " << a.period.count() << " ns";
    }
  };
  RecordingRepeatTimer(std::unique_ptr<RepeatTimer> real, std::vector<Arming>* arms)
      : real_(std::move(real)), arms_(arms) {}
  int Fd() const override { return real_->Fd(); }
  void Arm(std::chrono::nanoseconds first, std::chrono::nanoseconds period) override {
    arms_->push_back({first, period});
    real_->Arm(first, period);
  }
  void Disarm() override { real_->Disarm(); }
  uint64_t Take() override { return real_->Take(); }

 private:
  std::unique_ptr<RepeatTimer> real_;
  std::vector<Arming>* arms_;
};

TEST_F(WaylandSeatWestonTest, AHeldKeyRepeatsAtWestonsRateAndDelay) {
  // The timers are made and armed on this thread, which runs the window's loop.
  std::vector<RecordingRepeatTimer::Arming> arms;
  SetRepeatTimerMaker([&arms]() -> Result<std::unique_ptr<RepeatTimer>> {
    TEGLO_TRY_ASSIGN(std::unique_ptr<RepeatTimer> real, NewTimerfdRepeatTimer());
    return std::make_unique<RecordingRepeatTimer>(std::move(real), &arms);
  });
  Open();
  Xdotool({"mousemove", "50", "50"});
  keys_.clear();
  key_times_.clear();
  // The key is held until the window has had this many repeats, and then released. When the
  // window's loop was busy while the key went down (a long frame), the repeats start only once it
  // has seen the press: holding for a fixed time would then give fewer.
  constexpr int64_t kHeldRepeats = 8;
  auto presses = [&] { return std::ranges::count(keys_, std::string("press A")); };
  const auto t0 = std::chrono::steady_clock::now();
  Xdotool({"keydown", "a"});
  ASSERT_TRUE(Pump([&] { return presses() >= 1 + kHeldRepeats; })) << ::testing::PrintToString(keys_);
  Xdotool({"keyup", "a"});
  ASSERT_TRUE(Pump([&] { return std::ranges::count(keys_, std::string("release A")) == 1; }));
  const int64_t n = presses();
  ASSERT_EQ(keys_.size(), static_cast<size_t>(n) + 1) << ::testing::PrintToString(keys_);
  EXPECT_EQ(keys_.back(), "release A");
  EXPECT_EQ(text_, std::string(static_cast<size_t>(n), 'a'));
  // weston's delay and rate reached the real timer.
  EXPECT_EQ(arms, (std::vector<RecordingRepeatTimer::Arming>{
                      {milliseconds(kRepeatDelayMs), milliseconds(1000 / kRepeatRate)}}));
  // The timer starts no earlier than the key went down and never expires early: repeat k (from 1)
  // comes at least the delay and k-1 periods after that.
  for (int64_t k = 1; k < n; ++k) {
    EXPECT_GE(key_times_[static_cast<size_t>(k)] - t0,
              milliseconds(kRepeatDelayMs + (k - 1) * 1000 / kRepeatRate))
        << "repeat " << k;
  }
  // Repeats stop at the release: no more than the schedule has due by the time it arrived.
  const int64_t held_ms = std::chrono::duration_cast<milliseconds>(key_times_.back() - t0).count();
  EXPECT_LE(n - 1, held_ms < kRepeatDelayMs ? 0 : (held_ms - kRepeatDelayMs) * kRepeatRate / 1000 + 1);
  RecordProperty("repeats", static_cast<int>(n - 1));
}

}  // namespace
}  // namespace teglo::app::wayland
