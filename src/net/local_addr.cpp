/*
 * Chooses the address a phone should use to reach this host. LocalAddr lists the interfaces once,
 * then hands them to localAddr with the system address lookup. PickBestInterface filters
 * interfaces by flags and name and asks, through a predicate, whether each one has a pairable
 * address. PairableIp then picks the address on the winner, and the result becomes "ip:port". Each
 * lookup takes a fresh getifaddrs snapshot.
 */
#include "src/net/local_addr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "src/base/unique_fd.h"

namespace zorvik::net {

namespace {

// Names of virtual and tunnel interfaces; a phone cannot reach the host through them.
constexpr std::array<std::string_view, 8> kVirtualPrefixes = {"lo", "docker", "br-", "veth",
                                                              "zt", "tun",    "tap", "virbr"};

// Matching is by prefix, so "tun0", "tap1" and "lo" all count as virtual.
bool IsVirtual(std::string_view name) {
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}
// Prefix matching takes in names like "eth0", "eno1" and "enp3s0".
bool IsEthernet(std::string_view name) { return name.starts_with("en") || name.starts_with("eth"); }
bool IsWireless(std::string_view name) { return name.starts_with("wl"); }

using IfaddrsList = CHandle<ifaddrs, freeifaddrs>;

Result<IfaddrsList> GetIfaddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return FailErrno(errno, "getifaddrs");
  return IfaddrsList(list);
}

// Entries without an address, and families other than IPv4 and IPv6 such as the link-layer entry,
// yield nullopt.
std::optional<IpAddr> IpOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b{};
    // The address bytes are copied in the order sockaddr holds them.
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddr::V6(b);
  }
  return std::nullopt;
}

int PrefixLen(const sockaddr* mask) {
  auto ip = IpOf(mask);
  if (!ip) return -1;
  int n = 0;
  for (uint8_t b : ip->Bytes()) n += std::popcount(b);
  return n;
}

}  // namespace

Result<std::vector<Interface>> SystemInterfaces() {
  ZORVIK_TRY_ASSIGN(auto list, GetIfaddrs());
  std::vector<Interface> out;
  // getifaddrs yields one entry per address, so a name repeats; only its first entry is kept, and
  // that entry's flags are used.
  for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string_view name = a->ifa_name;
    if (std::any_of(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; })) continue;
    Interface i;
    i.name = std::string(name);
    // if_nametoindex gives 0 when the name is not found, which sorts such an interface first.
    i.index = static_cast<int>(if_nametoindex(a->ifa_name));
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(i));
  }
  // Stable, so interfaces with equal indexes stay in list order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

Result<std::vector<InterfaceAddr>> SystemInterfaceAddrs(const Interface& iface) {
  ZORVIK_TRY_ASSIGN(auto list, GetIfaddrs());
  std::vector<InterfaceAddr> v4, v6;
  for (ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    // Entries are matched by name, not index.
    if (a->ifa_name == nullptr || iface.name != a->ifa_name) continue;
    auto ip = IpOf(a->ifa_addr);
    if (!ip) continue;  // the link-layer entry
    InterfaceAddr addr{InterfaceAddr::Kind::kNetwork, *ip, PrefixLen(a->ifa_netmask)};
    (a->ifa_addr->sa_family == AF_INET ? v4 : v6).push_back(addr);
  }
  // IPv4 addresses come first, then IPv6, each kept in list order; PairableIp relies on this to
  // take the first IPv4.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

bool IsRoutableIpv6(const IpAddr& ip) {
  if (!ip.Is6()) return false;
  uint8_t first = ip.Bytes()[0];
  // 0x20–0x3F is 2000::/3; masking off the low bit admits 0xFC and 0xFD, which is fc00::/7. For
  // fd00::5, 0xFD & 0xFE = 0xFC, so it counts; for fe80::1 the result is 0xFE, so it does not.
  return (first >= 0x20 && first <= 0x3F) || (first & 0xFE) == 0xFC;
}

// The first usable IPv4 address wins, even if it comes after an IPv6 one; the first routable IPv6
// address is only a fallback. kIp entries qualify as well.
Result<IpAddr> PairableIp(const std::vector<InterfaceAddr>& addrs) {
  std::optional<IpAddr> v6;
  for (const auto& a : addrs) {
    if (a.kind == InterfaceAddr::Kind::kOther || !a.ip.Valid() || a.ip.IsLoopback()) continue;
    if (a.ip.Is4()) return a.ip;
    if (!v6 && IsRoutableIpv6(a.ip)) v6 = a.ip;
  }
  if (v6) return *v6;
  return Fail("no pairable IP address found");
}

Result<Interface> PickBestInterface(const std::vector<Interface>& ifaces,
                                    const std::function<bool(const Interface&)>& has_addr) {
  const Interface* ethernet = nullptr;
  const Interface* wireless = nullptr;
  const Interface* other = nullptr;
  for (const auto& i : ifaces) {
    // Whether the link is running is not asked: a cable plugged in later still makes it right.
    if (!i.up || !i.multicast) continue;
    if (IsVirtual(i.name)) continue;
    if (!has_addr(i)) continue;
    // Each class keeps its first interface in list order, so with eth1 listed before enp0, eth1 is
    // chosen.
    const Interface*& slot = IsEthernet(i.name) ? ethernet : IsWireless(i.name) ? wireless : other;
    if (slot == nullptr) slot = &i;
  }
  // Wired beats wireless, which beats any other interface.
  for (const Interface* i : {ethernet, wireless, other}) {
    if (i != nullptr) return *i;
  }
  return Fail("no suitable network interface found");
}

Result<std::string> localAddr(const std::vector<Interface>& ifaces, const AddrLookup& get_addrs,
                              uint16_t port) {
  auto has_addr = [&](const Interface& i) {
    auto addrs = get_addrs(i);
    // A failed lookup counts as having no address, so that interface is skipped rather than
    // failing the choice.
    return addrs && PairableIp(*addrs).has_value();
  };
  ZORVIK_TRY_ASSIGN(Interface best, PickBestInterface(ifaces, has_addr));
  // The winner's addresses are looked up again; a failure here is reported as "interface addrs:
  // ...".
  auto addrs = ZORVIK_TRY_WRAP("interface addrs", get_addrs(best));
  ZORVIK_TRY_ASSIGN(IpAddr ip, PairableIp(addrs));
  // An IPv6 address is joined without brackets, as in "fd00::5:4444".
  return ip.String() + ":" + std::to_string(port);
}

Result<std::string> LocalAddr(uint16_t port) {
  auto ifaces = ZORVIK_TRY_WRAP("list interfaces", SystemInterfaces());
  return localAddr(ifaces, SystemInterfaceAddrs, port);
}

}  // namespace zorvik::net
