// What must hold for any bytes given to the mDNS message codec. Shared by the fuzz target
// (which aborts on a finding) and by the unit test that replays the checked-in corpus.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/discovery/mdns/message.h"

namespace zorvik::discovery::mdns::fuzzcheck {

// An empty string when every property holds, otherwise what broke.
inline std::string CheckMdnsParse(std::span<const uint8_t> data) {
  auto parsed = Parse(data);
  if (!parsed) return parsed.error().Text().empty() ? "error without text" : "";
  for (const auto* section : {&parsed->answers, &parsed->authorities, &parsed->additionals}) {
    for (const auto& r : *section) {
      if (r.name.WireLength() > kMaxName) return "name over 255 bytes accepted";
      for (const auto& l : r.name.labels) {
        if (l.empty() || l.size() > kMaxLabel) return "bad label accepted";
      }
    }
  }
  // What was read writes back to a message that reads the same and writes the same bytes.
  const std::vector<uint8_t> once = Write(*parsed);
  auto again = Parse(once);
  if (!again) return "written message does not parse: " + again.error().Text();
  if (again->id != parsed->id || again->flags != parsed->flags) return "header changed";
  if (again->questions.size() != parsed->questions.size() || again->answers.size() != parsed->answers.size() ||
      again->authorities.size() != parsed->authorities.size() ||
      again->additionals.size() != parsed->additionals.size())
    return "section sizes changed";
  for (size_t i = 0; i < parsed->questions.size(); ++i) {
    if (!again->questions[i].name.Equals(parsed->questions[i].name)) return "question name changed";
  }
  if (Write(*again) != once) return "writing is not stable";
  return {};
}

}  // namespace zorvik::discovery::mdns::fuzzcheck
