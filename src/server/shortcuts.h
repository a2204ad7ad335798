// Shortcut playback per device: SHORTCUT queues a chord for the device's shortcut task; the
// teardown stops that task. Playback itself is not wired in yet: a queued chord is only logged
// by the dispatch table.
#pragma once

#include <span>
#include <string_view>

#include "src/protocol/command.h"
#include "src/server/core.h"

namespace zorvik::server {

class Shortcuts {
 public:
  explicit Shortcuts(Core& core) : core_(core) {}
  void Queue(std::string_view device_id, std::span<const protocol::ShortcutStep> steps);
  void Stop(std::string_view device_id);

 private:
  [[maybe_unused]] Core& core_;
};

}  // namespace zorvik::server
