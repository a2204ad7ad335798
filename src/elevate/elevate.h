// Privilege elevation: running the few set-up steps that need administrator rights (udev rules,
// group membership, the /dev/uinput access list, firewall rules) through polkit's pkexec, and
// saying beforehand whether that can work here.
//
// An Op carries one step in two equivalent forms. When this is the installed program and its
// polkit policy is installed, pkexec re-runs the program itself with the privileged sub-command
// (Op::args); otherwise pkexec runs Op::script with `sh -c`. Inside a Flatpak sandbox every host
// command goes through `flatpak-spawn --host`, and the policy is never used.
//
//   if (auto st = elevate::Available(); !st && st.error().Is(elevate::kUnavailable)) ... offer a
//   command to run by hand ...
//   auto outcome = elevate::Run(op);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/elevate/process.h"

namespace zorvik::elevate {

// One privileged step: the arguments after the program's path for its privileged sub-command,
// and a shell script for `sh -c` that does the same.
struct Op {
  std::vector<std::string> args;
  std::string script;
};

// Elevation cannot work here. Errors of this kind read "privilege elevation unavailable: <reason>"
// and carry an Unavailable payload whose reason is a sentence for the user.
inline constexpr ErrorKind kUnavailable{"privilege elevation unavailable"};
struct Unavailable {
  std::string reason;
};
Error MakeUnavailable(std::string reason);

inline constexpr std::string_view kReasonNoPkexec =
    "This system has no pkexec (part of polkit), so Zorvik cannot ask for administrator rights on your "
    "behalf.";
inline constexpr std::string_view kReasonNoAgent =
    "No polkit authentication agent is running in this session, so Zorvik cannot ask for administrator "
    "rights on your behalf.";
inline constexpr std::string_view kReasonNoFlatpakSpawn =
    "This Flatpak build is missing flatpak-spawn, so it cannot reach the host.";
inline constexpr std::string_view kReasonHostDenied =
    "Zorvik is running in a Flatpak sandbox and is not permitted to run commands on the host.";

// The fixed places elevation looks at. Tests point them into temporary directories.
struct Paths {
  std::string sandbox_marker = "/.flatpak-info";
  std::string installed_program = "/usr/bin/zorvik-server";
  std::string policy = "/usr/share/polkit-1/actions/com.vantrel.Zorvik.policy";
  // Resolved (symbolic links followed) to find the running executable.
  std::string running_executable = "/proc/self/exe";
};

// Whether the program runs inside a Flatpak sandbox; looked at afresh on every call.
bool Sandboxed(const Paths& paths = {});

// name and args, or "flatpak-spawn", "--host", name, args inside the sandbox.
std::vector<std::string> HostArgv(std::string_view name, const std::vector<std::string>& args,
                                  const Paths& paths = {});
// A command ready to run from HostArgv: the program found on PATH, the environment inherited,
// standard output collected.
ProcessOptions HostCommand(std::string_view name, const std::vector<std::string>& args,
                           const Paths& paths = {});
// Runs HostCommand and returns its standard output trimmed of white space; a failure (not found,
// non-zero exit) is "<name>: <cause>".
Result<std::string> HostOutput(std::string_view name, const std::vector<std::string>& args,
                               const Paths& paths = {});

// Whether pkexec should re-run the installed program (rather than a shell script): never when
// sandboxed; only when the running executable, links resolved, is exactly the installed program
// and the policy file exists.
bool UsePolicy(const Paths& paths = {});
// The command line that runs op with administrator rights.
std::vector<std::string> OpArgv(const Op& op, const Paths& paths = {});

// What Run gives back: the combined standard output and error of the command (in every case),
// and whether it worked.
struct RunOutcome {
  std::string output;
  Status status;
};
// Runs op through pkexec and waits for it (the user may take a while to type the password) until
// `quit` ends: then the wait stops at once with kCanceled and pkexec is left to finish on its own
// (it is reaped when it ends):
//   - the program to start is missing: kUnavailable, no-pkexec reason;
//   - any other failure whose output mentions "authentication agent" (any letter case):
//     kUnavailable, no-agent reason;
//   - any other failure: "pkexec: <failure>\n<output trimmed>".
// Never retries.
RunOutcome Run(const Op& op, const Paths& paths = {}, const Context& quit = Context::Background());

// Nothing when elevation can be tried here, otherwise a kUnavailable error with its reason.
Status Available(const Paths& paths = {});

// s in single quotes for the shell, each single quote inside written as '\''.
std::string ShellQuote(std::string_view s);
// What the user pastes into a terminal when elevation is unavailable: "sudo sh -c " and the
// script, shell-quoted.
std::string ManualCommand(std::string_view script);

}  // namespace zorvik::elevate
