// Screen watches and stream settings per device: WATCH, UNWATCH, STREAM_SETTINGS and TILE_NACK
// reach the device's streamer through here. The screen slot is not wired in yet, so these
// commands are only logged by the dispatch table.
#pragma once

#include <string_view>

#include "src/protocol/command.h"
#include "src/server/core.h"

namespace zorvik::server {

class Watches {
 public:
  explicit Watches(Core& core) : core_(core) {}
  void Watch(std::string_view device_id, const protocol::WatchCmd& cmd);
  void Unwatch(std::string_view device_id, const protocol::UnwatchCmd& cmd);
  void Settings(std::string_view device_id, const protocol::StreamSettingsCmd& cmd);
  void TileNack(std::string_view device_id, const protocol::TileNackCmd& cmd);

 private:
  [[maybe_unused]] Core& core_;
};

}  // namespace zorvik::server
