/*
 * Runs the mDNS responder on a background thread and performs one-shot instance lookups over UDP
 * multicast sockets. StartResponder builds an Answerer and opens an IPv4 socket, plus an IPv6 one
 * where the kernel has the family, on kMdnsPort. It joins the group on each link and hands the
 * sockets, with an eventfd, to SocketResponder. That class's thread polls the sockets, sends two
 * announcements, and passes each datagram with its arrival link to Answerer::HandlePacket, sending
 * each reply out of the link named in it. Shutdown signals the eventfd, joins the thread, then
 * sends the Answerer's goodbyes before closing the sockets. LookupInstance sends an SRV query with
 * doubling gaps and reports whether a response carries a live SRV record for the instance on the
 * port.
 */
#include "src/discovery/mdns/responder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "src/base/once.h"
#include "src/base/poll_wait.h"
#include "src/base/unique_fd.h"
#include "src/logging/log.h"

#ifndef IPV6_MULTICAST_ALL
// Defined here only when the system headers lack it, so the IPv6 setsockopt below still builds;
// that call accepts ENOPROTOOPT from kernels without the option.
#define IPV6_MULTICAST_ALL 29
#endif

namespace zorvik::discovery::mdns {
namespace {

using namespace std::chrono_literals;

// The largest datagram handled: receive buffers hold kMaxPacket + 1 bytes, and ReceiveOne drops
// anything longer.
constexpr size_t kMaxPacket = 9000;  // RFC 6762 §17
// Caps the datagrams read from one socket per poll wake. A flood on one socket then cannot hold
// off the other socket, the wake eventfd or a due announcement.
constexpr int kPacketsPerWake = 64;

using Fd = UniqueFd;

Status SetInt(int fd, int level, int opt, int value, std::string_view what) {
  if (::setsockopt(fd, level, opt, &value, sizeof value) != 0) return FailErrno(errno, what);
  return {};
}

// Copies the first four bytes of Bytes(), so the address must be IPv4.
in_addr In4(const net::IpAddr& ip) {
  in_addr a{};
  std::memcpy(&a, ip.Bytes().data(), 4);
  return a;
}
in6_addr In6(const net::IpAddr& ip) {
  in6_addr a{};
  std::memcpy(&a, ip.As16().data(), 16);
  return a;
}

// Port 0 gives the querier an ephemeral socket and skips the reuse options. A fixed port is shared
// with other listeners through SO_REUSEADDR and SO_REUSEPORT. Packet info is switched on so each
// datagram reports its arrival link, and both families bind the wildcard address.
Result<Fd> OpenSocket(Family family, uint16_t port) {
  const int af = family == Family::kV4 ? AF_INET : AF_INET6;
  Fd fd(::socket(af, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return FailErrno(errno, family == Family::kV4 ? "udp4 socket" : "udp6 socket");
  if (port != 0) {
    ZORVIK_TRY(SetInt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"));
    ZORVIK_TRY(SetInt(fd.Get(), SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"));
  }
  if (family == Family::kV4) {
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO"));
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"));
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IP, IP_TTL, 255, "IP_TTL"));
    // With 0, the socket receives only the groups it joined itself, not groups that other sockets
    // on the host joined.
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL"));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return FailErrno(errno, "bind udp4 port " + std::to_string(port));
  } else {
    // Keeps IPv4 datagrams off the IPv6 socket, so they arrive only on the IPv4 socket bound to
    // the same port.
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY"));
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO"));
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255, "IPV6_MULTICAST_HOPS"));
    ZORVIK_TRY(SetInt(fd.Get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255, "IPV6_UNICAST_HOPS"));
    // Kernels before 4.20 lack the option; the link check still drops foreign groups' packets.
    if (auto st = SetInt(fd.Get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0, "IPV6_MULTICAST_ALL");
        !st && st.error().Errno() != ENOPROTOOPT)
      return Fail(st.error());
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return FailErrno(errno, "bind udp6 port " + std::to_string(port));
  }
  return fd;
}

// Membership is per link: the index picks the interface, and each call adds one (link, family)
// pair.
Status Join(int fd, Family family, int link) {
  if (family == Family::kV4) {
    ip_mreqn m{};
    m.imr_multiaddr = In4(GroupV4());
    m.imr_ifindex = link;
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
      return FailErrno(errno, "join 224.0.0.251");
  } else {
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = In6(GroupV6());
    m.ipv6mr_interface = static_cast<unsigned>(link);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0)
      return FailErrno(errno, "join ff02::fb");
  }
  return {};
}

// Sends bytes to `to` out of `link`, naming the link in packet info.
Status SendVia(int fd, Family family, int link, const net::UdpAddr& to, std::span<const uint8_t> bytes) {
  sockaddr_storage ss{};
  // A zero length means `to` cannot be written in this family, which becomes an error instead of a
  // send.
  const socklen_t len = to.ToSockaddr(family == Family::kV4 ? AF_INET : AF_INET6, &ss);
  if (len == 0) return Fail("address of the wrong family");
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  // Sized for in6_pktinfo, the larger of the two, so either family's packet info fits.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  auto put = [&](int level, int type, const auto& info) {
    // msg_controllen is set before CMSG_FIRSTHDR, because that macro yields no header when the
    // control length is too short for one.
    msg.msg_controllen = CMSG_SPACE(sizeof info);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  };
  if (family == Family::kV4) {
    in_pktinfo info{};
    info.ipi_ifindex = link;
    put(IPPROTO_IP, IP_PKTINFO, info);
  } else {
    in6_pktinfo info{};
    info.ipi6_ifindex = static_cast<unsigned>(link);
    put(IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  if (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0) return FailErrno(errno, "sendmsg");
  return {};
}

// link is the arrival interface index from packet info; ReceiveOne never returns it as 0.
struct Received {
  std::vector<uint8_t> bytes;
  net::UdpAddr from;
  int link = 0;
};

// One datagram, or nullopt when none is waiting. Oversized datagrams are dropped.
std::optional<Received> ReceiveOne(int fd, Family family, std::vector<uint8_t>& buf) {
  // EINTR retries. Any other error, EAGAIN included, means nothing usable is waiting. Datagrams
  // cut short in data or control, without a readable sender, or without packet info are skipped
  // and the next one is read.
  for (;;) {
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, 256> control{};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;
    int link = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (family == Family::kV4 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        link = info.ipi_ifindex;
      } else if (family == Family::kV6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        link = static_cast<int>(info.ipi6_ifindex);
      }
    }
    auto from = net::UdpAddr::FromSockaddr(ss, msg.msg_namelen);
    if (!from || link == 0) continue;
    // Copies only the n received bytes out of the shared buffer, which the next call overwrites.
    return Received{std::vector<uint8_t>(buf.begin(), buf.begin() + n), *from, link};
  }
}

class SocketResponder final : public Responder {
 public:
  // The thread starts here, after every member is set. From then on only it touches answerer_
  // until Shutdown has joined it.
  SocketResponder(Answerer answerer, Fd fd4, Fd fd6, Fd wake)
      : answerer_(std::move(answerer)), fd4_(std::move(fd4)), fd6_(std::move(fd6)), wake_(std::move(wake)) {
    thread_ = std::jthread([this] { Loop(); });
  }
  // Shutdown runs before any member is destroyed, so the thread is joined while the sockets and
  // answerer_ still exist.
  ~SocketResponder() override { Shutdown(); }

  void Shutdown() override {
    // once_ lets an explicit Shutdown followed by the destructor's call do the work a single time.
    once_.Do([&] {
      const uint64_t one = 1;
      // Making the eventfd readable is what ends Loop; the write's result is ignored.
      [[maybe_unused]] ssize_t w = ::write(wake_.Get(), &one, sizeof one);
      if (thread_.joinable()) thread_.join();
      // Goodbyes go out after the join, so answerer_ is never used from two threads, and before
      // the sockets close.
      SendAll(answerer_.Goodbye());
      fd4_.Reset();
      fd6_.Reset();
      wake_.Reset();
    });
  }

 private:
  void SendAll(const std::vector<Outgoing>& out) {
    for (const auto& o : out) {
      const Fd& fd = o.family == Family::kV4 ? fd4_ : fd6_;
      // fd6_ is invalid when IPv6 sockets were refused, and those messages are dropped. A failed
      // send is only logged, and the rest still go out.
      if (!fd.Valid()) continue;
      if (auto st = SendVia(fd.Get(), o.family, o.link, o.to, o.bytes); !st)
        log::Debug("mdns: send failed", {{"to", o.to.String()}, {"error", st.error()}});
    }
  }

  void Loop() {
    std::vector<uint8_t> buf(kMaxPacket + 1);
    const auto start = std::chrono::steady_clock::now();
    // Two announcements: one at start and one a second later. After both, poll waits with no
    // timeout.
    const std::array<SteadyTime, 2> announce_at = {start, start + 1s};
    size_t announced = 0;
    for (;;) {
      int timeout = -1;
      const auto now = std::chrono::steady_clock::now();
      if (announced < announce_at.size()) {
        // Rounded up, so a remainder of 0.4 ms waits 1 ms instead of 0, which would spin until the
        // deadline.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(announce_at[announced] - now);
        timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
      }
      std::array<pollfd, 3> fds = {pollfd{wake_.Get(), POLLIN, 0}, pollfd{fd4_.Get(), POLLIN, 0},
                                   pollfd{fd6_.Get(), POLLIN, 0}};
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) {
        log::Warn("mdns: responder poll failed", {{"error", Error::FromErrno(errno, "poll")}});
        return;
      }
      // Any event on the wake fd ends the thread, checked before announcing or reading.
      if (fds[0].revents != 0) return;
      const auto after = std::chrono::steady_clock::now();
      if (announced < announce_at.size() && after >= announce_at[announced]) {
        SendAll(answerer_.Announce(after));
        ++announced;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const Family family = i == 1 ? Family::kV4 : Family::kV6;
        for (int k = 0; k < kPacketsPerWake; ++k) {
          auto got = ReceiveOne(fds[i].fd, family, buf);
          if (!got) break;
          // Each datagram gets a fresh time and the link it came in on, and whatever the Answerer
          // returns is sent at once.
          SendAll(answerer_.HandlePacket(got->bytes, family, got->link, got->from, std::chrono::steady_clock::now()));
        }
      }
    }
  }

  Answerer answerer_;
  Fd fd4_, fd6_, wake_;
  Once once_;
  std::jthread thread_;
};

// Sends the query on every link and family that has a socket; true when any send worked.
bool SendQuery(const Fd& fd4, const Fd& fd6, const std::vector<int>& links, std::span<const uint8_t> query) {
  bool any = false;
  for (int link : links) {
    if (fd4.Valid()) any |= SendVia(fd4.Get(), Family::kV4, link, {GroupV4(), kMdnsPort, 0}, query).has_value();
    // ff02::fb is link-local, so the IPv6 destination carries the link as its scope ID; the IPv4
    // destination needs none.
    if (fd6.Valid())
      any |= SendVia(fd6.Get(), Family::kV6, link, {GroupV6(), kMdnsPort, static_cast<uint32_t>(link)}, query)
                 .has_value();
  }
  return any;
}

// True when the answers or additionals hold a live SRV (TTL above 0) for instance on port. A TTL
// of 0 is a goodbye and counts as absent, and authorities are ignored.
bool Names(const Message& m, const Name& instance, uint16_t port) {
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      const auto* srv = std::get_if<SrvData>(&r.data);
      if (r.type == kTypeSrv && srv != nullptr && r.ttl > 0 && r.name.Equals(instance) && srv->port == port)
        return true;
    }
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Responder>> StartResponder(std::string_view instance, uint16_t port, std::vector<Link> links) {
  // Indexes are copied first because links is moved into the Answerer.
  std::vector<int> indexes;
  for (const auto& l : links) indexes.push_back(l.index);
  ZORVIK_TRY_ASSIGN(Answerer answerer, Answerer::Make(instance, port, std::move(links)));
  ZORVIK_TRY_ASSIGN(Fd fd4, OpenSocket(Family::kV4, kMdnsPort));
  Fd fd6;
  // IPv4 is required. IPv6 may be missing only when the kernel lacks the family (EAFNOSUPPORT);
  // any other failure aborts.
  if (auto r = OpenSocket(Family::kV6, kMdnsPort)) {
    fd6 = std::move(*r);
  } else if (r.error().Errno() != EAFNOSUPPORT) {
    return Fail(r.error());
  }
  // A link without IPv4 (or IPv6) may refuse one group; the responder needs one membership.
  bool joined = false;
  std::optional<Error> last;
  for (int link : indexes) {
    // Every (link, family) pair is tried, and one success is enough. Without any, the last join
    // error is returned, or "no link to answer on" when nothing was tried, as with an empty links.
    for (auto [fd, family] : {std::pair{&fd4, Family::kV4}, {&fd6, Family::kV6}}) {
      if (!fd->Valid()) continue;
      if (auto st = Join(fd->Get(), family, link)) {
        joined = true;
      } else {
        log::Debug("mdns: could not join the group", {{"link", link}, {"error", st.error()}});
        last = st.error();
      }
    }
  }
  if (!joined) return Fail(last ? *last : Error("no link to answer on"));
  // The eventfd is made last; the responder thread starts only inside the constructor, once every
  // descriptor is ready.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return FailErrno(errno, "eventfd");
  return std::make_unique<SocketResponder>(std::move(answerer), std::move(fd4), std::move(fd6), std::move(wake));
}

Result<bool> LookupInstance(const Context& ctx, std::string_view instance, uint16_t port,
                            const std::vector<int>& links) {
  // An Answerer with no links, used only to build the instance name that the query asks for and
  // replies must match.
  ZORVIK_TRY_ASSIGN(Answerer names, Answerer::Make(instance, port, {}));
  // Ephemeral ports with no group membership. Either family may fail, and only both failing is an
  // error, which reports the IPv4 one.
  auto fd4 = OpenSocket(Family::kV4, 0);
  auto fd6 = OpenSocket(Family::kV6, 0);
  if (!fd4 && !fd6) return Fail(fd4.error());
  Fd none4, none6;
  const Fd& s4 = fd4 ? *fd4 : none4;
  const Fd& s6 = fd6 ? *fd6 : none6;

  Message query;
  // Seeded from the process ID and shared by all calls, so back-to-back lookups use different IDs.
  // Replies are matched by content in Names, not by ID.
  static std::atomic<uint16_t> next_id{static_cast<uint16_t>(::getpid())};
  query.id = next_id.fetch_add(1);
  query.questions.push_back({names.InstanceName(), kTypeSrv, kClassIn, false});
  const std::vector<uint8_t> bytes = Write(query);

  std::vector<uint8_t> buf(kMaxPacket + 1);
  // Each resend doubles the gap: sends go out at 0, 100, 300, 700 and 1500 ms, and so on until ctx
  // ends.
  Duration interval = 100ms;
  auto next_send = std::chrono::steady_clock::now();
  bool sent_any = false;
  while (!ctx.Done()) {
    if (std::chrono::steady_clock::now() >= next_send) {
      sent_any |= SendQuery(s4, s6, links, bytes);
      next_send = std::chrono::steady_clock::now() + interval;
      interval *= 2;
    }
    std::array<pollfd, 2> fds = {pollfd{s4.Get(), POLLIN, 0}, pollfd{s6.Get(), POLLIN, 0}};
    // The wait ends at the next send time. Hitting that deadline while ctx is still live is a
    // kDeadlineExceeded that only means it is time to resend.
    const Context wait = Context::WithDeadline(ctx, next_send);
    if (auto st = PollWait(fds, wait); !st) {
      if (ctx.Done()) break;
      if (!st.error().Is(kDeadlineExceeded)) return Fail(st.error());
      continue;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Drains each ready socket. Datagrams that fail to parse, queries, and responses without a
      // matching SRV are ignored.
      while (auto got = ReceiveOne(fds[i].fd, i == 0 ? Family::kV4 : Family::kV6, buf)) {
        auto m = Parse(got->bytes);
        if (m && m->IsResponse() && Names(*m, names.InstanceName(), port)) return true;
      }
    }
  }
  // Once ctx ends, having sent no query at all is an error, while sent queries with no matching
  // reply give false.
  if (!sent_any) return Fail("no query could be sent on any link");
  return false;
}

}  // namespace zorvik::discovery::mdns
