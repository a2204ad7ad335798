// The input modes a device switches between (MODE_SWITCH). The wire carries one byte and values
// above kPencil are passed on unchecked, so the enum holds any byte.
#pragma once

#include <cstdint>

namespace zorvik::protocol {

enum class InputMode : uint8_t {
  kTouchpad = 0,
  kPointer = 1,
  kGamepad = 2,
  kPencil = 3,  // the device draws on the screen it shows: screen capture runs
};

}  // namespace zorvik::protocol
