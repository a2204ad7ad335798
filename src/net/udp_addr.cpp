/*
 * Keeps every IP address as 16 bytes, an IPv4 one in its IPv4-mapped form, with a kind tag saying
 * whether the last 4 or all 16 bytes are the address, so a mapped and a plain IPv4 source compare
 * equal. UdpAddr converts between this form and sockaddr_storage: it checks family and length on
 * the way in and writes the target socket's family on the way out. Parse splits host from port
 * before each goes to its own parser.
 */
#include "src/net/udp_addr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace zorvik::net {

namespace {

// V4 writes these 12 bytes and IsV4Mapped tests for them, so both forms of an IPv4 address get
// equal bytes.
constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(const std::array<uint8_t, 16>& b) {
  return std::memcmp(b.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  // Five digits at most; from_chars must use every character, so "8x" fails, and it takes no sign
  // into an unsigned, so "-1" fails.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Five digits reach 99999, so 65536 to 99999 are refused here.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

IpAddr IpAddr::V4(std::array<uint8_t, 4> b) {
  IpAddr a;
  a.kind_ = Kind::k4;
  std::memcpy(a.b_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
  std::memcpy(a.b_.data() + 12, b.data(), 4);
  return a;
}

IpAddr IpAddr::V6(std::array<uint8_t, 16> b) {
  IpAddr a;
  a.kind_ = IsV4Mapped(b) ? Kind::k4 : Kind::k6;
  a.b_ = b;
  return a;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminator, so longer text cannot be an address; the std::string
  // copy gives inet_pton a terminated string.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  std::array<uint8_t, 4> b4{};
  if (inet_pton(AF_INET, s.c_str(), b4.data()) == 1) return V4(b4);
  std::array<uint8_t, 16> b16{};
  if (inet_pton(AF_INET6, s.c_str(), b16.data()) == 1) return V6(b16);
  return std::nullopt;
}

std::span<const uint8_t> IpAddr::Bytes() const {
  switch (kind_) {
    case Kind::k4:
      return std::span<const uint8_t>(b_).subspan(12);
    case Kind::k6:
      return b_;
    case Kind::kNone:
      break;
  }
  return {};
}

bool IpAddr::IsLoopback() const {
  if (kind_ == Kind::k4) return b_[12] == 127;
  if (kind_ == Kind::k6) {
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return b_ == kLoop;
  }
  return false;
}

std::string IpAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (kind_ == Kind::k4) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof(buf));
  } else if (kind_ == Kind::k6) {
    // glibc writes the compressed form of RFC 5952 (lower case, longest zero run, no run of one).
    inet_ntop(AF_INET6, b_.data(), buf, sizeof(buf));
  }
  return buf;
}

Result<UdpAddr> UdpAddr::FromSockaddr(const sockaddr_storage& ss, socklen_t len) {
  UdpAddr a;
  // A len below the family's struct size falls through to the error instead of reading fields the
  // caller never filled.
  if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &sin.sin_addr, 4);
    a.ip = IpAddr::V4(b);
    a.port = ntohs(sin.sin_port);
    return a;
  }
  if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    a.ip = IpAddr::V6(b);
    a.port = ntohs(sin6.sin6_port);
    // A mapped source is IPv4 by now and keeps scope_id 0, matching the same peer seen over
    // AF_INET.
    if (a.ip.Is6()) a.scope_id = sin6.sin6_scope_id;
    return a;
  }
  return Fail("not an IP socket address (family " + std::to_string(ss.ss_family) + ", " +
              std::to_string(len) + " bytes)");
}

std::optional<UdpAddr> UdpAddr::Parse(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // For "[2001:db8::5]:80" close is 12, host "2001:db8::5" and port "80"; without ':' right
    // after ']' the text is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // IPv6 needs its brackets
  }
  auto ip = IpAddr::Parse(host);
  auto p = ParsePort(port);
  if (!ip || !p) return std::nullopt;
  return UdpAddr{*ip, *p, 0};
}

socklen_t UdpAddr::ToSockaddr(int family, sockaddr_storage* out) const {
  // Zeroing first leaves unused fields such as sin6_flowinfo at 0, also on the paths that return
  // 0.
  std::memset(out, 0, sizeof(*out));
  if (!ip.Valid()) return 0;
  if (family == AF_INET) {
    if (!ip.Is4()) return 0;
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  if (family == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    // As16 gives IPv4 in mapped form for a dual-stack socket; only true IPv6 carries its scope.
    std::memcpy(&sin6->sin6_addr, ip.As16().data(), 16);
    sin6->sin6_scope_id = ip.Is6() ? scope_id : 0;
    return sizeof(sockaddr_in6);
  }
  return 0;
}

std::string UdpAddr::String() const {
  std::string host = ip.String();
  if (ip.Is6()) {
    if (scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += '%';
      // An index with no interface name is printed as its number.
      host += if_indextoname(scope_id, name) != nullptr ? std::string(name) : std::to_string(scope_id);
    }
    host = "[" + host + "]";
  }
  return host + ":" + std::to_string(port);
}

}  // namespace zorvik::net
