#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "src/base/env.h"
#include "testing/teglo_process_temp_dir.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace zorvik::testing {
namespace {

// The places argv[0] is tried at, in order, as execvp looks: itself when it names a path, else
// each directory of PATH (the current directory for an empty entry).
std::vector<std::string> ProgramCandidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  std::string path = env::Get(env::kPath);
  if (path.empty()) path = "/bin:/usr/bin";
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back((dir.empty() ? "." : dir) + "/" + name);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The forked child's failure: its errno to the parent, which waits for the child to end.
[[noreturn]] void FailChild(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// In the forked child, up to exec or _exit: only async-signal-safe calls, on what the parent
// prepared. A failure is reported as its errno on `report` (the exec closes it on success).
[[noreturn]] void ExecChild(const SpawnRequest& req, pid_t parent, int report,
                            const std::vector<char*>& candidates, char* const* argv, char* const* envp) {
  auto fail = [report](int err) { FailChild(report, err); };
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and libc's own
  }
  // The end of the starting thread ends the child. A parent already gone by now (the check after
  // the request closes that window) would never send it.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // Descriptors to put in place are first moved above 2, so that no placement overwrites another's
  // source (and a source already at its place still loses close-on-exec through dup2).
  std::array<int, 3> from{};
  for (int fd = 0; fd < 3; ++fd) {
    from[static_cast<size_t>(fd)] = -1;
    const int want = req.stdio[static_cast<size_t>(fd)];
    int src = want;
    if (want == SpawnRequest::kDevNull) {
      src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (src < 0) fail(errno);
    }
    if (src >= 0) {
      from[static_cast<size_t>(fd)] = ::fcntl(src, F_DUPFD_CLOEXEC, 3);
      if (from[static_cast<size_t>(fd)] < 0) fail(errno);
    }
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (from[static_cast<size_t>(fd)] >= 0) {
      if (::dup2(from[static_cast<size_t>(fd)], fd) < 0) fail(errno);
    } else if (req.stdio[static_cast<size_t>(fd)] == SpawnRequest::kClosed) {
      ::close(fd);
    }
  }
  if (!req.cwd.empty() && ::chdir(req.cwd.c_str()) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = ENOENT;
  for (char* path : candidates) {
    ::execve(path, argv, envp);
    // As execvp: a place where it is not (or cannot be reached) lets the search go on, a refused
    // one is remembered, anything else ends it.
    if (errno == EACCES) {
      err = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG) {
      err = errno;
      break;
    }
  }
  FailChild(report, err);
}

}  // namespace

int Spawn(const SpawnRequest& req, pid_t* pid) {
  if (req.argv.empty()) return EINVAL;
  std::vector<std::string> candidates = ProgramCandidates(req.argv[0]);
  std::vector<std::string> args = req.argv, envs = req.env;
  std::vector<char*> cand, argv, envp;
  for (auto& c : candidates) cand.push_back(c.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // No handler of this process may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) ExecChild(req, parent, report[1], cand, argv.data(), envp.data());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_errno;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err != 0 ? err : ECHILD;
  }
  *pid = child;
  return 0;
}

int SpawnToFiles(SpawnRequest req, const std::string& out, const std::string& err, pid_t* pid) {
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return errno;
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) {
    const int e = errno;
    ::close(out_fd);
    return e;
  }
  req.stdio = {SpawnRequest::kDevNull, out_fd, err_fd};
  const int rc = Spawn(req, pid);
  ::close(out_fd);
  ::close(err_fd);
  return rc;
}

ChildResult RunChild(const ChildOptions& opts) {
  // Feeding standard input to a child that has already exited must fail with EPIPE, not kill
  // the test with SIGPIPE. The child gets the default disposition back (below).
  static const bool sigpipe_ignored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;
  ChildResult res;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    res.err = "pipe failed";
    return res;
  }
  SpawnRequest req;
  req.argv = opts.argv;
  req.stdio = {in[0], out[1], opts.close_stderr ? SpawnRequest::kClosed : err[1]};
  req.cwd = opts.cwd;
  // Environment: the test's own, with the overrides applied.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (opts.env.count(key) != 0) continue;
    bool unset = false;
    for (const auto& u : opts.unset_env) unset = unset || u == key;
    if (!unset) req.env.push_back(kv);
  }
  for (const auto& [k, v] : opts.env) req.env.push_back(k + "=" + v);
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    res.err = std::string("spawn failed: ") + std::strerror(rc);
    return res;
  }

  size_t written = 0;
  if (opts.stdin_data.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    fds[0].fd = out_open ? out[0] : -1;
    fds[1].fd = err_open ? err[0] : -1;
    poll(fds, 3, static_cast<int>(left.count()));
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && fds[2].revents != 0) {
      ssize_t n = write(in[1], opts.stdin_data.data() + written, opts.stdin_data.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == opts.stdin_data.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  // A child may close its output and still run: the time limit holds for the wait too.
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, res.timed_out ? 0 : WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      kill(pid, SIGKILL);
    } else if (r == 0) {
      usleep(2000);
    }
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

namespace {

// The entries of /tmp that hold what a child started from the test build may reach: its program,
// the build and source trees and the working directory. A checkout under /tmp (as CI services
// and people often make) lives in one of them.
std::vector<std::string> TmpEntriesInUse(const ChildOptions& opts) {
  namespace fs = std::filesystem;
  std::vector<fs::path> used = {BinaryDir(), ZORVIK_SOURCE_DIR, fs::current_path()};
  if (!opts.argv.empty() && opts.argv[0].find('/') != std::string::npos) used.emplace_back(opts.argv[0]);
  if (!opts.cwd.empty()) used.emplace_back(opts.cwd);
  std::error_code ec;
  const fs::path tmp = fs::canonical("/tmp", ec);
  std::vector<std::string> names;
  for (const fs::path& p : used) {
    if (p.empty()) continue;
    const fs::path full = fs::weakly_canonical(fs::absolute(p), ec);
    if (ec) continue;
    const fs::path rel = full.lexically_relative(tmp);
    if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") continue;
    names.push_back(rel.begin()->string());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

LeftInTempDir RunChildInFreshTempDir(ChildOptions opts) {
  TempDir fresh;
  // In the child's namespace the fresh directory is /tmp, so its own path no longer leads there.
  // The entries of the real /tmp the child needs stay in view: each is bound onto a directory of
  // the same name in the fresh one before that goes over /tmp (recursively, taking them along).
  const std::vector<std::string> kept = TmpEntriesInUse(opts);
  for (const std::string& name : kept) std::filesystem::create_directory(fresh / name);
  // $0 is the fresh directory, $1 the number of kept entries, then the entries, then the child.
  std::vector<std::string> argv = {
      "unshare",
      "--mount",
      "sh",
      "-c",
      "f=$0 n=$1; shift; while [ \"$n\" -gt 0 ]; do mount --bind \"/tmp/$1\" \"$f/$1\" || exit 125; "
      "n=$((n - 1)); shift; done; mount --rbind \"$f\" /tmp && exec \"$@\"",
      fresh.path().string(),
      std::to_string(kept.size())};
  argv.insert(argv.end(), kept.begin(), kept.end());
  argv.insert(argv.end(), opts.argv.begin(), opts.argv.end());
  opts.argv = std::move(argv);
  opts.env["TMPDIR"] = "/tmp";
  opts.unset_env.emplace_back(teglo::testing::kParentTempDirVariable);
  LeftInTempDir left{.run = RunChild(opts), .names = {}};
  for (const auto& e : std::filesystem::directory_iterator(fresh.path())) {
    std::string name = e.path().filename().string();
    // The mount points made above, empty out here: the child's own mounts went with it.
    if (std::binary_search(kept.begin(), kept.end(), name) && std::filesystem::is_empty(e.path())) continue;
    left.names.push_back(std::move(name));
  }
  std::sort(left.names.begin(), left.names.end());
  return left;
}

std::string BinaryDir() { return env::Get("ZORVIK_TEST_BINARY_DIR"); }

BackgroundChild StartBackground(const std::vector<std::string>& argv_in, const std::vector<std::string>& env) {
  BackgroundChild child;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return child;
  SpawnRequest req;
  req.argv = argv_in;
  req.env = env;
  req.stdio[1] = out[1];
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return child;
  }
  child.pid = pid;
  child.out = out[0];
  return child;
}

std::optional<std::string> ReadFirstLine(int fd, std::chrono::milliseconds limit, std::string* got) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (got != nullptr) *got = text;
  auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return text.substr(0, nl);
}

void KillAndReap(int pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

size_t OpenDescriptorCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace zorvik::testing
