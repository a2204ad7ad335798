/*
 * Reads the descriptor in 16 KiB chunks, appending each, until a read returns 0 or fails with
 * anything other than EINTR.
 */
#include "teglo/base/fd.h"

#include <errno.h>
#include <unistd.h>

namespace teglo {

std::string ReadToEnd(int fd, int* err) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A zero read is end of file and reports 0; a negative one reports its errno.
    if (err != nullptr) *err = n < 0 ? errno : 0;
    return out;
  }
}

}  // namespace teglo
