// The virtual-device back-end object (internal to the uinput back-end; callers see uinput.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>

#include "src/base/clock.h"
#include "src/base/once.h"
#include "src/input/backend.h"
#include "src/input/scroll.h"
#include "src/input/text_routes.h"
#include "src/input/uinput/device.h"
#include "src/input/uinput/type_text.h"

namespace zorvik::input::uinput {

// The last known absolute pointer position, kept with fractions so raw moves add up exactly.
struct PointerTracker {
  double x = 0;
  double y = 0;
  bool known = false;  // x, y are valid: set by an absolute move, cleared by relative motion and pen
  uint16_t last_x = 0;
  uint16_t last_y = 0;
  bool last_valid = false;  // last_x, last_y hold a written position
  int desk_w = 0;
  int desk_h = 0;

  // Records an absolute move; true when it repeats the last written position.
  bool Place(uint16_t px, uint16_t py);
};

class VirtualBackend final : public Backend, public ShortcutRunner, public RawMover, public DesktopSizer {
 public:
  VirtualBackend(std::shared_ptr<TextRoutes> routes, Clock& clock, KeymapLoader load_keymap = nullptr);
  ~VirtualBackend() override;

  // Creates the five devices (New's body).
  Result<void> Init();
  void StartProbe();

  Result<void> Close() override;
  Result<void> DoubleClick(uint8_t button) override;
  Result<void> GamepadAxis(uint8_t axis, int16_t value) override;
  Result<void> GamepadButton(uint8_t button, bool pressed) override;
  Result<void> HScroll(int16_t dx, ScrollStyle style) override;
  Result<void> KeyPress(uint16_t keycode, bool pressed) override;
  Result<void> MouseButton(uint8_t button, bool pressed) override;
  Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) override;
  Result<void> MoveMouse(int16_t dx, int16_t dy) override;
  Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt_x, int16_t tilt_y,
                        uint16_t rotation) override;
  Result<void> Scroll(int16_t dy, ScrollStyle style) override;
  Result<void> TypeText(std::string_view text) override;

  Result<void> Shortcut(std::span<const ShortcutStep> steps) override;
  Result<void> MoveMouseRaw(int16_t dx, int16_t dy) override;
  void SetDesktopSize(int w, int h) override;

 private:
  class Sink;

  // Each of these expects mu_ held.
  Result<void> MoveMouseLocked(int16_t dx, int16_t dy);
  Result<void> ButtonLocked(uint16_t code, bool pressed);
  Result<void> KeyLocked(uint16_t code, bool pressed);
  Result<void> WriteAbsPoint(uint16_t x, uint16_t y);
  Result<void> WriteScroll(uint16_t hi_res_code, uint16_t detent_code, int32_t hi_res, int32_t detents);
  // One pen report (BTN_TOUCH when it changes, the axes, SYN_REPORT) under one time stamp.
  Result<void> WritePenReport(std::optional<bool> touch, uint16_t x, uint16_t y, uint16_t pressure,
                              int32_t distance, int16_t tilt_x, int16_t tilt_y, uint16_t rotation);
  Result<void> ScrollOn(ScrollAccumulator& acc, uint16_t hi_res_code, uint16_t detent_code, int16_t d,
                        ScrollStyle style);

  std::mutex mu_;  // held across each whole operation; taken before any device's own mutex
  Clock& clock_;
  Device mouse_;
  Device keyboard_;
  Device gamepad_;
  Device tablet_;
  Device absmouse_;
  Once once_;
  bool created_ = false;  // all five devices exist
  uint8_t pen_state_ = 0;
  ScrollAccumulator scroll_v_;
  ScrollAccumulator scroll_h_;
  PointerTracker ptr_;
  std::shared_ptr<TextRoutes> routes_;
  KeymapCache layout_;  // the keyboard layout TypeText types with
  std::jthread probe_;
};

}  // namespace zorvik::input::uinput
