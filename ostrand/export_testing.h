// Helpers for the tests of exported objects: a tool that keeps running while the test talks to
// it (dbus-monitor), and a run of a short-lived bus tool against the private bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "testing/child_process.h"

extern char** environ;

namespace ostrand::testing {

// A child whose standard output is read while it runs; killed and reaped by pid at the end.
class LiveChild {
 public:
  explicit LiveChild(const std::vector<std::string>& argv) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    fd_ = p[0];
  }
  ~LiveChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;

  bool Running() const { return pid_ > 0; }
  // Reads until the output holds `what` after `from` (true) or the limit passes (false).
  bool WaitFor(const std::string& what, size_t from = 0,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (out_.find(what, from) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof(buf));
      if (n <= 0) return out_.find(what, from) != std::string::npos;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

inline zorvik::testing::ChildResult RunTool(std::vector<std::string> argv,
                                            std::map<std::string, std::string> env = {}) {
  zorvik::testing::ChildOptions opts;
  opts.argv = std::move(argv);
  opts.env = std::move(env);
  opts.timeout = std::chrono::milliseconds(15000);
  return zorvik::testing::RunChild(opts);
}

}  // namespace ostrand::testing
