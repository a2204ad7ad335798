#include "src/elevate/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "src/base/env.h"
#include "src/base/poll_wait.h"
#include "src/base/text.h"
#include "src/base/unique_fd.h"

namespace zorvik::elevate {
namespace {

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

namespace {

// Starts path with the common child set-up: /dev/null as standard input, `out` and `err` as
// standard output and error (/dev/null where -1), no descriptor beyond 0-2, SIGPIPE at its
// default and an empty signal mask; a group of its own when own_group is set.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv_in,
                    const std::optional<std::vector<std::string>>& env, int out, int err, bool own_group) {
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.Valid()) return FailErrno(errno, "open /dev/null");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull.Get(), 0);
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : devnull.Get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err >= 0 ? err : devnull.Get(), 2);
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
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env_entries = env ? *env : env::Snapshot();
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return FailErrno(rc, fmt::format("fork/exec {}", path));
  return pid;
}

// Reaps the children that StartDetached left running: one thread for the whole process, started
// with the first such child, waiting on a process descriptor per child (a child without one, on a
// kernel that has none, is looked at every 100 ms).
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper reaper;
    return reaper;
  }

  // keep: descriptors held open until the child ends (the read ends of its output pipes, so a
  // late write of its own never meets a closed pipe).
  void Add(pid_t pid, std::vector<UniqueFd> keep = {}) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::lock_guard lock(mu_);
    children_.push_back({pid, std::move(pidfd), std::move(keep)});
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
    Wake();
  }

  ~Reaper() {
    if (thread_.joinable()) {
      thread_.request_stop();
      Wake();
      thread_.join();
    }
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd pidfd;  // none on a kernel without pidfd_open: then polled
    std::vector<UniqueFd> keep;
  };

  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof(one));
  }

  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
      bool without_fd = false;
      {
        std::lock_guard lock(mu_);
        for (const auto& c : children_) {
          if (c.pidfd.Valid()) {
            fds.push_back({c.pidfd.Get(), POLLIN, 0});
          } else {
            without_fd = true;
          }
        }
      }
      int n = ::poll(fds.data(), fds.size(), without_fd ? 100 : -1);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        uint64_t count;
        (void)!::read(wake_.Get(), &count, sizeof(count));
      }
      ReapFinished();
    }
  }

  // waitpid without waiting on every child; the finished ones leave the list.
  void ReapFinished() {
    std::lock_guard lock(mu_);
    std::erase_if(children_, [](const Child& c) {
      pid_t r;
      int status = 0;
      do {
        r = ::waitpid(c.pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      return r != 0;  // a finished child's pidfd closes as it leaves the list
    });
  }

  std::mutex mu_;
  std::vector<Child> children_;
  UniqueFd wake_;
  std::jthread thread_;  // last: joined before the descriptors it polls close
};

}  // namespace

Result<int> StartDetached(const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env) {
  ZORVIK_CHECK(!argv.empty(), "StartDetached needs a program to run");
  ZORVIK_TRY_ASSIGN(std::string path, LookPath(argv[0]));
  ZORVIK_TRY_ASSIGN(pid_t pid, Spawn(path, argv, env, -1, -1, false));
  Reaper::Instance().Add(pid);
  return pid;
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts) {
  ZORVIK_CHECK(!opts.argv.empty(), "RunProcess needs a program to run");
  ZORVIK_TRY_ASSIGN(std::string path, LookPath(opts.argv[0]));

  UniqueFd out_r, out_w, err_r, err_w;
  if (opts.output != OutputMode::kInherit) {
    Pipe out = ZORVIK_TRY(MakePipe());
    out_r = std::move(out.read);
    out_w = std::move(out.write);
  }
  if (opts.output == OutputMode::kStdout) {
    Pipe err = ZORVIK_TRY(MakePipe());
    err_r = std::move(err.read);
    err_w = std::move(err.write);
  }
  int child_out = 1, child_err = 2;
  if (opts.output == OutputMode::kStdout) {
    child_out = out_w.Get();
    child_err = err_w.Get();
  } else if (opts.output == OutputMode::kCombined) {
    child_out = child_err = out_w.Get();
  }
  // With a time limit the child leads a group of its own, so that killing it also ends what it
  // started (a shell's children would otherwise keep the output pipe open).
  const bool own_group = opts.time_limit.has_value();
  auto spawned = Spawn(path, opts.argv, opts.env, child_out, child_err, own_group);
  out_w.Reset();
  err_w.Reset();
  ZORVIK_TRY_ASSIGN(pid_t pid, std::move(spawned));

  Context ctx = opts.context;
  if (opts.time_limit) {
    Clock& clock = opts.clock != nullptr ? *opts.clock : RealClock();
    ctx = Context::WithTimeout(opts.context, *opts.time_limit, clock);
  }
  // In pass-through mode there is no pipe to watch; the process descriptor says when it ends.
  UniqueFd exit_fd;
  if (opts.output == OutputMode::kInherit) {
    exit_fd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }

  ProcessResult res;
  std::array<char, 4096> buf;
  for (;;) {
    std::vector<pollfd> fds;
    if (out_r.Valid()) fds.push_back({out_r.Get(), POLLIN, 0});
    if (err_r.Valid()) fds.push_back({err_r.Get(), POLLIN, 0});
    if (exit_fd.Valid()) fds.push_back({exit_fd.Get(), POLLIN, 0});
    if (fds.empty()) break;
    if (!PollWait(fds, ctx)) {
      if (opts.leave_running_on_cancel && opts.context.Done()) {
        std::vector<UniqueFd> keep;
        if (out_r.Valid()) keep.push_back(std::move(out_r));
        if (err_r.Valid()) keep.push_back(std::move(err_r));
        Reaper::Instance().Add(pid, std::move(keep));
        res.abandoned = true;
        return res;
      }
      res.timed_out = true;
      ::kill(own_group ? -pid : pid, SIGKILL);
      break;
    }
    for (const auto& pf : fds) {
      if (pf.revents == 0) continue;
      if (pf.fd == exit_fd.Get()) {
        exit_fd.Reset();
        continue;
      }
      std::string& sink = pf.fd == out_r.Get() ? res.output : res.error_output;
      ssize_t n = ::read(pf.fd, buf.data(), buf.size());
      if (n > 0) {
        sink.append(buf.data(), static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (pf.fd == out_r.Get() ? out_r : err_r).Reset();
      }
    }
  }
  int status = Reap(pid);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

}  // namespace zorvik::elevate
