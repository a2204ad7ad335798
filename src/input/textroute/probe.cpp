// The probe of what the session offers: display server, virtual-keyboard global, libei, and the
// input methods and portal on the session bus.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ostrand/conn.h"
#include "src/base/context.h"
#include "src/base/env.h"
#include "src/input/textroute/textroute.h"
#include "src/logging/log.h"

namespace zorvik::input::textroute {
namespace {

// The global the compositor must advertise before ProbeNow sets virtual_keyboard. It is passed to
// options_.has_wayland_global.
constexpr std::string_view kVirtualKeyboardGlobal = "zwp_virtual_keyboard_manager_v1";

// Whether the portal's introspection lists the ConnectToEIS method.
bool PortalHasConnectToEIS(ostrand::Conn& conn, Duration limit) {
  // The context bounds the Introspect call to limit. A failed, refused or timed-out call shows up
  // as a Store error below, which is logged at debug level and makes the answer false.
  Context ctx = Context::WithTimeout(Context::Background(), limit);
  auto call =
      conn.Object("org.freedesktop.portal.Desktop", ostrand::ObjectPath("/org/freedesktop/portal/desktop"))
          .CallWithContext(ctx, "org.freedesktop.DBus.Introspectable.Introspect", 0);
  ctx.Cancel();
  std::string xml;
  if (Status st = call->Store(xml); !st) {
    log::Debug("textroute: cannot introspect the desktop portal", {{"error", st.error()}});
    return false;
  }
  // This is a plain substring search over the whole XML, so a method with this name on any
  // interface of the object counts. A document that lists only CreateSession yields false.
  return xml.find("name=\"ConnectToEIS\"") != std::string::npos;
}

// Fills ibus, fcitx and eis from the names on the session bus.
void ProbeSessionBus(Capabilities& caps, const Options& options) {
  // If the connection fails, ibus, fcitx and eis keep the values the caller passed in, and only a
  // debug line is logged.
  Result<std::shared_ptr<ostrand::Conn>> conn = options.connect_session_bus();
  if (!conn) {
    log::Debug("textroute: no session bus to probe", {{"error", conn.error()}});
    return;
  }
  // The Closer closes the connection on every return path, including the early return after a
  // failed ListNames. Its close result is discarded.
  struct Closer {
    ostrand::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{**conn};

  Context ctx = Context::WithTimeout(Context::Background(), options.bus_call_limit);
  auto call = (*conn)->BusObject().CallWithContext(ctx, "org.freedesktop.DBus.ListNames", 0);
  ctx.Cancel();
  std::vector<std::string> names;
  if (Status st = call->Store(names); !st) {
    log::Debug("textroute: cannot list bus names", {{"error", st.error()}});
    return;
  }
  // This is a linear search over the listed names. A service that has not yet claimed its name at
  // the moment of ListNames reads as absent.
  auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  caps.ibus = has("org.freedesktop.IBus");
  caps.fcitx = has("org.fcitx.Fcitx5");
  // eis needs both the portal's name on the bus and ConnectToEIS in its introspection. The check
  // reuses the same connection before the Closer closes it.
  if (has("org.freedesktop.portal.Desktop")) caps.eis = PortalHasConnectToEIS(**conn, options.bus_call_limit);
}

}  // namespace

Capabilities Routes::ProbeNow() {
  Capabilities caps;
  std::string session_type = env::Get(env::kXdgSessionType);
  // Wayland is tested first, so WAYLAND_DISPLAY wins over DISPLAY and over XDG_SESSION_TYPE=x11.
  // With neither variable set and a session type such as "tty", both flags stay false.
  if (!env::Get(env::kWaylandDisplay).empty() || session_type == "wayland") {
    caps.wayland = true;
  } else if (!env::Get(env::kDisplay).empty() || session_type == "x11") {
    caps.x11 = true;
  }
  if (caps.wayland) {
    // The result has three outcomes: 1 means found, 0 means absent, and a negative value means the
    // compositor could not be reached. Only 1 sets virtual_keyboard.
    int found = options_.has_wayland_global(kVirtualKeyboardGlobal);
    if (found < 0) log::Debug("textroute: cannot connect to the compositor to list its globals");
    caps.virtual_keyboard = found == 1;
  }
  // The libei and session-bus probes run whatever display server was found, so a session with
  // neither still reports libei_text, ibus, fcitx and eis.
  caps.libei_text = probe::LibeiHasTextEvents(*options_.libei_globs);
  ProbeSessionBus(caps, options_);
  return caps;
}

}  // namespace zorvik::input::textroute
