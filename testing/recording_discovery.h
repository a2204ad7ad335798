// An mDNS advertiser for tests of the application that must never answer on the machine's
// network or reach its system bus: it only logs what it would publish. Given a counter, it also
// keeps there how many advertisements (of every stand-in sharing it) are up: started and not
// stopped, whether or not their advertiser still exists.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "src/discovery/discovery.h"
#include "src/logging/log.h"

namespace zorvik::testing {

class RecordingDiscovery final : public discovery::Discovery {
 public:
  RecordingDiscovery() = default;
  explicit RecordingDiscovery(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}

  Status Advertise(std::string_view server_id, uint16_t port) override {
    log::Debug("mDNS stand-in: advertise", {{"server_id", std::string(server_id)}, {"port", port}});
    if (live_ && !up_.exchange(true)) ++*live_;
    return {};
  }
  void Stop() override {
    if (live_ && up_.exchange(false)) --*live_;
  }

 private:
  const std::shared_ptr<std::atomic<int>> live_;
  std::atomic<bool> up_{false};
};

}  // namespace zorvik::testing
