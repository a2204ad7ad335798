// IP addresses and UDP endpoints as the device server sees them.
//
// A datagram's source arrives as a sockaddr; UdpAddr keeps its IP, port and IPv6 scope. An
// IPv4-mapped IPv6 source (what a dual-stack socket reports for an IPv4 peer) is an IPv4 address
// here in every respect: it compares, prints and keys limits as the dotted quad. ToSockaddr gives
// the address back in the family of the socket that will send to it.
//
//   ZORVIK_TRY_ASSIGN(net::UdpAddr from, net::UdpAddr::FromSockaddr(ss, len));
//   limiter.Allow(from.HostText());   // "192.0.2.7", "2001:db8::1"
//   log::Debug("...", {{"addr", from.String()}});  // "192.0.2.7:4444", "[2001:db8::1]:4444"
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace zorvik::net {

class IpAddr {
 public:
  IpAddr() = default;  // no address
  static IpAddr V4(std::array<uint8_t, 4> b);
  // A 16-byte address; an IPv4-mapped one (::ffff:a.b.c.d) becomes that IPv4 address.
  static IpAddr V6(std::array<uint8_t, 16> b);
  // Dotted-quad or IPv6 text (no zone, no brackets).
  static std::optional<IpAddr> Parse(std::string_view text);

  bool Valid() const { return kind_ != Kind::kNone; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // 4 bytes for IPv4, 16 for IPv6, none for no address.
  std::span<const uint8_t> Bytes() const;
  // The 16-byte form: IPv4 as ::ffff:a.b.c.d.
  const std::array<uint8_t, 16>& As16() const { return b_; }
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  // Canonical text: the dotted quad, or compressed IPv6 (RFC 5952) without brackets; "" for none.
  std::string String() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  enum class Kind : uint8_t { kNone, k4, k6 };
  Kind kind_ = Kind::kNone;
  std::array<uint8_t, 16> b_{};
};

struct UdpAddr {
  IpAddr ip;
  uint16_t port = 0;
  uint32_t scope_id = 0;  // IPv6 interface index of a link-local address; 0 for none

  // An AF_INET or AF_INET6 address; anything else is an error.
  static Result<UdpAddr> FromSockaddr(const sockaddr_storage& ss, socklen_t len);
  // "host:port" with the host as a dotted quad or a bracketed IPv6 text.
  static std::optional<UdpAddr> Parse(std::string_view text);

  // The address for a socket of `family`: IPv4 goes into an AF_INET6 socket as IPv4-mapped.
  // Returns the length written, or 0 when the address cannot be reached that way (IPv6 through
  // an AF_INET socket, or no address at all).
  socklen_t ToSockaddr(int family, sockaddr_storage* out) const;

  // "192.0.2.7:4444", "[2001:db8::1]:4444", "[fe80::1%eth0]:4444".
  std::string String() const;
  // The host alone, as the per-host limits and the address vouch key it: the IP's canonical text
  // without port or zone; "" when there is no address.
  std::string HostText() const { return ip.String(); }

  friend bool operator==(const UdpAddr&, const UdpAddr&) = default;
};

}  // namespace zorvik::net
