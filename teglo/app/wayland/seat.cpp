/*
 * Routes a Wayland seat's pointer, touch and keyboard events to the toolkit windows that own the
 * surfaces, and drives the display's key repeat from the keyboard events. Each listener records
 * the latest serial on the Seat, then forwards the event to the focused window: pointer and
 * keyboard focus come from enter events, touch focus per point id from down events. UpdateCaps
 * binds or releases each device as the seat's capabilities change. Forget and Destroy drop every
 * reference to a window or to the seat's objects.
 */
#include "teglo/app/wayland/seat.h"

#include <unistd.h>
#include <wayland-client.h>

#include "teglo/app/wayland/display.h"
#include "teglo/app/xkb/xkb.h"

namespace teglo::app::wayland {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
namespace pointer = io::pointer;

// Kernel button codes 272 to 276 map in order to Primary through Quinary; any other code gives the
// empty set, which OnPointerButton drops.
pointer::Buttons ButtonOf(uint32_t code) {
  switch (code) {
    case 272: return pointer::Buttons::kPrimary;
    case 273: return pointer::Buttons::kSecondary;
    case 274: return pointer::Buttons::kTertiary;
    case 275: return pointer::Buttons::kQuaternary;
    case 276: return pointer::Buttons::kQuinary;
    default: return pointer::Buttons{};
  }
}

namespace {

Seat* Of(void* data) { return static_cast<Seat*>(data); }
nanoseconds Ms(uint32_t t) { return milliseconds(t); }
float Fixed(wl_fixed_t v) { return static_cast<float>(wl_fixed_to_double(v)); }
SeatWindow* WindowOf(Seat* s, wl_surface* surface) {
  // A surface that is not one of this display's windows yields null, and its events are then
  // ignored.
  return surface != nullptr ? s->display()->FindWindow(surface) : nullptr;
}

// Pointer.

void OnPointerEnter(void* data, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
  Seat* s = Of(data);
  s->serial = serial;
  // pointer_serial is set only here, so it keeps the serial of the last pointer enter, while
  // serial follows every event that carries one.
  s->pointer_serial = serial;
  s->pointer_focus = WindowOf(s, surface);
  if (s->pointer_focus != nullptr) s->pointer_focus->PointerEnter(serial, Fixed(x), Fixed(y));
}
void OnPointerLeave(void* data, wl_pointer*, uint32_t serial, wl_surface* surface) {
  Seat* s = Of(data);
  s->serial = serial;
  s->pointer_focus = nullptr;
  // The window is found from the event's surface rather than from pointer_focus, which is already
  // cleared.
  if (SeatWindow* w = WindowOf(s, surface)) w->PointerLeave();
}
void OnPointerMotion(void* data, wl_pointer*, uint32_t time, wl_fixed_t x, wl_fixed_t y) {
  if (SeatWindow* w = Of(data)->pointer_focus) w->PointerMotion(Ms(time), Fixed(x), Fixed(y));
}
void OnPointerButton(void* data, wl_pointer*, uint32_t serial, uint32_t time, uint32_t button, uint32_t state) {
  Seat* s = Of(data);
  s->serial = serial;
  pointer::Buttons b = ButtonOf(button);
  // An unmapped button is dropped, but its serial has already been recorded.
  if (b == pointer::Buttons{}) return;
  if (s->pointer_focus != nullptr) {
    s->pointer_focus->PointerButton(serial, Ms(time), b, state == WL_POINTER_BUTTON_STATE_PRESSED);
  }
}
void OnPointerAxis(void* data, wl_pointer*, uint32_t time, uint32_t axis, wl_fixed_t value) {
  if (SeatWindow* w = Of(data)->pointer_focus) w->PointerAxis(Ms(time), axis, Fixed(value));
}
void OnPointerFrame(void* data, wl_pointer*) {
  if (SeatWindow* w = Of(data)->pointer_focus) w->PointerFrame();
}
void OnPointerAxisSource(void*, wl_pointer*, uint32_t) {}
void OnPointerAxisStop(void* data, wl_pointer*, uint32_t, uint32_t) {
  if (SeatWindow* w = Of(data)->pointer_focus) w->PointerAxisStop();
}
void OnPointerAxisDiscrete(void* data, wl_pointer*, uint32_t axis, int32_t steps) {
  if (SeatWindow* w = Of(data)->pointer_focus) w->PointerAxisDiscrete(axis, steps);
}
const wl_pointer_listener kPointerListener = {
    .enter = OnPointerEnter,
    .leave = OnPointerLeave,
    .motion = OnPointerMotion,
    .button = OnPointerButton,
    .axis = OnPointerAxis,
    .frame = OnPointerFrame,
    .axis_source = OnPointerAxisSource,
    .axis_stop = OnPointerAxisStop,
    .axis_discrete = OnPointerAxisDiscrete,
    .axis_value120 = nullptr,
};

// Touch.

void OnTouchDown(void* data, wl_touch*, uint32_t serial, uint32_t time, wl_surface* surface, int32_t id,
                 wl_fixed_t x, wl_fixed_t y) {
  Seat* s = Of(data);
  s->serial = serial;
  SeatWindow* w = WindowOf(s, surface);
  if (w == nullptr) return;
  // The point keeps the window it went down on, so up and motion, which carry no surface, reach
  // the same window.
  s->touch_foci[id] = w;
  w->TouchDown(Ms(time), id, Fixed(x), Fixed(y));
}
void OnTouchUp(void* data, wl_touch*, uint32_t serial, uint32_t time, int32_t id) {
  Seat* s = Of(data);
  s->serial = serial;
  auto it = s->touch_foci.find(id);
  if (it == s->touch_foci.end()) return;
  SeatWindow* w = it->second;
  // The entry is erased before TouchUp runs, so the window's handler no longer finds the point in
  // touch_foci.
  s->touch_foci.erase(it);
  w->TouchUp(Ms(time), id);
}
void OnTouchMotion(void* data, wl_touch*, uint32_t time, int32_t id, wl_fixed_t x, wl_fixed_t y) {
  Seat* s = Of(data);
  auto it = s->touch_foci.find(id);
  if (it == s->touch_foci.end()) return;
  it->second->TouchMotion(Ms(time), id, Fixed(x), Fixed(y));
}
void OnTouchFrame(void*, wl_touch*) {}
// Every point still down ends with a Cancel of its own.
void CancelTouches(Seat* s) {
  // Each entry is erased before its window hears the cancel, and the loop always restarts from
  // begin, so it ends once the map is empty.
  while (!s->touch_foci.empty()) {
    auto it = s->touch_foci.begin();
    auto [id, w] = *it;
    s->touch_foci.erase(it);
    w->TouchCancel(id);
  }
}
void OnTouchCancel(void* data, wl_touch*) { CancelTouches(Of(data)); }
const wl_touch_listener kTouchListener = {
    .down = OnTouchDown,
    .up = OnTouchUp,
    .motion = OnTouchMotion,
    .frame = OnTouchFrame,
    .cancel = OnTouchCancel,
    .shape = nullptr,
    .orientation = nullptr,
};

// Keyboard.

void OnKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  Display* d = Of(data)->display();
  // Time 0 drops every due repeat: the held key's code may mean something else in the new keymap.
  d->repeat().Stop(nanoseconds(0));
  xkb::Context* kb = d->keyboard();
  if (kb != nullptr) {
    kb->DestroyKeymapState();
    // A keymap that does not load leaves the keyboard without one: keys stay silent and the
    // modifier set empty until the next good keymap.
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) (void)kb->LoadKeymap(static_cast<int>(format), fd, size);
  }
  // The descriptor is closed in every case, whether the keymap loaded, failed or had another
  // format.
  close(fd);
}
void OnKeyboardEnter(void* data, wl_keyboard*, uint32_t serial, wl_surface* surface, wl_array*) {
  Seat* s = Of(data);
  s->serial = serial;
  s->keyboard_focus = WindowOf(s, surface);
  // Focus moving in either direction ends any repeat without delivering the repeats that came due.
  s->display()->repeat().Stop(nanoseconds(0));
  if (s->keyboard_focus != nullptr) s->keyboard_focus->KeyboardFocus(true);
}
void OnKeyboardLeave(void* data, wl_keyboard*, uint32_t serial, wl_surface*) {
  Seat* s = Of(data);
  s->serial = serial;
  s->display()->repeat().Stop(nanoseconds(0));
  if (s->keyboard_focus != nullptr) s->keyboard_focus->KeyboardFocus(false);
}
void OnKey(void* data, wl_keyboard*, uint32_t serial, uint32_t time, uint32_t key, uint32_t state) {
  Seat* s = Of(data);
  s->serial = serial;
  Display* d = s->display();
  KeyRepeat& repeat = d->repeat();
  const bool pressed = state == WL_KEYBOARD_KEY_STATE_PRESSED;
  // A release ends repeating at its own time, and the repeats due before it come before it.
  repeat.Stop(Ms(time));
  xkb::Context* kb = d->keyboard();
  // On a release the repeats due before its time are delivered first, so they come before the
  // release event. A press skips this, and Start then resets the clock, so repeats still owed to
  // the previous key are lost.
  if (!pressed && kb != nullptr) repeat.Repeat(*kb);
  SeatWindow* w = s->keyboard_focus;
  if (w == nullptr || kb == nullptr) return;
  w->StopFling();
  // Wayland sends evdev key codes and the keymap uses XKB codes, which are 8 higher: key 30
  // becomes 38.
  const uint32_t code = key + 8;
  std::vector<io::event::Event> events =
      kb->DispatchKey(code, pressed ? io::key::State::kPress : io::key::State::kRelease);
  w->DeliverKeys(events);
  // Repeat starts only after the press itself has been delivered, and it counts from the press's
  // own time.
  if (pressed && kb->IsRepeatKey(code)) repeat.Start(w, code, Ms(time));
}
void OnModifiers(void* data, wl_keyboard*, uint32_t serial, uint32_t depressed, uint32_t latched, uint32_t locked,
                 uint32_t group) {
  Seat* s = Of(data);
  s->serial = serial;
  Display* d = s->display();
  // Any modifier change ends the repeat and drops its due repeats.
  d->repeat().Stop(nanoseconds(0));
  xkb::Context* kb = d->keyboard();
  // The compositor sends the effective layout; as the locked one it stays that layout however
  // many layouts the keymap has.
  if (kb != nullptr && kb->HasKeymap()) kb->UpdateMask(depressed, latched, locked, 0, 0, group);
}
void OnRepeatInfo(void* data, wl_keyboard*, int32_t rate, int32_t delay) {
  KeyRepeat& repeat = Of(data)->display()->repeat();
  // SetInfo does not stop a running repeat, so the repeat is stopped before the rate and delay
  // change.
  repeat.Stop(nanoseconds(0));
  repeat.SetInfo(rate, delay);
}
const wl_keyboard_listener kKeyboardListener = {
    .keymap = OnKeymap,
    .enter = OnKeyboardEnter,
    .leave = OnKeyboardLeave,
    .key = OnKey,
    .modifiers = OnModifiers,
    .repeat_info = OnRepeatInfo,
};

void OnSeatCapabilities(void* data, wl_seat*, uint32_t caps) { Of(data)->UpdateCaps(caps); }
void OnSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {.capabilities = OnSeatCapabilities, .name = OnSeatName};

}  // namespace

Seat::Seat(Display* display, uint32_t name, wl_seat* seat) : display_(display), name_(name), seat_(seat) {
  wl_seat_add_listener(seat_, &kSeatListener, this);
}

void Seat::UpdateCaps(uint32_t caps) {
  capabilities = caps;
  // Each capability binds its device once when it appears and releases it when it goes; a repeated
  // announcement changes nothing.
  if ((caps & kCapPointer) != 0 && pointer == nullptr) {
    pointer = wl_seat_get_pointer(seat_);
    if (pointer != nullptr) wl_pointer_add_listener(pointer, &kPointerListener, this);
  } else if ((caps & kCapPointer) == 0 && pointer != nullptr) {
    wl_pointer_release(pointer);
    pointer = nullptr;
    // The window under the pointer gets no leave event here; the focus is only dropped.
    pointer_focus = nullptr;
  }
  if ((caps & kCapTouch) != 0 && touch == nullptr) {
    touch = wl_seat_get_touch(seat_);
    if (touch != nullptr) wl_touch_add_listener(touch, &kTouchListener, this);
  } else if ((caps & kCapTouch) == 0 && touch != nullptr) {
    wl_touch_release(touch);
    touch = nullptr;
    // No up will come for the points still down.
    CancelTouches(this);
  }
  if ((caps & kCapKeyboard) != 0 && keyboard == nullptr) {
    keyboard = wl_seat_get_keyboard(seat_);
    if (keyboard != nullptr) wl_keyboard_add_listener(keyboard, &kKeyboardListener, this);
  } else if ((caps & kCapKeyboard) == 0 && keyboard != nullptr) {
    // The keymap stays loaded; a held key would repeat forever without its release.
    wl_keyboard_release(keyboard);
    keyboard = nullptr;
    // Stopping with time 0 drops the repeats that came due, since no release will arrive to bound
    // them.
    display_->repeat().Stop(nanoseconds(0));
  }
}

void Seat::Forget(SeatWindow* w) {
  if (pointer_focus == w) pointer_focus = nullptr;
  if (keyboard_focus == w) keyboard_focus = nullptr;
  // Every touch point on the window goes without a cancel, as does any tablet tool over it.
  std::erase_if(touch_foci, [w](const auto& e) { return e.second == w; });
  if (tablet_seat != nullptr) tablet_seat->Forget(w);
}

void Seat::Destroy() {
  // The clipboard source is destroyed before the devices and the seat are released, and the
  // clipboard object is dropped only after that.
  if (clipboard != nullptr) clipboard->DestroySource();
  if (pointer != nullptr) wl_pointer_release(pointer);
  if (touch != nullptr) wl_touch_release(touch);
  if (keyboard != nullptr) wl_keyboard_release(keyboard);
  pointer = nullptr;
  touch = nullptr;
  keyboard = nullptr;
  pointer_focus = nullptr;
  keyboard_focus = nullptr;
  touch_foci.clear();
  clipboard.reset();
  tablet_seat.reset();
  // Releasing the seat last lets the device releases above go first; seat_ is nulled so a second
  // Destroy releases nothing.
  if (seat_ != nullptr) wl_seat_release(seat_);
  seat_ = nullptr;
}

}  // namespace teglo::app::wayland
