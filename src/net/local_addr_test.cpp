// The pairing address: the choice over injected interfaces, and one run over the real interface
// list inside a network namespace the test makes.
#include "src/net/local_addr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "testing/netns.h"

namespace zorvik::net {
namespace {

// Builders for the three address kinds: Net carries a prefix length of 24, Plain and Other carry
// -1. Each dereferences the parse result, so the text must be a valid address.
InterfaceAddr Net(const char* ip) { return {InterfaceAddr::Kind::kNetwork, *IpAddr::Parse(ip), 24}; }
InterfaceAddr Plain(const char* ip) { return {InterfaceAddr::Kind::kIp, *IpAddr::Parse(ip), -1}; }
InterfaceAddr Other(const char* ip) { return {InterfaceAddr::Kind::kOther, *IpAddr::Parse(ip), -1}; }

// An interface that passes both the up and multicast checks. The "down or without multicast" case
// builds the failing ones by hand, with false in the third field (down) or the fourth (no
// multicast).
Interface Up(const char* name) { return {name, 0, true, true}; }

// A fake host: the interfaces in their listing order, and, per interface name, what the address
// lookup returns for it.
struct Host {
  std::vector<Interface> ifaces;
  std::map<std::string, std::vector<InterfaceAddr>> addrs;  // an interface missing here fails its lookup
};

// Runs localAddr with a lookup over h.addrs, so the choice is tested without the real interface
// list. A name absent from addrs makes its lookup fail, which drives the case where an interface's
// addresses cannot be listed. The default port 4444 is why every expected address below ends in
// :4444.
Result<std::string> Choose(const Host& h, uint16_t port = 4444) {
  return localAddr(
      h.ifaces,
      [&](const Interface& i) -> Result<std::vector<InterfaceAddr>> {
        auto it = h.addrs.find(i.name);
        if (it == h.addrs.end()) return Fail("route ip+net: no such network interface");
        return it->second;
      },
      port);
}

// Together the cases give the order of choice. Wired names come before wireless ones, and wireless
// before other names. Within a class the first listed wins. IPv4 beats routable IPv6, whatever
// their order on the interface. Names such as lo, docker0, virbr0, br-, veth, zt, tun and tap are
// never taken.
TEST(LocalAddrTest, ChoiceOverInjectedInterfaces) {
  struct Case {
    const char* name;
    Host host;
    std::string want;  // the address, or the error text
  };
  const Case cases[] = {
      {"only loopback and virtual interfaces",
       {{Up("lo"), Up("docker0"), Up("virbr0")},
        {{"lo", {Net("127.0.0.1")}}, {"docker0", {Net("172.17.0.1")}}, {"virbr0", {Net("192.168.122.1")}}}},
       "no suitable network interface found"},
      {"every virtual prefix is skipped",
       {{Up("br-1a2b"), Up("veth9"), Up("zt0"), Up("tun0"), Up("tap1"), Up("lo1"), Up("eth0")},
        {{"br-1a2b", {Net("10.1.0.1")}},
         {"veth9", {Net("10.2.0.1")}},
         {"zt0", {Net("10.3.0.1")}},
         {"tun0", {Net("10.4.0.1")}},
         {"tap1", {Net("10.5.0.1")}},
         {"lo1", {Net("10.6.0.1")}},
         {"eth0", {Net("10.7.0.1")}}}},
       "10.7.0.1:4444"},
      {"ethernet wins over an earlier wireless interface",
       {{Up("wlp2s0"), Up("enp3s0")}, {{"wlp2s0", {Net("192.168.1.20")}}, {"enp3s0", {Net("192.168.1.30")}}}},
       "192.168.1.30:4444"},
      {"wireless wins over other names",
       {{Up("usb0"), Up("wlan0")}, {{"usb0", {Net("10.0.0.2")}}, {"wlan0", {Net("10.0.1.2")}}}},
       "10.0.1.2:4444"},
      {"other names are the last resort, first listed first",
       {{Up("usb0"), Up("bond0")}, {{"usb0", {Net("10.0.0.2")}}, {"bond0", {Net("10.0.0.3")}}}},
       "10.0.0.2:4444"},
      {"down or without multicast is skipped even with a good address",
       {{{"eth0", 0, false, true}, {"eth1", 0, true, false}, Up("wlan0")},
        {{"eth0", {Net("10.0.0.1")}}, {"eth1", {Net("10.0.0.2")}}, {"wlan0", {Net("10.0.0.3")}}}},
       "10.0.0.3:4444"},
      {"only link-local IPv6 is skipped; a unique-local address is taken",
       {{Up("eth0"), Up("eth1")},
        {{"eth0", {Net("fe80::1")}}, {"eth1", {Net("fe80::2"), Net("fd12:3456::9")}}}},
       "fd12:3456::9:4444"},
      {"IPv4 after a global IPv6 is still preferred",
       {{Up("eth0")}, {{"eth0", {Net("2001:db8::7"), Net("192.168.5.5")}}}},
       "192.168.5.5:4444"},
      {"a global IPv6 address when there is no IPv4",
       {{Up("eth0")}, {{"eth0", {Net("fe80::1"), Net("2a01:4f8::1"), Net("fd00::1")}}}},
       "2a01:4f8::1:4444"},
      {"an IPv4-mapped address counts as IPv4",
       {{Up("eth0")}, {{"eth0", {Net("2001:db8::1"), Plain("::ffff:10.9.8.7")}}}},
       "10.9.8.7:4444"},
      {"loopback and other kinds of address are skipped",
       {{Up("eth0")}, {{"eth0", {Net("127.0.0.2"), Other("10.1.1.1"), Plain("10.2.2.2")}}}},
       "10.2.2.2:4444"},
      {"an interface whose addresses cannot be listed is skipped",
       {{Up("eth0"), Up("eth1")}, {{"eth1", {Net("10.0.0.9")}}}},
       "10.0.0.9:4444"},
      {"nothing pairable anywhere",
       {{Up("eth0")}, {{"eth0", {Net("fe80::1"), Net("::1"), Net("ff02::1")}}}},
       "no suitable network interface found"},
  };
  for (const auto& c : cases) {
    auto got = Choose(c.host);
    // A failure is compared by its text, so a case expecting an error fails when an address comes
    // back, and the other way round.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.name;
  }
  EXPECT_EQ(*Choose({{Up("eth0")}, {{"eth0", {Net("10.0.0.1")}}}}, 1), "10.0.0.1:1");
}

// localAddr lists the chosen interface's addresses a second time to take the address. The lookup
// here counts calls, so the second listing can differ from the first.
TEST(LocalAddrTest, SecondLookupFailureIsWrapped) {
  // The interface qualifies on the first listing and fails on the second.
  int calls = 0;
  auto got = localAddr(
      {Up("eth0")},
      [&](const Interface&) -> Result<std::vector<InterfaceAddr>> {
        if (++calls == 1) return std::vector<InterfaceAddr>{Net("10.0.0.1")};
        return Fail("netlink gone");
      },
      4444);
  ASSERT_FALSE(got);
  // A failure on the second listing is returned with the prefix "interface addrs: ". A failure on
  // a first listing only skips the interface.
  EXPECT_EQ(got.error().Text(), "interface addrs: netlink gone");
  // And when the second listing no longer holds a pairable address.
  calls = 0;
  got = localAddr(
      {Up("eth0")},
      [&](const Interface&) -> Result<std::vector<InterfaceAddr>> {
        if (++calls == 1) return std::vector<InterfaceAddr>{Net("10.0.0.1")};
        return std::vector<InterfaceAddr>{Net("fe80::1")};
      },
      4444);
  ASSERT_FALSE(got);
  // This error text differs from the table's "no suitable network interface found", so the two
  // failure points can be told apart.
  EXPECT_EQ(got.error().Text(), "no pairable IP address found");
}

// Inferred from the expectations: 2000::1 to 3fff::1 and fc00::1 to fd99::1 are routable. The
// values just outside them, 1fff::1, 4000::1 and fe00::1, are not. Neither are link-local,
// multicast, loopback, IPv4-mapped and plain IPv4 addresses.
TEST(LocalAddrTest, RoutableIpv6) {
  const std::pair<const char*, bool> cases[] = {
      {"2000::1", true},  {"3fff::1", true}, {"4000::1", false},        {"1fff::1", false},
      {"fc00::1", true},  {"fd99::1", true}, {"fe00::1", false},        {"fe80::1", false},
      {"ff02::1", false}, {"::1", false},    {"::ffff:1.2.3.4", false}, {"10.0.0.1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsRoutableIpv6(*IpAddr::Parse(text)), want) << text;
}

// ---- A real interface list, inside a namespace of the test's own ----

TEST(LocalAddrTest, RealInterfacesInANetworkNamespace) {
  // Where a namespace cannot be created, the test is skipped rather than failed.
  zorvik::testing::Netns ns("addr");
  if (!ns.created())
    GTEST_SKIP() << "network namespaces cannot be created here (ip netns add): " << ns.error();

  // A veth pair renamed to a wireless and a wired name; the wireless one has the lower index, so
  // it is listed first and the wired one must still win.
  ns.Run({"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
  ns.Run({"link", "set", "veth1", "name", "wlan0"});
  ns.Run({"link", "set", "veth0", "name", "enp3s0"});
  ns.Run({"addr", "add", "192.168.77.2/24", "dev", "wlan0"});
  // nodad makes the IPv6 address usable at once, without waiting for duplicate address detection.
  // It is added before the IPv4 address, so enp3s0 lists a global IPv6 address first and the
  // choice must still take the later IPv4 one.
  ns.Run({"addr", "add", "2001:db8:77::2/64", "dev", "enp3s0", "nodad"});
  ns.Run({"addr", "add", "10.77.0.2/24", "dev", "enp3s0"});
  ns.Run({"link", "set", "wlan0", "up"});
  ns.Run({"link", "set", "enp3s0", "up"});
  ns.Run({"link", "set", "lo", "up"});
  // A fatal failure in any setup step ends the test here, before a half-built namespace is
  // entered.
  if (HasFatalFailure()) return;

  // Both results start as failures. If the thread returns early, the assertions below then report
  // a failure instead of reading an unset value.
  Result<std::string> got = Fail("not run");
  Result<std::vector<Interface>> ifaces = Fail("not run");
  std::string setns_error;
  // A thread's network namespace is its own: only this thread enters it, and it ends with it.
  std::thread([&] {
    // /run/netns/<name> is where ip netns add keeps the namespace file. The descriptor is needed
    // only for setns and is closed on both paths.
    int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      // errno is formatted before close runs, since close may overwrite it.
      setns_error = std::string("enter namespace: ") + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    // The raw listing is kept as well, so the test can check the order LocalAddr worked from.
    ifaces = SystemInterfaces();
    got = LocalAddr(4444);
  }).join();
  ASSERT_TRUE(setns_error.empty()) << setns_error;

  ASSERT_TRUE(ifaces) << ifaces.error().Text();
  std::vector<std::string> names;
  for (const auto& i : *ifaces) names.push_back(i.name);
  // The listing follows interface index: lo first, then wlan0 before enp3s0. This is the order the
  // wired preference has to overcome.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "wlan0", "enp3s0"}));
  ASSERT_TRUE(got) << got.error().Text();
  // enp3s0 wins over the earlier wlan0, and its IPv4 address wins over the IPv6 one added before
  // it.
  EXPECT_EQ(*got, "10.77.0.2:4444");
}

}  // namespace
}  // namespace zorvik::net
