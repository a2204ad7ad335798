/*
 * Works out how to run the privileged set-up steps. It detects the Flatpak sandbox by its marker
 * file and puts `flatpak-spawn --host` in front of host commands there. It then picks either
 * re-running the installed program under pkexec or running the Op's shell script under pkexec. Run
 * executes that command line and turns a missing program or an authentication-agent complaint into
 * kUnavailable errors. Available checks the same requirements before anything runs. Every check
 * reads the filesystem afresh, so the results follow files created or removed between calls.
 * ShellQuote and ManualCommand build the sudo line the user can paste when elevation cannot work.
 */
#include "src/elevate/elevate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "src/base/text.h"

namespace zorvik::elevate {
namespace {

// Lowers ASCII letters one byte at a time; the cast to unsigned char keeps bytes above 127 a valid
// argument to tolower.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The error_code overload makes an unreadable or missing path count as absent instead of throwing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

Error MakeUnavailable(std::string reason) {
  // The text gets the kind's prefix, while the payload keeps the bare reason so callers can show
  // the sentence alone.
  std::string text = fmt::format("{}: {}", kUnavailable.text, reason);
  return WrapKind(kUnavailable, std::move(text), Error::WithPayload(reason, Unavailable{reason}));
}

bool Sandboxed(const Paths& paths) { return Exists(paths.sandbox_marker); }

std::vector<std::string> HostArgv(std::string_view name, const std::vector<std::string>& args,
                                  const Paths& paths) {
  std::vector<std::string> argv;
  if (Sandboxed(paths)) {
    argv.emplace_back("flatpak-spawn");
    argv.emplace_back("--host");
  }
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessOptions HostCommand(std::string_view name, const std::vector<std::string>& args, const Paths& paths) {
  ProcessOptions opts;
  opts.argv = HostArgv(name, args, paths);
  opts.output = OutputMode::kStdout;
  return opts;
}

Result<std::string> HostOutput(std::string_view name, const std::vector<std::string>& args,
                               const Paths& paths) {
  auto res = RunProcess(HostCommand(name, args, paths));
  if (!res) return Fail(Wrap(name, res.error()));
  if (auto st = res->Check(); !st) return Fail(Wrap(name, st.error()));
  return std::string(TrimSpace(res->output));
}

bool UsePolicy(const Paths& paths) {
  if (Sandboxed(paths)) return false;
  std::error_code ec;
  // canonical follows symbolic links and fails on a missing path, which sets ec. A link to the
  // installed program resolves to its path, but a copy elsewhere resolves to its own path and is
  // refused.
  auto self = std::filesystem::canonical(paths.running_executable, ec);
  if (ec || self.string() != paths.installed_program) return false;
  return Exists(paths.policy);
}

std::vector<std::string> OpArgv(const Op& op, const Paths& paths) {
  std::vector<std::string> args;
  if (UsePolicy(paths)) {
    args.push_back(paths.installed_program);
    args.insert(args.end(), op.args.begin(), op.args.end());
  } else {
    // The whole script is one argument to `sh -c`, so it needs no quoting here.
    args = {"sh", "-c", op.script};
  }
  // Both forms get pkexec in front, and inside the sandbox HostArgv adds `flatpak-spawn --host`
  // before pkexec.
  return HostArgv("pkexec", args, paths);
}

RunOutcome Run(const Op& op, const Paths& paths, const Context& quit) {
  ProcessOptions opts;
  opts.argv = OpArgv(op, paths);
  opts.output = OutputMode::kCombined;
  opts.context = quit;
  // When quit ends, the wait stops but pkexec keeps running, so a password prompt the user is
  // answering is not killed.
  opts.leave_running_on_cancel = true;
  auto res = RunProcess(opts);
  if (!res) {
    // A missing program can show up either as kNotFound or as a plain ENOENT, and both mean the
    // first program of the command line is absent. Inside the sandbox that is flatpak-spawn, yet
    // it is still reported with the no-pkexec reason.
    if (res.error().Is(kNotFound)) return {"", Fail(MakeUnavailable(std::string(kReasonNoPkexec)))};
    if (res.error().Errno() == ENOENT) return {"", Fail(MakeUnavailable(std::string(kReasonNoPkexec)))};
    return {"", Fail(Wrap("pkexec", res.error()))};
  }
  RunOutcome outcome{res->output, {}};
  // This is checked before the exit status, because an abandoned run has no meaningful status.
  if (res->abandoned) {
    outcome.status = Fail(Error(kCanceled, "pkexec: stopped waiting, the program is quitting"));
    return outcome;
  }
  auto st = res->Check();
  if (st) return outcome;
  // The output is only searched after a failure, and it is lowered first, so "No AUTHENTICATION
  // Agent found" matches too.
  if (Lower(res->output).find("authentication agent") != std::string::npos) {
    outcome.status = Fail(MakeUnavailable(std::string(kReasonNoAgent)));
    return outcome;
  }
  // WrapAs keeps the kind of the exit error (kExitFailure for a non-zero exit), so callers can
  // still test it.
  outcome.status =
      Fail(WrapAs(fmt::format("pkexec: {}\n{}", st.error().Text(), TrimSpace(res->output)), st.error()));
  return outcome;
}

Status Available(const Paths& paths) {
  if (Sandboxed(paths)) {
    // The checks run in order: flatpak-spawn on PATH, then whether the host runs a harmless `true`
    // at all, then whether the host has pkexec.
    if (!LookPath("flatpak-spawn")) return Fail(MakeUnavailable(std::string(kReasonNoFlatpakSpawn)));
    if (!HostOutput("true", {}, paths)) return Fail(MakeUnavailable(std::string(kReasonHostDenied)));
    if (HostOutput("sh", {"-c", "command -v pkexec"}, paths)) return {};
    return Fail(MakeUnavailable(std::string(kReasonNoPkexec)));
  }
  if (LookPath("pkexec")) return {};
  return Fail(MakeUnavailable(std::string(kReasonNoPkexec)));
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Ends the quoted run, adds an escaped quote, and opens a new run; "it's" becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ManualCommand(std::string_view script) { return "sudo sh -c " + ShellQuote(script); }

}  // namespace zorvik::elevate
