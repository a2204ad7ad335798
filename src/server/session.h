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
  Mutex mu;
  uint8_t pen_prev_flags ZORVIK_GUARDED_BY(mu) = 0;
  PenPoint pen_point ZORVIK_GUARDED_BY(mu);
  bool pen_needs_warp ZORVIK_GUARDED_BY(mu) = false;
  bool ptr_needs_reentry ZORVIK_GUARDED_BY(mu) = false;
  // Held input in press order; released newest first.
  std::vector<uint16_t> held_keys ZORVIK_GUARDED_BY(mu);
  std::vector<uint8_t> held_mouse_buttons ZORVIK_GUARDED_BY(mu);
  std::vector<uint8_t> held_gamepad_buttons ZORVIK_GUARDED_BY(mu);
  std::map<uint8_t, SteadyTime> mouse_down_at ZORVIK_GUARDED_BY(mu);
  std::map<uint8_t, protocol::WatchCmd> declared_watches ZORVIK_GUARDED_BY(mu);
  std::map<uint8_t, uint16_t> last_watch_seq ZORVIK_GUARDED_BY(mu);
  std::optional<StreamSettings> stream_settings ZORVIK_GUARDED_BY(mu);
  // Shortcut playback, made on the device's first SHORTCUT.
  std::shared_ptr<ShortcutQueue> shortcuts ZORVIK_GUARDED_BY(mu);
  // The open pan/zoom gesture, its watchdog and the watchdog's generation (every stop or re-arm
  // moves it on, so a timer that fires late knows it is stale).
  std::unique_ptr<panzoom::Driver> pan_zoom_driver ZORVIK_GUARDED_BY(mu);
  Timer pan_zoom_timer ZORVIK_GUARDED_BY(mu);
  uint64_t pan_zoom_gen ZORVIK_GUARDED_BY(mu) = 0;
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
