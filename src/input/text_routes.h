// The seam between the input back-end and the text routes (typing tools, the input-method
// engine). The back-end starts the routes' capability probe when it is created and closes the
// routes before its devices when it is closed. The default routes do nothing and type nothing.
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace zorvik::input {

class TextRoutes {
 public:
  virtual ~TextRoutes() = default;
  // Detects which routes this desktop offers; runs on a thread of its own and may block.
  virtual void Probe() {}
  // Whether some route can type text now; asked when a text holds a character the keyboard
  // layout cannot reach.
  virtual bool Available() { return false; }
  // Types the text through the first usable route. Without routes: "no text route".
  virtual Result<void> Type(std::string_view /*text*/) { return Fail("no text route"); }
  // Releases whatever the routes hold open.
  virtual Result<void> Close() { return {}; }
};

}  // namespace zorvik::input
