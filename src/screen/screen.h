// A screen-capture back-end, as the device server and the application hold it.
//
// The application opens a capture back-end when screen sharing starts and hands it to the
// device server, which keeps it in its screen slot and gives it to the frame source; the
// application closes it. The back-ends themselves (portal with PipeWire, X11) live behind this
// interface.
//
// Optional abilities are small interfaces a caller looks for with dynamic_cast; a missing one is
// never an error:
//
//   if (auto* pos = dynamic_cast<screen::CapturePositioner*>(backend)) { auto r = pos->CapturePosition(); }
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"

namespace zorvik::screen {

// A region of the captured screen, in captured pixels.
struct Region {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One captured frame: tightly packed 32-bit BGRA rows.
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::shared_ptr<const std::vector<uint8_t>> pixels;
};

struct Size {
  int width = 0;
  int height = 0;
};

inline constexpr ErrorKind kErrNoCapture{"screen: this back-end captures nothing"};

// Every capturing back-end overrides all three; the defaults serve holders that stand in for a
// capture without producing frames (the input rules only ask for the optional abilities).
class Backend {
 public:
  virtual ~Backend() = default;
  // Captures a region of the screen (the whole screen when the region is empty).
  virtual Result<Frame> CaptureRegion(const Region&) { return Fail(kErrNoCapture); }
  // The captured screen's size in pixels.
  virtual Result<Size> ScreenSize() { return Fail(kErrNoCapture); }
  // Ends the stream or the display connections. The application calls it, never the server.
  virtual Status Close() { return {}; }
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

// Tells when the capture stream stopped outside the program (the user ended the share). The
// callback runs once, on a task of the back-end.
class StreamDeathNotifier {
 public:
  virtual ~StreamDeathNotifier() = default;
  virtual void OnStreamDied(std::function<void()> fn) = 0;
};

// Offers another screen: whether one can be offered now, and a new back-end for the new choice.
class Resharer {
 public:
  virtual ~Resharer() = default;
  virtual bool CanReshare() = 0;
  virtual Result<std::unique_ptr<Backend>> Reshare() = 0;
};

// Names the captured display.
class DisplayIdentifier {
 public:
  virtual ~DisplayIdentifier() = default;
  virtual std::string DisplayID() = 0;
};

}  // namespace zorvik::screen
