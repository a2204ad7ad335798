// The firewall code's own pieces, shared by its files and tests; not part of its surface. The
// parsers and script builders are pure functions of their arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/firewall/firewall.h"

namespace zorvik::firewall::internal {

// The root-owned record of rules the scripts added, and where the shell reads the boot id.
inline constexpr std::string_view kRecordDir = "/var/lib/zorvik-server";
inline constexpr std::string_view kRecordPath = "/var/lib/zorvik-server/firewall-rules";
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
// What a script prints before each record line it appends.
inline constexpr std::string_view kAddedPrefix = "zorvik-added: ";
inline constexpr int kMdnsPort = 5353;

// The content of the boot id file trimmed, or "" when it cannot be read.
std::string BootId();
// nftables and iptables rules last until the next boot; their entries carry the boot id.
bool RuntimeOnly(Kind kind);

// s cut at every sep, empty pieces kept ("" gives one empty piece).
std::vector<std::string_view> Split(std::string_view s, char sep);

// ---- Patterns of record fields and arguments
// A zone, family, table or chain name: one or more of A-Z a-z 0-9 _ . -
bool IsRecordName(std::string_view s);
// One to five decimal digits.
bool IsRecordPort(std::string_view s);
// A port argument: a digit 1-9 followed by at most four digits.
bool IsPortArg(std::string_view s);
// A record port followed by "/udp".
bool IsUdpSpec(std::string_view s);

// ---- Parsers
// Whether ufw.conf says ENABLED=yes (quotes and case aside); the last ENABLED line decides.
bool UfwConfEnabled(std::string_view conf);
// low[sep high] as decimal integers, low <= port <= high.
bool PortRangeCovers(std::string_view spec, char sep, int port);
// Whether the first ufw rule tuple (user.rules) that concerns incoming UDP on port allows it.
bool UfwRulesAllow(std::string_view rules, int port);
// Whether a firewalld service file has a <port protocol="udp" port="low[-high]"> covering port.
bool ServiceXmlOpens(std::string_view xml, int port);
// The port of one record line's fields, when the line is one the add scripts write.
std::optional<int> RecordLinePort(std::span<const std::string_view> fields);
// The ports of the record lines a script echoed (after "zorvik-added: "), in order.
std::vector<int> AddedPorts(std::string_view output);

// ---- Scripts
// The `record` shell function every add script defines first.
std::string RecordFunc();
std::string FirewalldAddScript(std::span<const int> ports);
std::string UfwAddScript(int port);
std::string NftablesAddScript(int port);
std::string IptablesAddScript(int port);
// Each port's script of the kind in a subshell, chained with && so the first failure stops it.
std::string BatchScript(std::span<const int> ports, std::string (*per_port)(int));
// The add script of kind for ports; "" for kNone.
std::string AddScript(Kind kind, std::span<const int> ports);
// "--open-firewall-ports", the kind, the ports joined by ",".
std::vector<std::string> OpenPortsArgs(Kind kind, std::span<const int> ports);
// The sub-command's arguments checked: the kind and 1 to 4 distinct ports.
Result<std::pair<Kind, std::vector<int>>> ParseOpenPortsArgs(std::span<const std::string> args);
// The script that removes the record's rules; iptables and nftables lines only when boot_id is
// theirs. Lines that are not exactly what the add scripts write generate nothing.
std::string RemovalScript(std::string_view record, std::string_view boot_id);

// ---- The per-user state file
struct State {
  std::vector<std::string> opened;  // ports a script of this program added
  std::vector<std::string> found;   // ports a script found open already
  friend bool operator==(const State&, const State&) = default;
};
inline constexpr std::string_view kStateHeader = "# zorvik firewall state v2";
inline constexpr std::string_view kFoundHeader = "# Open already. The server did not add these:";

// $HOME/.config/zorvik/firewall.state, or empty when HOME is empty.
std::filesystem::path StatePath();
State ParseState(std::string_view text);
std::string FormatState(const State& state);
// Missing or unreadable: empty lists.
State ReadState(const std::filesystem::path& path);
// Replaces the file (a temporary file in its directory, mode 0600, renamed over it); failures are
// logged at Debug. Nothing for an empty path.
void WriteState(const std::filesystem::path& path, const State& state);

// "<kind>:<port>", with ":<boot id>" for nftables and iptables.
std::string StateEntry(Kind kind, int port, std::string_view boot_id);
// nftables and iptables entries only in the boot that wrote them; others with a port field.
bool StateEntryValid(std::string_view entry, std::string_view boot_id);
bool StateHasPort(const State& state, int port, std::string_view boot_id);
// After a successful add: each requested port's old entries go, and a new one goes to opened when
// the script added it, else to found.
void RecordPorts(State& state, Kind kind, std::span<const int> requested, std::span<const int> added,
                 std::string_view boot_id);

// ---- Commands
// Which firewall manages the host: the first probe that answers (firewalld, ufw, nftables, then
// the listing of iptables' INPUT chain).
Kind Detect(const Options& options);
// "<name> <args joined>: <cause>: <output trimmed>", as failed commands are reported.
Error CommandError(std::string_view name, std::span<const std::string> args, const Error& cause,
                   std::string_view output);
// A list as logs show it: "[4444 5353]".
std::string PortsText(std::span<const int> ports);

}  // namespace zorvik::firewall::internal
