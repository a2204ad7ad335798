/*
 * Builds the mDNS replies for one service instance without touching sockets. HandlePacket filters
 * a received query and matches its questions against the per-link record set from RecordsFor. It
 * then splits the matches into a unicast reply and a multicast reply, adding the records a querier
 * would ask for next. Announce and Goodbye send the whole set on each link and family. Every
 * multicast except a goodbye goes through Multicast, which reads and updates last_multicast_, so
 * one once-a-second limit covers query answers and announcements alike.
 */
#include "src/discovery/mdns/answerer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace zorvik::discovery::mdns {
namespace {

using namespace std::chrono_literals;

// Minimum gap between two multicasts of one record on one link and family; a gap of exactly one
// second already passes, since Multicast drops a record only when the elapsed time is strictly
// less.
constexpr Duration kMulticastInterval = 1s;

bool PrefixContains(const net::IpAddr& net_ip, int prefix, const net::IpAddr& ip) {
  if (net_ip.Is4() != ip.Is4()) return false;
  auto a = net_ip.Bytes();
  auto b = ip.Bytes();
  const int bits = std::clamp(prefix, 0, static_cast<int>(a.size() * 8));
  for (int i = 0; i < bits; ++i) {
    // Bit i of the prefix is bit 7 - i%8 of byte i/8.
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

bool IsLinkLocal6(const net::IpAddr& ip) {
  // fe80::/10: first byte 0xFE and the top two bits of the second byte equal to binary 10.
  return ip.Is6() && ip.Bytes()[0] == 0xFE && (ip.Bytes()[1] & 0xC0) == 0x80;
}

// Whether a query's source is on the link it came in on (RFC 6762 §11): an IPv6 link-local
// source, or an address inside one of the link's own prefixes.
bool OnLink(const Link& link, Family family, const net::IpAddr& from) {
  // A source of the other family than the one the packet arrived over is refused outright.
  if (family == Family::kV4 ? !from.Is4() : !from.Is6()) return false;
  if (family == Family::kV6 && IsLinkLocal6(from)) return true;
  for (const auto& a : link.addrs) {
    if (a.kind == net::InterfaceAddr::Kind::kOther || !a.ip.Valid()) continue;
    // A network address with a known prefix covers its subnet; any other address covers only
    // itself, as a full-length prefix.
    const int prefix = a.kind == net::InterfaceAddr::Kind::kNetwork && a.prefix_len >= 0
                           ? a.prefix_len
                           : static_cast<int>(a.ip.Bytes().size() * 8);
    if (PrefixContains(a.ip, prefix, from)) return true;
  }
  return false;
}

// Loopback and kOther addresses do not count, so Announce and Goodbye skip a family for which a
// link holds only such addresses.
bool HasFamily(const Link& link, Family family) {
  return std::any_of(link.addrs.begin(), link.addrs.end(), [&](const net::InterfaceAddr& a) {
    return a.kind != net::InterfaceAddr::Kind::kOther && !a.ip.IsLoopback() &&
           (family == Family::kV4 ? a.ip.Is4() : a.ip.Is6());
  });
}

std::string RecordKey(int link, Family family, const Record& r) {
  std::string name = r.name.Text();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return fmt::format("{}/{}/{}/{}/{}", link, family == Family::kV4 ? 4 : 6, name, r.type, DataText(r));
}

// Duplicates are judged by SameData, which ignores TTL and cache-flush, so a record matched by two
// questions goes out once.
void AddOnce(std::vector<Record>& list, const Record& r) {
  if (std::none_of(list.begin(), list.end(), [&](const Record& o) { return o.SameData(r); })) list.push_back(r);
}

// The first text becomes a single label as given, with no splitting on dots.
Name Join(std::string_view first, const Name& rest) {
  Name n;
  n.labels.emplace_back(first);
  n.labels.insert(n.labels.end(), rest.labels.begin(), rest.labels.end());
  return n;
}

net::UdpAddr GroupAddr(Family family, int link) {
  // The IPv6 group is link-scoped, so its scope ID is the link index; IPv4 needs none.
  return family == Family::kV4 ? net::UdpAddr{GroupV4(), kMdnsPort, 0}
                               : net::UdpAddr{GroupV6(), kMdnsPort, static_cast<uint32_t>(link)};
}

// Each reply is an authoritative response; the ID stays at its default unless HandlePacket copies
// a legacy query's.
Message Response() {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  return m;
}

}  // namespace

net::IpAddr GroupV4() { return net::IpAddr::V4({224, 0, 0, 251}); }
net::IpAddr GroupV6() { return net::IpAddr::V6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb}); }

std::string HostLabel(std::string_view instance) {
  std::string out(instance);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) c = '-';
  }
  return out;
}

Result<Answerer> Answerer::Make(std::string_view instance, uint16_t port, std::vector<Link> links) {
  if (instance.empty()) return Fail("empty instance name");
  // The instance is one label, so kMaxLabel bounds it: "zorvik-" plus 56 bytes passes, plus 57
  // fails.
  if (instance.size() > kMaxLabel) return Fail("instance name longer than 63 bytes");
  Answerer a;
  // These fixed texts are valid names, so the results are dereferenced unchecked.
  a.service_name_ = *Name::FromText("_zorvik._udp.local.");
  a.enum_name_ = *Name::FromText("_services._dns-sd._udp.local.");
  a.instance_name_ = Join(instance, a.service_name_);
  // E.g. the instance "zorvik-ab_c" gives the host "zorvik-ab-c.local.".
  a.host_name_ = Join(HostLabel(instance), *Name::FromText("local."));
  a.port_ = port;
  a.links_ = std::move(links);
  return a;
}

// Linear search; null for an index not given to Make, which makes HandlePacket drop the packet.
const Link* Answerer::FindLink(int index) const {
  for (const auto& l : links_) {
    if (l.index == index) return &l;
  }
  return nullptr;
}

// Rebuilt on each call from the given link's addresses, so a query only ever sees the addresses of
// the link it arrived on. The two PTRs are shared and carry no cache-flush; the rest do.
std::vector<Record> Answerer::RecordsFor(const Link& link) const {
  std::vector<Record> out;
  out.push_back({service_name_, kTypePtr, kClassIn, false, kServiceTtl, instance_name_});
  out.push_back({enum_name_, kTypePtr, kClassIn, false, kServiceTtl, service_name_});
  out.push_back({instance_name_, kTypeSrv, kClassIn, true, kHostTtl, SrvData{0, 0, port_, host_name_}});
  // DNS-SD gives every instance a TXT record, and an empty one is the single zero byte.
  out.push_back({instance_name_, kTypeTxt, kClassIn, true, kServiceTtl, TxtData{{""}}});
  // Both families' addresses go in whatever family the query used, so an IPv4 query still brings
  // the link's AAAA records.
  for (const auto& a : link.addrs) {
    if (a.kind == net::InterfaceAddr::Kind::kOther || !a.ip.Valid() || a.ip.IsLoopback()) continue;
    out.push_back({host_name_, a.ip.Is4() ? kTypeA : kTypeAaaa, kClassIn, true, kHostTtl, a.ip});
  }
  return out;
}

std::vector<Outgoing> Answerer::Multicast(const Link& link, Family family, std::vector<Record> answers,
                                          std::vector<Record> additionals, SteadyTime now, bool limit) {
  // Records multicast on this link and family less than a second ago are removed from both
  // sections first.
  if (limit) {
    auto recent = [&](const Record& r) {
      auto it = last_multicast_.find(RecordKey(link.index, family, r));
      return it != last_multicast_.end() && now - it->second < kMulticastInterval;
    };
    std::erase_if(answers, recent);
    std::erase_if(additionals, recent);
  }
  // Additionals never go out alone: with no answers left nothing is sent and no time is recorded.
  if (answers.empty()) return {};
  // Additionals are stamped too, so a query for one of them within the next second gets no
  // multicast answer.
  for (const auto* list : {&answers, &additionals}) {
    for (const auto& r : *list) last_multicast_[RecordKey(link.index, family, r)] = now;
  }
  Message m = Response();
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return {{family, link.index, GroupAddr(family, link.index), Write(m)}};
}

std::vector<Outgoing> Answerer::HandlePacket(std::span<const uint8_t> packet, Family family, int link_index,
                                             const net::UdpAddr& from, SteadyTime now) {
  const Link* link = FindLink(link_index);
  // Unknown links and off-link sources are dropped before any parsing.
  if (link == nullptr || !OnLink(*link, family, from.ip)) return {};
  auto parsed = Parse(packet);
  if (!parsed) return {};
  const Message& query = *parsed;
  // Only plain queries with at least one question are answered; parse failures and responses are
  // dropped silently.
  if (query.IsResponse() || query.Opcode() != 0 || query.Rcode() != 0 || query.questions.empty()) return {};

  // A querier not sending from port 5353 is a legacy resolver: every answer goes to it by unicast,
  // with no known-answer suppression.
  const bool legacy = from.port != kMdnsPort;
  const std::vector<Record> records = RecordsFor(*link);
  // Suppression needs the same data and at least half our TTL: for the service PTR with TTL 4500,
  // a known TTL of 2250 suppresses it and 2249 does not.
  auto known = [&](const Record& r) {
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const Record& k) { return k.SameData(r) && k.ttl >= r.ttl / 2; });
  };
  std::vector<Record> unicast, multicast;
  for (const auto& q : query.questions) {
    if (q.klass != kClassIn && q.klass != kTypeAny) continue;
    for (const auto& r : records) {
      // Names match case-insensitively; a question of type ANY takes every record of that name.
      if (!r.name.Equals(q.name) || (q.type != r.type && q.type != kTypeAny)) continue;
      if (!legacy && known(r)) continue;
      AddOnce(legacy || q.unicast_response ? unicast : multicast, r);
    }
  }
  // What a querier will ask next anyway (RFC 6763 §12, RFC 6762 §6.2).
  auto additionals_for = [&](const std::vector<Record>& answers) {
    std::vector<Record> extra;
    for (const auto& a : answers) {
      for (const auto& r : records) {
        // Only a PTR owned by the service name counts; the enumeration PTR brings no additionals.
        const bool instance_ptr = a.type == kTypePtr && a.name.Equals(service_name_);
        const bool is_address = r.type == kTypeA || r.type == kTypeAaaa;
        // The instance's PTR brings its SRV, TXT and addresses; SRV and addresses bring addresses.
        const bool wanted = (instance_ptr && r.name.Equals(instance_name_)) ||
                            (is_address && (instance_ptr || a.type == kTypeSrv || a.type == kTypeA ||
                                            a.type == kTypeAaaa));
        if (!wanted) continue;
        // Records already in the answer section are not repeated as additionals.
        if (std::any_of(answers.begin(), answers.end(), [&](const Record& o) { return o.SameData(r); })) continue;
        AddOnce(extra, r);
      }
    }
    return extra;
  };

  std::vector<Outgoing> out;
  if (!unicast.empty()) {
    Message m = Response();
    std::vector<Record> extra = additionals_for(unicast);
    // E.g. TTLs of 4500 and 120 both become kLegacyTtlCap, 10.
    if (legacy) {
      m.id = query.id;
      m.questions = query.questions;
      for (auto* list : {&unicast, &extra}) {
        for (auto& r : *list) {
          r.cache_flush = false;
          r.ttl = std::min(r.ttl, kLegacyTtlCap);
        }
      }
    }
    m.answers = std::move(unicast);
    m.additionals = std::move(extra);
    // Sent straight to the querier's address and port, outside Multicast, so last_multicast_ is
    // untouched and the rate limit does not apply.
    out.push_back({family, link->index, from, Write(m)});
  }
  if (!multicast.empty()) {
    std::vector<Record> extra = additionals_for(multicast);
    // Can return nothing when every answer went out on this link and family within the last
    // second.
    auto sent = Multicast(*link, family, std::move(multicast), std::move(extra), now, true);
    out.insert(out.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
  }
  return out;
}

std::vector<Outgoing> Answerer::Announce(SteadyTime now) {
  std::vector<Outgoing> out;
  // Packets come out ordered by link, then IPv4 before IPv6.
  for (const auto& link : links_) {
    for (Family f : {Family::kV4, Family::kV6}) {
      if (!HasFamily(link, f)) continue;
      // Rate-limited like query answers, so a second call within one second returns nothing.
      auto sent = Multicast(link, f, RecordsFor(link), {}, now, true);
      out.insert(out.end(), std::make_move_iterator(sent.begin()), std::make_move_iterator(sent.end()));
    }
  }
  return out;
}

// Not rate-limited and leaves last_multicast_ as it is; one packet per link and family with an
// address of its own, every record at TTL 0 so caches drop them.
std::vector<Outgoing> Answerer::Goodbye() {
  std::vector<Outgoing> out;
  for (const auto& link : links_) {
    for (Family f : {Family::kV4, Family::kV6}) {
      if (!HasFamily(link, f)) continue;
      std::vector<Record> records = RecordsFor(link);
      for (auto& r : records) r.ttl = 0;
      Message m = Response();
      m.answers = std::move(records);
      out.push_back({f, link.index, GroupAddr(f, link.index), Write(m)});
    }
  }
  return out;
}

}  // namespace zorvik::discovery::mdns
