// Runs a real child process for a test: argv, extra environment, standard input, captured
// output, a time limit, and how it ended (exit status or signal).
//
// Every child started here (and by the helpers built on Spawn) ends with the thread that started
// it: the kernel sends it SIGTERM when that thread ends, and so when the process ends however it
// ends, killed included. A test or benchmark stopped by `timeout` or a killed CTest leaves no
// server, display or daemon of its own running. Start a child that must outlive a short-lived
// thread from a thread that lives as long as the child should. (A child that changes its user,
// as AsNobody's do, loses that signal: the kernel clears it.)
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::testing {

// What a child starts with. It starts with no signal blocked or ignored, whatever this process
// blocks or ignores (SIGPIPE, say).
struct SpawnRequest {
  // Values of `stdio` other than a descriptor of this process.
  static constexpr int kInherit = -1;  // this process's own descriptor of that number
  static constexpr int kDevNull = -2;
  static constexpr int kClosed = -3;

  std::vector<std::string> argv = {};  // argv[0] is looked up on this process's PATH unless it has a '/'
  std::vector<std::string> env = {};   // the child's whole environment
  std::array<int, 3> stdio = {kInherit, kInherit, kInherit};  // its standard input, output and error
  std::string cwd = {};                                       // empty: this process's
};

// Starts the child; 0 with `pid` set, else the errno that stopped it (the program not found or not
// executable, a working directory that cannot be entered...), and then no child is left.
int Spawn(const SpawnRequest& req, pid_t* pid);
// Spawn with standard input from /dev/null and standard output and error written to the files
// out and err (created or emptied, readable by the owner only); req.stdio is not read.
int SpawnToFiles(SpawnRequest req, const std::string& out, const std::string& err, pid_t* pid);

struct ChildOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unset_env;
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  std::string cwd;
  bool close_stderr = false;  // start the child with standard error closed
};

struct ChildResult {
  std::optional<int> exit_code;  // set when it exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // killed at the time limit
  std::string out;
  std::string err;
};

ChildResult RunChild(const ChildOptions& opts);

// RunChild with the child's temp dir a fresh empty directory under both names it may take (TMPDIR,
// and /tmp itself in a mount namespace of the child's own) and the child the first process of a
// test run of its own (testing/teglo_process_temp_dir.h): what it left there once it ended, for
// tests that show a program cleans up after itself.
struct LeftInTempDir {
  ChildResult run;
  std::vector<std::string> names;  // sorted
};
LeftInTempDir RunChildInFreshTempDir(ChildOptions opts);

// A child left running in the background (a bus daemon, a stand-in service) with its standard
// output on a pipe whose read end is `out`; argv[0] is looked up on this process's PATH and env
// is the child's whole environment. pid is -1 when it could not start.
struct BackgroundChild {
  int pid = -1;
  int out = -1;
};
BackgroundChild StartBackground(const std::vector<std::string>& argv, const std::vector<std::string>& env);
// The first line read from fd (without its "\n"), or nullopt when the writer closes or the limit
// passes first; `got` receives whatever was read.
std::optional<std::string> ReadFirstLine(int fd, std::chrono::milliseconds limit, std::string* got = nullptr);
// SIGKILL and reap; nothing for pid -1.
void KillAndReap(int pid);

// Runs argv as user and group 65534 (nobody) without supplementary groups, for the
// permission-denied paths of tests that run as root.
std::vector<std::string> AsNobody(std::vector<std::string> argv);

// The number of this process's open descriptors (entries of /proc/self/fd), for tests that show
// a failure leaves none behind.
size_t OpenDescriptorCount();

// The directory of the test build (where helper executables are found).
std::string BinaryDir();

}  // namespace zorvik::testing
