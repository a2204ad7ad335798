// The mDNS advertiser that lets devices find the server on the local network.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/base/error.h"

namespace zorvik::discovery {

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Publishes "zorvik-<server id>" of the service "_zorvik._udp" on the port.
  virtual Status Advertise(std::string_view server_id, uint16_t port) = 0;
  // Withdraws it and releases what it holds.
  virtual void Stop() = 0;
};

// The system's Avahi daemon when it answers its version request on the system bus within 1 s,
// else the program's own advertiser (builtin_advertiser.h). Never fails.
std::unique_ptr<Discovery> NewLinuxDiscovery();

}  // namespace zorvik::discovery
