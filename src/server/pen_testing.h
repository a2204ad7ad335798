// What the pen rules' tests reach beyond the server's own calls.
#pragma once

#include <cstdint>

#include "src/server/pen.h"

namespace zorvik::server {

class PenTesting {
 public:
  // Pins the tablet to the capture of slot generation `gen`, as a capture change does.
  static void PinTabletToScreen(Pen& pen, uint64_t gen) { pen.PinTabletToScreen(gen); }
  static uint16_t ReentryY() { return Pen::ReentryY(); }
};

}  // namespace zorvik::server
