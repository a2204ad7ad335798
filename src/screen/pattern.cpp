/*
 * Compiles one PCRE2 expression at construction and keeps it behind an untyped pointer, so the
 * header needs no PCRE2 include. Find makes fresh match data for each search, runs the match from
 * an offset, and turns the offset pairs into views into the caller's text, so the text must
 * outlive each Match. FindAll calls Find repeatedly, moving past each match.
 */
#include "src/screen/pattern.h"

// The byte-wide PCRE2 API must be chosen before the header is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>

#include "src/base/error.h"

namespace zorvik::screen {
namespace {

pcre2_code* Code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

}  // namespace

Pattern::Pattern(const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &err, &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    ZORVIK_CHECK(false, std::string("pattern ") + pattern + ": " + reinterpret_cast<const char*>(msg));
  }
}

Pattern::~Pattern() { pcre2_code_free(Code(code_)); }

std::optional<Pattern::Match> Pattern::Find(std::string_view text, size_t from) const {
  // from equal to the size is still searched, so an empty match at the text's end can be found.
  if (from > text.size()) return std::nullopt;
  // Match data per search: one compiled pattern serves every thread.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(Code(code_), nullptr));
  ZORVIK_CHECK(data != nullptr, "pcre2 match data");
  int rc = pcre2_match(Code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(),
                       nullptr);
  // A negative code means no match or a failed match; both give nullopt.
  if (rc <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match m;
  m.start = ov[0];
  m.end = ov[1];
  for (uint32_t i = 0; i < pairs; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back();
    } else {
      m.groups.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
  }
  return m;
}

std::vector<Pattern::Match> Pattern::FindAll(std::string_view text) const {
  std::vector<Match> out;
  size_t from = 0;
  while (auto m = Find(text, from)) {
    // An empty match would be found again at the same place.
    from = m->end > m->start ? m->end : m->end + 1;
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace zorvik::screen
