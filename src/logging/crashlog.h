// crash.log in the configuration directory: one banner per start, and the report of any crash.
//
// After Init, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or std::terminate (an
// uncaught exception on any thread) writes a report to crash.log and to standard error: the
// signal, the faulting thread, its backtrace, then the stacks of the other threads as far as they
// answer. The signal is then raised again with its default action, so the process still dies the
// way it would have (status, core dump).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace zorvik::crashlog {

// crash.log is emptied at start once it has reached this size.
inline constexpr int64_t kMaxSize = 1024 * 1024;

// Creates the directory (0700), trims an oversized crash.log, appends the start banner and routes
// crash reports there. Errors: "crashlog dir <dir>: ...", "crashlog open <path>: ...",
// "crashlog set output <path>: ...". Calling it again moves crash reports to the new file.
Status Init(const std::string& config_dir, std::string_view version);

std::string LogPath(const std::string& config_dir);

// "\n=== zorvik-server <version> started <RFC 3339 seconds> (<compiler> linux/<arch>, pid <pid>) ===\n"
std::string Banner(std::string_view version, WallTime start, int pid);

// The compiler that built the program, as the banner names it (for example "gcc 12.2.0").
std::string_view CompilerVersion();
// The processor architecture in the banner's naming ("amd64", "arm64", ...).
std::string_view Arch();

}  // namespace zorvik::crashlog
