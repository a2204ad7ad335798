/*
 * Reports whether a tray host is running: it connects to the session bus, asks the bus whether the
 * watcher's name has an owner, closes the connection, and answers false if it cannot connect or
 * the call fails.
 */
#include <memory>
#include <string>

#include "ostrand/conn.h"
#include "src/logging/log.h"
#include "src/ui/tray/tray.h"

namespace zorvik::ui::tray {

bool Available() {
  auto conn = ostrand::ConnectSessionBus();
  if (!conn) {
    log::Debug("systray: session bus unavailable", {{"error", conn.error()}});
    return false;
  }
  bool has_owner = false;
  auto call = (*conn)->BusObject().Call("org.freedesktop.DBus.NameHasOwner", 0,
                                        {ostrand::Value(std::string("org.kde.StatusNotifierWatcher"))});
  // A call that fails or cannot be read counts as no host, the same answer as a name with no
  // owner.
  if (auto st = call->Store(has_owner); !st) {
    log::Debug("systray: cannot check StatusNotifierWatcher", {{"error", st.error()}});
    (void)(*conn)->Close();
    return false;
  }
  if (!has_owner) log::Info("systray: no StatusNotifierWatcher found (no tray host)");
  (void)(*conn)->Close();
  return has_owner;
}

}  // namespace zorvik::ui::tray
