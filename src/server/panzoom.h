// Pan/zoom gestures per device: PANZOOM drives the device's gesture player; the teardown
// releases whatever a gesture still holds. The player is not wired in yet: PANZOOM only reaches
// the application's callback.
#pragma once

#include <string_view>

#include "src/protocol/command.h"
#include "src/server/core.h"

namespace zorvik::server {

class PanZoom {
 public:
  explicit PanZoom(Core& core) : core_(core) {}
  void Handle(std::string_view device_id, const protocol::PanZoomCmd& cmd);
  void Release(std::string_view device_id);

 private:
  [[maybe_unused]] Core& core_;
};

}  // namespace zorvik::server
