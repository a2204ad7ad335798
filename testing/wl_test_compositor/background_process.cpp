/*
 * Spawns the child with stdout, and stdin if asked, on close-on-exec pipes and the test's
 * environment edited by Options, then, if asked, reads stdout until the first newline or until
 * ready_timeout runs out. Stop, which the destructor also runs, closes stdin, sends SIGTERM,
 * escalates to SIGKILL after 5 s, reaps the child and closes stdout last; with pid_ and in_fd_ at
 * -1, a second call does nothing.
 */
#include "testing/wl_test_compositor/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/base/env.h"
#include "testing/child_process.h"

namespace zorvik::testing {
namespace {

// True once the child is reaped or waitpid fails with anything but EINTR (ECHILD, say); polled
// every 10 ms until limit.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::Start(const Options& opts, std::string* first_line,
                                                            std::string* error) {
  auto fail = [&](std::string why) -> std::unique_ptr<BackgroundProcess> {
    if (error != nullptr) *error = std::move(why);
    return nullptr;
  };
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  int in[2] = {-1, -1};
  if (opts.stdin_pipe && pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return fail("pipe failed");
  }

  SpawnRequest req;
  req.argv = opts.argv;
  // Each inherited entry whose key is in opts.env or unset_env is dropped before opts.env is
  // appended, e.g. DISPLAY=:0 with env {DISPLAY: ":101"} leaves only DISPLAY=:101.
  for (std::string& kv : env::Snapshot()) {
    std::string key = kv.substr(0, kv.find('='));
    bool drop = opts.env.count(key) != 0;
    for (const auto& u : opts.unset_env) drop = drop || u == key;
    if (!drop) req.env.push_back(std::move(kv));
  }
  for (const auto& [k, v] : opts.env) req.env.push_back(k + "=" + v);
  req.stdio = {opts.stdin_pipe ? in[0] : SpawnRequest::kInherit, out[1],
               opts.discard_stderr ? SpawnRequest::kDevNull : SpawnRequest::kInherit};
  pid_t pid = -1;
  int rc = Spawn(req, &pid);
  // The parent closes the child's ends, so a read on out[0] can see end of file once the child
  // exits.
  close(out[1]);
  if (in[0] >= 0) close(in[0]);
  if (rc != 0) {
    close(out[0]);
    if (in[1] >= 0) close(in[1]);
    return fail(std::string("spawn failed: ") + std::strerror(rc));
  }
  std::unique_ptr<BackgroundProcess> proc(new BackgroundProcess(pid, out[0], in[1]));
  if (!opts.wait_first_line) return proc;

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + opts.ready_timeout;
  while (line.find('\n') == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // left is recomputed on each pass, so EINTR retries and empty polls never extend the deadline.
    if (left.count() <= 0) return fail(opts.argv[0] + " did not report ready");
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    ssize_t got = read(out[0], buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes is end of file. Returning here destroys proc, whose Stop reaps the child.
    if (got <= 0) return fail(opts.argv[0] + " exited before it was ready");
    line.append(buf, static_cast<size_t>(got));
  }
  // Bytes after the first newline were read but are dropped.
  if (first_line != nullptr) *first_line = line.substr(0, line.find('\n'));
  return proc;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

void BackgroundProcess::Stop() {
  // Closing stdin first lets a child that reads commands see the end of its input before it is
  // signalled.
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitExit(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

}  // namespace zorvik::testing
