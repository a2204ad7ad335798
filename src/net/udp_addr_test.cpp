// UdpAddr: sockaddr in and out, IPv4-mapped sources as IPv4, texts and host keys.
#include "src/net/udp_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace zorvik::net {
namespace {

// Sets *len to sizeof(sockaddr_in6), the least FromSockaddr accepts for AF_INET6; unparsable text
// fails the test through EXPECT_EQ.
sockaddr_storage V6Sockaddr(const char* text, uint16_t port, uint32_t scope, socklen_t* len) {
  sockaddr_storage ss{};
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_scope_id = scope;
  EXPECT_EQ(inet_pton(AF_INET6, text, &sin6->sin6_addr), 1);
  *len = sizeof(sockaddr_in6);
  return ss;
}

TEST(UdpAddrTest, FromSockaddrTextsAndKeys) {
  struct Case {
    const char* v6_text;  // nullptr: an AF_INET source of v4_text
    const char* v4_text;
    uint32_t scope;
    std::string want_string, want_host;
    bool want_v4;
  };
  // In 2001:db8:0:1:0:0:0:1 the lone zero stays and the three-group run is compressed, giving
  // 2001:db8:0:1::1.
  const Case cases[] = {
      {nullptr, "192.0.2.7", 0, "192.0.2.7:4444", "192.0.2.7", true},
      {"::ffff:192.0.2.7", nullptr, 0, "192.0.2.7:4444", "192.0.2.7", true},
      {"2001:db8:0:0:0:0:0:1", nullptr, 0, "[2001:db8::1]:4444", "2001:db8::1", false},
      {"2001:db8:0:1:0:0:0:1", nullptr, 0, "[2001:db8:0:1::1]:4444", "2001:db8:0:1::1", false},
      {"::1", nullptr, 0, "[::1]:4444", "::1", false},
      {"fe80::1", nullptr, 1, "[fe80::1%lo]:4444", "fe80::1", false},  // index 1 is the loopback
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.v6_text != nullptr) {
      ss = V6Sockaddr(c.v6_text, 4444, c.scope, &len);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(4444);
      inet_pton(AF_INET, c.v4_text, &sin->sin_addr);
      len = sizeof(sockaddr_in);
    }
    auto a = UdpAddr::FromSockaddr(ss, len);
    // ASSERT ends the test at the first failing case, since the checks below dereference a.
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->String(), c.want_string);
    EXPECT_EQ(a->HostText(), c.want_host);
    EXPECT_EQ(a->ip.Is4(), c.want_v4);
    EXPECT_EQ(a->port, 4444);
  }
  // A mapped and a plain IPv4 source are the same peer.
  socklen_t len = 0;
  sockaddr_storage ss = V6Sockaddr("::ffff:10.0.0.1", 9, 0, &len);
  auto mapped = UdpAddr::FromSockaddr(ss, len);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, *UdpAddr::Parse("10.0.0.1:9"));
  EXPECT_EQ(mapped->ip.Bytes().size(), 4u);
}

TEST(UdpAddrTest, RefusesOtherFamiliesAndShortAddresses) {
  sockaddr_storage ss{};
  ss.ss_family = AF_UNIX;
  EXPECT_FALSE(UdpAddr::FromSockaddr(ss, sizeof(ss)).has_value());
  ss.ss_family = AF_INET6;
  // AF_INET6 with only sizeof(sockaddr_in) bytes is too short for sockaddr_in6 and is refused.
  EXPECT_FALSE(UdpAddr::FromSockaddr(ss, sizeof(sockaddr_in)).has_value());
}

TEST(UdpAddrTest, ToSockaddrFollowsTheSocketFamily) {
  sockaddr_storage ss{};
  auto v4 = *UdpAddr::Parse("192.0.2.7:5000");
  ASSERT_EQ(v4.ToSockaddr(AF_INET, &ss), sizeof(sockaddr_in));
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_port, htons(5000));
  ASSERT_EQ(v4.ToSockaddr(AF_INET6, &ss), sizeof(sockaddr_in6));
  auto back = UdpAddr::FromSockaddr(ss, sizeof(sockaddr_in6));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v4);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof(text));
  EXPECT_STREQ(text, "::ffff:192.0.2.7");

  socklen_t len = 0;
  // Link-local fe80::2 on interface 3: an AF_INET socket cannot carry it, an AF_INET6 one keeps
  // the scope id.
  sockaddr_storage ll_ss = V6Sockaddr("fe80::2", 7, 3, &len);
  auto ll = *UdpAddr::FromSockaddr(ll_ss, len);
  EXPECT_EQ(ll.ToSockaddr(AF_INET, &ss), 0u);
  ASSERT_EQ(ll.ToSockaddr(AF_INET6, &ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 3u);
  EXPECT_EQ(UdpAddr{}.ToSockaddr(AF_INET6, &ss), 0u);
}

TEST(UdpAddrTest, Parse) {
  EXPECT_EQ(UdpAddr::Parse("[2001:db8::5]:80")->String(), "[2001:db8::5]:80");
  EXPECT_EQ(UdpAddr::Parse("127.0.0.1:0")->String(), "127.0.0.1:0");
  // Each text meets one refusal: no colon (twice), empty port, port above 65535, bare IPv6,
  // brackets with no port, no ':' after ']', a host name, a signed port, trailing junk.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "2001:db8::5:80", "[2001:db8::5]",
                          "[2001:db8::5]80", "host:80", "1.2.3.4:-1", "1.2.3.4:8x"}) {
    EXPECT_FALSE(UdpAddr::Parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(UdpAddr{}.HostText(), "");
}

TEST(IpAddrTest, LoopbackAndText) {
  EXPECT_TRUE(IpAddr::Parse("127.3.4.5")->IsLoopback());
  EXPECT_TRUE(IpAddr::Parse("::1")->IsLoopback());
  // Parse fails this as IPv4 text, reads it as IPv6, and V6 retags it IPv4, so byte 12 holds 127.
  EXPECT_TRUE(IpAddr::Parse("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(IpAddr::Parse("10.0.0.1")->IsLoopback());
  EXPECT_FALSE(IpAddr::Parse("::2")->IsLoopback());
  // Upper case comes out lower; in 2001:db8:0:0:1:0:0:1 the two zero runs tie and the first is
  // compressed.
  EXPECT_EQ(IpAddr::Parse("FD00:0:0:0:0:0:0:5")->String(), "fd00::5");
  EXPECT_EQ(IpAddr::Parse("2001:db8:0:0:1:0:0:1")->String(), "2001:db8::1:0:0:1");
  // Only four dotted parts pass inet_pton's AF_INET form.
  EXPECT_FALSE(IpAddr::Parse("1.2.3").has_value());
  EXPECT_FALSE(IpAddr().Valid());
  EXPECT_EQ(IpAddr().String(), "");
}

}  // namespace
}  // namespace zorvik::net
