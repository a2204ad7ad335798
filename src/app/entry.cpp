/*
 * Decides how the process starts and how it ends. DispatchSubCommand matches argv[1] against the
 * sub-command table and sends privileged handlers through RunPrivileged, which checks the
 * effective uid first. When DispatchSubCommand gives nullopt, ParseFlags turns the rest of argv
 * into Flags, or into a status and a message to print. StartOnMainThread runs prepare, starts the
 * work on a thread of its own and gives the calling thread to the loop. After that, only
 * ExitProcess ends the process.
 */
#include "src/app/entry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "src/base/text.h"
#include "src/logging/log.h"

namespace zorvik::app {

std::atomic<bool> started_by_autostart{false};

namespace {

// The argument list as a log value shows a list: "[a b c]".
std::string ListText(std::span<const std::string> args) {
  // An empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out + "]";
}

// Only these twelve spellings are accepted. Anything else, the empty value of "-autostart="
// included, gives nullopt, which ParseFlags reports with status 2.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

// ParseFlags puts this text after every parse error, and prints it alone for -h and -help.
std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -autostart\n"
      "    \tstarted by the login autostart entry: stay in the tray\n"
      "  -v\tenable debug logging\n",
      program);
}

}  // namespace

int RunPrivileged(const PrivilegedHandler& handler, std::span<const std::string> args, uid_t euid) {
  // The check comes before the call, so a non-root caller never reaches the handler, even one that
  // would fail.
  if (euid != 0) {
    log::Error("privileged subcommand refused", {{"error", kErrNotRoot.text}});
    return 1;
  }
  if (auto st = handler(args); !st) {
    log::Error("privileged subcommand failed", {{"args", ListText(args)}, {"error", st.error()}});
    return 1;
  }
  return 0;
}

std::optional<int> DispatchSubCommand(const SubCommands& commands, std::span<const std::string> argv,
                                      uid_t euid) {
  // With only the program name there is nothing to dispatch, so normal start-up follows.
  if (argv.size() < 2) return std::nullopt;
  const std::string& first = argv[1];
  // This is checked before the privileged table and has no uid check. Its status is 0 even when no
  // function is set.
  if (first == "--remove-firewall-rules") {
    if (commands.remove_firewall_rules) commands.remove_firewall_rules();
    return 0;
  }
  // The match is on exact text, so "-setup-input-access" and "--setup-input-access=uaccess" fall
  // through to ParseFlags, which rejects them with status 2.
  auto it = commands.privileged.find(first);
  if (it == commands.privileged.end()) return std::nullopt;
  // subspan(2) drops the program name and the sub-command name, so the handler gets only what
  // follows them.
  return RunPrivileged(it->second, argv.subspan(2), euid);
}

bool IsSetupExit(const Error& err) {
  return err.Is(kErrSetupNeedsRestart) || err.Is(kErrSetupCancelled) || err.Is(kErrSetupManual);
}

FlagOutcome ParseFlags(std::span<const std::string> argv) {
  // An empty argv still needs a name for the usage text.
  const std::string program = argv.empty() ? "zorvik-server" : argv[0];
  auto failed = [&](std::string err) { return FlagOutcome{std::nullopt, 2, err + "\n" + Usage(program)}; };
  Flags flags;
  for (size_t i = 1; i < argv.size(); ++i) {
    std::string_view s = argv[i];
    // For "-v rest -bogus", parsing stops at "rest", so "-bogus" is never looked at. A lone "-"
    // also stops it here.
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends parsing
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    // "---v" leaves the name "-v" and "-=v" leaves "=v"; both are bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failed(fmt::format("bad flag syntax: {}", s));
    std::optional<std::string_view> value;
    // The search starts at 1 because name[0] is known not to be '='. For example, "autostart=true"
    // gives the name "autostart" and the value "true".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = nullptr;
    if (name == "v") target = &flags.verbose;
    if (name == "autostart") target = &flags.autostart;
    // Help is tested only after no known flag matched. So "-v -help=x" gives status 0 and the
    // usage, and the -v seen before it is dropped.
    if (target == nullptr) {
      if (name == "help" || name == "h") return FlagOutcome{std::nullopt, 0, Usage(program)};
      return failed(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      *target = true;
      continue;
    }
    // "-v=maybe" fails here with the value quoted in the message.
    auto b = ParseBool(*value);
    if (!b) return failed(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
    *target = *b;
  }
  return FlagOutcome{flags, 0, ""};
}

void StartOnMainThread(const std::function<void()>& prepare, std::function<void()> work, MainLoop& loop) {
  // prepare finishes on this thread before the work thread exists.
  if (prepare) prepare();
  // Owned by this frame, which never returns: the work task ends the process itself.
  std::jthread work_task(std::move(work));
  loop.Run();
  // Run is declared [[noreturn]], so reaching this line means the loop broke that contract.
  CheckFailed(__FILE__, __LINE__, "loop.Run()", "the main loop returned");
}

void ExitProcess(int status) {
  // fflush(nullptr) flushes every open output stream. _exit then skips atexit handlers and static
  // destructors, which other live threads may still be using.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace zorvik::app
