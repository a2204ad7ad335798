// What tests read of a PacketListenerAdapter's bookkeeping.
#pragma once

#include <cstddef>
#include <string>

#include "src/net/packet_adapter.h"

namespace zorvik::net {

class PacketAdapterTesting {
 public:
  // Peers whose handshake has not ended: in all, and under one address prefix ("192.0.2.0/24").
  static size_t Pending(const PacketListenerAdapter& a) { return a.Pending(); }
  static size_t PendingUnder(const PacketListenerAdapter& a, const std::string& prefix) {
    return a.PendingUnder(prefix);
  }
  // Peers the adapter knows, pending or established.
  static size_t Peers(const PacketListenerAdapter& a) { return a.Peers(); }
};

}  // namespace zorvik::net
