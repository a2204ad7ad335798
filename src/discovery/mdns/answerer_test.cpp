// What the responder answers, over packets made here: the records, the additionals, unicast
// and legacy replies, known answers, the once-a-second rule and the packets it must ignore.
#include "src/discovery/mdns/answerer.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zorvik::discovery::mdns {
namespace {

using namespace std::chrono_literals;

// A network address with its prefix length, as Link.addrs holds them.
net::InterfaceAddr Net(const char* ip, int prefix) { return {net::InterfaceAddr::Kind::kNetwork, *net::IpAddr::Parse(ip), prefix}; }
// The default port 5353 makes a regular mDNS querier; any other port makes the query legacy.
net::UdpAddr From(const char* ip, uint16_t port = kMdnsPort, uint32_t scope = 0) {
  return {*net::IpAddr::Parse(ip), port, scope};
}
Name N(const char* text) { return *Name::FromText(text); }

// A fixed start time; the tests step forward from it to probe the one-second window.
const SteadyTime kT0 = SteadyTime(std::chrono::hours(5));

// Link 2 (eth0) has an IPv4 /24, a /64 and a link-local /64; link 3 (wlan0) has one IPv4 /16. The
// underscore makes the host name "zorvik-ab-c.local." differ from the instance label.
Answerer Make() {
  auto a = Answerer::Make("zorvik-ab_c", 4444,
                          {{2, "eth0", {Net("192.168.5.10", 24), Net("fd00::10", 64), Net("fe80::10", 64)}},
                           {3, "wlan0", {Net("10.1.0.5", 16)}}});
  EXPECT_TRUE(a) << a.error().Text();
  return std::move(*a);
}

// Flags go out as given, so tests can build responses and odd opcodes or rcodes; `known` fills the
// answer section with known answers.
std::vector<uint8_t> Query(std::vector<Question> qs, uint16_t id = 0, std::vector<Record> known = {}, uint16_t flags = 0) {
  Message m;
  m.id = id;
  m.flags = flags;
  m.questions = std::move(qs);
  m.answers = std::move(known);
  return Write(m);
}

// On a parse failure the test fails and an empty Message comes back, so later checks see empty
// sections instead of crashing.
Message Decode(const Outgoing& o) {
  auto m = Parse(o.bytes);
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : Message{};
}

// The destination with the IPv6 scope as its number (String() would name the machine's link).
std::string Dest(const Outgoing& o) {
  return o.to.ip.String() + (o.to.scope_id ? "%" + std::to_string(o.to.scope_id) : "") + " " + std::to_string(o.to.port);
}

// "<name> <type> <ttl> <cache-flush> <data>" per record, for whole-section comparisons.
std::vector<std::string> Lines(const std::vector<Record>& rs) {
  // The type prints as its number: 12 PTR, 33 SRV, 16 TXT, 1 A, 28 AAAA.
  std::vector<std::string> out;
  for (const auto& r : rs)
    out.push_back(r.name.Text() + " " + std::to_string(r.type) + " " + std::to_string(r.ttl) + (r.cache_flush ? " cf " : " - ") + DataText(r));
  return out;
}

const char* kInstance = "zorvik-ab_c._zorvik._udp.local.";

TEST(MdnsAnswerer, ServicePtrBringsSrvTxtAndTheLinksAddresses) {
  Answerer a = Make();
  // The instance PTR is the answer; SRV, TXT and every address of link 2 follow as additionals in
  // RecordsFor order, and the shared PTR lacks cache-flush.
  auto out = a.HandlePacket(Query({{N("_zorvik._udp.local."), kTypePtr, kClassIn, false}}), Family::kV4, 2,
                            From("192.168.5.20"), kT0);
  ASSERT_EQ(out.size(), 1u);
  // No QU bit, so the reply goes to the IPv4 group.
  EXPECT_EQ(out[0].to.String(), "224.0.0.251:5353");
  EXPECT_EQ(out[0].link, 2);
  Message m = Decode(out[0]);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, kFlagResponse | kFlagAuthoritative);
  EXPECT_TRUE(m.questions.empty());
  EXPECT_EQ(Lines(m.answers), (std::vector<std::string>{"_zorvik._udp.local. 12 4500 - zorvik-ab_c._zorvik._udp.local."}));
  EXPECT_EQ(Lines(m.additionals), (std::vector<std::string>{
                                      "zorvik-ab_c._zorvik._udp.local. 33 120 cf 0 0 4444 zorvik-ab-c.local.",
                                      "zorvik-ab_c._zorvik._udp.local. 16 4500 cf \"\"",
                                      "zorvik-ab-c.local. 1 120 cf 192.168.5.10",
                                      "zorvik-ab-c.local. 28 120 cf fd00::10",
                                      "zorvik-ab-c.local. 28 120 cf fe80::10",
                                  }));
}

TEST(MdnsAnswerer, EachQuestionGetsItsRecords) {
  struct Case {
    const char* name;
    Question q;
    int link;
    const char* from;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"service enumeration", {N("_services._dns-sd._udp.local."), kTypePtr, kClassIn, false}, 2, "192.168.5.20",
       {"_services._dns-sd._udp.local. 12 4500 - _zorvik._udp.local."}},
      {"SRV", {N(kInstance), kTypeSrv, kClassIn, false}, 2, "192.168.5.20",
       {"zorvik-ab_c._zorvik._udp.local. 33 120 cf 0 0 4444 zorvik-ab-c.local."}},
      {"TXT, case folded", {N("ZORVIK-AB_C._zorvik._UDP.local."), kTypeTxt, kClassIn, false}, 2, "192.168.5.20",
       {"zorvik-ab_c._zorvik._udp.local. 16 4500 cf \"\""}},
      {"A of the receiving link only", {N("zorvik-ab-c.local."), kTypeA, kClassIn, false}, 3, "10.1.200.1",
       {"zorvik-ab-c.local. 1 120 cf 10.1.0.5"}},
      {"AAAA over IPv6 from a link-local source", {N("zorvik-ab-c.local."), kTypeAaaa, kClassIn, false}, 2, "fe80::99",
       {"zorvik-ab-c.local. 28 120 cf fd00::10", "zorvik-ab-c.local. 28 120 cf fe80::10"}},
      {"ANY of the instance", {N(kInstance), kTypeAny, kClassIn, false}, 2, "192.168.5.20",
       {"zorvik-ab_c._zorvik._udp.local. 33 120 cf 0 0 4444 zorvik-ab-c.local.",
        "zorvik-ab_c._zorvik._udp.local. 16 4500 cf \"\""}},
      {"a name of someone else", {N("other.local."), kTypeA, kClassIn, false}, 2, "192.168.5.20", {}},
      {"the machine's own name is not ours", {N("zorvik-ab_c.local."), kTypeA, kClassIn, false}, 2, "192.168.5.20", {}},
  };
  for (const auto& c : cases) {
    // A new Answerer per case, so the rate limit of one case cannot silence another.
    Answerer a = Make();
    // Only the IPv6 sources in these cases begin with "f", so the first character picks the
    // family.
    const Family f = c.from[0] == 'f' ? Family::kV6 : Family::kV4;
    auto out = a.HandlePacket(Query({c.q}), f, c.link, From(c.from), kT0);
    if (c.answers.empty()) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    // The IPv6 group carries the link index as its scope.
    EXPECT_EQ(Dest(out[0]), f == Family::kV4 ? "224.0.0.251 5353" : "ff02::fb%" + std::to_string(c.link) + " 5353")
        << c.name;
    EXPECT_EQ(Lines(Decode(out[0]).answers), c.answers) << c.name;
  }
}

TEST(MdnsAnswerer, QuestionWithQuBitIsAnsweredByUnicast) {
  Answerer a = Make();
  // ID 77 is not echoed: only legacy queries get their ID and question back.
  auto out = a.HandlePacket(Query({{N(kInstance), kTypeSrv, kClassIn, true}}, 77), Family::kV4, 2,
                            From("192.168.5.20"), kT0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to.String(), "192.168.5.20:5353");
  Message m = Decode(out[0]);
  EXPECT_EQ(m.id, 0);
  EXPECT_TRUE(m.questions.empty());
  // A non-legacy unicast reply keeps cache-flush on unique records.
  EXPECT_TRUE(m.answers.at(0).cache_flush);
  // Unicast replies do not count against the multicast rate.
  EXPECT_EQ(a.HandlePacket(Query({{N(kInstance), kTypeSrv, kClassIn, false}}), Family::kV4, 2, From("192.168.5.20"), kT0).size(), 1u);
}

TEST(MdnsAnswerer, LegacyUnicastEchoesIdAndQuestionWithShortTtls) {
  Answerer a = Make();
  const Question q{N("_zorvik._udp.local."), kTypePtr, kClassIn, false};
  // Source port 40000 makes the query legacy; fd00::77 lies in fd00::10/64, so it counts as on
  // link 2.
  auto out = a.HandlePacket(Query({q}, 0xBEEF), Family::kV6, 2, From("fd00::77", 40000), kT0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to.String(), "[fd00::77]:40000");
  Message m = Decode(out[0]);
  EXPECT_EQ(m.id, 0xBEEF);
  ASSERT_EQ(m.questions.size(), 1u);
  EXPECT_TRUE(m.questions[0].name.Equals(q.name));
  EXPECT_EQ(m.questions[0].type, kTypePtr);
  ASSERT_FALSE(m.answers.empty());
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10u) << r.name.Text();
      EXPECT_FALSE(r.cache_flush) << r.name.Text();
    }
  }
  // SRV, TXT, link 2's A and its two AAAA: addresses of both families come along even over IPv6.
  EXPECT_EQ(m.additionals.size(), 5u);
}

TEST(MdnsAnswerer, KnownAnswersWithHalfTheTtlAreLeftOut) {
  const Question q{N("_zorvik._udp.local."), kTypePtr, kClassIn, false};
  auto known = [](uint32_t ttl) {
    return std::vector<Record>{{N("_zorvik._udp.local."), kTypePtr, kClassIn, false, ttl, N(kInstance)}};
  };
  Answerer a = Make();
  // 2250 is exactly half of 4500, enough to suppress; since nothing was multicast, the next call
  // is not rate-limited.
  EXPECT_TRUE(a.HandlePacket(Query({q}, 0, known(2250)), Family::kV4, 2, From("192.168.5.20"), kT0).empty());
  // 2249 falls below half, so the PTR is sent.
  EXPECT_EQ(a.HandlePacket(Query({q}, 0, known(2249)), Family::kV4, 2, From("192.168.5.20"), kT0).size(), 1u);
  // A known answer for another instance suppresses nothing.
  Answerer b = Make();
  auto other = known(4500);
  // Same owner and type but other data, so SameData fails and nothing is suppressed.
  std::get<Name>(other[0].data) = N("zorvik-other._zorvik._udp.local.");
  EXPECT_EQ(b.HandlePacket(Query({q}, 0, other), Family::kV4, 2, From("192.168.5.20"), kT0).size(), 1u);
}

TEST(MdnsAnswerer, ARecordIsMulticastOnALinkAtMostOnceASecond) {
  Answerer a = Make();
  const auto q = Query({{N(kInstance), kTypeSrv, kClassIn, false}});
  EXPECT_EQ(a.HandlePacket(q, Family::kV4, 2, From("192.168.5.20"), kT0).size(), 1u);
  // 999 ms after the first multicast the SRV is still within its second, even for another querier.
  EXPECT_TRUE(a.HandlePacket(q, Family::kV4, 2, From("192.168.5.21"), kT0 + 999ms).empty());
  // Another link, or the other family, has its own count.
  EXPECT_EQ(a.HandlePacket(q, Family::kV4, 3, From("10.1.0.9"), kT0 + 999ms).size(), 1u);
  EXPECT_EQ(a.HandlePacket(q, Family::kV6, 2, From("fe80::1"), kT0 + 999ms).size(), 1u);
  // At exactly one second Multicast no longer counts the record as recent.
  EXPECT_EQ(a.HandlePacket(q, Family::kV4, 2, From("192.168.5.20"), kT0 + 1s).size(), 1u);
}

TEST(MdnsAnswerer, IgnoresWhatItMustNotAnswer) {
  const auto q = Query({{N("_zorvik._udp.local."), kTypePtr, kClassIn, false}});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Family family;
    int link;
    net::UdpAddr from;
  };
  const Case cases[] = {
      {"an off-link IPv4 source", q, Family::kV4, 2, From("10.9.9.9")},
      {"an address of another link", q, Family::kV4, 2, From("10.1.0.9")},
      {"an off-link global IPv6 source", q, Family::kV6, 2, From("2001:db8::1")},
      {"a link that was not chosen", q, Family::kV4, 7, From("192.168.5.20")},
      {"a response", Query({{N("_zorvik._udp.local."), kTypePtr, kClassIn, false}}, 0, {}, kFlagResponse),
       Family::kV4, 2, From("192.168.5.20")},
      {"a non-zero opcode", Query({{N("_zorvik._udp.local."), kTypePtr, kClassIn, false}}, 0, {}, 2 << 11),
       Family::kV4, 2, From("192.168.5.20")},
      {"a non-zero rcode", Query({{N("_zorvik._udp.local."), kTypePtr, kClassIn, false}}, 0, {}, 3), Family::kV4,
       2, From("192.168.5.20")},
      {"garbage", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, Family::kV4, 2, From("192.168.5.20")},
      {"another class", Query({{N("_zorvik._udp.local."), kTypePtr, 3, false}}), Family::kV4, 2, From("192.168.5.20")},
  };
  for (const auto& c : cases) {
    Answerer a = Make();
    EXPECT_TRUE(a.HandlePacket(c.bytes, c.family, c.link, c.from, kT0).empty()) << c.name;
  }
}

TEST(MdnsAnswerer, AnnouncesOnEachLinkAndFamilyAndSaysGoodbye) {
  Answerer a = Make();
  auto first = a.Announce(kT0);
  std::vector<std::string> dests;
  // Each entry reads "<link> <group> <port>" so the order by link, then family, is checked too.
  for (const auto& o : first) dests.push_back(std::to_string(o.link) + " " + Dest(o));
  // wlan0 has no IPv6 address, so nothing is multicast there over IPv6.
  EXPECT_EQ(dests, (std::vector<std::string>{"2 224.0.0.251 5353", "2 ff02::fb%2 5353", "3 224.0.0.251 5353"}));
  Message m = Decode(first[0]);
  EXPECT_EQ(m.answers.size(), 7u);  // 2 PTR, SRV, TXT, A, 2 AAAA
  // 500 ms after the announcement every record is still within its second, so no link gets a
  // packet.
  EXPECT_TRUE(a.Announce(kT0 + 500ms).empty());
  EXPECT_EQ(a.Announce(kT0 + 1s).size(), 3u);
  auto bye = a.Goodbye();
  // Goodbye ignores the rate limit, so it sends all three packets right after an announcement.
  ASSERT_EQ(bye.size(), 3u);
  // bye[2] is link 3 over IPv4.
  for (const auto& r : Decode(bye[2]).answers) EXPECT_EQ(r.ttl, 0u) << r.name.Text();
}

TEST(MdnsAnswerer, HostLabelAndInstanceLimit) {
  // The underscore becomes "-"; letters keep their case.
  EXPECT_EQ(HostLabel("zorvik-Ab_9-x"), "zorvik-Ab-9-x");
  // The dot, the space and each of the two non-ASCII bytes become "-", one per byte.
  EXPECT_EQ(HostLabel("zorvik-a.b c\xC3\xA9"), "zorvik-a-b-c--");
  // 7 + 56 = 63 bytes, the most one label holds.
  auto a = Answerer::Make("zorvik-" + std::string(56, 'x'), 1, {});
  EXPECT_TRUE(a);
  auto b = Answerer::Make("zorvik-" + std::string(57, 'x'), 1, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "instance name longer than 63 bytes");
}

}  // namespace
}  // namespace zorvik::discovery::mdns
