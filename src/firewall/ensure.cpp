// EnsureRules: which firewall manages the host, whether it lets each port in, and adding the
// rules that are missing, with the user's rights first and then through pkexec.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "src/base/file.h"
#include "src/base/text.h"
#include "src/elevate/process.h"
#include "src/firewall/firewall.h"
#include "src/firewall/internal.h"
#include "src/logging/log.h"

namespace zorvik::firewall {

std::string_view String(Kind kind) {
  switch (kind) {
    case Kind::kFirewalld:
      return "firewalld";
    case Kind::kUfw:
      return "ufw";
    case Kind::kNftables:
      return "nftables";
    case Kind::kIptables:
      return "iptables";
    case Kind::kNone:
      break;
  }
  return "none";
}

namespace internal {

std::string BootId() {
  auto text = file::ReadWholeFile(std::string(kBootIdPath));
  return text ? std::string(TrimSpace(*text)) : std::string();
}

bool RuntimeOnly(Kind kind) { return kind == Kind::kNftables || kind == Kind::kIptables; }

Error CommandError(std::string_view name, std::span<const std::string> args, const Error& cause,
                   std::string_view output) {
  return WrapAs(fmt::format("{} {}: {}: {}", name, fmt::join(args, " "), cause.Text(), TrimSpace(output)),
                cause);
}

std::string PortsText(std::span<const int> ports) { return fmt::format("[{}]", fmt::join(ports, " ")); }

}  // namespace internal

namespace {

using namespace internal;

constexpr std::string_view kUfwConf = "/etc/ufw/ufw.conf";
constexpr std::string_view kUfwRules = "/etc/ufw/user.rules";
constexpr std::string_view kServiceFile = "/usr/lib/firewalld/services/zorvik-server.xml";
constexpr std::string_view kServiceName = "zorvik-server";

struct Rule {
  std::string_view name;
  int port;
};

// One run of EnsureRules: its options with the real host access filled in, and the boot id.
class Check {
 public:
  explicit Check(const Options& options)
      : paths_(options.paths), host_(options.host), quit_(options.quit), boot_(BootId()) {
    if (!host_.read) host_.read = [this](const std::string& path) { return ReadHostFile(path); };
    if (!host_.executable)
      host_.executable = [this](const std::string& path) { return HostExecutable(path); };
  }
  Check(const Check&) = delete;
  Check& operator=(const Check&) = delete;

  void Run(int port) {
    const Rule rules[] = {{"zorvik-server", port}, {"zorvik-mdns", kMdnsPort}};
    const Kind kind = Detect();
    if (kind == Kind::kNone) return;
    log::Info("firewall: detected active firewall", {{"kind", String(kind)}});
    std::vector<int> blocked;
    for (const Rule& r : rules) {
      if (PortAllowed(kind, r.port)) {
        log::Debug("firewall: port already allowed", {{"name", r.name}, {"port", r.port}});
        continue;
      }
      log::Info("firewall: port not allowed", {{"name", r.name}, {"port", r.port}});
      // A server port of 5353 is blocked as both rules; the scripts and the privileged
      // sub-command take each port once.
      if (std::find(blocked.begin(), blocked.end(), r.port) == blocked.end()) blocked.push_back(r.port);
    }
    if (blocked.empty()) return;
    auto added = AddRules(kind, blocked);
    if (!added) {
      log::Warn("firewall: failed to add rules", {{"kind", String(kind)}, {"error", added.error()}});
      return;
    }
    log::Info("firewall: opened ports",
              {{"kind", String(kind)}, {"ports", PortsText(blocked)}, {"added", PortsText(*added)}});
    const auto path = StatePath();
    State state = ReadState(path);
    RecordPorts(state, kind, blocked, *added, boot_);
    WriteState(path, state);
  }

  Kind Detect() const {
    if (Succeeds("systemctl", {"is-active", "--quiet", "firewalld"})) return Kind::kFirewalld;
    if (UfwActive()) return Kind::kUfw;
    if (Succeeds("systemctl", {"is-active", "--quiet", "nftables"})) return Kind::kNftables;
    auto res = elevate::RunProcess(Host("iptables", {"-S", "INPUT"}, elevate::OutputMode::kCombined));
    if (!res || !res->Success()) return Kind::kNone;
    // A listing of INPUT always has its policy line; a rule, or a policy that drops, means iptables
    // filters what comes in.
    std::vector<std::string_view> lines = Split(TrimSpace(res->output), '\n');
    if (lines.size() > 1) return Kind::kIptables;
    const std::string_view policy = lines.front();
    if (policy.find("DROP") != std::string_view::npos || policy.find("REJECT") != std::string_view::npos)
      return Kind::kIptables;
    return Kind::kNone;
  }

 private:
  elevate::ProcessOptions Host(std::string_view name, const std::vector<std::string>& args,
                               elevate::OutputMode mode = elevate::OutputMode::kStdout) const {
    auto opts = elevate::HostCommand(name, args, paths_);
    opts.output = mode;
    // No time limit: a firewall tool that is slow to answer on a busy desktop is not a "no", and an
    // add killed halfway leaves the firewall half changed and the user asked for a password for
    // what was done. Only the quit ends a command early.
    opts.context = quit_;
    return opts;
  }

  // Ran and exited with status 0.
  bool Succeeds(std::string_view name, const std::vector<std::string>& args) const {
    auto res = elevate::RunProcess(Host(name, args));
    return res && res->Success();
  }

  Result<std::string> ReadHostFile(const std::string& path) const {
    if (!elevate::Sandboxed(paths_)) return file::ReadWholeFile(path);
    auto res = ZORVIK_TRY(elevate::RunProcess(Host("cat", {path})));
    ZORVIK_TRY_WRAP("cat " + path, res.Check());
    return std::move(res.output);
  }

  bool HostExecutable(const std::string& path) const {
    if (elevate::Sandboxed(paths_)) return Succeeds("test", {"-x", path});
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  }

  bool UfwActive() const {
    auto conf = host_.read(std::string(kUfwConf));
    if (!conf || !UfwConfEnabled(*conf)) return false;
    return host_.executable("/usr/sbin/ufw") || host_.executable("/usr/bin/ufw");
  }

  bool StateFileHasPort(int port) const { return StateHasPort(ReadState(StatePath()), port, boot_); }

  bool PortAllowed(Kind kind, int port) const {
    switch (kind) {
      case Kind::kFirewalld:
        return FirewalldPortAllowed(port);
      case Kind::kUfw:
        return UfwPortAllowed(port);
      case Kind::kNftables:
      case Kind::kIptables:
        return StateFileHasPort(port);
      case Kind::kNone:
        break;
    }
    return true;
  }

  bool FirewalldPortAllowed(int port) const {
    const std::string spec = fmt::format("{}/udp", port);
    auto service = host_.read(std::string(kServiceFile));
    const bool opens = service && ServiceXmlOpens(*service, port);
    // Asked without interaction: whether firewalld's configuration can be read without a password.
    const bool authorized = Succeeds(
        "pkcheck", {"-a", "org.fedoraproject.FirewallD1.config.info", "-p", std::to_string(::getpid())});
    if (authorized) {
      if (Succeeds("firewall-cmd", {"--query-port=" + spec})) {
        log::Debug("firewall: firewalld zone opens the port", {{"port", port}});
        return true;
      }
      const bool allowed =
          opens && Succeeds("firewall-cmd", {"--query-service=" + std::string(kServiceName)});
      log::Debug("firewall: firewall-cmd --query-service",
                 {{"service", kServiceName}, {"port", port}, {"allowed", allowed}});
      return allowed;
    }
    if (opens) {
      log::Debug("firewall: firewalld query needs a password; the package's service opens the port",
                 {{"service", kServiceName}, {"port", port}});
      return true;
    }
    log::Debug("firewall: firewalld query needs a password, checking state file");
    return StateFileHasPort(port);
  }

  bool UfwPortAllowed(int port) const {
    auto rules = host_.read(std::string(kUfwRules));
    if (!rules) {
      log::Debug("firewall: ufw rules not readable, checking state file",
                 {{"path", kUfwRules}, {"error", rules.error()}});
      return StateFileHasPort(port);
    }
    return UfwRulesAllow(*rules, port);
  }

  // The ports the script reports as added (found open ones are not among them).
  Result<std::vector<int>> AddRules(Kind kind, std::span<const int> ports) const {
    const std::string script = AddScript(kind, ports);
    if (script.empty()) return std::vector<int>{};
    // firewalld's permanent configuration always needs administrator rights.
    if (kind != Kind::kFirewalld) {
      const std::vector<std::string> args = {"-c", script};
      auto res = elevate::RunProcess(Host("sh", args, elevate::OutputMode::kCombined));
      if (res && res->Success()) return AddedPorts(res->output);
      Error err = res ? CommandError("sh", args, res->Check().error(), res->output)
                      : CommandError("sh", args, res.error(), "");
      log::Debug("firewall: non-elevated add failed, elevating",
                 {{"ports", PortsText(ports)}, {"error", err}});
    }
    auto outcome = elevate::Run({OpenPortsArgs(kind, ports), script}, paths_, quit_);
    if (!outcome.status) return Fail(Wrap(String(kind), outcome.status.error()));
    return AddedPorts(outcome.output);
  }

  elevate::Paths paths_;
  HostFiles host_;
  Context quit_;
  std::string boot_;
};

}  // namespace

Kind internal::Detect(const Options& options) { return Check(options).Detect(); }

void EnsureRules(int port, const Options& options) { Check(options).Run(port); }

}  // namespace zorvik::firewall
