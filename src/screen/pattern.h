// The regular expressions the desktop's texts are read with (KWin's support information, pw-cli's
// node info, the kernel's input-device list): PCRE2, each compiled once for the process.
//
//   static const Pattern kName(R"(Name:\s+(\S+))");
//   for (const auto& m : kName.FindAll(section)) names.emplace_back(m.Group(1));
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace zorvik::screen {

class Pattern {
 public:
  struct Match {
    size_t start = 0;  // of the whole match
    size_t end = 0;
    std::vector<std::string_view> groups;  // [0] is the whole match; an unset group is empty
    std::string_view Group(size_t i) const { return i < groups.size() ? groups[i] : std::string_view(); }
  };

  // The pattern is the program's own: one that does not compile stops the program.
  explicit Pattern(const char* pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first match at or behind `from`.
  std::optional<Match> Find(std::string_view text, size_t from = 0) const;
  // Every match, each search starting behind the previous match.
  std::vector<Match> FindAll(std::string_view text) const;

 private:
  void* code_;  // pcre2_code_8
};

}  // namespace zorvik::screen
