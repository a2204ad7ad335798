// Runs a real child process for a test: argv, extra environment, standard input, captured
// output, a time limit, and how it ended (exit status or signal).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::testing {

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

// Runs argv as user and group 65534 (nobody) without supplementary groups, for the
// permission-denied paths of tests that run as root.
std::vector<std::string> AsNobody(std::vector<std::string> argv);

// The directory of the test build (where helper executables are found).
std::string BinaryDir();

}  // namespace zorvik::testing
