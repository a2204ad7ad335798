/*
 * Keeps one compiled std::regex behind a pointer to Impl, so only this unit builds the standard
 * regex machinery. Each method runs the matching standard algorithm over the string_view's pointer
 * range, which needs no terminating NUL. The group-returning forms copy every sub-match into a
 * string through GroupsOf. The one-off functions compile a new Regex on every call.
 */
#include "testing/regex.h"

#include <regex>

namespace zorvik::testing {

struct Regex::Impl {
  std::regex re;
};

namespace {

Regex::Groups GroupsOf(const std::cmatch& m) {
  Regex::Groups out;
  out.reserve(m.size());
  // An unmatched sub_match gives an empty string, so an optional group that took no part appears
  // as "". Index 0 is the whole match.
  for (const auto& g : m) out.push_back(g.str());
  return out;
}

}  // namespace

Regex::Regex(const std::string& pattern) : impl_(std::make_unique<Impl>(Impl{std::regex(pattern)})) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::Matches(std::string_view text) const {
  return std::regex_match(text.data(), text.data() + text.size(), impl_->re);
}

std::optional<Regex::Groups> Regex::Match(std::string_view text) const {
  std::cmatch m;
  if (!std::regex_match(text.data(), text.data() + text.size(), m, impl_->re)) return std::nullopt;
  return GroupsOf(m);
}

bool Regex::Finds(std::string_view text) const {
  return std::regex_search(text.data(), text.data() + text.size(), impl_->re);
}

std::optional<Regex::Groups> Regex::Search(std::string_view text) const {
  std::cmatch m;
  if (!std::regex_search(text.data(), text.data() + text.size(), m, impl_->re)) return std::nullopt;
  return GroupsOf(m);
}

std::vector<Regex::Groups> Regex::FindAll(std::string_view text) const {
  std::vector<Groups> out;
  // A default-constructed cregex_iterator is the end marker. Matches come back in text order.
  for (std::cregex_iterator it(text.data(), text.data() + text.size(), impl_->re), end; it != end; ++it) {
    out.push_back(GroupsOf(*it));
  }
  return out;
}

std::string Regex::Replace(std::string_view text, const std::string& format) const {
  std::string out;
  // Text between matches is copied unchanged. In format, $1, $2 and so on stand for the groups, by
  // ECMAScript rules.
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), impl_->re, format);
  return out;
}

// Compiles the pattern on every call. For repeated use, keep a Regex.
bool RegexMatch(std::string_view text, const std::string& pattern) { return Regex(pattern).Matches(text); }

bool RegexSearch(std::string_view text, const std::string& pattern) { return Regex(pattern).Finds(text); }

std::string RegexReplace(std::string_view text, const std::string& pattern, const std::string& format) {
  return Regex(pattern).Replace(text, format);
}

}  // namespace zorvik::testing
