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
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik::window {

// The focused window. ACTIVE_WINDOW carries the first three.
struct Info {
  std::string title;
  std::string app_id;
  std::string version;
  int pid = 0;  // always 0 on this platform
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

}  // namespace zorvik::window
