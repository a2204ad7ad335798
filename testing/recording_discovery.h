// An mDNS advertiser for tests of the application that must never answer on the machine's
// network or reach its system bus: it only logs what it would publish.
#pragma once

#include <string>

#include "src/discovery/discovery.h"
#include "src/logging/log.h"

namespace zorvik::testing {

class RecordingDiscovery final : public discovery::Discovery {
 public:
  Status Advertise(std::string_view server_id, uint16_t port) override {
    log::Debug("mDNS stand-in: advertise", {{"server_id", std::string(server_id)}, {"port", port}});
    return {};
  }
  void Stop() override {}
};

}  // namespace zorvik::testing
