/*
 * Parses version strings into four numbers and orders them. An optional "-dirty" suffix is
 * dropped, a trailing revision-control description supplies the fourth number, and up to three
 * dotted numbers fill the rest, with missing ones left at zero. Compare and Newer parse their
 * inputs again on each call.
 */
#include <charconv>

#include "src/update/update.h"

namespace zorvik::update {
namespace {

// A decimal number of 0 or more: digits only, no sign, no overflow.
std::optional<int64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // Checking the digits first rejects a leading minus, which from_chars would accept; from_chars
  // then catches overflow, so "99999999999999999999" fails.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    // Each separator yields a part, so "1..3" gives an empty middle part and "1.2." an empty last
    // one, and Number then rejects both.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::array<int64_t, 4>> ParseVersion(std::string_view text) {
  std::string_view v = TrimSpace(text);
  if (v.ends_with("-dirty")) v.remove_suffix(6);
  if (v.empty()) return std::nullopt;

  std::array<int64_t, 4> out{};
  // A revision-control description: <release>-<commits>-g<hash>.
  auto dashed = Split(v, '-');
  if (dashed.size() >= 3 && !dashed.back().empty() && dashed.back().front() == 'g') {
    auto commits = Number(dashed[dashed.size() - 2]);
    if (!commits) return std::nullopt;
    out[3] = *commits;
    // Cuts off the last two parts and their two dashes: for "1.2.0-5-gabc123" (15 characters) that
    // is 15 - 7 - 1 - 2 = 5, which leaves "1.2.0".
    size_t cut = v.size() - dashed.back().size() - dashed[dashed.size() - 2].size() - 2;
    v = v.substr(0, cut);
  }
  auto parts = Split(v, '.');
  if (parts.size() > 3) return std::nullopt;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = Number(parts[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

int Compare(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a);
  auto vb = ParseVersion(b);
  if (!va && !vb) return 0;
  if (!va) return -1;
  if (!vb) return 1;
  for (size_t i = 0; i < 4; ++i) {
    if ((*va)[i] != (*vb)[i]) return (*va)[i] < (*vb)[i] ? -1 : 1;
  }
  return 0;
}

bool Newer(std::string_view running, std::string_view offered) {
  // Compare returns -1 for an invalid running version against a valid offer, so both are checked
  // here to keep an invalid version from counting as older.
  return ParseVersion(running) && ParseVersion(offered) && Compare(running, offered) == -1;
}

}  // namespace zorvik::update
