#include "src/elevate/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "src/base/env.h"
#include "src/base/poll_wait.h"
#include "src/base/text.h"

namespace zorvik::elevate {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Status MakePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  r = Fd(p[0]);
  w = Fd(p[1]);
  return {};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

Error NotFound(std::string_view name) {
  return Error(kNotFound, fmt::format("exec: {}: executable file not found in $PATH", Quote(name)));
}

// Reaps the child, retrying while interrupted.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::string ProcessResult::Describe() const {
  if (exit_code) return *exit_code == 0 ? "" : fmt::format("exit status {}", *exit_code);
  if (signal) {
    std::string name = ::strsignal(*signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return "process did not finish";
}

Status ProcessResult::Check() const {
  if (Success()) return {};
  return Fail(Error(kExitFailure, Describe()));
}

Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return Fail(NotFound(name));
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (IsExecutableFile(path)) return path;
    return Fail(Error(kNotFound, fmt::format("exec: {}: no such executable file", Quote(name))));
  }
  // Only absolute directories are searched: a relative entry (or an empty one, meaning ".")
  // would run whatever sits in the current directory.
  std::string path_var = env::Get(env::kPath);
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Fail(NotFound(name));
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  ZORVIK_CHECK(!opts.argv.empty(), "RunProcess needs a program to run");
  ZORVIK_TRY_ASSIGN(std::string path, LookPath(opts.argv[0]));

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return FailErrno(errno, "open /dev/null");
  Fd out_r, out_w, err_r, err_w;
  if (opts.output != OutputMode::kInherit) ZORVIK_TRY(MakePipe(out_r, out_w));
  if (opts.output == OutputMode::kStdout) ZORVIK_TRY(MakePipe(err_r, err_w));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull.get(), 0);
  if (opts.output == OutputMode::kStdout) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  } else if (opts.output == OutputMode::kCombined) {
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, out_w.get(), 2);
  }
  // Whatever this process holds open (the instance lock, sockets, a descriptor some library
  // forgot to mark close-on-exec) stays here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // ignored here, but the child should see broken pipes
  sigemptyset(&mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // With a time limit the child leads a group of its own, so that killing it also ends what it
  // started (a shell's children would otherwise keep the output pipe open).
  const bool own_group = opts.time_limit.has_value();
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env_entries = opts.env ? *opts.env : env::Snapshot();
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out_w.Reset();
  err_w.Reset();
  devnull.Reset();
  if (rc != 0) return FailErrno(rc, fmt::format("fork/exec {}", path));

  Context ctx = opts.context;
  if (opts.time_limit) {
    Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
    ctx = Context::WithTimeout(opts.context, *opts.time_limit, clock);
  }
  // In pass-through mode there is no pipe to watch; the process descriptor says when it ends.
  Fd exit_fd;
  if (opts.output == OutputMode::kInherit) {
    exit_fd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  ProcessResult res;
  std::array<char, 4096> buf;
  for (;;) {
    std::vector<pollfd> fds;
    if (out_r.valid()) fds.push_back({out_r.get(), POLLIN, 0});
    if (err_r.valid()) fds.push_back({err_r.get(), POLLIN, 0});
    if (exit_fd.valid()) fds.push_back({exit_fd.get(), POLLIN, 0});
    if (fds.empty()) break;
    if (!PollWait(fds, ctx)) {
      res.timed_out = true;
      ::kill(own_group ? -pid : pid, SIGKILL);
      break;
    }
    for (const auto& pf : fds) {
      if (pf.revents == 0) continue;
      if (pf.fd == exit_fd.get()) {
        exit_fd.Reset();
        continue;
      }
      std::string& sink = pf.fd == out_r.get() ? res.output : res.error_output;
      ssize_t n = ::read(pf.fd, buf.data(), buf.size());
      if (n > 0) {
        sink.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (pf.fd == out_r.get() ? out_r : err_r).Reset();
      }
    }
  }
  int status = Reap(pid);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace zorvik::elevate
