// The two sub-commands that touch the firewall with administrator rights: --open-firewall-ports,
// which pkexec starts for EnsureRules, and --remove-firewall-rules, which an administrator runs
// (the program itself never does).
#include <errno.h>
#include <unistd.h>

#include <algorithm>

#include "src/base/file.h"
#include "src/elevate/process.h"
#include "src/firewall/firewall.h"
#include "src/firewall/internal.h"
#include "src/logging/log.h"

namespace zorvik::firewall {

using namespace internal;

Status OpenPorts(std::span<const std::string> args) {
  auto [kind, ports] = ZORVIK_TRY(ParseOpenPortsArgs(args));
  elevate::ProcessOptions opts;
  opts.argv = {"sh", "-c", AddScript(kind, ports)};
  // The record lines the script prints reach the caller through pkexec's output.
  opts.output = elevate::OutputMode::kInherit;
  auto res = ZORVIK_TRY(elevate::RunProcess(opts));
  return res.Check();
}

void RemoveRules(const elevate::Paths& paths) {
  const std::string path(kRecordPath);
  auto record = file::ReadWholeFile(path);
  if (!record) {
    if (record.error().Errno() == ENOENT) return;
    log::Warn("firewall: cannot read the record of added rules", {{"path", path}, {"error", record.error()}});
    return;
  }
  const std::vector<std::string> args = {"-c", RemovalScript(*record, BootId())};
  auto opts = elevate::HostCommand("sh", args, paths);
  opts.output = elevate::OutputMode::kCombined;
  auto res = elevate::RunProcess(opts);
  Status ran = res ? res->Check() : Status(Fail(res.error()));
  if (!ran) {
    log::Warn("firewall: rule removal failed",
              {{"error", CommandError("sh", args, ran.error(), res ? res->output : "")}});
  }
  if (::unlink(path.c_str()) != 0) {
    log::Warn("firewall: cannot delete the record of added rules",
              {{"path", path}, {"error", Error::FromErrno(errno, "remove " + path)}});
  }
  // Left alone when something else lives there.
  (void)::rmdir(std::string(kRecordDir).c_str());
  const auto lines = std::count(record->begin(), record->end(), '\n');
  log::Info("firewall: removed the rules that Zorvik added", {{"rules", lines}});
}

}  // namespace zorvik::firewall
