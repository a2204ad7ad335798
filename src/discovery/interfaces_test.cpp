// The choice of interfaces and their fingerprint, as tables over made-up interfaces.
#include "src/discovery/interfaces.h"

#include <gtest/gtest.h>

#include <map>

namespace zorvik::discovery {
namespace {

// Network-kind address carrying its prefix, 24 unless given.
net::InterfaceAddr Net(const char* ip, int prefix = 24) {
  return {net::InterfaceAddr::Kind::kNetwork, *net::IpAddr::Parse(ip), prefix};
}
// kIp-kind address with prefix -1: Fingerprint prints no prefix for it, and CanCarryMdns does not
// count it as IPv4.
net::InterfaceAddr Plain(const char* ip) { return {net::InterfaceAddr::Kind::kIp, *net::IpAddr::Parse(ip), -1}; }
// The booleans are up, multicast and loopback, so this gives an up, multicast-capable,
// non-loopback interface.
net::Interface Up(const char* name, int index = 0) { return {name, index, true, true, false}; }

using AddrMap = std::map<std::string, std::vector<net::InterfaceAddr>>;
// Names missing from the map make the lookup fail, which covers the unreadable-address path.
net::AddrLookup Lookup(const AddrMap& m) {
  return [m](const net::Interface& i) -> Result<std::vector<net::InterfaceAddr>> {
    auto it = m.find(i.name);
    if (it == m.end()) return Fail("no such interface");
    return it->second;
  };
}

TEST(DiscoveryInterfaces, Choice) {
  struct Case {
    const char* name;
    std::vector<net::Interface> ifaces;
    AddrMap addrs;
    std::string want;  // names joined by " ", or the error
  };
  // In the last case eth0 has no map entry, so its lookup fails and it is dropped, while eth2 with
  // a plain-kind address in the third case is kept.
  const Case cases[] = {
      {"virtual names and lo are never used",
       {Up("lo"), Up("docker0"), Up("br-1a2b"), Up("veth0"), Up("tun0"), Up("virbr0"), Up("MyTailscale0"),
        Up("WireGuard-x"), Up("zt0"), Up("tap1")},
       {{"lo", {Net("127.0.0.1", 8)}}, {"docker0", {Net("172.17.0.1")}}, {"br-1a2b", {Net("10.1.0.1")}},
        {"veth0", {Net("10.2.0.1")}}, {"tun0", {Net("10.3.0.1")}}, {"virbr0", {Net("10.4.0.1")}},
        {"MyTailscale0", {Net("100.64.0.1")}}, {"WireGuard-x", {Net("10.5.0.1")}}, {"zt0", {Net("10.6.0.1")}},
        {"tap1", {Net("10.7.0.1")}}},
       "no suitable network interface found"},
      {"wired, then wireless, then the rest, each in system order",
       {Up("usb0"), Up("wlan0"), Up("bond0"), Up("eth1"), Up("Wi-Fi"), Up("enp3s0")},
       {{"usb0", {Net("10.0.0.1")}}, {"wlan0", {Net("10.0.1.1")}}, {"bond0", {Net("10.0.2.1")}},
        {"eth1", {Net("10.0.3.1")}}, {"Wi-Fi", {Net("10.0.4.1")}}, {"enp3s0", {Net("10.0.5.1")}}},
       "eth1 enp3s0 wlan0 Wi-Fi usb0 bond0"},
      {"only link-local addresses do not count; a ULA does",
       {Up("eth0"), Up("eth1"), Up("eth2")},
       {{"eth0", {Net("169.254.3.4", 16), Net("fe80::1", 64)}}, {"eth1", {Net("fd00::2", 64)}},
        {"eth2", {Plain("192.168.1.9")}}},
       "eth1 eth2"},
      {"down, without multicast or loopback-flagged interfaces are skipped",
       {{"eth0", 1, false, true, false}, {"eth1", 2, true, false, false}, {"eth2", 3, true, true, true}, Up("eth3")},
       {{"eth0", {Net("10.0.0.1")}}, {"eth1", {Net("10.0.0.2")}}, {"eth2", {Net("10.0.0.3")}}, {"eth3", {Net("10.0.0.4")}}},
       "eth3"},
      {"unreadable addresses, unspecified and multicast addresses",
       {Up("eth0"), Up("eth1"), Up("eth2")},
       {{"eth1", {Net("0.0.0.0", 0), Net("224.0.0.5", 4), Net("ff02::2", 16)}}, {"eth2", {Net("2001:db8::1", 64)}}},
       "eth2"},
  };
  for (const auto& c : cases) {
    // `text` holds either the chosen names joined by spaces or the error text, so one comparison
    // checks both outcomes.
    auto got = PickInterfaces(c.ifaces, Lookup(c.addrs));
    std::string text;
    if (got) {
      for (const auto& i : *got) text += (text.empty() ? "" : " ") + i.name;
    } else {
      text = got.error().Text();
    }
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(DiscoveryInterfaces, Fingerprint) {
  struct Case {
    const char* name;
    std::vector<net::Interface> ifaces;
    AddrMap addrs;
    std::string want;
  };
  // In the third case wlan0 keeps its place before eth0, and eth0, missing from the map, prints as
  // "[]".
  const Case cases[] = {
      {"none", {}, {}, ""},
      {"addresses sorted as texts",
       {Up("eth0", 2)},
       {{"eth0", {Net("fd00::1", 64), Net("192.168.1.5", 24), Net("10.0.0.1", 8)}}},
       "eth0#2[10.0.0.1/8,192.168.1.5/24,fd00::1/64];"},
      {"interfaces in the given order, unreadable as empty",
       {Up("wlan0", 3), Up("eth0", 2)},
       {{"wlan0", {Plain("10.1.1.1")}}},
       "wlan0#3[10.1.1.1];eth0#2[];"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fingerprint(c.ifaces, Lookup(c.addrs)), c.want) << c.name;
}

TEST(DiscoveryInterfaces, CarryingMdnsNeedsNoTestWithoutRoutableIpv4) {
  // No interface has index 999999, so a join fails: a yes here means nothing was tried.
  const auto group = *net::IpAddr::Parse("224.0.0.251");
  EXPECT_TRUE(CanCarryMdns({Up("eth0", 999999)}, Lookup({{"eth0", {Net("fd00::1", 64)}}}), group));
  EXPECT_TRUE(CanCarryMdns({Up("eth0", 999999)}, Lookup({{"eth0", {Net("169.254.1.1", 16)}}}), group));
  EXPECT_TRUE(CanCarryMdns({Up("eth0", 999999)}, Lookup({{"eth0", {Plain("10.0.0.1")}}}), group));
  EXPECT_FALSE(CanCarryMdns({Up("eth0", 999999)}, Lookup({{"eth0", {Net("10.0.0.1")}}}), group));
}

}  // namespace
}  // namespace zorvik::discovery
