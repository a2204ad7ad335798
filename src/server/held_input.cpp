#include "src/server/held_input.h"

#include <algorithm>
#include <vector>

#include "src/logging/log.h"

namespace zorvik::server {
namespace {

template <class T>
void Note(std::vector<T>& held, T code, bool pressed) {
  std::erase(held, code);
  if (pressed) held.push_back(code);
}

}  // namespace

void HeldInput::NoteKey(std::string_view device_id, uint16_t keycode, bool pressed) {
  auto s = core_.sessions.Get(device_id);
  std::lock_guard lock(s->mu);
  Note(s->held_keys, keycode, pressed);
}

void HeldInput::NoteMouseButton(std::string_view device_id, uint8_t button, bool pressed) {
  auto s = core_.sessions.Get(device_id);
  std::lock_guard lock(s->mu);
  Note(s->held_mouse_buttons, button, pressed);
}

void HeldInput::NoteGamepadButton(std::string_view device_id, uint8_t button, bool pressed) {
  auto s = core_.sessions.Get(device_id);
  std::lock_guard lock(s->mu);
  Note(s->held_gamepad_buttons, button, pressed);
}

void HeldInput::ReleaseAll(std::string_view device_id) {
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  std::vector<uint16_t> keys;
  std::vector<uint8_t> mouse, pad;
  {
    std::lock_guard lock(s->mu);
    keys.swap(s->held_keys);
    mouse.swap(s->held_mouse_buttons);
    pad.swap(s->held_gamepad_buttons);
    s->mouse_down_at.clear();
  }
  input::Backend* in = core_.input;
  if (in == nullptr) return;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (auto r = in->KeyPress(*it, false); !r)
      log::Warn("KeyPress error", {{"device", device_id}, {"error", r.error()}});
  }
  for (auto it = mouse.rbegin(); it != mouse.rend(); ++it) {
    if (auto r = in->MouseButton(*it, false); !r) {
      log::Warn("MouseButton error", {{"device", device_id}, {"error", r.error()}});
    }
  }
  for (auto it = pad.rbegin(); it != pad.rend(); ++it) {
    if (auto r = in->GamepadButton(*it, false); !r) {
      log::Warn("GamepadButton error", {{"device", device_id}, {"error", r.error()}});
    }
  }
  if (keys.empty()) return;
  // A back-end that keeps its own record of pressed keys forgets them once no device holds any.
  if (auto* releaser = dynamic_cast<input::HeldKeyReleaser*>(in)) {
    for (const auto& [id, other] : core_.sessions.Snapshot()) {
      if (id == device_id) continue;
      std::lock_guard lock(other->mu);
      if (!other->held_keys.empty()) return;
    }
    if (auto r = releaser->ReleaseHeldKeys(); !r) {
      log::Warn("ReleaseHeldKeys error", {{"device", device_id}, {"error", r.error()}});
    }
  }
}

}  // namespace zorvik::server
