#include "src/logging/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorvik::logfile {

namespace {
constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
constexpr mode_t kMode = 0600;

bool IsPermission(int err) { return err == EACCES || err == EPERM; }

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, kMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
}  // namespace

Result<int> AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err = errno;
  ::close(fd);
  if (moved < 0) return FailErrno(err, "dup");
  return moved;
}

Result<int> OpenAppend(const std::string& path) {
  int fd = OpenRetrying(path.c_str(), kFlags);
  if (fd >= 0) return AboveStdio(fd);
  int first = errno;
  Error first_err = Error::FromErrno(first, "open " + path);
  if (!IsPermission(first)) return Fail(std::move(first_err));

  // A log left behind by another user: replace it when it is a plain file we may remove.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(std::move(first_err));
  if (::unlink(path.c_str()) != 0) return Fail(std::move(first_err));
  fd = OpenRetrying(path.c_str(), kFlags | O_NOFOLLOW);
  if (fd < 0) return FailErrno(errno, "open " + path);
  return AboveStdio(fd);
}

Status MkdirAll(const std::string& dir, unsigned mode) {
  if (dir.empty()) return FailErrno(ENOENT, "mkdir " + dir);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno(ENOTDIR, "mkdir " + dir);
  }
  // Create the parents first, then this one.
  size_t end = dir.find_last_not_of('/');
  if (end != std::string::npos) {
    size_t slash = dir.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      std::string parent = dir.substr(0, slash);
      ZORVIK_TRY(MkdirAll(parent, mode));
    }
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Lost a race with another creator: fine as long as a directory is there now.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FailErrno(err, "mkdir " + dir);
  }
  return {};
}

}  // namespace zorvik::logfile
