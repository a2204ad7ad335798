/*
 * Advertises the server with an in-process mDNS responder and keeps it published as the network
 * changes. Advertise picks interfaces and starts the responder. It then starts a confirmer thread,
 * which looks the instance up and republishes on a backoff schedule. If a netlink watcher can be
 * made, it also starts a second thread that lets network changes settle and re-registers when the
 * interface fingerprint changes. Both threads share responder_, instance_, port_, fingerprint_ and
 * advertising_ under mu_, and stop through one stop_source. Each outside effect goes through a
 * seam that the constructor fills with the system implementation when it is empty.
 */
#include "src/discovery/builtin_advertiser.h"

#include <fmt/format.h>

#include "src/discovery/interfaces.h"
#include "src/logging/log.h"

namespace zorvik::discovery {
namespace {

std::string NameList(const std::vector<net::Interface>& ifaces) {
  std::string out = "[";
  // Names are joined by single spaces inside brackets, e.g. "[eth0 wlan0]", and an empty list
  // gives "[]".
  for (size_t i = 0; i < ifaces.size(); ++i) out += (i ? " " : "") + ifaces[i].name;
  return out + "]";
}

}  // namespace

BuiltinAdvertiser::BuiltinAdvertiser(BuiltinSeams seams)
    : seams_(std::move(seams)), clock_(seams_.clock != nullptr ? *seams_.clock : RealClock()) {
  if (!seams_.net_interfaces) seams_.net_interfaces = net::SystemInterfaces;
  if (!seams_.iface_addrs) {
    // An interface whose addresses cannot be read has none.
    seams_.iface_addrs = [](const net::Interface& i) -> Result<std::vector<net::InterfaceAddr>> {
      auto got = net::SystemInterfaceAddrs(i);
      return got ? std::move(*got) : std::vector<net::InterfaceAddr>{};
    };
  }
  if (!seams_.can_carry_mdns) {
    // Captures the address seam by value after it has been defaulted above, so this check and
    // register_service read addresses the same way. The order of these blocks matters.
    seams_.can_carry_mdns = [addrs = seams_.iface_addrs](const std::vector<net::Interface>& ifaces) {
      return CanCarryMdns(ifaces, addrs, mdns::GroupV4());
    };
  }
  if (!seams_.register_service) {
    seams_.register_service = [addrs = seams_.iface_addrs](const std::string& instance, uint16_t port,
                                                           const std::vector<net::Interface>& ifaces) {
      std::vector<mdns::Link> links;
      for (const auto& i : ifaces) {
        auto got = addrs(i);
        // An interface whose addresses cannot be read still becomes a link, with an empty address
        // list.
        links.push_back({i.index, i.name, got ? std::move(*got) : std::vector<net::InterfaceAddr>{}});
      }
      return mdns::StartResponder(instance, port, std::move(links));
    };
  }
  if (!seams_.verify_advertised) {
    // Queries on the indexes of the interfaces selected now; links stays empty if selection fails.
    // When the lookup errors, the function still blocks until the limit expires or is cancelled,
    // so a failed query lasts as long as an unanswered one.
    seams_.verify_advertised = [this](const Context& limit, const std::string& instance, uint16_t port) {
      std::vector<int> links;
      if (auto ifaces = SelectInterfaces()) {
        for (const auto& i : *ifaces) links.push_back(i.index);
      }
      auto found = mdns::LookupInstance(limit, instance, port, links);
      if (found) return *found;
      // Logged only when the limit has not ended, so a timeout or a Stop is not reported as a
      // query error.
      if (!limit.Done()) log::Debug("mDNS confirmation could not query", {{"error", found.error()}});
      limit.WaitUntil(SteadyTime::max());
      return false;
    };
  }
  if (!seams_.new_net_watcher) seams_.new_net_watcher = NewNetlinkWatcher;
}

BuiltinAdvertiser::~BuiltinAdvertiser() { Stop(); }

Result<std::vector<net::Interface>> BuiltinAdvertiser::SelectInterfaces() const {
  ZORVIK_TRY_ASSIGN(auto all, seams_.net_interfaces());
  return PickInterfaces(all, seams_.iface_addrs);
}

Status BuiltinAdvertiser::Advertise(std::string_view server_id, uint16_t port) {
  // Arguments are checked before the lock, with the same texts as the Avahi advertiser.
  if (server_id.empty()) return Fail("server_id cannot be empty");
  if (port == 0) return Fail(fmt::format("invalid port {}: must be 1-65535", port));
  std::lock_guard lock(mu_);
  if (advertising_) return Fail("mDNS advertising already started");
  auto ifaces = SelectInterfaces();
  if (!ifaces) return Fail(Wrap("no suitable network interface", ifaces.error()));
  std::string instance = "zorvik-" + std::string(server_id);
  auto responder = seams_.register_service(instance, port, *ifaces);
  if (!responder) return Fail(Wrap("failed to register mDNS service", responder.error()));
  // State is set only after the responder starts, so a failed registration leaves the advertiser
  // idle and Advertise can be called again.
  responder_ = std::move(*responder);
  instance_ = std::move(instance);
  port_ = port;
  advertising_ = true;

  const bool ready = seams_.can_carry_mdns(*ifaces);
  if (ready) {
    // The stored fingerprint records only a network known to carry mDNS; otherwise it stays empty.
    fingerprint_ = Fingerprint(*ifaces, seams_.iface_addrs);
  } else {
    fingerprint_.clear();
    log::Warn("network cannot carry mDNS yet, advertisement will be re-published once it can");
  }

  // Each Advertise gets a fresh stop source, and both threads take their tokens from it.
  stop_.emplace();
  // The confirmer's first step takes mu_, so it waits until this Advertise releases the lock.
  confirmer_ = std::jthread([this, st = stop_->get_token()] { Confirm(st); });

  auto watcher = seams_.new_net_watcher();
  if (!watcher) {
    log::Warn("network change watcher unavailable, mDNS advertisement will not follow network changes",
              {{"error", watcher.error()}});
    // Without a watcher, Advertise still succeeds and only the confirmer runs.
    return {};
  }
  watcher_ = std::move(*watcher);
  // armed = !ready: when the network could not carry mDNS, the watcher tries to re-register after
  // the first settle delay without waiting for a change.
  network_ = std::jthread([this, events = watcher_->Events(), st = stop_->get_token(), armed = !ready] {
    WatchNetwork(events, st, armed);
  });
  return {};
}

void BuiltinAdvertiser::Stop() {
  // Threads, watcher and stop source are moved out under mu_ and acted on after the lock is
  // released, because both threads take mu_ and joining while holding it would deadlock.
  std::unique_ptr<NetWatcher> watcher;
  std::optional<std::stop_source> stop;
  std::jthread confirmer, network;
  {
    std::lock_guard lock(mu_);
    watcher = std::move(watcher_);
    stop = std::move(stop_);
    // A moved-from optional stays engaged, so reset is what leaves stop_ empty.
    stop_.reset();
    confirmer = std::move(confirmer_);
    network = std::move(network_);
  }
  if (stop) stop->request_stop();
  // Closing the watcher ends its event stream, which wakes a WatchNetwork blocked on Pop.
  if (watcher) watcher->Close();
  // The background threads take mu_ themselves: wait for them without it.
  if (confirmer.joinable()) confirmer.join();
  if (network.joinable()) network.join();
  // State is cleared only after both threads are joined, so neither can register a responder after
  // this point.
  std::lock_guard lock(mu_);
  advertising_ = false;
  fingerprint_.clear();
  if (responder_) {
    responder_->Shutdown();
    responder_.reset();
  }
}

bool BuiltinAdvertiser::VerifyOnce(const std::string& instance, uint16_t port, std::stop_token st) {
  // Each attempt gets its own deadline of verify_limit on clock_. The stop callback cancels it, so
  // a Stop during a lookup ends that lookup at once.
  const Context limit = Context::WithTimeout(Context::Background(), seams_.verify_limit, clock_);
  std::stop_callback on_stop(st, [limit] { limit.Cancel(); });
  const bool found = seams_.verify_advertised(limit, instance, port);
  limit.Cancel();
  return found;
}

void BuiltinAdvertiser::Confirm(std::stop_token st) {
  std::string instance;
  uint16_t port;
  {
    std::lock_guard lock(mu_);
    // Instance and port are copied once under the lock; later attempts reuse the copies.
    instance = instance_;
    port = port_;
  }
  // With N backoff entries there are at most N + 1 lookups and N republishes. For N = 2: verify,
  // sleep b[0], republish, verify, sleep b[1], republish, verify, then give up reporting 3
  // publishes.
  for (size_t attempt = 0;; ++attempt) {
    if (VerifyOnce(instance, port, st)) {
      if (attempt == 0) {
        log::Debug("mDNS advertisement confirmed: it answers queries", {{"instance", instance}});
      } else {
        // publishes = attempt + 1, because the first publish came from Advertise.
        log::Info("mDNS advertisement answers queries after being published again", {{"publishes", attempt + 1}});
      }
      return;
    }
    if (attempt >= seams_.confirm_backoff.size()) {
      log::Error("mDNS advertisement does not answer queries; clients cannot discover this server",
                 {{"instance", instance}, {"publishes", attempt + 1}});
      return;
    }
    log::Warn("mDNS advertisement does not answer queries, publishing it again",
              {{"instance", instance}, {"attempt", attempt + 1}});
    // SleepFor returns false when stop is requested, and the loop then ends without republishing.
    if (!clock_.SleepFor(seams_.confirm_backoff[attempt], st)) return;
    if (!Republish()) return;
  }
}

// Returns false when advertising has stopped, no interface is usable, or registration fails; the
// confirmer then gives up.
bool BuiltinAdvertiser::Republish() {
  std::lock_guard lock(mu_);
  if (!advertising_) return false;
  auto ifaces = SelectInterfaces();
  if (!ifaces) {
    log::Warn("no suitable network interface to publish the mDNS advertisement again", {{"error", ifaces.error()}});
    return false;
  }
  if (responder_) {
    responder_->Shutdown();
    responder_.reset();
  }
  auto responder = seams_.register_service(instance_, port_, *ifaces);
  if (!responder) {
    // The old responder is already shut down, so nothing is published any more; advertising_ goes
    // false, which also makes later Reregister calls do nothing.
    advertising_ = false;
    fingerprint_.clear();
    log::Warn("could not publish the mDNS advertisement again", {{"error", responder.error()}});
    return false;
  }
  responder_ = std::move(*responder);
  fingerprint_ = Fingerprint(*ifaces, seams_.iface_addrs);
  return true;
}

// armed means a settle deadline is pending. Unarmed, the loop blocks for the next change. Each
// failed attempt re-arms with a new delay and counts one more retry.
void BuiltinAdvertiser::WatchNetwork(std::shared_ptr<NetChanges> events, std::stop_token st, bool armed) {
  SteadyTime deadline = clock_.Now() + seams_.coalesce_delay;
  int retries = 0;
  for (;;) {
    if (!armed) {
      if (!events->Pop(st)) return;  // closed, or Stop
      armed = true;
      deadline = clock_.Now() + seams_.coalesce_delay;
      retries = 0;
      continue;
    }
    if (!clock_.SleepUntil(deadline, st)) return;
    // Changes that came while the settle time ran are part of this attempt.
    while (events->TryPop()) {
    }
    // Checked after draining, so a stream closed during the settle time ends the thread instead of
    // re-registering.
    if (events->Closed()) return;
    armed = false;
    // A forced attempt skips the can_carry_mdns check. With force_after 3, the fourth consecutive
    // attempt (retries 3) re-registers even if the network still cannot carry mDNS.
    if (Reregister(retries >= seams_.force_after)) {
      retries = 0;
    } else {
      ++retries;
      armed = true;
      deadline = clock_.Now() + seams_.coalesce_delay;
    }
  }
}

// Returns false only when the network cannot carry mDNS and force is off, which makes the watcher
// retry. Every other outcome returns true and waits for the next change.
bool BuiltinAdvertiser::Reregister(bool force) {
  // Interfaces and the fingerprint are read before taking mu_, so system queries do not hold up
  // Stop or the confirmer.
  auto ifaces = SelectInterfaces();
  if (!ifaces) {
    log::Warn("no suitable network interface after network change, mDNS advertisement left as is",
              {{"error", ifaces.error()}});
    return true;
  }
  const std::string fp = Fingerprint(*ifaces, seams_.iface_addrs);
  std::lock_guard lock(mu_);
  // An unchanged fingerprint means the responder already covers these interfaces.
  if (!advertising_ || fp == fingerprint_) return true;
  if (!force && !seams_.can_carry_mdns(*ifaces)) return false;
  // The old responder is shut down before the new one is registered on the new interfaces.
  if (responder_) {
    responder_->Shutdown();
    responder_.reset();
  }
  auto responder = seams_.register_service(instance_, port_, *ifaces);
  // On failure responder_ stays empty while advertising_ and the old fingerprint remain. The next
  // change then differs from the stored fingerprint and triggers another attempt.
  if (!responder) {
    log::Warn("mDNS re-registration after network change failed, server reachable but not discoverable",
              {{"error", responder.error()}});
    return true;
  }
  responder_ = std::move(*responder);
  fingerprint_ = fp;
  log::Info("mDNS advertisement followed a network change", {{"interfaces", NameList(*ifaces)}});
  return true;
}

}  // namespace zorvik::discovery
