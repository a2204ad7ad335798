// The rig of the dispatcher's and the input rules' tests: the dispatcher and its parts over a
// recording back-end (or none), a capture stand-in and a clock that the test controls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/screen/screen.h"
#include "src/server/dispatch.h"
#include "src/server/server_testing.h"
#include "testing/borrowed.h"
#include "testing/recording_backend.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::server::test {

// A clock whose sleeps take no real time: a sleep moves the clock to its deadline at once (unless
// stop was requested), so sequences of pauses run instantly with exact time stamps.
class JumpClock final : public Clock {
 public:
  SteadyTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  WallTime WallNow() const override { return WallTime{} + (Now() - SteadyTime{}); }
  Timer Schedule(SteadyTime, std::function<void()>) override { return Timer(); }
  bool SleepUntil(SteadyTime when, std::stop_token st) override {
    if (st.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (when > now_) now_ = when;
    sleeps_.push_back(when);
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The deadlines slept to, in order.
  std::vector<SteadyTime> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(1);
  std::vector<SteadyTime> sleeps_;
};

// A capture back-end standing in for the real ones, with switchable answers.
class CaptureStandIn : public screen::Backend,
                       public screen::CapturePositioner,
                       public screen::DesktopBounder,
                       public screen::TabletPinner {
 public:
  screen::DesktopRect CapturePosition() override {
    std::lock_guard lock(mu);
    return position;
  }
  screen::DesktopRect DesktopBounds() override {
    std::lock_guard lock(mu);
    return bounds;
  }
  Result<void> PinTablet() override {
    std::lock_guard lock(mu);
    ++pins;
    if (pin_error) return Fail(*pin_error);
    return {};
  }
  std::mutex mu;
  screen::DesktopRect position{1920, 0, 1920, 1080, true};
  screen::DesktopRect bounds{0, 0, 3840, 1080, true};
  std::optional<Error> pin_error = Error("no compositor mapping");
  int pins = 0;
};

// A capture back-end with none of the optional abilities.
class PlainCapture : public screen::Backend {};

// Asks InputRig for a Core without an input back-end, as on a machine where none could be opened.
struct NoInputBackend {};

// The dispatcher with every part over `Backend`, one device "dev".
template <class Backend = zorvik::testing::RecordingBackend>
struct InputRig {
  zorvik::testing::TempDir dir;
  std::unique_ptr<config::Manager> cfg = MakeConfig(dir, {"dev"});
  Backend backend;
  JumpClock clock;
  std::unique_ptr<Core> core;
  std::unique_ptr<Pen> pen;
  std::unique_ptr<HeldInput> held;
  std::unique_ptr<Shortcuts> shortcuts;
  std::unique_ptr<PanZoom> panzoom;
  std::unique_ptr<Watches> watches;
  std::unique_ptr<WindowReports> windows;
  std::unique_ptr<Capabilities> caps;
  std::unique_ptr<Dispatcher> dispatcher;
  RecordingWriter writer;

  explicit InputRig(EventCallbacks ev = {}, Clock* clk = nullptr, screen::Backend* screen = nullptr) {
    Start(&backend, std::move(ev), clk, screen);
  }
  // `backend` is still made, but the Core never sees it.
  explicit InputRig(NoInputBackend, EventCallbacks ev = {}) {
    Start(nullptr, std::move(ev), nullptr, nullptr);
  }
  ~InputRig() { shortcuts->StopAll(); }
  void Send(const std::vector<uint8_t>& m, std::string_view device = "dev") {
    dispatcher->Dispatch(writer, device, m);
  }
  // The calls as "Op a,b,c" texts.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : backend.Calls()) {
      std::string t = c.op;
      for (size_t i = 0; i < c.args.size(); ++i) t += (i == 0 ? " " : ",") + std::to_string(c.args[i]);
      out.push_back(t);
    }
    return out;
  }

 private:
  void Start(input::Backend* in, EventCallbacks ev, Clock* clk, screen::Backend* screen) {
    Clock& use = clk != nullptr ? *clk : clock;
    backend.StampWith(&use);
    core = std::make_unique<Core>(*cfg, in, std::move(ev), use,
                                  screen != nullptr ? zorvik::testing::Borrowed(*screen) : nullptr);
    BuildDispatch(*this);
  }
};

inline std::vector<uint8_t> PenMsg(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure = 0) {
  return Msg(12).U8(flags).U16(x).U16(y).U16(pressure).I16(0).I16(0).U16(0);
}
inline std::vector<uint8_t> MoveAbsMsg(uint16_t x, uint16_t y) { return Msg(27).U16(x).U16(y); }
inline std::vector<uint8_t> ModeSwitchMsg(uint8_t mode) { return Msg(19).U8(mode); }
inline std::vector<uint8_t> BtnMsg(uint8_t button, uint8_t state) { return Msg(2).U8(button).U8(state); }
inline std::vector<uint8_t> GamepadBtnMsg(uint8_t button, uint8_t state) {
  return Msg(8).U8(button).U8(state);
}
// SHORTCUT from (kind, code) pairs.
inline std::vector<uint8_t> ShortcutMsg(std::vector<std::pair<uint8_t, uint16_t>> steps) {
  Msg m(37);
  m.U8(static_cast<uint8_t>(steps.size()));
  for (auto [k, c] : steps) m.U8(k).U16(c);
  return m;
}

}  // namespace zorvik::server::test

namespace zorvik::server::test {

using zorvik::testing::WaitFor;

}  // namespace zorvik::server::test
