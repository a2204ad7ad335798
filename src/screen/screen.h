// A screen-capture back-end, as the device server holds it.
//
// The application opens a capture back-end when screen sharing starts and hands it to the
// device server, which keeps it in its screen slot for the frame source; the application closes
// it. Only what the server relies on is declared here.
//
// Optional abilities are small interfaces a caller looks for with dynamic_cast; a missing one is
// never an error:
//
//   if (auto* pos = dynamic_cast<screen::CapturePositioner*>(backend)) { auto r = pos->CapturePosition(); }
#pragma once

#include "src/base/error.h"

namespace zorvik::screen {

class Backend {
 public:
  virtual ~Backend() = default;
};

// A rectangle in desktop pixels, with whether its origin is known at all.
struct DesktopRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool known = false;
};

// Where on the desktop the captured area lies.
class CapturePositioner {
 public:
  virtual ~CapturePositioner() = default;
  virtual DesktopRect CapturePosition() = 0;
};

// The bounding box of all monitors.
class DesktopBounder {
 public:
  virtual ~DesktopBounder() = default;
  virtual DesktopRect DesktopBounds() = 0;
};

// Maps the virtual tablet onto the captured output; an error leaves the tablet unpinned.
class TabletPinner {
 public:
  virtual ~TabletPinner() = default;
  virtual Result<void> PinTablet() = 0;
};

}  // namespace zorvik::screen
