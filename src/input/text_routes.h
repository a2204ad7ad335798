// The seam between the input back-end and the text routes (typing tools, the input-method
// engine). The back-end starts the routes' capability probe when it is created and closes the
// routes before its devices when it is closed. The default routes do nothing.
#pragma once

#include "src/base/error.h"

namespace zorvik::input {

class TextRoutes {
 public:
  virtual ~TextRoutes() = default;
  // Detects which routes this desktop offers; runs on a thread of its own and may block.
  virtual void Probe() {}
  // Releases whatever the routes hold open.
  virtual Result<void> Close() { return {}; }
};

}  // namespace zorvik::input
