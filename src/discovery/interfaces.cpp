/*
 * Decides which of the host's interfaces the built-in mDNS advertiser uses, and whether IPv4
 * multicast works on them. PickInterfaces drops interfaces that are down, lack multicast, are
 * flagged loopback or match a virtual name, keeps those with a routable address, and stable-sorts
 * them into wired, wireless and other groups. Fingerprint turns the chosen list and its addresses
 * into one text, so two moments compare by plain equality. CanCarryMdns probes group membership
 * with a throwaway socket per interface. Everywhere, a failed address lookup counts as no
 * addresses.
 */
#include "src/discovery/interfaces.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zorvik::discovery {
namespace {

// Prefixes are matched case-sensitively against the raw name, while the substrings are matched
// against the lowercased name; "MyTailscale0" is caught only by the substring "tailscale".
constexpr std::array<std::string_view, 8> kVirtualPrefixes = {"lo", "docker", "br-", "veth",
                                                              "zt", "tun",    "tap", "virbr"};
constexpr std::array<std::string_view, 10> kVirtualSubstrings = {
    "vethernet", "vmware",    "virtualbox", "hyper-v", "zerotier",
    "tailscale", "wireguard", "openvpn",    "tap-windows", "loopback"};

// Lowercases only the ASCII letters A to Z; every other byte is kept as is.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Sort key: 0 for wired names (en, eth), 1 for wireless names (wl, wi-fi, wireless), 2 otherwise;
// for example "Wi-Fi" gives 1 and "usb0" gives 2.
int Group(std::string_view name) {
  const std::string lower = LowerAscii(name);
  if (lower.starts_with("en") || lower.starts_with("eth")) return 0;
  if (lower.starts_with("wl") || lower.starts_with("wi-fi") || lower.starts_with("wireless")) return 1;
  return 2;
}

// A lookup error becomes an empty list, so an unreadable interface has no routable address and
// fingerprints as "[]".
std::vector<net::InterfaceAddr> AddrsOf(const net::Interface& i, const net::AddrLookup& addrs) {
  auto got = addrs(i);
  return got ? std::move(*got) : std::vector<net::InterfaceAddr>{};
}

bool IsUnspecified(const net::IpAddr& ip) {
  auto b = ip.Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}
bool IsLinkLocalUnicast(const net::IpAddr& ip) {
  auto b = ip.Bytes();
  return ip.Is4() ? (b[0] == 169 && b[1] == 254) : (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}
bool IsLinkLocalMulticast(const net::IpAddr& ip) {
  auto b = ip.Bytes();
  return ip.Is4() ? (b[0] == 224 && b[1] == 0 && b[2] == 0) : (b[0] == 0xFF && (b[1] & 0x0F) == 0x02);
}

// One IPv4 socket joining the group on the interface, closed again.
bool CanJoin(const net::Interface& iface, const net::IpAddr& group) {
  // Copies only four bytes of `group`, so the group must be IPv4; the interface is chosen by index
  // alone. The socket is closed whether or not the join worked, which also drops the membership.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ip_mreqn m{};
  std::memcpy(&m.imr_multiaddr, group.Bytes().data(), 4);
  m.imr_ifindex = iface.index;
  const bool ok = ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool IsVirtualInterface(std::string_view name) {
  if (std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                  [&](std::string_view p) { return name.starts_with(p); }))
    return true;
  const std::string lower = LowerAscii(name);
  return std::any_of(kVirtualSubstrings.begin(), kVirtualSubstrings.end(),
                     [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

// True as soon as one address is of a known kind, valid, and neither loopback, unspecified, nor
// link-local unicast or multicast; a ULA such as fd00::2 qualifies.
bool HasRoutableAddr(const std::vector<net::InterfaceAddr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(), [](const net::InterfaceAddr& a) {
    if (a.kind == net::InterfaceAddr::Kind::kOther || !a.ip.Valid()) return false;
    return !a.ip.IsLoopback() && !IsUnspecified(a.ip) && !IsLinkLocalUnicast(a.ip) &&
           !IsLinkLocalMulticast(a.ip);
  });
}

// stable_sort keeps the system's order within each group: eth1 before enp3s0, and usb0 before
// bond0.
Result<std::vector<net::Interface>> PickInterfaces(const std::vector<net::Interface>& ifaces,
                                                   const net::AddrLookup& addrs) {
  std::vector<net::Interface> kept;
  for (const auto& i : ifaces) {
    if (!i.up || !i.multicast || i.loopback || IsVirtualInterface(i.name)) continue;
    if (!HasRoutableAddr(AddrsOf(i, addrs))) continue;
    kept.push_back(i);
  }
  if (kept.empty()) return Fail("no suitable network interface found");
  std::stable_sort(kept.begin(), kept.end(),
                   [](const net::Interface& a, const net::Interface& b) { return Group(a.name) < Group(b.name); });
  return kept;
}

std::string Fingerprint(const std::vector<net::Interface>& ifaces, const net::AddrLookup& addrs) {
  std::string out;
  for (const auto& i : ifaces) {
    std::vector<std::string> texts;
    for (const auto& a : AddrsOf(i, addrs)) {
      std::string t = a.ip.String();
      if (a.kind == net::InterfaceAddr::Kind::kNetwork) t += "/" + std::to_string(a.prefix_len);
      texts.push_back(std::move(t));
    }
    std::sort(texts.begin(), texts.end());
    out += i.name + "#" + std::to_string(i.index) + "[";
    for (size_t k = 0; k < texts.size(); ++k) out += (k ? "," : "") + texts[k];
    out += "];";
  }
  return out;
}

bool CanCarryMdns(const std::vector<net::Interface>& ifaces, const net::AddrLookup& addrs,
                  const net::IpAddr& group) {
  const bool has_v4 = std::any_of(ifaces.begin(), ifaces.end(), [&](const net::Interface& i) {
    auto list = AddrsOf(i, addrs);
    return std::any_of(list.begin(), list.end(), [](const net::InterfaceAddr& a) {
      return a.kind == net::InterfaceAddr::Kind::kNetwork && a.ip.Is4() && !IsLinkLocalUnicast(a.ip);
    });
  });
  // No such IPv4 address: the answer is yes without opening any socket.
  if (!has_v4) return true;
  return std::any_of(ifaces.begin(), ifaces.end(), [&](const net::Interface& i) { return CanJoin(i, group); });
}

}  // namespace zorvik::discovery
