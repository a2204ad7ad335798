// A long-running child process for a test (a compositor, an X server): started with its own
// environment, ready once it has written its first line to standard output (or at once, for a
// program that writes none), and stopped by pid (SIGTERM, then SIGKILL after a grace period) and
// reaped when the object goes. A child driven through its standard input gets a pipe there.
// Started through testing/child_process.h's Spawn, it also ends with the thread that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zorvik::testing {

class BackgroundProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
    std::vector<std::string> unset_env;
    std::chrono::milliseconds ready_timeout{15000};
    bool discard_stderr = false;  // for noisy servers
    bool wait_first_line = true;  // false: ready as soon as it is started
    bool stdin_pipe = false;      // a pipe on its standard input (else it inherits the test's)
  };

  // Starts the child and waits for its first output line (returned in first_line, without the
  // line break). nullptr when it could not start, exited or stayed silent; `error` says why.
  static std::unique_ptr<BackgroundProcess> Start(const Options& opts, std::string* first_line,
                                                  std::string* error = nullptr);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of its standard input (stdin_pipe) and the read end of its standard output;
  // -1 when there is none.
  int stdin_fd() const { return in_fd_; }
  int stdout_fd() const { return out_fd_; }
  // Stops and reaps the child; idempotent.
  void Stop();

 private:
  explicit BackgroundProcess(pid_t pid, int out_fd, int in_fd) : pid_(pid), out_fd_(out_fd), in_fd_(in_fd) {}
  pid_t pid_;
  int out_fd_;
  int in_fd_;
};

}  // namespace zorvik::testing
