/*
 * Renders a bit set as text from the names of its low bits.
 */
#include "teglo/io/bits.h"

#include <fmt/format.h>

namespace teglo::io::internal {

std::string JoinBitNames(uint64_t bits, std::span<const std::string_view> names, std::string_view sep) {
  std::string s;
  auto append = [&](std::string_view part) {
    if (!s.empty()) s += sep;
    s += part;
  };
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    if ((bits >> i & 1) != 0) append(names[i]);
  }
  // Clearing the named low bits leaves the unnamed ones; with 64 or more names none remain, and
  // shifting a 64-bit value by 64 is never done.
  uint64_t rest = names.size() >= 64 ? 0 : bits >> names.size() << names.size();
  if (rest != 0) append(fmt::format("{:#x}", rest));
  return s;
}

}  // namespace teglo::io::internal
