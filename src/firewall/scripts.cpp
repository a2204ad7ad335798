// The shell scripts that add and remove the allow rules. They hold nothing but the firewall kind,
// validated ports and record fields, and fixed paths in single quotes: no outside text reaches the
// shell unchecked.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/base/text.h"
#include "src/elevate/elevate.h"
#include "src/firewall/internal.h"

namespace zorvik::firewall::internal {
namespace {

using elevate::ShellQuote;

// The boot id as the shell reads it when it records a rule that lasts until reboot.
std::string ShellBootId() { return "\"$(cat " + ShellQuote(kBootIdPath) + ")\""; }

// Gives the "port/udp" form that firewalld and ufw take, e.g. 5353 becomes "5353/udp".
std::string UdpSpec(int port) { return fmt::format("{}/udp", port); }

}  // namespace

// Defines a shell function named record. It prints the added prefix followed by its arguments,
// then appends the arguments as one line to the record file. Directory and write errors are
// silenced, and the trailing `|| :` makes record always succeed, so a failed write never aborts
// the add chain.
std::string RecordFunc() {
  return fmt::format(
      "record() {{ echo {}\"$*\"; {{ mkdir -p {} && echo \"$*\" >> {}; }} 2>/dev/null || :; }}\n",
      ShellQuote(kAddedPrefix), ShellQuote(kRecordDir), ShellQuote(kRecordPath));
}

// Reads the default zone once. Each port that is already in the permanent config is skipped, so
// only ports this script actually added get recorded. A failed add exits with status 1.
std::string FirewalldAddScript(std::span<const int> ports) {
  std::string s = RecordFunc();
  s += "z=$(firewall-cmd --get-default-zone) || exit 1\n";
  for (int port : ports) {
    const std::string spec = UdpSpec(port);
    s += fmt::format("firewall-cmd --permanent --zone=\"$z\" --query-port={} >/dev/null ||\n", spec);
    s += fmt::format(
        "\t{{ firewall-cmd --permanent --zone=\"$z\" --add-port={0} && record firewalld \"$z\" {0}; }} || "
        "exit 1\n",
        spec);
  }
  // Permanent changes reach the running firewall only after a reload. The chained runtime queries
  // then make the script's status fail if any port is not open.
  s += "firewall-cmd --reload";
  for (int port : ports) s += " && firewall-cmd --zone=\"$z\" --query-port=" + UdpSpec(port);
  return s;
}

// Skips the allow when a status line already starts with this spec followed by ALLOW. The final
// grep decides the exit status either way.
std::string UfwAddScript(int port) {
  const std::string spec = UdpSpec(port);
  return RecordFunc() + fmt::format(
                            "ufw status | grep -Eq '^{0} +ALLOW' ||\n"
                            "\t{{ ufw allow {0} && record ufw {0}; }} &&\n"
                            "ufw status | grep {1} | grep -q ALLOW",
                            spec, Quote(spec));
}

// inputchain prints the family, table and chain of the first chain in the given family whose line
// mentions "hook input". Family inet is tried before ip. The set -- calls load those three names
// into $1 to $3.
std::string NftablesAddScript(int port) {
  return RecordFunc() +
         "inputchain() { nft list chains | awk -v F=\"$1\" '$1==\"table\"{f=$2;t=$3} $1==\"chain\"{n=$2} "
         "/hook input/ && f==F {print f,t,n;exit}'; }\n"
         "set -- $(inputchain inet)\n"
         "[ -n \"$3\" ] || set -- $(inputchain ip)\n"
         "[ -n \"$3\" ] || { echo 'no nftables chain hooks input; nothing to insert into' >&2; exit 1; }\n" +
         fmt::format(
             "nft insert rule \"$1\" \"$2\" \"$3\" udp dport {0} accept &&\n"
             "record nftables \"$1\" \"$2\" \"$3\" {0} {1} &&\n"
             "nft list chain \"$1\" \"$2\" \"$3\" | grep -q \"udp dport {0} accept\"",
             port, ShellBootId());
}

// Puts the rule at position 1 of INPUT and records the port with the current boot id. The -C check
// then sets the exit status.
std::string IptablesAddScript(int port) {
  const std::string rule = fmt::format("-p udp --dport {} -j ACCEPT", port);
  return RecordFunc() +
         fmt::format("iptables -I INPUT 1 {0} && record iptables {1} {2} && iptables -C INPUT {0}", rule,
                     port, ShellBootId());
}

// Wraps each port's script in a subshell so its set -- and exit stay local, and joins them with &&
// so the first failure stops the rest. For example, ports {1, 2} give "(\n…1…\n) &&\n(\n…2…\n)".
// No ports give "".
std::string BatchScript(std::span<const int> ports, std::string (*per_port)(int)) {
  std::string s;
  for (int port : ports) {
    if (!s.empty()) s += " &&\n";
    s += "(\n" + per_port(port) + "\n)";
  }
  return s;
}

// firewalld gets one script for all ports, so it reloads only once.
std::string AddScript(Kind kind, std::span<const int> ports) {
  switch (kind) {
    case Kind::kFirewalld:
      return FirewalldAddScript(ports);
    case Kind::kUfw:
      return BatchScript(ports, UfwAddScript);
    case Kind::kNftables:
      return BatchScript(ports, NftablesAddScript);
    case Kind::kIptables:
      return BatchScript(ports, IptablesAddScript);
    case Kind::kNone:
      break;
  }
  return "";
}

// For example, ports {5353, 1900} become the argument "5353,1900".
std::vector<std::string> OpenPortsArgs(Kind kind, std::span<const int> ports) {
  return {"--open-firewall-ports", std::string(String(kind)), fmt::format("{}", fmt::join(ports, ","))};
}

// Turns each valid record line back into a remove command. Lines with the wrong shape or with
// fields that fail the checks are skipped. fwd uses permanent mode when the daemon is running, and
// the offline tool otherwise.
std::string RemovalScript(std::string_view record, std::string_view boot_id) {
  std::string s =
      "fwd() { if firewall-cmd --state >/dev/null 2>&1; then firewall-cmd --permanent \"$@\"; "
      "else firewall-offline-cmd \"$@\"; fi; }\n";
  bool reload = false;
  const bool this_boot_known = !boot_id.empty();
  for (std::string_view line : Split(record, '\n')) {
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 3 && f[0] == "firewalld" && IsRecordName(f[1]) && IsUdpSpec(f[2])) {
      s += fmt::format(
          "fwd --zone={0} --list-ports | tr ' ' '\\n' | grep -qx {1} && fwd --zone={0} --remove-port={1}\n",
          f[1], f[2]);
      reload = true;
    } else if (f.size() == 2 && f[0] == "ufw" && IsUdpSpec(f[1])) {
      s += fmt::format("ufw delete allow {}\n", f[1]);
    } else if (f.size() == 3 && f[0] == "iptables" && IsRecordPort(f[1])) {
      // iptables and nftables entries are undone only when the current boot id is known and equals
      // the recorded one.
      if (this_boot_known && f[2] == boot_id)
        s += fmt::format("iptables -D INPUT -p udp --dport {} -j ACCEPT\n", f[1]);
    } else if (f.size() == 6 && f[0] == "nftables" && IsRecordName(f[1]) && IsRecordName(f[2]) &&
               IsRecordName(f[3]) && IsRecordPort(f[4])) {
      if (this_boot_known && f[5] == boot_id) {
        // With -a, nft ends each rule line with its handle. awk takes the last field of the first
        // matching rule line as that handle.
        s += fmt::format(
            "h=$(nft -a list chain {0} {1} {2} | awk '/udp dport {3} accept/ {{ print $NF; exit }}'); "
            "[ -n \"$h\" ] && nft delete rule {0} {1} {2} handle \"$h\"\n",
            f[1], f[2], f[3], f[4]);
      }
    }
  }
  // Reloads only when a firewalld line was seen and the daemon is running.
  if (reload) s += "firewall-cmd --state >/dev/null 2>&1 && firewall-cmd --reload\n";
  // Ends with status 0 even if some of the removals failed.
  s += "exit 0\n";
  return s;
}

}  // namespace zorvik::firewall::internal
