// The set-up of each of the five devices (internal to the uinput back-end): capability bits,
// axis ranges, identity, creation. The first failing request ends a set-up with its error.
#pragma once

#include "src/base/error.h"
#include "src/input/uinput/device.h"

namespace zorvik::input::uinput {

inline constexpr uint16_t kBusUsb = 3;
inline constexpr uint16_t kVendor = 1;
inline constexpr uint16_t kVersion = 1;

Result<void> SetupMouse(Device& d);
Result<void> SetupKeyboard(Device& d);
Result<void> SetupGamepad(Device& d);
Result<void> SetupTablet(Device& d);
Result<void> SetupAbsMouse(Device& d);

}  // namespace zorvik::input::uinput
