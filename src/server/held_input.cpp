#include "src/server/held_input.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/logging/log.h"

namespace zorvik::server {

void ReportInputError(const Core& core, std::string_view device_id, std::string_view op,
                      const Result<void>& r) {
  if (r) return;
  if (const auto* blocked = r.error().As<input::BlockedError>()) {
    if (core.events.OnInputBlocked) core.events.OnInputBlocked(blocked->program);
    return;
  }
  log::Warn(fmt::format("{} error", op), {{"device", device_id}, {"error", r.error()}});
}

HeldInput::HeldInput(Core& core)
    : core_(core), releaser_(dynamic_cast<input::HeldKeyReleaser*>(core.input)) {}

void HeldInput::NoteKey(std::string_view device_id, uint16_t keycode, bool pressed) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  TrackHeld(s->held_keys, keycode, pressed);
}

void HeldInput::NoteMouseButton(std::string_view device_id, uint8_t button, bool pressed) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  TrackHeld(s->held_mouse_buttons, button, pressed);
}

void HeldInput::NoteGamepadButton(std::string_view device_id, uint8_t button, bool pressed) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  TrackHeld(s->held_gamepad_buttons, button, pressed);
}

void HeldInput::NoteMousePress(std::string_view device_id, uint8_t button) {
  auto s = core_.sessions.Get(device_id);
  MutexLock lock(s->mu);
  s->mouse_down_at.try_emplace(button, core_.clock.Now());
}

void HeldInput::HoldMouseRelease(std::string_view device_id, uint8_t button) {
  auto s = core_.sessions.Lookup(device_id);
  if (!s) return;
  std::optional<SteadyTime> down;
  {
    MutexLock lock(s->mu);
    if (auto it = s->mouse_down_at.find(button); it != s->mouse_down_at.end()) {
      down = it->second;
      s->mouse_down_at.erase(it);
    }
  }
  if (!down) return;
  Duration held = core_.clock.Now() - *down;
  if (held < kMinClickHold) core_.clock.SleepFor(kMinClickHold - held);
}

void HeldInput::ReleaseAll(std::string_view device_id) {
  std::vector<uint16_t> keys;
  std::vector<uint8_t> mouse, pad;
  if (auto s = core_.sessions.Lookup(device_id)) {
    MutexLock lock(s->mu);
    keys.swap(s->held_keys);
    mouse.swap(s->held_mouse_buttons);
    pad.swap(s->held_gamepad_buttons);
  }
  if (!keys.empty() || !mouse.empty() || !pad.empty()) {
    log::Debug("releasing input held at disconnect",
               {{"device", device_id},
                {"keys", fmt::format("[{}]", fmt::join(keys, " "))},
                {"mouse_buttons", fmt::format("[{}]", fmt::join(mouse, " "))},
                {"gamepad_buttons", fmt::format("[{}]", fmt::join(pad, " "))}});
  }
  if (input::Backend* in = core_.input) {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
      if (auto r = in->KeyPress(*it, false); !r) {
        log::Warn("KeyPress error (held key release)",
                  {{"device", device_id}, {"keycode", *it}, {"error", r.error()}});
      }
    }
    for (auto it = mouse.rbegin(); it != mouse.rend(); ++it) {
      if (auto r = in->MouseButton(*it, false); !r) {
        log::Warn("MouseButton error (held button release)",
                  {{"device", device_id}, {"button", *it}, {"error", r.error()}});
      }
    }
    for (auto it = pad.rbegin(); it != pad.rend(); ++it) {
      if (auto r = in->GamepadButton(*it, false); !r) {
        log::Warn("GamepadButton error (held button release)",
                  {{"device", device_id}, {"button", *it}, {"error", r.error()}});
      }
    }
  }
  ReleaseBackendKeyState();
}

void HeldInput::ReleaseBackendKeyState() {
  if (releaser_ == nullptr) return;
  for (const auto& [id, session] : core_.sessions.Snapshot()) {
    size_t held = 0;
    {
      MutexLock lock(session->mu);
      held = session->held_keys.size();
    }
    if (held > 0) {
      log::Debug("skipping backend key-state release, device still holding keys",
                 {{"device", id}, {"held", held}});
      return;
    }
  }
  if (auto r = releaser_->ReleaseHeldKeys(); !r)
    log::Warn("backend held-key release error", {{"error", r.error()}});
}

}  // namespace zorvik::server
