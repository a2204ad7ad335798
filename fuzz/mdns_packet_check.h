// What must hold when the mDNS responder handles one packet from the network. Shared by the fuzz
// target (which aborts on a finding) and by the unit test that replays the checked-in corpus.
//
// Input layout: byte 0 picks the family, link and source (on or off the link, port 5353 or a
// legacy port); the rest is the packet. The same packet is handled twice within one second.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/discovery/mdns/answerer.h"

namespace zorvik::discovery::mdns::fuzzcheck {

struct PacketSource {
  Family family;
  int link;
  const char* ip;
  uint16_t port;
  bool on_link;
};

inline constexpr std::array<PacketSource, 8> kPacketSources = {{
    {Family::kV4, 2, "192.168.5.20", 5353, true},
    {Family::kV4, 2, "192.168.5.20", 40000, true},
    {Family::kV6, 2, "fe80::99", 5353, true},
    {Family::kV6, 2, "fd00::77", 41000, true},
    {Family::kV4, 3, "10.1.200.1", 5353, true},
    {Family::kV4, 2, "10.9.9.9", 5353, false},
    {Family::kV6, 2, "2001:db8::1", 5353, false},
    {Family::kV4, 9, "192.168.5.20", 5353, false},  // a link that was not chosen
}};

// The responder as it starts, made once: each input gets a copy, so no input sees what an
// earlier one left behind (its multicast times) and none pays for building it again.
inline const Result<Answerer>& FreshAnswerer() {
  static const Result<Answerer> made = Answerer::Make(
      "zorvik-fuzz_1", 4444,
      {{2, "eth0",
        {{net::InterfaceAddr::Kind::kNetwork, *net::IpAddr::Parse("192.168.5.10"), 24},
         {net::InterfaceAddr::Kind::kNetwork, *net::IpAddr::Parse("fd00::10"), 64}}},
       {3, "wlan0", {{net::InterfaceAddr::Kind::kNetwork, *net::IpAddr::Parse("10.1.0.5"), 16}}}});
  return made;
}

inline std::string CheckMdnsPacket(std::span<const uint8_t> input) {
  if (input.empty()) return {};
  const PacketSource& src = kPacketSources[input[0] % kPacketSources.size()];
  const std::span<const uint8_t> packet = input.subspan(1);
  const Result<Answerer>& made = FreshAnswerer();
  if (!made) return "answerer not made";
  // One working responder per process, put back to the fresh one when each input ends (however
  // it ends): assignment reuses the copy's strings and map nodes, so an input neither pays for a
  // whole copy nor leaves anything allocated for the next one to see or for the leak check.
  static Answerer working = *made;
  struct PutBack {
    const Answerer& fresh;
    ~PutBack() { working = fresh; }
  } put_back{*made};
  Answerer& a = working;
  const net::UdpAddr from{*net::IpAddr::Parse(src.ip), src.port, 0};
  const SteadyTime t0 = SteadyTime(std::chrono::hours(1));
  // The packet as the checks read it, parsed only once there is a reply to hold it against.
  std::optional<Result<Message>> parsed_query;
  // The records the first round sent to the group, kept as parsed (compared by their data, as
  // a cache would): no text is built per record.
  std::vector<Record> multicast_first;
  for (int round = 0; round < 2; ++round) {
    auto out = a.HandlePacket(packet, src.family, src.link, from, t0 + std::chrono::milliseconds(500) * round);
    if (out.empty()) continue;
    if (!src.on_link) return "answered a source off the link";
    if (!parsed_query) parsed_query.emplace(Parse(packet));
    const Result<Message>& query = *parsed_query;
    if (!query || query->IsResponse() || query->Opcode() != 0) return "answered a non-query";
    for (const auto& o : out) {
      if (o.family != src.family || o.link != src.link) return "reply leaves by another link or family";
      auto m = Parse(o.bytes);
      if (!m) return "reply does not parse: " + m.error().Text();
      if (!m->IsResponse() || (m->flags & kFlagAuthoritative) == 0) return "reply is not an authoritative response";
      if (m->answers.empty()) return "reply without answers";
      const bool to_group = o.to.ip == GroupV4() || o.to.ip == GroupV6();
      if (!to_group && !(o.to.ip == from.ip && o.to.port == from.port)) return "unicast reply to someone else";
      const bool legacy = src.port != kMdnsPort;
      if (legacy && to_group) return "legacy query answered by multicast";
      if (legacy) {
        if (m->id != query->id || m->questions.size() != query->questions.size()) return "legacy reply without id or question";
        for (const auto* section : {&m->answers, &m->additionals}) {
          for (const auto& r : *section) {
            if (r.ttl > kLegacyTtlCap || r.cache_flush) return "legacy reply with long TTL or cache-flush";
          }
        }
      } else if (m->id != 0 || !m->questions.empty()) {
        return "mDNS reply with an id or questions";
      }
      if (to_group) {
        for (auto& r : m->answers) {
          if (round == 0) {
            multicast_first.push_back(std::move(r));
          } else {
            for (const auto& k : multicast_first) {
              if (k.SameData(r)) return "record multicast twice within a second";
            }
          }
        }
      }
    }
  }
  return {};
}

}  // namespace zorvik::discovery::mdns::fuzzcheck
