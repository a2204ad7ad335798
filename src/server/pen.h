// The pen and absolute-pointer state of each device: the flags of the previous sample, where the
// pen last touched and was last seen, and the pending warp and re-entry requests.
//
// The full pen semantics (warping the cursor onto the captured screen, resolving lifts to the
// last contact point, mapping to the desktop) build on these records; the dispatch table and the
// teardown call only the operations below.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "src/protocol/command.h"
#include "src/server/core.h"

namespace zorvik::server {

class Pen {
 public:
  explicit Pen(Core& core) : core_(core) {}

  // A new connection: the next in-range sample first brings the cursor onto the captured screen.
  void Reset(std::string_view device_id);
  // Takes the pen out of proximity when its last sample left it in range (teardown, mode switch,
  // absolute pointer moves).
  void ReleaseProximity(std::string_view device_id);
  // Records the sample and answers the point to inject.
  std::pair<uint16_t, uint16_t> Sample(std::string_view device_id, const protocol::PenCmd& cmd);
  // The pointer must walk back onto the screen before its next absolute move.
  void MarkReentry(std::string_view device_id);
  // The desktop point an absolute move to (x, y) of the captured screen goes to.
  std::pair<uint16_t, uint16_t> MoveAbsTarget(std::string_view device_id, uint16_t x, uint16_t y);

 private:
  Core& core_;
};

}  // namespace zorvik::server
