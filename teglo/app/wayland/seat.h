// The seat of a Wayland display connection: the compositor's pointer, touch and keyboard objects
// as its capabilities come and go, which window has the pointer, the keyboard and each touch
// point, and the last input serial that interactive moves and resizes, activation and the
// clipboard must quote. Pointer and touch events go to the window under them (SeatWindow); the
// keyboard loads the compositor's keymap into the display's keyboard-map context, keeps its
// modifiers, reports focus, translates keys and drives the display's key repeat.
//
// Listener user data is the Seat; windows are found by their surface through the display. More
// devices of the seat (a data device, a tablet seat) join as further members released in Destroy.
//
// Used only on the window's event-loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "teglo/app/wayland/clipboard.h"
#include "teglo/app/wayland/key_repeat.h"
#include "teglo/app/wayland/tablet.h"
#include "teglo/io/event.h"
#include "teglo/io/pointer.h"

struct wl_seat;
struct wl_pointer;
struct wl_touch;
struct wl_keyboard;
struct wl_surface;

namespace teglo::app::wayland {

class Display;

// A window as the seat feeds it. Positions are in surface units, as the compositor sends them;
// times in nanoseconds of the compositor's clock.
class SeatWindow : public KeySink {
 public:
  virtual wl_surface* Surface() = 0;

  // The pointer entered the window (serial: the one cursor changes quote).
  virtual void PointerEnter(uint32_t serial, float x, float y) = 0;
  virtual void PointerLeave() = 0;
  virtual void PointerMotion(std::chrono::nanoseconds t, float x, float y) = 0;
  virtual void PointerButton(uint32_t serial, std::chrono::nanoseconds t, io::pointer::Buttons b, bool pressed) = 0;
  // axis 0 vertical, 1 horizontal; value in surface units.
  virtual void PointerAxis(std::chrono::nanoseconds t, uint32_t axis, float value) = 0;
  virtual void PointerAxisDiscrete(uint32_t axis, int32_t steps) = 0;
  virtual void PointerAxisStop() = 0;
  virtual void PointerFrame() = 0;

  virtual void TouchDown(std::chrono::nanoseconds t, int32_t id, float x, float y) = 0;
  virtual void TouchUp(std::chrono::nanoseconds t, int32_t id) = 0;
  virtual void TouchMotion(std::chrono::nanoseconds t, int32_t id, float x, float y) = 0;
  virtual void TouchCancel(int32_t id) = 0;

  virtual void KeyboardFocus(bool focused) = 0;
  // The integer buffer scale: tablet positions are surface units times it.
  virtual int BufferScale() = 0;
  // A tablet tool's event over the window; unless a cancel, its position becomes the last pointer
  // position.
  virtual void PenEvent(const io::pointer::Event& e) = 0;
  // A key event stops a running fling.
  virtual void StopFling() = 0;
};

// The toolkit button of a kernel button code (BTN_LEFT 272 … BTN_EXTRA 276); none for others.
io::pointer::Buttons ButtonOf(uint32_t code);

// The seat's capability bits.
inline constexpr uint32_t kCapPointer = 1;
inline constexpr uint32_t kCapKeyboard = 2;
inline constexpr uint32_t kCapTouch = 4;

class Seat {
 public:
  // Adds the seat's listener; the seat object is owned from here on.
  Seat(Display* display, uint32_t name, wl_seat* seat);
  ~Seat() { Destroy(); }
  Seat(const Seat&) = delete;
  Seat& operator=(const Seat&) = delete;

  // Releases the devices, then the seat object; repeatable.
  void Destroy();
  // Gets or releases the pointer, touch and keyboard objects, in that order, for the bits.
  void UpdateCaps(uint32_t caps);
  // The window goes away: no focus or touch point keeps it.
  void Forget(SeatWindow* w);

  Display* display() const { return display_; }
  uint32_t name() const { return name_; }
  wl_seat* seat() const { return seat_; }

  // The last capabilities announced.
  uint32_t capabilities = 0;
  wl_pointer* pointer = nullptr;
  wl_touch* touch = nullptr;
  wl_keyboard* keyboard = nullptr;
  // The serial of the latest input event that carries one.
  uint32_t serial = 0;
  // The serial of the latest pointer enter.
  uint32_t pointer_serial = 0;
  SeatWindow* pointer_focus = nullptr;
  // The window that last got the keyboard focus; it stays recorded after the leave.
  SeatWindow* keyboard_focus = nullptr;
  std::map<int32_t, SeatWindow*> touch_foci;
  // The data device's clipboard and the tablet seat, made by the display once their managers are
  // bound too.
  std::unique_ptr<SeatClipboard> clipboard;
  std::unique_ptr<TabletSeat> tablet_seat;

 private:
  Display* display_;
  uint32_t name_;
  wl_seat* seat_;
};

}  // namespace teglo::app::wayland
