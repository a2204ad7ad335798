// The mDNS responder on real sockets, and the querier that checks it answers.
//
//   ZORVIK_TRY_ASSIGN(auto r, mdns::StartResponder("zorvik-abc", 4444, links));
//   ...
//   r->Shutdown();  // goodbyes, then the sockets close; idempotent
//
// The responder binds UDP 5353 twice (IPv4, and IPv6 only), both with SO_REUSEADDR and
// SO_REUSEPORT so it can share the port with another responder, joins 224.0.0.251 and ff02::fb
// on each link and receives no other group's traffic (IP_MULTICAST_ALL / IPV6_MULTICAST_ALL
// off). Packet info names the link a packet came in on: packets from other links are dropped,
// and replies leave through that link with TTL / hop limit 255. One thread receives, woken for
// shutdown by an eventfd; it announces the records twice, one second apart, at start.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/discovery/mdns/answerer.h"

namespace zorvik::discovery::mdns {

class Responder {
 public:
  virtual ~Responder() = default;
  // Says goodbye, stops answering and releases the sockets. Idempotent.
  virtual void Shutdown() = 0;
};

Result<std::unique_ptr<Responder>> StartResponder(std::string_view instance, uint16_t port,
                                                  std::vector<Link> links);

// Asks for "<instance>._zorvik._udp.local." on each link, from ephemeral ports over IPv4 and
// IPv6, at growing intervals until ctx ends. True as soon as an answer gives the instance's SRV
// with this port; false when ctx ended first; an error when no query could be sent at all.
Result<bool> LookupInstance(const Context& ctx, std::string_view instance, uint16_t port,
                            const std::vector<int>& links);

}  // namespace zorvik::discovery::mdns
