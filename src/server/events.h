// The callbacks through which the device server tells the application what happens.
//
// Every field may be empty; an empty field is skipped. The server copies the record when it is
// made. Callbacks run synchronously on the task named beside each and must return quickly.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "src/base/error.h"
#include "src/protocol/command.h"
#include "src/window/window.h"

namespace zorvik::server {

struct EventCallbacks {
  // After the device's connection is bound, before SERVER_CAPS goes out; connection task.
  std::function<void(std::string_view device_id)> OnDeviceConnected;
  // Last step of a device's teardown; connection task, the task of Disconnect or RevokeDevice,
  // or the serving task when listening stops.
  std::function<void(std::string_view device_id)> OnDeviceDisconnected;
  std::function<void(std::string_view device_id, uint32_t rtt_us)> OnLatencyUpdate;
  std::function<void(std::string_view device_id, protocol::InputMode mode)> OnModeSwitch;
  // The values as received.
  std::function<void(uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure, int16_t tilt_x, int16_t tilt_y,
                     uint16_t rotation)>
      OnPenInput;
  std::function<void(uint16_t keycode, bool pressed)> OnKeyEvent;
  std::function<void(std::string_view device_id, uint8_t axis, int16_t value)> OnGamepadAxis;
  std::function<void(std::string_view device_id, uint8_t button, bool pressed)> OnGamepadButton;
  std::function<void(std::string_view device_id, const protocol::PanZoomCmd& cmd)> OnPanZoom;
  std::function<void(const window::Info& info)> OnActiveWindow;
  // The name of the program whose window discards injected input (may be empty).
  std::function<void(std::string_view program)> OnInputBlocked;
  std::function<void(std::string_view text, const Error& err)> OnTextFailed;
};

}  // namespace zorvik::server
