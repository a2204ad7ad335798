// The generated scripts against golden texts, and hostile record lines that must generate nothing.
#include <gtest/gtest.h>

#include "src/firewall/internal.h"

namespace zorvik::firewall::internal {
namespace {

// The shell function each per-port add block starts with. It echoes a marker line, then appends
// its own arguments as one line to the record file. Errors from mkdir or the append are silenced,
// and `|| :` turns a failure into success, so recording can never fail the add.
const std::string kRecord =
    "record() { echo 'zorvik-added: '\"$*\"; { mkdir -p '/var/lib/zorvik-server' && "
    "echo \"$*\" >> '/var/lib/zorvik-server/firewall-rules'; } 2>/dev/null || :; }\n";

TEST(FirewallScriptTest, FirewalldAddsMissingPortsPermanentlyThenReloadsAndConfirms) {
  EXPECT_EQ(RecordFunc(), kRecord);
  // For one port, the default zone is read once. A port already in the permanent config is neither
  // added nor recorded, and any failed add exits 1. After a single reload the runtime zone is
  // queried, so the script's status is that query's.
  EXPECT_EQ(AddScript(Kind::kFirewalld, std::vector<int>{4444}),
            kRecord +
                "z=$(firewall-cmd --get-default-zone) || exit 1\n"
                "firewall-cmd --permanent --zone=\"$z\" --query-port=4444/udp >/dev/null ||\n"
                "\t{ firewall-cmd --permanent --zone=\"$z\" --add-port=4444/udp && "
                "record firewalld \"$z\" 4444/udp; } || exit 1\n"
                "firewall-cmd --reload && firewall-cmd --zone=\"$z\" --query-port=4444/udp");
  // With two ports the per-port block repeats but the reload happens once. The final queries are
  // chained with &&, so the script succeeds only if both ports are live after the reload.
  EXPECT_EQ(AddScript(Kind::kFirewalld, std::vector<int>{4444, 5353}),
            kRecord +
                "z=$(firewall-cmd --get-default-zone) || exit 1\n"
                "firewall-cmd --permanent --zone=\"$z\" --query-port=4444/udp >/dev/null ||\n"
                "\t{ firewall-cmd --permanent --zone=\"$z\" --add-port=4444/udp && "
                "record firewalld \"$z\" 4444/udp; } || exit 1\n"
                "firewall-cmd --permanent --zone=\"$z\" --query-port=5353/udp >/dev/null ||\n"
                "\t{ firewall-cmd --permanent --zone=\"$z\" --add-port=5353/udp && "
                "record firewalld \"$z\" 5353/udp; } || exit 1\n"
                "firewall-cmd --reload && firewall-cmd --zone=\"$z\" --query-port=4444/udp && "
                "firewall-cmd --zone=\"$z\" --query-port=5353/udp");
}

TEST(FirewallScriptTest, UfwAllowsEachPortUnlessItsStatusShowsIt) {
  // Each ufw block skips a port whose `ufw status` line already starts with the spec followed by
  // spaces and ALLOW. Otherwise it allows and records the port, then confirms it through a second
  // status grep.
  auto ufw = [](const std::string& spec) {
    return kRecord + "ufw status | grep -Eq '^" + spec + " +ALLOW' ||\n\t{ ufw allow " + spec +
           " && record ufw " + spec + "; } &&\nufw status | grep \"" + spec + "\" | grep -q ALLOW";
  };
  EXPECT_EQ(AddScript(Kind::kUfw, std::vector<int>{4444}), "(\n" + ufw("4444/udp") + "\n)");
  // Each port runs in its own subshell, which carries its own copy of the record function. The
  // subshells are joined by &&, so a failing port stops the ports after it.
  EXPECT_EQ(AddScript(Kind::kUfw, std::vector<int>{4444, 5353}),
            "(\n" + ufw("4444/udp") + "\n) &&\n(\n" + ufw("5353/udp") + "\n)");
}

TEST(FirewallScriptTest, NftablesInsertsAtTheHeadOfTheInputChain) {
  auto nft = [](const std::string& port) {
    // inputchain prints the family, table and chain of the first chain that hooks input in the
    // given family. The inet family is tried first, then ip, and the script exits 1 when neither
    // has one. The inserted rule is recorded with the current boot id from /proc.
    return kRecord +
           "inputchain() { nft list chains | awk -v F=\"$1\" '$1==\"table\"{f=$2;t=$3} $1==\"chain\"{n=$2} "
           "/hook input/ && f==F {print f,t,n;exit}'; }\n"
           "set -- $(inputchain inet)\n"
           "[ -n \"$3\" ] || set -- $(inputchain ip)\n"
           "[ -n \"$3\" ] || { echo 'no nftables chain hooks input; nothing to insert into' >&2; exit 1; }\n"
           "nft insert rule \"$1\" \"$2\" \"$3\" udp dport " +
           port +
           " accept &&\n"
           "record nftables \"$1\" \"$2\" \"$3\" " +
           port +
           " \"$(cat '/proc/sys/kernel/random/boot_id')\" &&\n"
           "nft list chain \"$1\" \"$2\" \"$3\" | grep -q \"udp dport " +
           port + " accept\"";
  };
  // A single port yields one subshell with no && joining.
  EXPECT_EQ(AddScript(Kind::kNftables, std::vector<int>{5353}), "(\n" + nft("5353") + "\n)");
  EXPECT_EQ(AddScript(Kind::kNftables, std::vector<int>{4444, 5353}),
            "(\n" + nft("4444") + "\n) &&\n(\n" + nft("5353") + "\n)");
}

TEST(FirewallScriptTest, IptablesInsertsAtPositionOneAndChecks) {
  auto ipt = [](const std::string& port) {
    // The rule goes in at position 1 of INPUT and is recorded with the boot id. `iptables -C` then
    // confirms it exists.
    return kRecord + "iptables -I INPUT 1 -p udp --dport " + port + " -j ACCEPT && record iptables " + port +
           " \"$(cat '/proc/sys/kernel/random/boot_id')\" && iptables -C INPUT -p udp --dport " + port +
           " -j ACCEPT";
  };
  EXPECT_EQ(AddScript(Kind::kIptables, std::vector<int>{4444}), "(\n" + ipt("4444") + "\n)");
  EXPECT_EQ(AddScript(Kind::kIptables, std::vector<int>{4444, 5353}),
            "(\n" + ipt("4444") + "\n) &&\n(\n" + ipt("5353") + "\n)");
  // Kind::kNone produces no script at all.
  EXPECT_EQ(AddScript(Kind::kNone, std::vector<int>{4444}), "");
  // The arguments are the flag, the kind's name and the ports joined by commas in the given order.
  EXPECT_EQ(OpenPortsArgs(Kind::kIptables, std::vector<int>{4444, 5353}),
            (std::vector<std::string>{"--open-firewall-ports", "iptables", "4444,5353"}));
  EXPECT_EQ(OpenPortsArgs(Kind::kFirewalld, std::vector<int>{5353}),
            (std::vector<std::string>{"--open-firewall-ports", "firewalld", "5353"}));
}

// Removal goes through this function. It uses `firewall-cmd --permanent` while the daemon answers
// `--state`, and `firewall-offline-cmd` otherwise, so ports can be removed while firewalld is
// stopped.
const std::string kFwd =
    "fwd() { if firewall-cmd --state >/dev/null 2>&1; then firewall-cmd --permanent \"$@\"; "
    "else firewall-offline-cmd \"$@\"; fi; }\n";
// A reload is issued only when firewalld is running.
const std::string kReload = "firewall-cmd --state >/dev/null 2>&1 && firewall-cmd --reload\n";

TEST(FirewallScriptTest, RemovalOfEveryKindOfRecordLine) {
  // The record mixes current-boot (b-now) and earlier-boot (b-old) runtime lines, a blank line,
  // and a ufw line padded with spaces and a tab.
  const std::string record =
      "firewalld public 4444/udp\n"
      "ufw 5353/udp\n"
      "iptables 4444 b-old\n"
      "iptables 5353 b-now\n"
      "nftables inet filter input 4444 b-now\n"
      "nftables ip zorvik.t INPUT 5353 b-old\n"
      "\n"
      "  ufw\t4444/udp  \n";
  // b-old iptables and nftables lines are skipped, and b-now ones are removed. The nftables rule
  // is deleted by the handle that `nft -a` prints last on its line. The blank line is dropped and
  // the padded ufw line is split on whitespace. The reload comes after all deletions because a
  // firewalld line was present.
  EXPECT_EQ(
      RemovalScript(record, "b-now"),
      kFwd +
          "fwd --zone=public --list-ports | tr ' ' '\\n' | grep -qx 4444/udp && "
          "fwd --zone=public --remove-port=4444/udp\n"
          "ufw delete allow 5353/udp\n"
          "iptables -D INPUT -p udp --dport 5353 -j ACCEPT\n"
          "h=$(nft -a list chain inet filter input | awk '/udp dport 4444 accept/ { print $NF; exit }'); "
          "[ -n \"$h\" ] && nft delete rule inet filter input handle \"$h\"\n"
          "ufw delete allow 4444/udp\n" +
          kReload + "exit 0\n");
}

TEST(FirewallScriptTest, RemovalOfTheExampleRecord) {
  // A firewalld line, a ufw line and an iptables line of an earlier boot.
  const std::string record = "firewalld public 4444/udp\nufw 4444/udp\niptables 4444 earlier-boot\n";
  // Only the earlier-boot iptables line generates nothing. The firewalld and ufw lines carry no
  // boot id and are always removed.
  EXPECT_EQ(RemovalScript(record, "this-boot"),
            kFwd +
                "fwd --zone=public --list-ports | tr ' ' '\\n' | grep -qx 4444/udp && "
                "fwd --zone=public --remove-port=4444/udp\n"
                "ufw delete allow 4444/udp\n" +
                kReload + "exit 0\n");
  // Without a boot id nothing of iptables or nftables is touched; no firewalld line, no reload.
  EXPECT_EQ(RemovalScript("iptables 4444 \nnftables inet f i 4444 \nufw 5353/udp\n", ""),
            kFwd + "ufw delete allow 5353/udp\nexit 0\n");
  // An empty record still defines fwd and exits 0, but issues no reload.
  EXPECT_EQ(RemovalScript("", "b"), kFwd + "exit 0\n");
}

TEST(FirewallScriptTest, HostileRecordLinesGenerateNothing) {
  // Each line breaks the record format in one way: quotes, shell metacharacters, a port above
  // 65535, tcp, a missing or extra field, an unknown kind, or a comment.
  const std::string lines[] = {
      "firewalld 'public' 4444/udp",
      "firewalld pub\"lic 4444/udp",
      "firewalld public;reboot 4444/udp",
      "firewalld $(reboot) 4444/udp",
      "firewalld public 4444/udp;reboot",
      "firewalld public 444444/udp",
      "firewalld public 4444/tcp",
      "firewalld public",
      "firewalld public 4444/udp extra",
      "ufw 4444/udp;reboot",
      "ufw '4444/udp'",
      "ufw 123456/udp",
      "ufw 4444/udp 4444/udp",
      "iptables 4444;reboot b",
      "iptables 123456 b",
      "iptables `reboot` b",
      "iptables 4444 b extra",
      "nftables inet filter input 4444",
      "nftables inet fil'ter input 4444 b",
      "nftables inet filter in;put 4444 b",
      "nftables inet filter input 123456 b",
      "nftables inet filter input $(reboot) b",
      "nftables in\"et filter input 4444 b",
      "nftables inet filter input 4444 b extra",
      "reboot",
      "# comment 4444/udp",
  };
  for (const auto& line : lines) {
    // Each line alone must produce only the prologue and `exit 0`. The streamed line names the
    // case that failed.
    EXPECT_EQ(RemovalScript(line + "\n", "b"), kFwd + "exit 0\n") << line;
  }
}

}  // namespace
}  // namespace zorvik::firewall::internal
