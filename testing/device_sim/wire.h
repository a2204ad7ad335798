// The device simulator's own copy of the command wire format: encoders for what a device sends and
// parsers for what the server answers, written from the byte layouts (little-endian, opcode
// first), independent of the server's codec so that each checks the other.
//
//   sim->Send(device_sim::wire::Version(11));
//   auto caps = device_sim::wire::ParseServerCaps(*sim->Receive(2s));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace zorvik::device_sim::wire {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kProtocolVersion = 11;

// Device to server.
Bytes Move(int16_t dx, int16_t dy);
Bytes Btn(uint8_t button, uint8_t state);
Bytes Scroll(int16_t dy, uint8_t style);
Bytes HScroll(int16_t dx, uint8_t style);
Bytes DblClick(uint8_t button);
Bytes Key(uint16_t keycode, uint8_t state);
Bytes GamepadAxis(uint8_t axis, int16_t value);
Bytes GamepadBtn(uint8_t button, uint8_t state);
Bytes Ping(uint64_t timestamp);
Bytes LatencyReport(uint32_t rtt_us, uint32_t throughput);
struct Pen {
  uint8_t flags = 0;  // bit 0 in range, bit 1 touching, bit 2 eraser
  uint16_t x = 0, y = 0, pressure = 0;
  int16_t tilt_x = 0, tilt_y = 0;
  uint16_t rotation = 0;
};
Bytes PenSample(const Pen& p);
struct Tile {
  uint8_t level = 0;
  uint16_t x = 0, y = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};
Bytes TileNack(std::span<const Tile> tiles);
Bytes Version(uint8_t version = kProtocolVersion);
Bytes ModeSwitch(uint8_t mode);
Bytes Gesture(uint8_t fingers, uint8_t direction);
Bytes Text(std::string_view utf8);
Bytes MoveAbs(uint16_t x, uint16_t y);
Bytes Watch(uint8_t stream, uint8_t level, uint16_t origin_x, uint16_t origin_y, uint16_t tiles_w,
            uint16_t tiles_h, uint16_t seq);
Bytes Unwatch(uint8_t stream);
Bytes StreamSettings(uint8_t quality, uint8_t max_fps, bool refine_idle);
Bytes PanZoom(uint8_t phase, uint8_t intent, int16_t dx, int16_t dy, uint16_t scale, uint16_t anchor_x,
              uint16_t anchor_y);
Bytes InstallGamepad();
struct Step {
  uint8_t kind;
  uint16_t code;
};
Bytes Shortcut(std::span<const Step> steps);

// Server to device.
uint64_t ParsePong(std::span<const uint8_t> m);  // 0 when not a PONG; see IsPong
bool IsPong(std::span<const uint8_t> m);
Result<uint8_t> ParseError(std::span<const uint8_t> m);  // the rejected opcode
struct WatchAck {
  uint8_t stream;
  uint16_t seq;
};
Result<WatchAck> ParseWatchAck(std::span<const uint8_t> m);
struct ServerCaps {
  uint8_t gamepad;
  std::string os;
};
Result<ServerCaps> ParseServerCaps(std::span<const uint8_t> m);
struct ActiveWindow {
  std::string title, app_id, version, os;
};
Result<ActiveWindow> ParseActiveWindow(std::span<const uint8_t> m);
struct FrameEnd {
  uint16_t seq;
  std::vector<Tile> tiles;
};
Result<FrameEnd> ParseFrameEnd(std::span<const uint8_t> m);
// SCREEN_CONFIG (opcode 15), exactly 10 bytes.
struct ScreenConfig {
  uint16_t width = 0, height = 0, tile_size = 0;
  uint8_t levels = 0;
  uint16_t grid_id = 0;
};
Result<ScreenConfig> ParseScreenConfig(std::span<const uint8_t> m);
// One SCREEN_TILE fragment (opcode 16): a 15-byte header and exactly `length` bytes of data, with
// an encoding of 1 (JPEG) or 2 (LZ4) and an index below the count. `data` points into m.
struct ScreenTile {
  uint8_t level = 0;
  uint16_t seq = 0;
  uint16_t tiles_in_frame = 0;
  uint16_t x = 0, y = 0;
  uint8_t encoding = 0;
  uint8_t index = 0, count = 0;
  std::span<const uint8_t> data;
};
Result<ScreenTile> ParseScreenTile(std::span<const uint8_t> m);

}  // namespace zorvik::device_sim::wire
