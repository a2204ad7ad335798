#include "src/base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/base/unique_fd.h"

namespace zorvik::file {

namespace fs = std::filesystem;

Result<std::string> ReadWholeFile(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return FailErrno(errno, "open " + p.string());
  int err = 0;
  std::string out = ReadToEnd(fd.Get(), &err);
  if (err != 0) return FailErrno(err, "read " + p.string());
  return out;
}

Status WriteAll(int fd, std::string_view data, const fs::path& p) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno, "write " + p.string());
    done += static_cast<size_t>(n);
  }
  return {};
}

Status WriteFileSync(const fs::path& p, std::string_view data, mode_t mode) {
  // O_NOFOLLOW: a link planted at the temporary name must not redirect a secret elsewhere.
  UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.Valid()) return FailErrno(errno, "open " + p.string());
  // A leftover temporary file keeps its old mode through O_CREAT; the contents are secrets.
  if (::fchmod(fd.Get(), mode) != 0) return FailErrno(errno, "chmod " + p.string());
  ZORVIK_TRY(WriteAll(fd.Get(), data, p));
  if (::fsync(fd.Get()) != 0) return Fail(Wrap("sync", Error::FromErrno(errno, "fsync " + p.string())));
  if (auto st = fd.Close("close " + p.string()); !st) return Fail(Wrap("close", st.error()));
  return {};
}

Status SyncDir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Status st;
  if (!fd.Valid()) {
    st = FailErrno(errno, "open " + dir.string());
  } else {
    int rc;
    do {
      rc = ::fsync(fd.Get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) st = FailErrno(errno, "fsync " + dir.string());
  }
  return st;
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

namespace {

// The file a chain of symbolic links at p ends in (p itself when it is no link); a missing last
// target is that target's path.
Result<fs::path> FollowLinks(fs::path p) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path target = fs::read_symlink(p, ec);
    if (ec) return FailErrno(ec.value(), "readlink " + p.string());
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return FailErrno(ELOOP, "readlink " + p.string());
}

}  // namespace

Result<Replaced> ReplaceFileDurably(const fs::path& link_or_path, std::string_view data, mode_t mode,
                                    ReplaceOptions options) {
  fs::path path = link_or_path;
  if (options.through_links) path = ZORVIK_TRY(FollowLinks(link_or_path));
  if (options.keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  // unlink only removes a file or a link: a directory in the way is not ours to remove.
  if (auto st = WriteFileSync(tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return Fail(st.error());
  }
  if (auto st = Rename(tmp, path); !st) {
    ::unlink(tmp.c_str());
    std::string text = st.error().Text();
    return Fail(WrapKind(kErrReplaceRename, std::move(text), st.error()));
  }
  Replaced done;
  if (auto st = SyncDir(path.parent_path()); !st) done.dir_sync_error = st.error();
  return done;
}

}  // namespace zorvik::file
