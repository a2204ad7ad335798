// Advertising through the system's Avahi daemon over the system bus, and the choice between it
// and the built-in advertiser.
//
// The Avahi advertiser publishes the service in one entry group (EntryGroupNew, AddService,
// Commit) and frees the group on Stop, which also closes its bus connection: it is used once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrand/value.h"
#include "src/base/context.h"
#include "src/base/once.h"
#include "src/discovery/discovery.h"

namespace zorvik::discovery {

// The calls the Avahi advertiser makes on "org.freedesktop.Avahi", so tests can stand in.
class AvahiBus {
 public:
  virtual ~AvahiBus() = default;
  // The reply body of interface.member on path, or the call's error.
  virtual Result<std::vector<ostrand::Value>> Call(const Context& ctx, const std::string& path,
                                                   const std::string& method, std::vector<ostrand::Value> args) = 0;
  virtual Status Close() = 0;
};

// A private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured).
Result<std::unique_ptr<AvahiBus>> ConnectAvahiBus();

class AvahiAdvertiser final : public Discovery {
 public:
  explicit AvahiAdvertiser(std::unique_ptr<AvahiBus> bus);
  ~AvahiAdvertiser() override;
  // "connect system bus: %w" when the bus cannot be reached.
  static Result<std::unique_ptr<AvahiAdvertiser>> New();

  Status Advertise(std::string_view server_id, uint16_t port) override;
  void Stop() override;

 private:
  void FreeEntryGroup(const Context& ctx, const std::string& path);

  std::mutex mu_;
  std::unique_ptr<AvahiBus> bus_;
  std::string entry_group_;
  bool advertising_ = false;
  Once close_once_;
};

// Whether the Avahi daemon answers its version request within `limit`.
bool IsAvahiAvailable(Duration limit = std::chrono::seconds(1));

struct LinuxDiscoverySeams {
  std::function<bool()> avahi_detector;                                 // IsAvahiAvailable
  std::function<Result<std::unique_ptr<Discovery>>()> avahi_constructor;  // AvahiAdvertiser::New
  std::function<std::unique_ptr<Discovery>()> builtin;                   // a BuiltinAdvertiser
};
// The Avahi advertiser when the daemon answers and a connection can be made, else the built-in.
std::unique_ptr<Discovery> NewLinuxDiscovery(LinuxDiscoverySeams seams);

}  // namespace zorvik::discovery
