// How a fuzz target reports a broken property: the property's text on standard error, then an
// abort, which libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvik::fuzzcheck {

inline int Report(const char* target, const std::string& broken) {
  if (!broken.empty()) {
    std::fprintf(stderr, "%s: %s\n", target, broken.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace zorvik::fuzzcheck
