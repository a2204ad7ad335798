// The active-window back-end, as the device server uses it.
//
// The application picks one back-end for the desktop in use (Sway, Hyprland, GNOME Shell, KWin,
// X11, else the no-op one) and hands it to the device server, which owns it from then on and
// closes it when the server closes. The server watches the focused window while some device is
// in pencil mode and, when a back-end can focus, focuses the window under a pan/zoom anchor:
//
//   auto r = backend->Watch(ctx, [](const window::Info& info) { ... });  // until ctx ends
//   if (auto* f = dynamic_cast<window::Focuser*>(backend)) { auto info = f->FocusAt(960, 540); }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik::window {

// The focused window. ACTIVE_WINDOW carries the first three.
struct Info {
  std::string title;
  std::string app_id;
  std::string version;
  int pid = 0;  // always 0 on this platform
  bool Empty() const { return title.empty() && app_id.empty() && version.empty() && pid == 0; }
  friend bool operator==(const Info&, const Info&) = default;
};

using WatchCallback = std::function<void(const Info&)>;

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Status Close() = 0;
  // The focused window right now. A back-end that cannot tell reports an empty Info.
  virtual Result<Info> ActiveWindow() { return Info{}; }
  // Blocks until `ctx` ends (then returns its error) or the watch fails, calling `fn` with the
  // focused window whenever the focus or its title changes; `fn` may run on a task of the
  // back-end. A back-end that cannot watch only waits for the context.
  virtual Status Watch(const Context& ctx, WatchCallback fn) {
    (void)fn;
    ctx.WaitUntil(SteadyTime::max());
    return Fail(*ctx.Err());
  }
};

// Optional ability: activates the topmost normal window under a desktop pixel and reports it.
class Focuser {
 public:
  virtual ~Focuser() = default;
  virtual Result<Info> FocusAt(int x, int y) = 0;
};

// The back-end used when no desktop is recognised: it reports nothing and only waits.
class Noop final : public Backend {
 public:
  Status Close() override { return {}; }
};

using BackendResult = Result<std::unique_ptr<Backend>>;
using Constructor = std::function<BackendResult()>;

// What New chooses from: the session's environment, read once, and the constructors.
struct Options {
  std::string wayland_display;
  std::string display;
  std::string xdg_current_desktop;
  std::string swaysock;
  std::string hyprland_instance_signature;
  // The Wayland back-ends. An empty one (tests that give none) fails with
  // "window/<name>: no back-end given".
  Constructor sway;
  Constructor hyprland;
  Constructor gnome;
  Constructor kde;
  // Opens the X11 back-end on a display name; empty: OpenX11.
  std::function<BackendResult(const std::string& display)> open_x11;

  // The environment's values, through env::Get, and every back-end (Sway, Hyprland, GNOME Shell
  // and KDE).
  static Options FromEnvironment();
};

// Picks the back-end of the desktop in use and logs the choice: a Wayland compositor's own
// (Sway, Hyprland, GNOME Shell, KWin), else X11 when DISPLAY is set (XWayland too), else Noop.
// Never fails: each failing candidate leads to the next.
std::unique_ptr<Backend> New(const Options& options);

// XDG_CURRENT_DESKTOP tests: any ':'-separated part, trimmed and upper-cased, equals GNOME,
// UNITY, CINNAMON or BUDGIE / KDE.
bool IsGnomeFamily(std::string_view xdg_current_desktop);
bool IsKde(std::string_view xdg_current_desktop);

// The X11 back-end on the named display ("" for Xlib's default): follows the root window's
// _NET_ACTIVE_WINDOW and focuses the client window under a pixel (it is also a Focuser).
BackendResult OpenX11(const std::string& display);

}  // namespace zorvik::window
