// Session state: the input state the command handlers keep for one device between commands
// (pen, pointer re-entry, held keys and buttons, click hold, declared watches, stream settings,
// the open pan/zoom gesture). The connection's own life is DeviceSession (device_session.h).
//
// A session's state is made by the first handler that needs it and dropped by the device's teardown.
// The table's mutex guards only the map; every field of a session is guarded by the session's
// own mutex, which handlers take after Get or Lookup has returned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/panzoom/panzoom.h"
#include "src/protocol/command.h"

namespace zorvik::server {

struct ShortcutQueue;

struct PenPoint {
  bool touching = false;
  uint16_t touch_x = 0, touch_y = 0;
  uint16_t last_x = 0, last_y = 0;
  bool seen = false;
};

struct StreamSettings {
  uint8_t quality = 0;
  uint8_t max_fps = 0;
  bool refine_idle = false;
};

struct SessionState {
  std::mutex mu;
  uint8_t pen_prev_flags = 0;
  PenPoint pen_point;
  bool pen_needs_warp = false;
  bool ptr_needs_reentry = false;
  // Held input in press order; released newest first.
  std::vector<uint16_t> held_keys;
  std::vector<uint8_t> held_mouse_buttons;
  std::vector<uint8_t> held_gamepad_buttons;
  std::map<uint8_t, SteadyTime> mouse_down_at;
  std::map<uint8_t, protocol::WatchCmd> declared_watches;
  std::map<uint8_t, uint16_t> last_watch_seq;
  std::optional<StreamSettings> stream_settings;
  // Shortcut playback, made on the device's first SHORTCUT.
  std::shared_ptr<ShortcutQueue> shortcuts;
  // The open pan/zoom gesture, its watchdog and the watchdog's generation (every stop or re-arm
  // moves it on, so a timer that fires late knows it is stale).
  std::unique_ptr<panzoom::Driver> pan_zoom_driver;
  Timer pan_zoom_timer;
  uint64_t pan_zoom_gen = 0;
};

class SessionTable {
 public:
  // The device's session, made empty on first use.
  std::shared_ptr<SessionState> Get(std::string_view device_id);
  // The device's session, or nullptr; makes nothing.
  std::shared_ptr<SessionState> Lookup(std::string_view device_id) const;
  void Drop(std::string_view device_id);
  // A copy of the map, for walks that take each session's lock without holding the table's.
  std::map<std::string, std::shared_ptr<SessionState>, std::less<>> Snapshot() const;
  size_t Size() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<SessionState>, std::less<>> sessions_ ZORVIK_GUARDED_BY(mu_);
};

}  // namespace zorvik::server
