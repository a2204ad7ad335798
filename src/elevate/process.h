// Running another program and collecting what it prints: the one way Zorvik starts child
// processes (pkexec, flatpak-spawn, sh and the desktop's host tools).
//
// The child is started with posix_spawnp, gets /dev/null as its standard input, inherits no
// descriptor beyond 0-2 and has SIGPIPE back at its default. It is always reaped. With a time
// limit it runs in a process group of its own, and the whole group is killed when the limit
// passes.
//
//   ZORVIK_TRY_ASSIGN(auto res, elevate::RunProcess({.argv = {"gsettings", "get", ...}}));
//   ZORVIK_TRY(res.Check());
//
// A program that is handed work and left to it (a browser opening a link) is started with
// StartDetached: the caller never waits, and one reaper thread of the process collects it when it
// ends, so no finished child lingers as a zombie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik::elevate {

// The program named by argv[0] is not on the search path (or not executable at the path given).
inline constexpr ErrorKind kNotFound{"executable file not found in $PATH"};
// The program ran and failed: a non-zero exit, a signal, or the time limit.
inline constexpr ErrorKind kExitFailure{"process failed"};

enum class OutputMode {
  kStdout,    // output = standard output; standard error is kept apart in error_output
  kCombined,  // output = standard output and standard error through one pipe, interleaved
  kInherit,   // both go to this process's own standard output and error; nothing is collected
};

struct ProcessOptions {
  // argv[0] is looked up on PATH unless it contains a '/'.
  std::vector<std::string> argv;
  // "NAME=value" entries; this process's environment when unset.
  std::optional<std::vector<std::string>> env;
  OutputMode output = OutputMode::kStdout;
  // Killed (with its process group) when it runs longer; measured on `clock`.
  std::optional<Duration> time_limit;
  Clock* clock = nullptr;  // RealClock() when null
  // Ends the wait early like a passed time limit (the child is killed).
  Context context;
  // With this set, the context's end (not the time limit) leaves the child running instead: the
  // wait stops at once, the child keeps its output pipe until it ends, and the process's reaper
  // collects it then. The result is marked abandoned.
  bool leave_running_on_cancel = false;
};

struct ProcessResult {
  std::string output;
  std::string error_output;      // kStdout mode only
  std::optional<int> exit_code;  // set when the program exited
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;        // killed at the time limit or when the context ended
  bool abandoned = false;        // left running when the context ended (leave_running_on_cancel)

  bool Success() const { return exit_code == 0; }
  // "exit status 3", "signal: killed"; empty on success.
  std::string Describe() const;
  // Nothing on success, otherwise an error of kind kExitFailure reading as Describe().
  Status Check() const;
};

// The full path of an executable named `name` on PATH (or `name` itself when it contains a '/'
// and is executable); kNotFound otherwise.
Result<std::string> LookPath(std::string_view name);

// Starts the program, collects its output as the mode says, waits for it and reaps it. Fails
// only when the program could not be started (kNotFound when it is missing); a program that
// ran and failed is a result whose Check() fails.
Result<ProcessResult> RunProcess(const ProcessOptions& opts);

// Starts the program with the same child set-up as RunProcess (standard output and error go to
// /dev/null) and returns once it runs; the process's reaper thread waits for it. env: "NAME=value"
// entries, this process's environment when unset. Fails only when the program could not be
// started (kNotFound when it is missing). Returns the child's process id.
Result<int> StartDetached(const std::vector<std::string>& argv,
                          const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace zorvik::elevate
