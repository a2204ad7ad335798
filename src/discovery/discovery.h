// The mDNS advertiser that lets devices find the server on the local network.
#pragma once

#include <cstdint>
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

}  // namespace zorvik::discovery
