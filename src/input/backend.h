// The input back-end: the one road by which every injected pointer, key, scroll, pen, gamepad,
// text and shortcut event reaches the desktop.
//
// The application creates one Backend at start-up (on Linux: uinput::New), hands it to the device
// server for the whole run and closes it at shutdown. Callers on many threads share it; an
// implementation serialises its operations itself, so the events of one operation are never
// interleaved with another's.
//
// Optional abilities are small interfaces a caller looks for with dynamic_cast:
//
//   if (auto* raw = dynamic_cast<input::RawMover*>(&backend)) raw->MoveMouseRaw(dx, dy);
//
// A missing ability is never an error; the functions below say what counts in its place.
//
// Units: scroll distances in scroll units, 60 to a wheel detent; absolute positions 0..65535
// across the desktop; pen tilt and rotation in hundredths of a degree; key codes are Linux evdev
// codes; mouse buttons 1 left, 2 right, 4 middle.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::input {

// The kernel name of the virtual pen tablet; the desktop's tablet settings find the device by it.
inline constexpr std::string_view kVirtualTabletName = "Zorvik Virtual Tablet";

// How a scroll is rendered as wheel events: 0 lets the back-end choose, 1 whole detents (the
// high-resolution value is the detent count times 120), 2 smooth (it follows the distance).
// Devices send the byte as is, so values outside the three are possible and read as "not 1".
enum class ScrollStyle : uint8_t { kUnset = 0, kDetents = 1, kSmooth = 2 };

// The style itself, or fallback when the style is unset.
constexpr ScrollStyle Or(ScrollStyle style, ScrollStyle fallback) {
  return style == ScrollStyle::kUnset ? fallback : style;
}

// One step of a shortcut chord. Kind 1 holds the evdev key `code` down until the chord ends;
// kind 2 clicks the mouse button in the low byte of `code`. Other kinds are rejected.
struct ShortcutStep {
  uint8_t kind = 0;
  uint16_t code = 0;
  friend bool operator==(const ShortcutStep&, const ShortcutStep&) = default;
};
inline constexpr uint8_t kStepHoldKey = 1;
inline constexpr uint8_t kStepClick = 2;

// Whether game-controller input can reach the desktop; devices receive the number.
enum class GamepadSupport : uint8_t { kNone = 0, kReady = 1, kNeedsDriver = 2 };
// "none", "ready", "needs-driver", or "unknown" for any other value.
std::string_view String(GamepadSupport support);

// How pen input reaches the desktop: not at all, as a pen tablet, or only as a pointer.
enum class PenSupport : uint8_t { kNone = 0, kTablet = 1, kPointer = 2 };

// The payload of an error an injection returns when the focused window discards injected input.
// The device server raises its input-blocked callback for it instead of logging it.
struct BlockedError {
  std::string program;  // may be empty
  std::string Text() const;
};
// An Error carrying a BlockedError, with its text.
Error MakeBlockedError(std::string program);

inline constexpr ErrorKind kErrGamepadNotInstallable{
    "input: gamepad support cannot be installed on this platform"};

// The input back-end. Every operation returns no error when its events were written.
class Backend {
 public:
  virtual ~Backend() = default;

  // Releases every device; called once at shutdown. Later calls do nothing.
  virtual Result<void> Close() = 0;
  virtual Result<void> DoubleClick(uint8_t button) = 0;
  // Axis id 0..5, value -32768..32767.
  virtual Result<void> GamepadAxis(uint8_t axis, int16_t value) = 0;
  // Button id 0..11 or 16.
  virtual Result<void> GamepadButton(uint8_t button, bool pressed) = 0;
  // Positive scrolls right.
  virtual Result<void> HScroll(int16_t dx, ScrollStyle style) = 0;
  virtual Result<void> KeyPress(uint16_t keycode, bool pressed) = 0;
  // 1 left, 2 right, 4 middle; any other value is an error.
  virtual Result<void> MouseButton(uint8_t button, bool pressed) = 0;
  virtual Result<void> MouseMoveAbsolute(uint16_t x, uint16_t y) = 0;
  virtual Result<void> MoveMouse(int16_t dx, int16_t dy) = 0;
  // One pen sample: flags bit 0 in range, bit 1 tip down, bit 2 eraser (other bits ignored);
  // x, y 0..65535 across the tablet area; pressure 0..65535; tilt -9000..9000; rotation 0..35999.
  virtual Result<void> PenInput(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt_x,
                                int16_t tilt_y, uint16_t rotation) = 0;
  // Positive scrolls up, away from the user.
  virtual Result<void> Scroll(int16_t dy, ScrollStyle style) = 0;
  virtual Result<void> TypeText(std::string_view text) = 0;
};

// ---- Optional abilities ----

class GamepadInstaller {
 public:
  virtual ~GamepadInstaller() = default;
  virtual Result<void> InstallGamepad() = 0;
};

class GamepadReporter {
 public:
  virtual ~GamepadReporter() = default;
  virtual input::GamepadSupport GamepadSupport() = 0;
};

class PenReporter {
 public:
  virtual ~PenReporter() = default;
  virtual input::PenSupport PenSupport() = 0;
};

// The receiver of a shortcut chord's steps.
class ShortcutSink {
 public:
  virtual ~ShortcutSink() = default;
  virtual Result<void> Click(uint8_t button) = 0;
  virtual Result<void> HoldKey(uint16_t code, bool pressed) = 0;
};

// A back-end that plays whole chords itself (keeping them together).
class ShortcutRunner {
 public:
  virtual ~ShortcutRunner() = default;
  virtual Result<void> Shortcut(std::span<const ShortcutStep> steps) = 0;
};

// True: pen coordinates span the whole desktop, so the server maps them from the captured area.
class DesktopSpanPen {
 public:
  virtual ~DesktopSpanPen() = default;
  virtual bool PenSpansDesktop() = 0;
};

class HeldKeyReleaser {
 public:
  virtual ~HeldKeyReleaser() = default;
  virtual Result<void> ReleaseHeldKeys() = 0;
};

// Relative motion that the back-end may render as absolute motion (pan/zoom drags); without it
// callers use MoveMouse.
class RawMover {
 public:
  virtual ~RawMover() = default;
  virtual Result<void> MoveMouseRaw(int16_t dx, int16_t dy) = 0;
};

// Takes the desktop size in pixels, which raw moves need.
class DesktopSizer {
 public:
  virtual ~DesktopSizer() = default;
  virtual void SetDesktopSize(int w, int h) = 0;
};

// ---- Functions over a back-end ----

// 0 "none" without a back-end, the back-end's own report, else 1 "ready".
GamepadSupport GamepadSupportOf(Backend* b);
// The back-end's own report, else tablet.
PenSupport PenSupportOf(Backend* b);

// For the INSTALL_GAMEPAD command: nothing to do when support is ready; else the back-end's own
// installer, or kErrGamepadNotInstallable.
Result<void> InstallGamepad(Backend* b);

// Plays one chord: through the back-end's ShortcutRunner when it has one, else through a sink
// made of its KeyPress and MouseButton (which waits 5 ms on `clock` before each click).
Result<void> PlayShortcut(Backend& b, std::span<const ShortcutStep> steps, Clock& clock = RealClock());

// Plays the steps on the sink. Keys held by the chord are released in reverse order on every
// way out; the error that stopped the chord wins over release errors.
Result<void> RunShortcut(ShortcutSink& sink, std::span<const ShortcutStep> steps);

}  // namespace zorvik::input
