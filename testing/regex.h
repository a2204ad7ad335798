// Regular expressions for tests: std::regex with its ECMAScript grammar, compiled in one unit of
// the test library. The header template builds its pattern compiler and matchers, over a thousand
// functions, in every unit that uses it; behind these few calls they are built once.
//
//   EXPECT_TRUE(RegexMatch(line, R"(time=\S+ level=INFO msg="visible info")")) << line;
//   static const Regex kNeeded(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
//   for (const auto& m : kNeeded.FindAll(dynamic_section)) names.insert(m[1]);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::testing {

class Regex {
 public:
  // The groups of a match: [0] the whole match, then each group; a group that took no part is
  // empty.
  using Groups = std::vector<std::string>;

  // A pattern that does not compile throws std::regex_error, as std::regex does.
  explicit Regex(const std::string& pattern);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Whether the whole text matches (std::regex_match).
  bool Matches(std::string_view text) const;
  // The groups of a match of the whole text, or nullopt.
  std::optional<Groups> Match(std::string_view text) const;
  // Whether a part of the text matches (std::regex_search).
  bool Finds(std::string_view text) const;
  // The groups of the first match in the text, or nullopt.
  std::optional<Groups> Search(std::string_view text) const;
  // The groups of every match, each search starting behind the previous match
  // (std::sregex_iterator).
  std::vector<Groups> FindAll(std::string_view text) const;
  // The text with every match replaced by format, where $1 ... stand for the groups
  // (std::regex_replace).
  std::string Replace(std::string_view text, const std::string& format) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-off forms of Regex(pattern).Matches(text), Finds(text) and Replace(text, format).
bool RegexMatch(std::string_view text, const std::string& pattern);
bool RegexSearch(std::string_view text, const std::string& pattern);
std::string RegexReplace(std::string_view text, const std::string& pattern, const std::string& format);

}  // namespace zorvik::testing
