// What a device holds down, click hold, and how injection failures are reported.
//
// Per device the session keeps the keys, mouse buttons and gamepad buttons pressed and not yet
// released, each an ordered set in press order. When the device is torn down they are released
// newest first (keys, then mouse buttons, then gamepad buttons), so that nothing stays pressed
// on the desktop after its device went away.
//
// Click hold keeps a click from being shorter than kMinClickHold: a mouse-button release that
// comes sooner after the button's first press waits on the device's reading task for the rest of
// that time before it is injected.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/server/core.h"

namespace zorvik::server {

inline constexpr Duration kMinClickHold = std::chrono::milliseconds(50);

// The ordered-set update of a held list: a press appends a code that is not yet held, a release
// removes it; everything else keeps its place.
template <class T>
void TrackHeld(std::vector<T>& held, T code, bool pressed) {
  auto it = std::find(held.begin(), held.end(), code);
  if (pressed) {
    if (it == held.end()) held.push_back(code);
  } else if (it != held.end()) {
    held.erase(it);
  }
}

// The input-error report of MOVE, BTN, SCROLL, HSCROLL and shortcut chords: no error does
// nothing; a blocked injection goes to OnInputBlocked and is not logged; any other error is
// logged at Warn as "<op> error".
void ReportInputError(const Core& core, std::string_view device_id, std::string_view op,
                      const Result<void>& r);

class HeldInput {
 public:
  explicit HeldInput(Core& core);

  void NoteKey(std::string_view device_id, uint16_t keycode, bool pressed);
  void NoteMouseButton(std::string_view device_id, uint8_t button, bool pressed);
  void NoteGamepadButton(std::string_view device_id, uint8_t button, bool pressed);

  // Remembers when the button went down; a repeated press keeps the first time.
  void NoteMousePress(std::string_view device_id, uint8_t button);
  // Forgets the press and, when it was less than kMinClickHold ago, sleeps for the rest of it on
  // the calling (reading) task. A release without a recorded press is not delayed.
  void HoldMouseRelease(std::string_view device_id, uint8_t button);

  // The teardown step: releases everything the device still holds, newest first, past failures;
  // then lets the back-end forget its own key state when no device holds keys any more.
  void ReleaseAll(std::string_view device_id);
  void ReleaseBackendKeyState();

 private:
  Core& core_;
  input::HeldKeyReleaser* releaser_;  // the back-end's ability, if it has it
};

}  // namespace zorvik::server
