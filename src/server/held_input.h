// Keys and buttons a device holds down, so that its teardown can release them; and the press
// times that click hold works from.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/server/core.h"

namespace zorvik::server {

class HeldInput {
 public:
  explicit HeldInput(Core& core) : core_(core) {}

  void NoteKey(std::string_view device_id, uint16_t keycode, bool pressed);
  void NoteMouseButton(std::string_view device_id, uint8_t button, bool pressed);
  void NoteGamepadButton(std::string_view device_id, uint8_t button, bool pressed);
  // Releases everything the device still holds, newest first: keys, then mouse buttons, then
  // gamepad buttons.
  void ReleaseAll(std::string_view device_id);

 private:
  Core& core_;
};

}  // namespace zorvik::server
