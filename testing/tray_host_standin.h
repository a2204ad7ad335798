// A stand-in tray on a private bus, on Ostrand: the StatusNotifierWatcher a desktop panel runs
// and a host that calls tray items the way panels do. The watcher owns
// org.kde.StatusNotifierWatcher, records every RegisterStatusNotifierItem with its caller, and can
// be stopped and started again (a panel restart: the name goes and comes back with a new owner).
// The host is a connection of its own that reads an item's properties and menu, activates it,
// clicks its menu entries and keeps every signal items send.
//
//   testing::DbusDaemon bus;
//   testing::TrayHostStandin tray(bus);
//   ... start the program's tray ...
//   ASSERT_TRUE(tray.WaitForRegistrations(1));
//   auto props = tray.GetAll(tray.Registrations()[0].service);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrand/signal.h"
#include "ostrand/value.h"
#include "src/base/error.h"
#include "testing/dbus_daemon.h"

namespace ostrand {
class Conn;
}

namespace zorvik::testing {

class TrayHostStandin {
 public:
  struct Registration {
    std::string service;  // the argument of RegisterStatusNotifierItem
    std::string sender;   // the caller's unique name
    int watcher = 0;      // which start of the watcher took it: 1, 2 ...
  };
  // One menu entry as GetLayout gave it, with its children.
  struct MenuNode {
    int32_t id = 0;
    std::map<std::string, ostrand::Variant> props;
    std::vector<MenuNode> children;
    // A text or flag property; nullopt when absent or of another type.
    std::optional<std::string> Text(const std::string& key) const;
    std::optional<bool> Flag(const std::string& key) const;
  };

  // Starts the host's connection and the watcher.
  explicit TrayHostStandin(const DbusDaemon& bus);
  ~TrayHostStandin();
  TrayHostStandin(const TrayHostStandin&) = delete;
  TrayHostStandin& operator=(const TrayHostStandin&) = delete;

  bool Running() const;

  // ---- The watcher
  // Closes the watcher's connection; its name goes with it.
  void StopWatcher();
  // A new connection owns the watcher's name again; false when that fails.
  bool StartWatcher();
  std::vector<Registration> Registrations() const;
  // Waits (in real time, up to the limit) until at least n registrations arrived.
  bool WaitForRegistrations(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // ---- The host: calls to the item owning `service` at /StatusNotifierItem
  Result<std::map<std::string, ostrand::Variant>> GetAll(const std::string& service);
  // Reads the item's "Menu" property, then that object's whole layout as hosts ask for it.
  Result<MenuNode> GetLayout(const std::string& service, std::vector<std::string> names = {});
  Result<bool> AboutToShow(const std::string& service, int32_t id);
  // com.canonical.dbusmenu.Event(id, event, "", 0) on the item's menu.
  Status Event(const std::string& service, int32_t id, const std::string& event = "clicked");
  Status Activate(const std::string& service, int32_t x = 0, int32_t y = 0);
  // A round trip to the item: once it returns, every signal the item sent before answering has
  // reached the host.
  Status Ping(const std::string& service);
  // How many signals of this member ("NewIcon", "LayoutUpdated" ...) the host has received.
  size_t SignalCount(std::string_view member);

 private:
  Result<std::string> MenuPath(const std::string& service);

  const DbusDaemon& bus_;
  std::shared_ptr<ostrand::Conn> host_;
  std::shared_ptr<ostrand::SignalQueue> signals_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<ostrand::Conn> watcher_;
  int watcher_starts_ = 0;
  std::vector<Registration> registrations_;
  std::vector<std::string> seen_;  // members of the signals received so far
};

}  // namespace zorvik::testing
