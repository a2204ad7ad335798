// Which network interfaces the built-in advertiser answers on, and how it notices that they
// changed.
//
// PickInterfaces keeps interfaces that are up, multicast-capable, not loopback, not virtual or
// tunnels by name and that have a routable address; wired names come first, then wireless,
// then the rest, each in the system's order. Fingerprint describes the chosen interfaces and
// their addresses, so a network change that leaves it equal needs no new responder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/net/local_addr.h"

namespace zorvik::discovery {

bool IsVirtualInterface(std::string_view name);
bool HasRoutableAddr(const std::vector<net::InterfaceAddr>& addrs);

// "no suitable network interface found" when none qualifies.
Result<std::vector<net::Interface>> PickInterfaces(const std::vector<net::Interface>& ifaces,
                                                   const net::AddrLookup& addrs);

// "<name>#<index>[<addr>/<prefix>,...];" per interface, addresses sorted as texts.
std::string Fingerprint(const std::vector<net::Interface>& ifaces, const net::AddrLookup& addrs);

// Whether IPv4 multicast can be joined on one of the interfaces now. Yes without a test when
// none has an IPv4 address outside 169.254.0.0/16. `group` is normally 224.0.0.251.
bool CanCarryMdns(const std::vector<net::Interface>& ifaces, const net::AddrLookup& addrs,
                  const net::IpAddr& group);

}  // namespace zorvik::discovery
