/*
 * Prints the message, bounded by its length because a view need not end in a null, then flushes
 * and aborts.
 */
#include "teglo/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace teglo {

void Fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace teglo
