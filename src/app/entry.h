// How the zorvik-server process starts. The one executable is both the desktop server and the
// privileged helper that pkexec runs as root, so the entry looks at the first argument before
// anything else:
//
//   zorvik-server --setup-input-access <mode> ...   privileged: root only, status 0 or 1
//   zorvik-server --open-firewall-ports <fw> <ports> privileged: root only, status 0 or 1
//   zorvik-server --remove-firewall-rules            no root test, always status 0
//   zorvik-server [-v] [-autostart]                  the desktop server
//
// Sub-commands run before flags are parsed and before the log files open. A normal start parses
// the flags, opens the logs, parks the main thread in the toolkit's loop and runs start-up on a
// work task, which alone ends the process (ExitProcess).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace zorvik::app {

// The application id or class of every window the program opens.
inline constexpr std::string_view kWindowId = "zorvik-server";

inline constexpr ErrorKind kErrNotRoot{"this subcommand runs as root, through pkexec"};
// How the /dev/uinput set-up flow ends the program quietly (status 0).
inline constexpr ErrorKind kErrSetupNeedsRestart{"input setup needs a restart"};
inline constexpr ErrorKind kErrSetupManual{"input setup must be completed by hand"};
inline constexpr ErrorKind kErrSetupCancelled{"input setup cancelled by the user"};

// Set by the autostart flag, read once by start-up.
extern std::atomic<bool> started_by_autostart;

// ---- Sub-commands

// A privileged sub-command's handler: the arguments after its name.
using PrivilegedHandler = std::function<Status(std::span<const std::string> args)>;

struct SubCommands {
  // Keyed by the exact text of the first argument.
  std::map<std::string, PrivilegedHandler, std::less<>> privileged;
  // "--remove-firewall-rules"; its outcome never changes the status.
  std::function<void()> remove_firewall_rules;
};

// Runs a privileged handler: refused (Error log, status 1, handler not called) unless euid is 0;
// otherwise 0 on success, 1 with an Error log on failure.
int RunPrivileged(const PrivilegedHandler& handler, std::span<const std::string> args, uid_t euid);

// Looks at argv[1]: the status to end the process with when it names a sub-command, nullopt when
// normal start-up follows (argv[1], if any, is then left to flag parsing).
std::optional<int> DispatchSubCommand(const SubCommands& commands, std::span<const std::string> argv,
                                      uid_t euid);

// Whether err is, or wraps, one of the three set-up exit errors.
bool IsSetupExit(const Error& err);

// ---- Flags

struct Flags {
  bool verbose = false;    // -v: debug logging
  bool autostart = false;  // -autostart: stay in the tray
};

// The outcome of flag parsing: flags to go on with, or a status to end with and the text to
// print on standard error first (usage, with the parse error before it).
struct FlagOutcome {
  std::optional<Flags> flags;
  int exit_status = 0;
  std::string message;
};

// Parses argv[1..] with the rules of the usual flag syntax: "-name", "--name", "-name=value";
// bool values as strconv reads them; "--" ends the flags; the first non-flag argument ends
// parsing and the rest is ignored. An undefined or malformed flag gives status 2, h or help
// gives status 0; both print the usage of program name argv[0].
FlagOutcome ParseFlags(std::span<const std::string> argv);

// ---- Process split

// The toolkit's event machinery as the entry sees it: takes over the calling (main) thread and
// never returns.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  [[noreturn]] virtual void Run() = 0;
};

// Calls prepare on this thread, starts work as a task of its own, then gives this thread to loop.
[[noreturn]] void StartOnMainThread(const std::function<void()>& prepare, std::function<void()> work,
                                    MainLoop& loop);

// Ends the process from the work task: flushes what the logger and stdio hold, then _exit, never
// exit() while other threads live.
[[noreturn]] void ExitProcess(int status);

}  // namespace zorvik::app
