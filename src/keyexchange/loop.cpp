// The key-exchange loop: one task per listening period reading the key-exchange lane.
#include <array>

#include "src/keyexchange/keyexchange.h"
#include "src/logging/log.h"
#include "src/net/packet_conn.h"

namespace zorvik::keyexchange {

void RunLoop(net::PacketConn& lane, const LoopLimits& limits, const KexPriority& priority, Handler& handler) {
  std::array<uint8_t, kLoopBufferSize> buf{};
  for (;;) {
    auto got = lane.ReadFrom(buf);
    if (!got) return;  // the lane closed with its listening period
    const std::span<const uint8_t> datagram(buf.data(), got->n);
    const net::UdpAddr& from = got->addr;
    const std::string addr = from.String();
    std::string host = from.HostText();
    if (host.empty()) host = addr;

    // Every datagram counts against its host, priority or not.
    if (!limits.per_host.Allow(host)) {
      log::Debug("key exchange rate limited", {{"addr", addr}});
      continue;
    }
    // Priority datagrams (a live hello token, or an auth from a vouched host) bypass the ceiling
    // that protects the server from floods of unauthenticated hellos.
    if (!priority(datagram, from) && !limits.aggregate.Allow()) {
      log::Debug("key exchange over aggregate ceiling", {{"addr", addr}});
      continue;
    }
    auto reply = handler.HandleRequest(datagram, from);
    if (!reply) {
      log::Warn("key exchange error", {{"addr", addr}, {"error", reply.error()}});
      continue;
    }
    if (!*reply) continue;
    // From the address the request came to: the device takes answers from that one alone.
    if (auto w = lane.ReplyTo(**reply, from, got->local); !w) {
      log::Warn("key exchange write error", {{"addr", addr}, {"error", w.error()}});
    }
  }
}

}  // namespace zorvik::keyexchange
