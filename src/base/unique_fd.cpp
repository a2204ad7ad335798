#include "src/base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik {

void UniqueFd::Reset(int fd) {
  int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

Status UniqueFd::Close(std::string_view op) {
  int old = Release();
  if (old < 0) return {};
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (::close(old) != 0) return FailErrno(errno, op);
  return {};
}

Result<Pipe> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  return Pipe{UniqueFd(p[0]), UniqueFd(p[1])};
}

}  // namespace zorvik
