// The file operations behind every save: reads, a write that reaches the disk before it reports
// success, and the directory flush that makes a rename durable.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "src/config/internal.h"
#include "src/logging/log.h"

namespace zorvik::config::internal {

namespace fs = std::filesystem;

Result<std::string> ReadWholeFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno, "open " + p.string());
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return FailErrno(err, "read " + p.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteFileSync(const fs::path& p, std::string_view data, mode_t mode) {
  // O_NOFOLLOW: a link planted at the temporary name must not redirect a secret elsewhere.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return FailErrno(errno, "open " + p.string());
  // A leftover temporary file keeps its old mode through O_CREAT; the contents are secrets.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return FailErrno(err, "chmod " + p.string());
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return FailErrno(err, "write " + p.string());
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Wrap("sync", Error::FromErrno(err, "fsync " + p.string())));
  }
  if (::close(fd) != 0) return Fail(Wrap("close", Error::FromErrno(errno, "close " + p.string())));
  return {};
}

void SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Status st;
  if (fd < 0) {
    st = FailErrno(errno, "open " + dir.string());
  } else {
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) st = FailErrno(errno, "fsync " + dir.string());
    ::close(fd);
  }
  if (!st) {
    log::Warn("config: could not sync config directory; a power loss may lose the last save",
              {{"dir", dir.string()}, {"error", st.error()}});
  }
}

Status MakeDirs(const fs::path& dir, mode_t mode) {
  // Walk down from the first component, making what is missing; an existing directory keeps its mode.
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR, "mkdir " + cur.string()));
      continue;
    }
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return FailErrno(errno, "mkdir " + cur.string());
  }
  return {};
}

Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return FailErrno(errno, "rename " + from.string() + " " + to.string());
  }
  return {};
}

}  // namespace zorvik::config::internal
