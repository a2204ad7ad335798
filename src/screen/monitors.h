// Monitor geometry from the compositor: GNOME's Mutter through its display configuration, KDE's
// KWin through its support-information text, both on the session bus. Nothing here fails: what
// cannot be learned (no bus, no such service, a reply of another shape) is simply absent.
//
//   for (auto [w, h] : screen::LogicalMonitorSizes()) ...       // the screen check
//   auto where = screen::ConnectorGeometries();                   // the capture's origin
//   DesktopRect box = screen::DesktopBoundingBox();               // KDE only
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/value.h"
#include "src/base/error.h"
#include "src/screen/screen.h"

namespace ostrand {
class Conn;
}

namespace zorvik::screen {

// A monitor's logical (scaled) size in pixels.
struct MonitorSize {
  int w = 0;
  int h = 0;
  friend bool operator==(const MonitorSize&, const MonitorSize&) = default;
};

// A logical rectangle on the desktop.
struct LogicalRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// Each of these opens a session-bus connection of its own and closes it before returning.
// Mutter is asked first; KWin when Mutter gives nothing usable.
std::vector<MonitorSize> LogicalMonitorSizes();
// Mutter's answer is final once it parses, even when it lists no monitor.
std::vector<std::string> ConnectorNames();
std::map<std::string, LogicalRect> ConnectorGeometries();
// Only KWin knows it: on other desktops the box is never known.
DesktopRect DesktopBoundingBox();
// The same on a connection the caller owns and keeps open; null gives not known.
DesktopRect DesktopBoundingBoxOn(const std::shared_ptr<ostrand::Conn>& conn);

// The readers of the two answers, alone.
namespace monitors {

// Mutter: a monitor's connector and the size of its current mode in physical pixels.
struct GnomeMonitor {
  std::string connector;
  int mode_w = 0;
  int mode_h = 0;
  friend bool operator==(const GnomeMonitor&, const GnomeMonitor&) = default;
};
struct GnomeLogicalMonitor {
  std::string connector;  // of its first physical monitor
  LogicalRect rect;
  friend bool operator==(const GnomeLogicalMonitor&, const GnomeLogicalMonitor&) = default;
};

// The second value of GetCurrentState: connector to its current mode. Error
// "monitors: expected slice, got <type>".
Result<std::map<std::string, GnomeMonitor>> ParseGnomeMonitors(const ostrand::Value& v);
// The third value: the logical monitors with a known connector, in reply order. Error
// "logical_monitors: expected slice, got <type>".
Result<std::vector<GnomeLogicalMonitor>> ParseGnomeLogicalMonitors(const ostrand::Value& v,
                                                                   const std::map<std::string, GnomeMonitor>& monitors);

// KWin's support text; only its "Screens" section is read.
std::string_view KdeScreensSection(std::string_view text);
std::vector<MonitorSize> ParseKdeSizes(std::string_view text);
std::vector<std::string> ParseKdeConnectorNames(std::string_view text);
std::map<std::string, LogicalRect> ParseKdeConnectorGeometries(std::string_view text);
DesktopRect ParseKdeBoundingBox(std::string_view text);

}  // namespace monitors
}  // namespace zorvik::screen
