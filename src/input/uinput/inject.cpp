// The injecting operations: each turns one call into a short fixed group of events on one
// device, closed by a SYN_REPORT. The exact groups are what compositors and applications see.
#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>

#include "src/input/uinput/virtual_backend.h"

namespace zorvik::input::uinput {
namespace {

constexpr auto kDoubleClickPause = std::chrono::milliseconds(50);
constexpr auto kShortcutClickLead = std::chrono::milliseconds(5);
constexpr int32_t kHoverDistance = 65535;

constexpr uint8_t kPenInRange = 1;
constexpr uint8_t kPenTip = 2;
constexpr uint8_t kPenEraser = 4;

Result<uint16_t> MouseButtonCode(uint8_t button) {
  switch (button) {
    case 1:
      return BTN_LEFT;
    case 2:
      return BTN_RIGHT;
    case 4:
      return BTN_MIDDLE;
  }
  return Fail(fmt::format("invalid mouse button: 0x{:02x}", button));
}

Result<uint16_t> GamepadAxisCode(uint8_t axis) {
  constexpr uint16_t kCodes[] = {ABS_X, ABS_Y, ABS_RX, ABS_RY, ABS_HAT0X, ABS_HAT0Y};
  if (axis < std::size(kCodes)) return kCodes[axis];
  return Fail(fmt::format("invalid axis ID: {}", axis));
}

Result<uint16_t> GamepadButtonCode(uint8_t button) {
  // Id 2 is the west button and 3 the north one, as the device app numbers them.
  constexpr uint16_t kCodes[] = {BTN_SOUTH, BTN_EAST,   BTN_WEST,  BTN_NORTH,  BTN_TL,    BTN_TR,
                                 BTN_TL2,   BTN_TR2,    BTN_SELECT, BTN_START, BTN_THUMBL, BTN_THUMBR};
  if (button < std::size(kCodes)) return kCodes[button];
  if (button == 16) return BTN_MODE;
  return Fail(fmt::format("invalid gamepad button ID: {}", button));
}

// One unit up and left of a coordinate, or 1 at the edge.
uint16_t NudgeUnit(uint16_t v) { return v == 0 ? 1 : static_cast<uint16_t>(v - 1); }

double ClampAbsUnit(double v) { return std::clamp(v, 0.0, 65535.0); }

// Degrees from the device's zero to the tablet axis's zero, in a wide integer so it never wraps.
int32_t RotationToAbsZ(uint16_t rotation) { return (int32_t{rotation} + 27000) % 36000; }

// Two relative axes, each left out when zero, and the report's SYN: one write.
Result<void> WriteRelReport(Device& dev, uint16_t code_a, int32_t a, uint16_t code_b, int32_t b) {
  std::array<Device::Event, 3> report{};
  size_t n = 0;
  if (a != 0) report[n++] = {EV_REL, code_a, a};
  if (b != 0) report[n++] = {EV_REL, code_b, b};
  report[n++] = {EV_SYN, SYN_REPORT, 0};
  return dev.WriteReport(std::span(report.data(), n));
}

}  // namespace

bool PointerTracker::Place(uint16_t px, uint16_t py) {
  bool repeats = last_valid && px == last_x && py == last_y;
  x = px;
  y = py;
  known = true;
  last_x = px;
  last_y = py;
  last_valid = true;
  return repeats;
}

// The back-end's own shortcut sink: writes directly, under the back-end mutex its caller holds.
class VirtualBackend::Sink final : public ShortcutSink {
 public:
  explicit Sink(VirtualBackend& b) : b_(b) {}
  Result<void> HoldKey(uint16_t code, bool pressed) override { return b_.KeyLocked(code, pressed); }
  Result<void> Click(uint8_t button) override {
    b_.clock_.SleepFor(kShortcutClickLead);
    ZORVIK_TRY_ASSIGN(uint16_t code, MouseButtonCode(button));
    ZORVIK_TRY(b_.ButtonLocked(code, true));
    return b_.ButtonLocked(code, false);
  }

 private:
  VirtualBackend& b_;
};

Result<void> VirtualBackend::MoveMouseLocked(int16_t dx, int16_t dy) {
  ptr_.known = false;
  return WriteRelReport(mouse_, REL_X, dx, REL_Y, dy);
}

Result<void> VirtualBackend::ButtonLocked(uint16_t code, bool pressed) {
  ZORVIK_TRY(mouse_.WriteEvent(EV_KEY, code, pressed ? 1 : 0));
  return mouse_.Sync();
}

Result<void> VirtualBackend::KeyLocked(uint16_t code, bool pressed) {
  ZORVIK_TRY(keyboard_.WriteEvent(EV_KEY, code, pressed ? 1 : 0));
  return keyboard_.Sync();
}

Result<void> VirtualBackend::WriteAbsPoint(uint16_t x, uint16_t y) {
  const std::array<Device::Event, 3> report{{{EV_ABS, ABS_X, x}, {EV_ABS, ABS_Y, y}, {EV_SYN, SYN_REPORT, 0}}};
  return absmouse_.WriteReport(report);
}

Result<void> VirtualBackend::WriteScroll(uint16_t hi_res_code, uint16_t detent_code, int32_t hi_res,
                                         int32_t detents) {
  if (hi_res == 0 && detents == 0) return {};
  return WriteRelReport(mouse_, hi_res_code, hi_res, detent_code, detents);
}

Result<void> VirtualBackend::WritePenReport(std::optional<bool> touch, uint16_t x, uint16_t y, uint16_t pressure,
                                            int32_t distance, int16_t tilt_x, int16_t tilt_y, uint16_t rotation) {
  std::array<Device::Event, 9> report{};
  size_t n = 0;
  if (touch) report[n++] = {EV_KEY, BTN_TOUCH, *touch ? 1 : 0};
  report[n++] = {EV_ABS, ABS_X, x};
  report[n++] = {EV_ABS, ABS_Y, y};
  report[n++] = {EV_ABS, ABS_PRESSURE, pressure};
  report[n++] = {EV_ABS, ABS_DISTANCE, distance};
  report[n++] = {EV_ABS, ABS_TILT_X, tilt_x};
  report[n++] = {EV_ABS, ABS_TILT_Y, tilt_y};
  report[n++] = {EV_ABS, ABS_Z, RotationToAbsZ(rotation)};
  report[n++] = {EV_SYN, SYN_REPORT, 0};
  return tablet_.WriteReport(std::span(report.data(), n));
}

Result<void> VirtualBackend::MoveMouse(int16_t dx, int16_t dy) {
  std::lock_guard lock(mu_);
  return MoveMouseLocked(dx, dy);
}

Result<void> VirtualBackend::MouseButton(uint8_t button, bool pressed) {
  ZORVIK_TRY_ASSIGN(uint16_t code, MouseButtonCode(button));
  std::lock_guard lock(mu_);
  return ButtonLocked(code, pressed);
}

Result<void> VirtualBackend::DoubleClick(uint8_t button) {
  ZORVIK_TRY(MouseButton(button, true));
  ZORVIK_TRY(MouseButton(button, false));
  clock_.SleepFor(kDoubleClickPause);  // not under the lock: other input may pass meanwhile
  ZORVIK_TRY(MouseButton(button, true));
  return MouseButton(button, false);
}

Result<void> VirtualBackend::ScrollOn(ScrollAccumulator& acc, uint16_t hi_res_code, uint16_t detent_code, int16_t d,
                                      ScrollStyle style) {
  if (d == 0) return {};
  std::lock_guard lock(mu_);
  ScrollAmount amount = acc.Add(d, clock_.Now());
  int32_t hi_res = Or(style, ScrollStyle::kSmooth) == ScrollStyle::kDetents ? StepTicks(amount.detents) : amount.ticks;
  return WriteScroll(hi_res_code, detent_code, hi_res, amount.detents);
}

Result<void> VirtualBackend::Scroll(int16_t dy, ScrollStyle style) {
  return ScrollOn(scroll_v_, REL_WHEEL_HI_RES, REL_WHEEL, dy, style);
}

Result<void> VirtualBackend::HScroll(int16_t dx, ScrollStyle style) {
  return ScrollOn(scroll_h_, REL_HWHEEL_HI_RES, REL_HWHEEL, dx, style);
}

Result<void> VirtualBackend::KeyPress(uint16_t keycode, bool pressed) {
  std::lock_guard lock(mu_);
  return KeyLocked(keycode, pressed);
}

Result<void> VirtualBackend::GamepadAxis(uint8_t axis, int16_t value) {
  ZORVIK_TRY_ASSIGN(uint16_t code, GamepadAxisCode(axis));
  std::lock_guard lock(mu_);
  ZORVIK_TRY(gamepad_.WriteEvent(EV_ABS, code, value));
  return gamepad_.Sync();
}

Result<void> VirtualBackend::GamepadButton(uint8_t button, bool pressed) {
  ZORVIK_TRY_ASSIGN(uint16_t code, GamepadButtonCode(button));
  std::lock_guard lock(mu_);
  ZORVIK_TRY(gamepad_.WriteEvent(EV_KEY, code, pressed ? 1 : 0));
  return gamepad_.Sync();
}

Result<void> VirtualBackend::MouseMoveAbsolute(uint16_t x, uint16_t y) {
  std::lock_guard lock(mu_);
  // A repeated point first goes one unit off, so the compositor sees motion and the pointer
  // still ends on the requested point.
  if (ptr_.Place(x, y)) ZORVIK_TRY(WriteAbsPoint(NudgeUnit(x), NudgeUnit(y)));
  return WriteAbsPoint(x, y);
}

void VirtualBackend::SetDesktopSize(int w, int h) {
  std::lock_guard lock(mu_);
  ptr_.desk_w = w;
  ptr_.desk_h = h;
}

Result<void> VirtualBackend::MoveMouseRaw(int16_t dx, int16_t dy) {
  std::lock_guard lock(mu_);
  if (!ptr_.known || ptr_.desk_w <= 1 || ptr_.desk_h <= 1) return MoveMouseLocked(dx, dy);
  ptr_.x = ClampAbsUnit(ptr_.x + dx * 65535.0 / ptr_.desk_w);
  ptr_.y = ClampAbsUnit(ptr_.y + dy * 65535.0 / ptr_.desk_h);
  auto px = static_cast<uint16_t>(std::round(ptr_.x));
  auto py = static_cast<uint16_t>(std::round(ptr_.y));
  if (ptr_.last_valid && px == ptr_.last_x && py == ptr_.last_y) return {};
  ptr_.last_x = px;
  ptr_.last_y = py;
  ptr_.last_valid = true;
  return WriteAbsPoint(px, py);
}

Result<void> VirtualBackend::PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt_x,
                                      int16_t tilt_y, uint16_t rotation) {
  std::lock_guard lock(mu_);
  ptr_.known = false;
  uint8_t prev = pen_state_;
  pen_state_ = flags;  // also when a write below fails, so the next sample compares with this one

  bool in_range = (flags & kPenInRange) != 0;
  bool tip = (flags & kPenTip) != 0;
  bool entered = false;
  if (((flags ^ prev) & (kPenInRange | kPenEraser)) != 0) {
    if ((prev & kPenInRange) != 0) {
      ZORVIK_TRY(tablet_.WriteEvent(EV_KEY, (prev & kPenEraser) != 0 ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 0));
    }
    if (in_range) {
      ZORVIK_TRY(tablet_.WriteEvent(EV_KEY, (flags & kPenEraser) != 0 ? BTN_TOOL_RUBBER : BTN_TOOL_PEN, 1));
      entered = true;
    }
  }
  if (entered && tip) {
    // Arrive hovering before touching, so the desktop sees proximity first.
    ZORVIK_TRY(WritePenReport(std::nullopt, x, y, 0, kHoverDistance, tilt_x, tilt_y, rotation));
  }
  const std::optional<bool> touch = ((flags ^ prev) & kPenTip) != 0 ? std::optional<bool>(tip) : std::nullopt;
  return WritePenReport(touch, x, y, pressure, tip ? 0 : kHoverDistance, tilt_x, tilt_y, rotation);
}

Result<void> VirtualBackend::Shortcut(std::span<const ShortcutStep> steps) {
  std::lock_guard lock(mu_);  // the whole chord stays together
  Sink sink(*this);
  return RunShortcut(sink, steps);
}

}  // namespace zorvik::input::uinput
