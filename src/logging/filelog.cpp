/*
 * Implements the running logger: each record becomes one line, which a Fanout hands to a
 * standard-error writer and to a size-rotated server.log writer. Both writers use WriteAll, so a
 * line is either written whole or stopped at the first error. Init builds the fan-out once under
 * g_init_mu and installs it as the process's log handler; later calls only change the level.
 * Rotator and Fanout each have their own mutex: the Rotator's lock keeps the size check, rotation
 * and write together, and the Fanout's lock covers the failure counts of all sinks.
 */
#include "src/logging/filelog.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/logging/filelog_testing.h"
#include "src/logging/logfile.h"

namespace zorvik::filelog {

namespace {

// Writes all of data to fd, retrying short writes; the bytes written and the first error.
struct WriteOutcome {
  // Bytes the kernel accepted before any error. It is kept on failure too, so Rotator can count a
  // partial write toward the file size.
  size_t written = 0;
  // 0 on success, otherwise the errno value that stopped the loop.
  int err = 0;
};

// Loops until every byte is written. EINTR retries at the same offset, and any other error stops
// with the count so far. A zero return is turned into EIO so the loop cannot spin. Example: a
// 10-byte line accepted as 6 and then 4 bytes gives written 10 and err 0.
WriteOutcome WriteAll(int fd, std::string_view data) {
  WriteOutcome o;
  while (o.written < data.size()) {
    ssize_t n = ::write(fd, data.data() + o.written, data.size() - o.written);
    if (n < 0) {
      if (errno == EINTR) continue;
      o.err = errno;
      return o;
    }
    if (n == 0) {
      o.err = EIO;
      return o;
    }
    o.written += static_cast<size_t>(n);
  }
  return o;
}

class FanoutHandler final : public log::Handler {
 public:
  explicit FanoutHandler(std::shared_ptr<Fanout> out) : out_(std::move(out)) {}
  // The record is formatted once, and the same line goes to every sink.
  void Handle(const log::Record& r) override { out_->Write(log::FormatRecord(r)); }

 private:
  std::shared_ptr<Fanout> out_;
};

// Serializes Init and ResetForTesting, so two first calls racing each other cannot both install a
// handler.
std::mutex g_init_mu;
bool g_installed = false;  // guarded by g_init_mu

}  // namespace

// Writes to descriptor 2 as it stands at this call. If an error follows a partial write, the error
// is returned, not the byte count.
Result<size_t> StderrWriter::Write(std::string_view line) {
  WriteOutcome o = WriteAll(STDERR_FILENO, line);
  if (o.err != 0) return FailErrno(o.err, "write /dev/stderr");
  return o.written;
}

// Takes ownership of fd; Open is the only caller.
Rotator::Rotator(std::string path, int64_t max_size, int fd, int64_t size)
    : path_(std::move(path)), max_size_(max_size), fd_(fd), size_(size) {}

// fd_ is already -1 when a rotation could not open a new file.
Rotator::~Rotator() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Rotator>> Rotator::Open(std::string path, int64_t max_size) {
  int fd = ZORVIK_TRY(logfile::OpenAppend(path));
  int64_t size = 0;
  struct stat st {};
  // If fstat fails, size stays 0, and then the first write can never trigger a rotation.
  if (::fstat(fd, &st) == 0) size = static_cast<int64_t>(st.st_size);
  return std::unique_ptr<Rotator>(new Rotator(std::move(path), max_size, fd, size));
}

int64_t Rotator::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

Result<size_t> Rotator::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  // A rotation needs a non-empty file and a line that would go past max_size; a line that ends
  // exactly at the limit stays. Example with kMaxSize: 2'097'000 + 152 = 2'097'152 is written in
  // place, while 153 bytes rotate first. The rotation runs under the same lock as the write, so no
  // line is split between files.
  if (size_ > 0 && size_ + static_cast<int64_t>(line.size()) > max_size_) Rotate();
  // After a rotation that could not reopen the file, every write fails here, and each failure
  // feeds the fan-out's failure count.
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  WriteOutcome o = WriteAll(fd_, line);
  // Partial bytes count as well, so size_ follows what actually reached the file.
  size_ += static_cast<int64_t>(o.written);
  if (o.err != 0) return FailErrno(o.err, "write " + path_);
  return o.written;
}

// Runs under mu_. Collects what went wrong and writes it at the top of the new file, so a
// troubled rotation is visible where someone reading the log will look.
void Rotator::Rotate() {
  // The notes are gathered first, because they can only be written once the new file is open.
  std::vector<std::string> notes;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) {
      notes.push_back(fmt::format("closing the log before rotating failed: {}",
                                  Error::FromErrno(errno, "close " + path_).Text()));
    }
    fd_ = -1;  // released even when close reported an error
  } else {
    notes.push_back(
        fmt::format("closing the log before rotating failed: close {}: file already closed", path_));
  }
  std::string backup = path_ + ".1";
  // A missing backup (ENOENT) is the usual case before the first rotation and adds no note.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    notes.push_back(fmt::format("removing the older log {} failed: {}", backup,
                                Error::FromErrno(errno, "remove " + backup).Text()));
  }
  // If the rename fails, the old file stays at path_ and the open below appends to it. size_ is
  // still reset, so the next attempt comes only after another max_size bytes.
  if (::rename(path_.c_str(), backup.c_str()) != 0) {
    notes.push_back(fmt::format("rotating the log failed: {}",
                                Error::FromErrno(errno, fmt::format("rename {} {}", path_, backup)).Text()));
  }
  auto fd = logfile::OpenAppend(path_);
  if (!fd) return;  // writes fail from now on; the fan-out drops this sink after three of them
  fd_ = *fd;
  size_ = 0;
  // Note bytes count toward the new file's size. A failed note write is not reported anywhere.
  for (const std::string& note : notes) {
    WriteOutcome o = WriteAll(fd_, fmt::format("filelog: {}\n", note));
    size_ += static_cast<int64_t>(o.written);
  }
}

Fanout::Fanout(std::vector<std::unique_ptr<Writer>> sinks) {
  // Every sink starts alive with a failure count of zero.
  for (auto& w : sinks) sinks_.push_back(Sink{std::move(w)});
}

// One lock covers the whole line, so every sink gets lines in the same order and the counts never
// race. A success resets the count, so only kSinkFailLimit failures in a row drop a sink. Example:
// fail, fail, succeed, fail, fail keeps it alive.
void Fanout::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  for (Sink& s : sinks_) {
    if (s.dead) continue;
    if (s.w->Write(line)) {
      s.fails = 0;
    } else if (++s.fails >= kSinkFailLimit) {
      s.dead = true;
    }
  }
}

bool Fanout::Dead(size_t i) const {
  std::lock_guard lock(mu_);
  // An index past the end is reported as not dropped.
  return i < sinks_.size() && sinks_[i].dead;
}

std::shared_ptr<log::Handler> NewHandler(std::shared_ptr<Fanout> out) {
  return std::make_shared<FanoutHandler>(std::move(out));
}

std::shared_ptr<log::Handler> NewStderrHandler() {
  std::vector<std::unique_ptr<Writer>> sinks;
  sinks.push_back(std::make_unique<StderrWriter>());
  return NewHandler(std::make_shared<Fanout>(std::move(sinks)));
}

std::string LogPath(const std::string& config_dir) { return config_dir + "/server.log"; }

// The level is set before the installed check, so a repeated call changes only the level. The
// mkdir and open steps return before anything is installed, which leaves g_installed false so that
// a later call tries again.
Status Init(const std::string& config_dir, log::Level level) {
  std::lock_guard lock(g_init_mu);
  log::SetLevel(level);
  if (g_installed) return {};
  std::string path = LogPath(config_dir);
  ZORVIK_TRY(logfile::MkdirAll(config_dir, 0700));
  std::unique_ptr<Rotator> rotator = ZORVIK_TRY(Rotator::Open(path, kMaxSize));
  std::vector<std::unique_ptr<Writer>> sinks;
  sinks.push_back(std::make_unique<StderrWriter>());
  sinks.push_back(std::move(rotator));
  // The standard-error sink is index 0 in the fan-out and the file is index 1.
  log::SetHandler(NewHandler(std::make_shared<Fanout>(std::move(sinks))));
  g_installed = true;
  return {};
}

// Clears the flag and installs a null handler, so the next Init sets the logger up again. The
// level is left unchanged.
void ResetForTesting() {
  std::lock_guard lock(g_init_mu);
  g_installed = false;
  log::SetHandler(nullptr);
}

}  // namespace zorvik::filelog
