/*
 * Publishes the server as a "_zorvik._udp" service through the Avahi daemon over D-Bus, and
 * chooses between that and the built-in advertiser. SystemAvahiBus sends each call to the daemon's
 * name on one system bus connection. AvahiAdvertiser drives it through EntryGroupNew, AddService
 * and Commit under its mutex, and keeps the group path so Stop can free it; Stop closes the
 * connection through a Once. IsAvahiAvailable probes the daemon with a version request on a
 * connection of its own. NewLinuxDiscovery fills any empty seam with the real function before
 * choosing.
 */
#include "src/discovery/avahi_advertiser.h"

#include <fmt/format.h>

#include "ostrand/conn.h"
#include "src/discovery/builtin_advertiser.h"
#include "src/logging/log.h"

namespace zorvik::discovery {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAvahi = "org.freedesktop.Avahi";

class SystemAvahiBus final : public AvahiBus {
 public:
  explicit SystemAvahiBus(std::shared_ptr<ostrand::Conn> conn) : conn_(std::move(conn)) {}
  // Every call goes to the same destination name with flags 0, and the method string carries both
  // interface and member. A D-Bus error in the reply becomes the failure; otherwise the reply body
  // is returned unchanged for the caller to decode.
  Result<std::vector<ostrand::Value>> Call(const Context& ctx, const std::string& path, const std::string& method,
                                           std::vector<ostrand::Value> args) override {
    auto call = conn_->Object(kAvahi, ostrand::ObjectPath(path)).CallWithContext(ctx, method, 0, std::move(args));
    if (call->err) return Fail(*call->err);
    return call->body;
  }
  Status Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<ostrand::Conn> conn_;
};

}  // namespace

Result<std::unique_ptr<AvahiBus>> ConnectAvahiBus() {
  ZORVIK_TRY_ASSIGN(auto conn, ostrand::ConnectSystemBus());
  return std::make_unique<SystemAvahiBus>(std::move(conn));
}

AvahiAdvertiser::AvahiAdvertiser(std::unique_ptr<AvahiBus> bus) : bus_(std::move(bus)) {}

AvahiAdvertiser::~AvahiAdvertiser() { Stop(); }

// The connect error is wrapped as "connect system bus: ..." so callers can tell this step from a
// failed call.
Result<std::unique_ptr<AvahiAdvertiser>> AvahiAdvertiser::New() {
  auto bus = ConnectAvahiBus();
  if (!bus) return Fail(Wrap("connect system bus", bus.error()));
  return std::make_unique<AvahiAdvertiser>(std::move(*bus));
}

Status AvahiAdvertiser::Advertise(std::string_view server_id, uint16_t port) {
  // Both argument checks run before the lock and before any bus call, so bad input never reaches
  // the daemon.
  if (server_id.empty()) return Fail("server_id cannot be empty");
  if (port == 0) return Fail(fmt::format("invalid port {}: must be 1-65535", port));
  std::lock_guard lock(mu_);
  if (advertising_) return Fail("mDNS advertising already started");
  // One 5-second deadline is shared by all three calls. The whole publish is bounded by about 5 s
  // in total, not 5 s per call.
  const Context ctx = Context::WithTimeout(Context::Background(), 5s);

  auto group = bus_->Call(ctx, "/", "org.freedesktop.Avahi.Server.EntryGroupNew", {});
  ostrand::ObjectPath path;
  if (group) {
    // A reply that does not store into an object path is treated as a failed EntryGroupNew, so the
    // error is reported under that step.
    if (auto st = ostrand::Store(std::span<const ostrand::Value>(*group), path); !st) group = Fail(st.error());
  }
  // No group exists yet at this point, so there is nothing to free.
  if (!group) return Fail(Wrap("EntryGroupNew", group.error()));
  entry_group_ = path.String();

  const std::string name = "zorvik-" + std::string(server_id);
  // Every interface and protocol, no flags, the daemon's domain and host name, no TXT strings.
  auto added = bus_->Call(ctx, entry_group_, "org.freedesktop.Avahi.EntryGroup.AddService",
                          ostrand::MakeBody(int32_t{-1}, int32_t{-1}, uint32_t{0}, name, std::string("_zorvik._udp"),
                                            std::string(), std::string(), port,
                                            std::vector<std::vector<uint8_t>>{}));
  // The group exists but was never committed, so it is freed here. The AddService error is what
  // gets returned; a failure to free is only logged.
  if (!added) {
    FreeEntryGroup(ctx, entry_group_);
    return Fail(Wrap("AddService", added.error()));
  }
  auto committed = bus_->Call(ctx, entry_group_, "org.freedesktop.Avahi.EntryGroup.Commit", {});
  if (!committed) {
    FreeEntryGroup(ctx, entry_group_);
    return Fail(Wrap("Commit", committed.error()));
  }
  // Set only after Commit succeeds, so Stop frees a group only when the service was published.
  advertising_ = true;
  return {};
}

// Free errors are only logged, because its callers are failure paths or Stop, and neither has a
// way to report a second error.
void AvahiAdvertiser::FreeEntryGroup(const Context& ctx, const std::string& path) {
  if (auto r = bus_->Call(ctx, path, "org.freedesktop.Avahi.EntryGroup.Free", {}); !r)
    log::Warn("Avahi entry group free failed, service may stay advertised",
              {{"entry_group", path}, {"error", r.error()}});
}

void AvahiAdvertiser::Stop() {
  std::lock_guard lock(mu_);
  if (advertising_) {
    // Stop has no caller context, so the free gets its own 3-second deadline.
    FreeEntryGroup(Context::WithTimeout(Context::Background(), 3s), entry_group_);
    advertising_ = false;
  }
  // The connection closes on the first Stop only. A later Stop, such as the destructor's after an
  // explicit Stop, frees and closes nothing.
  close_once_.Do([&] {
    if (auto st = bus_->Close(); !st) log::Warn("Avahi D-Bus connection close failed", {{"error", st.error()}});
  });
}

bool IsAvahiAvailable(Duration limit) {
  auto bus = ConnectAvahiBus();
  if (!bus) return false;
  // The limit covers the call, not the connecting.
  const Context ctx = Context::WithTimeout(Context::Background(), limit);
  // Only a reply whose body stores into a string counts as available. A bus that connects but
  // returns an error or a differently typed body gives false.
  auto reply = (*bus)->Call(ctx, "/", "org.freedesktop.Avahi.Server.GetVersionString", {});
  std::string version;
  const bool ok = reply && ostrand::Store(std::span<const ostrand::Value>(*reply), version).has_value();
  (void)(*bus)->Close();
  return ok;
}

std::unique_ptr<Discovery> NewLinuxDiscovery(LinuxDiscoverySeams seams) {
  // Each empty seam is replaced by the real implementation, so a caller can override any subset of
  // them.
  if (!seams.avahi_detector) seams.avahi_detector = [] { return IsAvahiAvailable(); };
  if (!seams.avahi_constructor) {
    seams.avahi_constructor = []() -> Result<std::unique_ptr<Discovery>> {
      ZORVIK_TRY_ASSIGN(auto adv, AvahiAdvertiser::New());
      return std::unique_ptr<Discovery>(std::move(adv));
    };
  }
  if (!seams.builtin) seams.builtin = [] { return std::make_unique<BuiltinAdvertiser>(); };
  // The constructor is tried only when the detector says yes. If it then fails, its error is
  // dropped and the built-in advertiser is used.
  if (seams.avahi_detector()) {
    if (auto adv = seams.avahi_constructor()) return std::move(*adv);
  }
  return seams.builtin();
}

std::unique_ptr<Discovery> NewLinuxDiscovery() { return NewLinuxDiscovery(LinuxDiscoverySeams{}); }

}  // namespace zorvik::discovery
