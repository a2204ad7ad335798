// Lets tests drive a MuxListener's lanes without a socket.
#pragma once

#include <cstdint>
#include <span>

#include "src/net/mux.h"

namespace zorvik::net {

class MuxTesting {
 public:
  // Files one datagram as the reading task does.
  static void Dispatch(MuxListener& mux, std::span<const uint8_t> datagram, const UdpAddr& from) {
    mux.Dispatch(datagram, from, IpAddr());
  }
};

}  // namespace zorvik::net
