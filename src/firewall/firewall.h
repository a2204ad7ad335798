// Firewall rules that let devices reach the server: UDP on the server's own port and on 5353
// (mDNS). Once per run the application calls EnsureRules on a thread of its own; it finds the
// host's firewall (firewalld, ufw, nftables, iptables), checks whether each port gets in and, for
// those that do not, runs a generated shell script that adds an allow rule, first with the user's
// rights and then (always, for firewalld) as root through pkexec. Ports the scripts report are
// kept in ~/.config/zorvik/firewall.state; every rule added as root is appended to the root-owned
// record /var/lib/zorvik-server/firewall-rules, from which `zorvik-server --remove-firewall-rules`
// takes them out again.
//
//   firewall::EnsureRules(4444);                      // the desktop server, result only logged
//   return firewall::OpenPorts(args);                 // --open-firewall-ports, as root
//   firewall::RemoveRules();                          // --remove-firewall-rules
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/elevate/elevate.h"

namespace zorvik::firewall {

enum class Kind { kNone = 0, kFirewalld = 1, kUfw = 2, kNftables = 3, kIptables = 4 };
// "none", "firewalld", "ufw", "nftables", "iptables": in logs, state entries and sub-command
// arguments.
std::string_view String(Kind kind);

// Every refusal of --open-firewall-ports wraps this: "invalid arguments: ...".
inline constexpr ErrorKind kErrInvalidArgs{"invalid arguments"};

// How files and executables on the host are looked at. Empty members take the real ones: outside
// a Flatpak sandbox the file itself and its mode bits, inside it `cat` and `test -x` on the host.
struct HostFiles {
  std::function<Result<std::string>(const std::string& path)> read;
  std::function<bool(const std::string& path)> executable;
};

struct Options {
  // The sandbox marker and what elevation runs (the installed program or a shell script).
  elevate::Paths paths;
  HostFiles host;
  // The program's quit: kills a command that runs and stops the wait for the elevated add
  // (which goes on by itself), so the check returns at once.
  Context quit = Context::Background();
};

// Detects the firewall and opens the server's port and 5353 where they are not let in. Blocks
// while commands run (each until it ends, however slow) and while the user answers the
// authentication dialog, until options.quit ends. Every outcome is a log record; nothing is
// reported to the caller.
void EnsureRules(int port, const Options& options = {});

// --open-firewall-ports <firewall> <port>[,<port>...]: validates the arguments and runs that
// firewall's add script with `sh -c`, its output going to this process's own. Run as root, so its
// rules are recorded in the root-owned record.
Status OpenPorts(std::span<const std::string> args);

// --remove-firewall-rules: removes the rules listed in the root-owned record (iptables and
// nftables ones only in the boot that added them), then deletes the record and its directory.
// Failures are logged at Warn; a missing record does nothing and logs nothing.
void RemoveRules(const elevate::Paths& paths = {});

}  // namespace zorvik::firewall
