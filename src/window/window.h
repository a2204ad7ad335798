// The active-window back-end, as the device server uses it.
//
// The application picks one back-end for the desktop in use and hands it to the device server,
// which owns it from then on and closes it when the server closes. Only what the server calls
// is declared here.
#pragma once

#include <string>

#include "src/base/error.h"

namespace zorvik::window {

// The focused window. ACTIVE_WINDOW carries the first three.
struct Info {
  std::string title;
  std::string app_id;
  std::string version;
  int pid = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Close() = 0;
};

}  // namespace zorvik::window
