// The program's own mDNS advertiser, used when no Avahi daemon answers.
//
//   discovery::BuiltinAdvertiser adv;           // the real seams
//   ZORVIK_TRY(adv.Advertise(server_id, port));  // answers on the chosen interfaces at once
//   ...
//   adv.Stop();                                  // goodbyes; Advertise may be called again
//
// After advertising it checks from the outside that the responder answers (re-publishing with
// back-off when it does not) and follows the kernel's network changes: when the chosen
// interfaces or their addresses change, the responder is started again on the new set. Both
// run on threads of their own, ended by Stop. Every outside facility is a seam given at
// construction, so the schedule can be tested over fakes and a manual clock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/discovery/discovery.h"
#include "src/discovery/mdns/responder.h"
#include "src/discovery/netlink_watcher.h"
#include "src/net/local_addr.h"

namespace zorvik::discovery {

struct BuiltinSeams {
  using Register = std::function<Result<std::unique_ptr<mdns::Responder>>(
      const std::string& instance, uint16_t port, const std::vector<net::Interface>& ifaces)>;
  using Verify = std::function<bool(const Context& limit, const std::string& instance, uint16_t port)>;

  // Empty members take the defaults: the socket responder on the interfaces' addresses, the
  // querier over the chosen interfaces, the IPv4 multicast join test, the system's interfaces
  // and addresses, the netlink watcher, the real clock.
  Register register_service;
  Verify verify_advertised;
  std::function<bool(const std::vector<net::Interface>&)> can_carry_mdns;
  net::AddrLookup iface_addrs;
  std::function<Result<std::vector<net::Interface>>()> net_interfaces;
  std::function<Result<std::unique_ptr<NetWatcher>>()> new_net_watcher;
  std::vector<Duration> confirm_backoff = {std::chrono::milliseconds(250), std::chrono::seconds(1),
                                           std::chrono::seconds(3)};
  Duration coalesce_delay = std::chrono::seconds(1);
  Duration verify_limit = std::chrono::seconds(2);
  // Re-registration is forced after this many deferred attempts.
  int force_after = 8;
  Clock* clock = nullptr;
};

class BuiltinAdvertiser final : public Discovery {
 public:
  explicit BuiltinAdvertiser(BuiltinSeams seams = {});
  ~BuiltinAdvertiser() override;
  BuiltinAdvertiser(const BuiltinAdvertiser&) = delete;
  BuiltinAdvertiser& operator=(const BuiltinAdvertiser&) = delete;

  Status Advertise(std::string_view server_id, uint16_t port) override;
  void Stop() override;

 private:
  Result<std::vector<net::Interface>> SelectInterfaces() const;
  void Confirm(std::stop_token st);
  bool VerifyOnce(const std::string& instance, uint16_t port, std::stop_token st);
  bool Republish();
  void WatchNetwork(std::shared_ptr<NetChanges> events, std::stop_token st, bool armed);
  bool Reregister(bool force);

  BuiltinSeams seams_;
  Clock& clock_;

  std::mutex mu_;
  std::unique_ptr<mdns::Responder> responder_;
  std::string instance_;
  uint16_t port_ = 0;
  bool advertising_ = false;
  std::string fingerprint_;
  std::unique_ptr<NetWatcher> watcher_;
  std::optional<std::stop_source> stop_;
  std::jthread confirmer_;
  std::jthread network_;
};

}  // namespace zorvik::discovery
