// What the mDNS responder says, without sockets: the answers to one received packet, the
// announcements and the goodbyes, for one DNS-SD service instance on a set of links.
//
// The service "<instance>._zorvik._udp.local." points at the host "zorvik-<id>.local."
// (HostLabel), whose A and AAAA records are the addresses of the link a query came in on. The
// answerer follows RFC 6762: it ignores responses, queries with a non-zero opcode or rcode and
// packets whose source is not on the receiving link (§11); answers the QU bit by unicast;
// leaves out what the querier's known answers already hold with at least half the TTL (§7.1);
// sets cache-flush on unique records; answers legacy unicast queries (source port not 5353)
// with their ID and question, no cache-flush bit and TTLs of at most 10 s (§6.7); and
// multicasts a record on a link at most once a second (§6).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/discovery/mdns/message.h"
#include "src/net/local_addr.h"
#include "src/net/udp_addr.h"

namespace zorvik::discovery::mdns {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kServiceType = "_zorvik._udp";
inline constexpr uint32_t kHostTtl = 120;     // SRV, A, AAAA
inline constexpr uint32_t kServiceTtl = 4500;  // PTR, TXT
inline constexpr uint32_t kLegacyTtlCap = 10;

// 224.0.0.251 and ff02::fb.
net::IpAddr GroupV4();
net::IpAddr GroupV6();

// The host label for an instance label: every byte other than an ASCII letter, digit or "-"
// becomes "-".
std::string HostLabel(std::string_view instance);

// One link the responder answers on: its index, name and addresses (with prefix lengths).
struct Link {
  int index = 0;
  std::string name;
  std::vector<net::InterfaceAddr> addrs;
};

enum class Family { kV4, kV6 };

// A packet to send: to the group (multicast) or to a querier, out of the given link.
struct Outgoing {
  Family family = Family::kV4;
  int link = 0;
  net::UdpAddr to;
  std::vector<uint8_t> bytes;
};

class Answerer {
 public:
  // Fails with "instance name longer than 63 bytes" (or another name error).
  static Result<Answerer> Make(std::string_view instance, uint16_t port, std::vector<Link> links);

  // The replies to one packet that arrived on `link` over `family` from `from`.
  std::vector<Outgoing> HandlePacket(std::span<const uint8_t> packet, Family family, int link,
                                     const net::UdpAddr& from, SteadyTime now);
  // Every record, multicast on every link and family that has an address of its own.
  std::vector<Outgoing> Announce(SteadyTime now);
  // The same records with TTL 0.
  std::vector<Outgoing> Goodbye();

  const Name& InstanceName() const { return instance_name_; }
  const Name& HostName() const { return host_name_; }

 private:
  Answerer() = default;
  const Link* FindLink(int index) const;
  std::vector<Record> RecordsFor(const Link& link) const;
  std::vector<Outgoing> Multicast(const Link& link, Family family, std::vector<Record> answers,
                                  std::vector<Record> additionals, SteadyTime now, bool limit);

  Name instance_name_, service_name_, enum_name_, host_name_;
  uint16_t port_ = 0;
  std::vector<Link> links_;
  // When each record was last multicast, per link and family (RFC 6762 §6 rate limit).
  std::map<std::string, SteadyTime> last_multicast_;
};

}  // namespace zorvik::discovery::mdns
