// The address the pairing QR code offers: the local interface and IP that a phone on the same
// network is most likely to reach, with the server's UDP port.
//
//   auto addr = net::LocalAddr(4444);  // "192.168.1.20:4444", "fd00::5:4444"
//
// The choice prefers a wired interface over a wireless one over anything else, skips interfaces
// that are down, lack multicast or are virtual or tunnels (by name), and on the chosen one prefers
// IPv4 over a global or unique-local IPv6 address. localAddr is the same choice over an interface
// list and an address lookup passed in, which is how it is tested.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/net/udp_addr.h"

namespace zorvik::net {

struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool multicast = false;
  bool loopback = false;  // IFF_LOOPBACK
};

struct InterfaceAddr {
  enum class Kind {
    kNetwork,  // an address with its mask, as interfaces report them
    kIp,       // a plain IP
    kOther,    // anything else (never pairable)
  };
  Kind kind = Kind::kNetwork;
  IpAddr ip;
  int prefix_len = -1;  // for kNetwork
};

using AddrLookup = std::function<Result<std::vector<InterfaceAddr>>(const Interface&)>;

// The system's interfaces in the order it lists them (by interface index), and one interface's
// addresses (IPv4 first, then IPv6).
Result<std::vector<Interface>> SystemInterfaces();
Result<std::vector<InterfaceAddr>> SystemInterfaceAddrs(const Interface& iface);

// "ip:port" of the best pairable address of this host: "list interfaces: ...", "no suitable
// network interface found", "interface addrs: ..." or "no pairable IP address found" otherwise.
Result<std::string> LocalAddr(uint16_t port);
// The same over the given interfaces and address lookup.
Result<std::string> localAddr(const std::vector<Interface>& ifaces, const AddrLookup& get_addrs,
                              uint16_t port);

// The pieces of the choice, for tests.
Result<Interface> PickBestInterface(const std::vector<Interface>& ifaces,
                                    const std::function<bool(const Interface&)>& has_addr);
Result<IpAddr> PairableIp(const std::vector<InterfaceAddr>& addrs);
// A global unicast (2000::/3) or unique-local (fc00::/7) IPv6 address; IPv4 never is.
bool IsRoutableIpv6(const IpAddr& ip);

}  // namespace zorvik::net
