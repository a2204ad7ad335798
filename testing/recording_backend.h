// An input back-end that records every call, for tests of the code that injects input. It
// stands in for the /dev/uinput back-end where the machine has no /dev/uinput.
//
//   testing::RecordingBackend backend;
//   backend.FailWith("MoveMouse", input::MakeBlockedError("sudo"));  // every MoveMouse fails
//   backend.Hold("KeyPress");               // the next KeyPress blocks ...
//   ASSERT_TRUE(backend.WaitHeld());        // ... until the test has seen it arrive
//   backend.Release();                      // and lets it finish
//   EXPECT_EQ(backend.Ops(), (std::vector<std::string>{"MoveMouse", "KeyPress"}));
//
// Optional abilities are mixed in as layers over it:
//   testing::WithGamepadReport<testing::WithGamepadInstall<testing::RecordingBackend>> b;
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/input/backend.h"

namespace zorvik::testing {

struct BackendCall {
  std::string op;
  std::vector<int64_t> args;  // the numeric arguments in order (bools as 0/1)
  std::string text;           // TypeText's text
  SteadyTime at;              // when the call arrived
  pid_t thread = 0;           // the thread that made it
};

class RecordingBackend : public input::Backend {
 public:
  RecordingBackend() = default;

  Result<void> Close() override { return Record("Close", {}); }
  Result<void> DoubleClick(uint8_t button) override { return Record("DoubleClick", {button}); }
  Result<void> GamepadAxis(uint8_t axis, int16_t value) override {
    return Record("GamepadAxis", {axis, value});
  }
  Result<void> GamepadButton(uint8_t button, bool pressed) override {
    return Record("GamepadButton", {button, pressed});
  }
  Result<void> HScroll(int16_t dx, input::ScrollStyle style) override {
    return Record("HScroll", {dx, static_cast<int64_t>(style)});
  }
  Result<void> KeyPress(uint16_t keycode, bool pressed) override {
    return Record("KeyPress", {keycode, pressed});
  }
  Result<void> MouseButton(uint8_t button, bool pressed) override {
    return Record("MouseButton", {button, pressed});
  }
  Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) override {
    return Record("MouseMoveAbsolute", {x, y});
  }
  Result<void> MoveMouse(int16_t dx, int16_t dy) override { return Record("MoveMouse", {dx, dy}); }
  Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt_x,
                        int16_t tilt_y, uint16_t rotation) override {
    return Record("PenInput", {flags, x, y, pressure, tilt_x, tilt_y, rotation});
  }
  Result<void> Scroll(int16_t dy, input::ScrollStyle style) override {
    return Record("Scroll", {dy, static_cast<int64_t>(style)});
  }
  Result<void> TypeText(std::string_view text) override { return Record("TypeText", {}, text); }

  // Stamps later calls with this clock's time instead of the real clock's (a manual clock in
  // tests of timed sequences). The clock must outlive the back-end's use.
  void StampWith(const Clock* clock);
  // Every later call of `op` fails with `err` (after being recorded); nullopt clears it.
  void FailWith(std::string_view op, std::optional<Error> err);
  // The next call of `op` blocks, recorded, until Release.
  void Hold(std::string_view op);
  // Waits until a held call has arrived; false at the limit.
  bool WaitHeld(Duration limit = std::chrono::seconds(5));
  void Release();
  // Waits until at least n calls were recorded; false at the limit.
  bool WaitCalls(size_t n, Duration limit = std::chrono::seconds(5));

  std::vector<BackendCall> Calls() const;
  std::vector<std::string> Ops() const;
  void Clear();

 protected:
  Result<void> Record(std::string_view op, std::vector<int64_t> args, std::string_view text = {});

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  const Clock* stamp_clock_ = nullptr;
  std::vector<BackendCall> calls_;
  std::map<std::string, Error, std::less<>> errors_;
  std::string hold_op_;
  bool holding_ = false;  // a held call is blocked
  bool released_ = false;
};

// Reports the gamepad support it is given.
template <class Base>
class WithGamepadReport : public Base, public input::GamepadReporter {
 public:
  input::GamepadSupport support = input::GamepadSupport::kReady;
  input::GamepadSupport GamepadSupport() override { return support; }
};

// Installs gamepad support (recorded as "InstallGamepad", failing like any other call).
template <class Base>
class WithGamepadInstall : public Base, public input::GamepadInstaller {
 public:
  Result<void> InstallGamepad() override { return this->Record("InstallGamepad", {}); }
};

// Keeps its own record of pressed keys, forgotten by ReleaseHeldKeys (recorded).
template <class Base>
class WithHeldKeyRelease : public Base, public input::HeldKeyReleaser {
 public:
  Result<void> ReleaseHeldKeys() override { return this->Record("ReleaseHeldKeys", {}); }
};

// Pen coordinates that span the whole desktop.
template <class Base>
class WithDesktopSpanPen : public Base, public input::DesktopSpanPen {
 public:
  bool spans = true;
  bool PenSpansDesktop() override { return spans; }
};

}  // namespace zorvik::testing
