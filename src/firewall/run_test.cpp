// The scripts, the privileged sub-commands of the real executable and EnsureRules, run for real as
// root with the real nft, iptables (nf_tables) and ufw, inside the test's own network and mount
// namespaces (firewall_testing.h); firewalld, systemd, polkit and Flatpak are stand-ins.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "src/base/text.h"
#include "src/firewall/firewall.h"
#include "src/firewall/firewall_testing.h"
#include "src/firewall/internal.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::firewall {
namespace {

namespace fs = std::filesystem;
using internal::AddScript;
using test::CurrentBootId;
using testing::LogCapture;
using Ports = std::vector<int>;

// The path of the built server executable, fixed when the test is compiled.
const std::string kServer = ZORVIK_SERVER_BINARY;
// Shell set-up for an inet table zt whose chain input hooks incoming traffic; several tests build
// on it.
const std::string kInetInput =
    "nft add table inet zt && nft add chain inet zt input '{ type filter hook input priority 0; }'";
// The file where the add scripts record the rules they added; removal reads and then deletes it.
const std::string kRecordPath = "/var/lib/zorvik-server/firewall-rules";

// Overlapping hits are counted, since the search resumes one character after each hit:
// Count("aaa", "aa") is 2.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool Has(const std::string& haystack, const std::string& needle) { return Count(haystack, needle) > 0; }

// The position of the first call that begins with prefix, or npos.
size_t CallIndex(const std::vector<std::string>& calls, const std::string& prefix) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with(prefix)) return i;
  }
  return std::string::npos;
}

bool HasCall(const std::vector<std::string>& calls, const std::string& prefix) {
  return CallIndex(calls, prefix) != std::string::npos;
}

// Runs add scripts straight in the rig's shell, without the sub-command or pkexec in between.
class FirewallScriptRunTest : public test::RigTest {
 protected:
  testing::ChildResult RunAdd(Kind kind, const Ports& ports) { return rig().Sh(AddScript(kind, ports)); }
};

TEST_F(FirewallScriptRunTest, NftablesFindsTheInputChainInsertsRecordsAndConfirms) {
  // The boot id ends each nftables record line, so the expected lines need a non-empty one.
  const std::string boot = CurrentBootId();
  ASSERT_FALSE(boot.empty());
  struct Case {
    std::string what;
    std::string setup;
    std::string chain;  // family, table and chain the rule goes to
  };
  // The cases decide which chain is chosen. The inet table wins when it hooks input. An ip table
  // is used when alone, or when the inet table only hooks forward.
  const Case cases[] = {
      {"an inet table before an ip table",
       "nft add table ip zf && nft add chain ip zf inp '{ type filter hook input priority 0; }' && " +
           kInetInput,
       "inet zt input"},
      {"an ip table alone",
       "nft add table ip zf && nft add chain ip zf inp '{ type filter hook input priority 0; }'",
       "ip zf inp"},
      {"an inet table without an input hook",
       "nft add table inet zt && nft add chain inet zt forw '{ type filter hook forward priority 0; }' && "
       "nft add table ip zf && nft add chain ip zf inp '{ type filter hook input priority 0; }'",
       "ip zf inp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh rig so the previous case's tables cannot be found.
    ASSERT_NO_FATAL_FAILURE(Reset());
    // A tcp rule already in the chain shows where the new rules land.
    rig().MustSh(c.setup + " && nft add rule " + c.chain + " tcp dport 22 accept");
    auto r = RunAdd(Kind::kNftables, {4444, 5353});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string line4444 = fmt::format("nftables {} 4444 {}", c.chain, boot);
    const std::string line5353 = fmt::format("nftables {} 5353 {}", c.chain, boot);
    // Each port's record line is echoed with the prefix, in the order the ports were given.
    EXPECT_EQ(r.out, "zorvik-added: " + line4444 + "\nzorvik-added: " + line5353 + "\n");
    EXPECT_EQ(internal::AddedPorts(r.out), (Ports{4444, 5353}));
    EXPECT_EQ(rig().Record(), line4444 + "\n" + line5353 + "\n");
    // Inserted at the head: before the rule that was there.
    const std::string listing = rig().MustSh("nft list chain " + c.chain);
    const size_t at4444 = listing.find("udp dport 4444 accept");
    const size_t at5353 = listing.find("udp dport 5353 accept");
    const size_t at22 = listing.find("tcp dport 22 accept");
    ASSERT_NE(at4444, std::string::npos) << listing;
    ASSERT_NE(at5353, std::string::npos) << listing;
    // 4444 and then 5353 are each inserted at the head, so 5353 ends up first and both precede the
    // earlier tcp rule.
    EXPECT_LT(at5353, at4444) << listing;
    EXPECT_LT(at4444, at22) << listing;
  }
}

// With only an output hook there is nothing to insert into. The script exits 1 with its message on
// stderr, writes no record and leaves the ruleset unchanged.
TEST_F(FirewallScriptRunTest, NftablesWithoutAnInputChainFails) {
  rig().MustSh(
      "nft add table inet zt && nft add chain inet zt out '{ type filter hook output priority 0; }'");
  const std::string before = rig().MustSh("nft list ruleset");
  auto r = RunAdd(Kind::kNftables, {4444});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "no nftables chain hooks input; nothing to insert into\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rig().Record(), std::nullopt);
  EXPECT_EQ(rig().MustSh("nft list ruleset"), before);
}

// Two runs show the iptables script inserts without looking for an equal rule and echoes each
// insertion.
TEST_F(FirewallScriptRunTest, IptablesInsertsAtTheHeadEachTime) {
  const std::string boot = CurrentBootId();
  rig().MustSh("iptables -A INPUT -p tcp --dport 22 -j ACCEPT");
  for (int run = 0; run < 2; ++run) {
    auto r = RunAdd(Kind::kIptables, {4444});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "zorvik-added: iptables 4444 " + boot + "\n");
  }
  // Run twice, the rule is there twice; no search for an equal rule comes first.
  EXPECT_EQ(rig().MustSh("iptables -S INPUT"),
            "-P INPUT ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 4444 -j ACCEPT\n"
            "-A INPUT -p udp -m udp --dport 4444 -j ACCEPT\n"
            "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n");
  // The record also gets one line per insertion.
  EXPECT_EQ(rig().Record(), "iptables 4444 " + boot + "\niptables 4444 " + boot + "\n");
}

// With ufw the second run finds the allow already in place. It makes no ufw allow call, echoes no
// line and leaves the record as it was.
TEST_F(FirewallScriptRunTest, UfwAllowsOnceAndFindsItTheSecondTime) {
  rig().MustSh("ufw --force enable");
  auto first = RunAdd(Kind::kUfw, {4444});
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(Has(first.out, "zorvik-added: ufw 4444/udp\n")) << first.out;
  EXPECT_EQ(rig().Record(), "ufw 4444/udp\n");
  // The rule file ufw wrote is read back through the tuple parser.
  EXPECT_TRUE(internal::UfwRulesAllow(testing::ReadFile("/etc/ufw/user.rules"), 4444));
  EXPECT_TRUE(HasCall(rig().Calls(), "ufw allow 4444/udp"));

  rig().ClearCalls();
  auto second = RunAdd(Kind::kUfw, {4444});
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_FALSE(Has(second.out, "zorvik-added")) << second.out;
  EXPECT_FALSE(HasCall(rig().Calls(), "ufw allow")) << fmt::format("{}", fmt::join(rig().Calls(), "\n"));
  EXPECT_EQ(rig().Record(), "ufw 4444/udp\n");
  // The machine's own configuration was never touched: the namespace has a copy.
  EXPECT_TRUE(Has(testing::ReadFile("/etc/ufw/ufw.conf"), "ENABLED=yes"));
}

// 5353 is permanently open beforehand, so the script only queries it. 4444 is added to both the
// permanent and the runtime configuration, and only 4444 is recorded.
TEST_F(FirewallScriptRunTest, FirewalldRecordsWhatItAddsToTheDefaultZone) {
  rig().SetFirewalldPorts(true, {"5353/udp"});
  auto r = RunAdd(Kind::kFirewalld, {4444, 5353});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "zorvik-added: firewalld public 4444/udp\n")) << r.out;
  EXPECT_EQ(internal::AddedPorts(r.out), Ports{4444});
  EXPECT_EQ(rig().Record(), "firewalld public 4444/udp\n");
  // FirewalldPorts(true) reads the permanent configuration and FirewalldPorts(false) the runtime
  // one.
  EXPECT_EQ(rig().FirewalldPorts(true), (std::vector<std::string>{"5353/udp", "4444/udp"}));
  EXPECT_EQ(rig().FirewalldPorts(false), (std::vector<std::string>{"5353/udp", "4444/udp"}));
  // The last call shows 5353 was only queried in the zone, never added.
  EXPECT_EQ(rig().Calls().back(), "firewall-cmd --zone=public --query-port=5353/udp");

  // A zone that cannot be named stops the script before anything is added.
  ASSERT_NO_FATAL_FAILURE(Reset());
  // With firewall-cmd failing, the script stops at its first call, the default-zone lookup, and
  // records nothing.
  rig().Fail("firewall-cmd");
  auto failed = RunAdd(Kind::kFirewalld, {4444});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(rig().Calls(), std::vector<std::string>{"firewall-cmd --get-default-zone"});
  EXPECT_EQ(rig().Record(), std::nullopt);
}

// All four kinds add rules first; removal then gets their record plus two lines of another boot.
TEST_F(FirewallScriptRunTest, RemovalDeletesTheRecordedRulesOfThisBoot) {
  const std::string boot = CurrentBootId();
  rig().MustSh("ufw --force enable");
  rig().MustSh(kInetInput);
  rig().FirewalldRunning();
  ASSERT_EQ(RunAdd(Kind::kNftables, {4444}).exit_code, 0);
  ASSERT_EQ(RunAdd(Kind::kIptables, {5353}).exit_code, 0);
  ASSERT_EQ(RunAdd(Kind::kUfw, {4444}).exit_code, 0);
  ASSERT_EQ(RunAdd(Kind::kFirewalld, {4444}).exit_code, 0);
  // Rules of another boot with the same numbers stay: their lines are skipped.
  rig().MustSh(
      "iptables -A INPUT -p udp --dport 7000 -j ACCEPT && nft insert rule inet zt input udp dport 7001 "
      "accept");
  std::string record = *rig().Record();
  // These lines name rules that exist but carry a different boot, so the removal script must leave
  // those rules in place.
  record += "iptables 7000 another-boot\nnftables inet zt input 7001 another-boot\n";

  rig().ClearCalls();
  // Removal runs directly in the rig's shell with the current boot id.
  auto r = rig().Sh(internal::RemovalScript(record, boot));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto calls = rig().Calls();
  const std::string nft = rig().MustSh("nft list chain inet zt input");
  EXPECT_FALSE(Has(nft, "udp dport 4444 accept")) << nft;
  EXPECT_TRUE(Has(nft, "udp dport 7001 accept")) << nft;
  const std::string ipt = rig().MustSh("iptables -S INPUT");
  EXPECT_FALSE(Has(ipt, "--dport 5353")) << ipt;
  EXPECT_TRUE(Has(ipt, "--dport 7000")) << ipt;
  const std::string ufw = rig().MustSh("ufw status");
  EXPECT_FALSE(Has(ufw, "4444/udp")) << ufw;
  EXPECT_FALSE(internal::UfwRulesAllow(testing::ReadFile("/etc/ufw/user.rules"), 4444));
  // firewalld's permanent configuration loses the port through a permanent removal call, and a
  // reload is the last call.
  EXPECT_TRUE(rig().FirewalldPorts(true).empty());
  EXPECT_TRUE(HasCall(calls, "firewall-cmd --permanent --zone=public --remove-port=4444/udp"));
  EXPECT_EQ(calls.back(), "firewall-cmd --reload");

  // With firewalld stopped, the permanent configuration goes through firewall-offline-cmd.
  ASSERT_NO_FATAL_FAILURE(Reset());
  rig().SetFirewalldPorts(true, {"4444/udp", "5353/udp"});
  // Only the recorded 5353 goes; 4444, never recorded, stays in the permanent configuration.
  auto offline = rig().Sh(internal::RemovalScript("firewalld public 5353/udp\n", boot));
  EXPECT_EQ(offline.exit_code, 0);
  EXPECT_EQ(rig().FirewalldPorts(true), std::vector<std::string>{"4444/udp"});
  EXPECT_TRUE(HasCall(rig().Calls(), "firewall-offline-cmd --zone=public --remove-port=5353/udp"));
  EXPECT_FALSE(HasCall(rig().Calls(), "firewall-cmd --reload"));
}

// ---- The privileged sub-commands through the real executable, as root in the namespaces

class FirewallCommandTest : public test::RigTest {
 protected:
  // Runs the real server executable followed by args, as an unprivileged user when as_nobody is
  // set, with the rig's environment and the test time limit.
  testing::ChildResult Exe(std::vector<std::string> args, bool as_nobody = false) {
    args.insert(args.begin(), kServer);
    testing::ChildOptions opts;
    opts.argv = as_nobody ? testing::AsNobody(args) : args;
    opts.env = rig().Env(true);
    opts.timeout = test::kChildTimeLimit;
    return testing::RunChild(opts);
  }
};

// One open and two removals. The first removal takes out the rules, the record and its now empty
// directory. The second finds no record and does nothing.
TEST_F(FirewallCommandTest, OpenPortsAddsTheRulesAndRemoveRulesTakesThemOut) {
  const std::string boot = CurrentBootId();
  rig().MustSh(kInetInput);
  auto open = Exe({"--open-firewall-ports", "nftables", "4444,5353"});
  EXPECT_EQ(open.exit_code, 0) << open.out << open.err;
  const std::string lines =
      fmt::format("nftables inet zt input 4444 {0}\nnftables inet zt input 5353 {0}\n", boot);
  EXPECT_EQ(open.out, fmt::format("zorvik-added: nftables inet zt input 4444 {0}\n"
                                  "zorvik-added: nftables inet zt input 5353 {0}\n",
                                  boot));
  // The record holds the echoed lines without their prefix.
  EXPECT_EQ(rig().Record(), lines);
  std::string chain = rig().MustSh("nft list chain inet zt input");
  EXPECT_TRUE(Has(chain, "udp dport 4444 accept") && Has(chain, "udp dport 5353 accept")) << chain;
  // The record's directory holds the record alone, made by root's shell.
  struct stat st {};
  // The record's directory is made by the script's root shell, so root owns it.
  ASSERT_EQ(::stat("/var/lib/zorvik-server", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  auto remove = Exe({"--remove-firewall-rules"});
  EXPECT_EQ(remove.exit_code, 0) << remove.err;
  // rules=2 is the count of newline characters in the record.
  EXPECT_TRUE(Has(remove.err, "INFO firewall: removed the rules that Zorvik added rules=2\n")) << remove.err;
  chain = rig().MustSh("nft list chain inet zt input");
  EXPECT_FALSE(Has(chain, "udp dport")) << chain;
  EXPECT_FALSE(fs::exists(kRecordPath));
  EXPECT_FALSE(fs::exists("/var/lib/zorvik-server"));

  // No record: nothing to do, nothing said, still status 0.
  rig().ClearCalls();
  // With no record file RemoveRules returns on ENOENT before running anything or logging.
  auto again = Exe({"--remove-firewall-rules"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(rig().Calls().empty());
}

TEST_F(FirewallCommandTest, RemoveRulesLogsFailuresAndStillDeletesTheRecord) {
  // A line that is no rule still counts; the directory stays when something else lives there.
  testing::WriteFile(kRecordPath, "ufw 4444/udp\nnonsense\n");
  testing::WriteFile("/var/lib/zorvik-server/other", "");
  rig().Fail("ufw");
  auto r = Exe({"--remove-firewall-rules"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Has(r.err, "firewall: removed the rules that Zorvik added rules=2")) << r.err;
  EXPECT_FALSE(Has(r.err, "WARN")) << "the script's own status is 0: " << r.err;
  EXPECT_FALSE(fs::exists(kRecordPath));
  // rmdir leaves the directory because another file lives in it.
  EXPECT_TRUE(fs::exists("/var/lib/zorvik-server/other"));

  // A record that cannot be read is left where it is.
  fs::create_directories(kRecordPath);
  auto unreadable = Exe({"--remove-firewall-rules"});
  EXPECT_EQ(unreadable.exit_code, 0);
  EXPECT_TRUE(Has(unreadable.err, "WARN firewall: cannot read the record of added rules path=" + kRecordPath +
                                      " error=\"read " + kRecordPath + ": is a directory\""))
      << unreadable.err;
  EXPECT_TRUE(fs::is_directory(kRecordPath));
}

// Every refusal exits 1, logs the argument error, prints nothing on stdout and runs no command;
// the ruleset and the record stay untouched.
TEST_F(FirewallCommandTest, RefusalsExitOneAndRunNothing) {
  rig().MustSh(kInetInput);
  const std::string before = rig().MustSh("nft list ruleset");
  rig().ClearCalls();
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // The expected texts are in the log's quoted attribute form, so inner quotes appear escaped.
  const Case cases[] = {
      {{"nftables"}, "error=\"invalid arguments: want <firewall> <port>[,<port>]\""},
      {{"nftables", "4444", "5353"}, "error=\"invalid arguments: want <firewall> <port>[,<port>]\""},
      {{"none", "4444"}, "error=\"invalid arguments: unknown firewall \\\"none\\\"\""},
      {{"nftables", "4444,4444"}, "error=\"invalid arguments: port 4444 twice\""},
      {{"nftables", "1,2,3,4,5"}, "error=\"invalid arguments: more than 4 ports\""},
      {{"nftables", "0"}, "error=\"invalid arguments: port \\\"0\\\"\""},
      {{"nftables", "04444"}, "error=\"invalid arguments: port \\\"04444\\\"\""},
      {{"nftables", "70000"}, "error=\"invalid arguments: port \\\"70000\\\"\""},
      {{"nftables", "4444;reboot"}, "error=\"invalid arguments: port \\\"4444;reboot\\\"\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--open-firewall-ports"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Exe(args);
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.exit_code, 1) << label << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "ERROR privileged subcommand failed")) << label << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.text)) << label << "\n" << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
  // An ordinary user is refused before anything is looked at.
  auto nobody = Exe({"--open-firewall-ports", "nftables", "4444"}, true);
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_TRUE(
      Has(nobody.err,
          "ERROR privileged subcommand refused error=\"this subcommand runs as root, through pkexec\""))
      << nobody.err;
  EXPECT_TRUE(rig().Calls().empty()) << fmt::format("{}", fmt::join(rig().Calls(), "\n"));
  EXPECT_EQ(rig().MustSh("nft list ruleset"), before);
  EXPECT_EQ(rig().Record(), std::nullopt);
}

// No input chain exists here, so the script exits 1 and its stderr message appears beside the
// command's error record.
TEST_F(FirewallCommandTest, AFailingScriptIsTheCommandsFailure) {
  // No chain hooks input: the script's message reaches standard error, and the status is 1.
  auto r = Exe({"--open-firewall-ports", "nftables", "4444"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "no nftables chain hooks input; nothing to insert into\n")) << r.err;
  EXPECT_TRUE(
      Has(r.err, "ERROR privileged subcommand failed args=\"[nftables 4444]\" error=\"exit status 1\""))
      << r.err;
}

// ---- EnsureRules

class EnsureRulesTest : public test::RigTest {
 protected:
  // A temporary HOME for each test keeps state files apart; the boot id is read once for the
  // expected entries.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::RigTest::SetUp());
    home_.emplace();
    boot_ = CurrentBootId();
  }
  void TearDown() override {
    home_.reset();
    test::RigTest::TearDown();
  }
  // Where EnsureRules keeps its state under the temporary HOME.
  fs::path StateFile() const { return home_->ConfigDir() / "firewall.state"; }
  // A missing file reads as empty text, so tests can compare it with an empty string.
  std::string State() const { return fs::exists(StateFile()) ? testing::ReadFile(StateFile()) : ""; }
  // Elevation re-runs the built executable as the installed program.
  Options Installed() const {
    Options o;
    // The sandbox marker names a file that is never created, so no sandbox is found.
    o.paths.sandbox_marker = (policy_dir_ / "no-flatpak-info").string();
    // installed_program and running_executable name the same binary. As the installed-program test
    // shows, elevation then runs the program's own sub-command instead of a shell script.
    o.paths.installed_program = fs::canonical(kServer).string();
    o.paths.running_executable = kServer;
    o.paths.policy = (policy_dir_ / "com.vantrel.Zorvik.policy").string();
    // The policy file only has to exist; its content is minimal.
    testing::WriteFile(o.paths.policy, "<policyconfig/>\n");
    return o;
  }
  std::string Joined() const { return fmt::format("{}", fmt::join(rig().Calls(), "\n")); }

  std::optional<testing::ScopedHome> home_;
  testing::TempDir policy_dir_;
  std::string boot_;
};

// The calls EnsureRules makes when it finds no firewall, in order. Reading the ufw configuration
// is not among them.
const std::vector<std::string> kProbes = {"systemctl is-active --quiet firewalld",
                                          "systemctl is-active --quiet nftables", "iptables -S INPUT"};

// With no firewall there are only the probes, no log record and no state file.
TEST_F(EnsureRulesTest, NoFirewallRunsOnlyTheProbesAndSaysNothing) {
  LogCapture logs;
  EnsureRules(4444);
  EXPECT_EQ(rig().Calls(), kProbes);
  EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
  EXPECT_FALSE(fs::exists(StateFile()));
}

// Detection order: an active firewalld unit first, then ufw when enabled and its program
// executable, then an active nftables unit. After that comes iptables when its INPUT listing has a
// rule or a DROP policy; otherwise kNone.
TEST_F(EnsureRulesTest, DetectionOrder) {
  struct Case {
    std::string what;
    std::vector<std::string> units;
    bool ufw_enabled;
    bool ufw_executable;
    std::string iptables;  // set-up of the namespace's iptables
    bool iptables_fails;
    Kind want;
  };
  const std::string rule = "iptables -A INPUT -p tcp --dport 22 -j ACCEPT";
  // The nftables-service case has no iptables set-up, showing the active unit alone is enough.
  const Case cases[] = {
      {"firewalld first", {"firewalld", "nftables"}, true, true, rule, false, Kind::kFirewalld},
      {"then ufw", {"nftables"}, true, true, rule, false, Kind::kUfw},
      {"ufw without its program", {"nftables"}, true, false, rule, false, Kind::kNftables},
      {"ufw disabled", {"nftables"}, false, true, rule, false, Kind::kNftables},
      {"then the nftables service", {"nftables"}, false, true, "", false, Kind::kNftables},
      {"an ACCEPT policy alone", {}, false, true, "", false, Kind::kNone},
      {"a DROP policy", {}, false, true, "iptables -P INPUT DROP", false, Kind::kIptables},
      {"any rule", {}, false, true, rule, false, Kind::kIptables},
      {"a listing that fails", {}, false, true, rule, true, Kind::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reset());
    for (const auto& u : c.units) rig().Activate(u);
    if (c.ufw_enabled) testing::WriteFile("/etc/ufw/ufw.conf", "ENABLED=yes\nLOGLEVEL=low\n");
    if (!c.iptables.empty()) rig().MustSh(c.iptables);
    // A failing iptables listing counts as no firewall.
    if (c.iptables_fails) rig().Fail("iptables");
    Options o;
    // host.executable replaces the executable check so ufw's program can be present or absent per
    // case.
    o.host.executable = [&](const std::string& path) { return c.ufw_executable && path == "/usr/sbin/ufw"; };
    EXPECT_EQ(internal::Detect(o), c.want);
  }
  // The real executable test: /usr/sbin/ufw is the package's program.
  ASSERT_NO_FATAL_FAILURE(Reset());
  testing::WriteFile("/etc/ufw/ufw.conf", "ENABLED=yes\n");
  EXPECT_EQ(internal::Detect({}), Kind::kUfw);
}

// firewalld is added only through pkexec; no part of the add script runs unprivileged first.
TEST_F(EnsureRulesTest, FirewalldIsAddedOnlyThroughElevation) {
  rig().Activate("firewalld");
  rig().FirewalldRunning();
  LogCapture logs;
  EnsureRules(4444);
  const auto calls = rig().Calls();
  const size_t pkexec = CallIndex(calls, "pkexec sh -c record() {");
  ASSERT_NE(pkexec, std::string::npos) << Joined();
  // Nothing of the add script ran before pkexec.
  EXPECT_EQ(CallIndex(calls, "firewall-cmd --get-default-zone"), pkexec + 1) << Joined();
  // The authorization check is the second call, after the firewalld probe. With it denied, each
  // port falls back on the state file, hence two records.
  EXPECT_EQ(CallIndex(calls,
                      "pkcheck -a org.fedoraproject.FirewallD1.config.info -p " + std::to_string(::getpid())),
            1u)
      << Joined();
  EXPECT_EQ(logs.Count("firewall: firewalld query needs a password, checking state file"), 2u) << logs.Dump();
  auto opened = logs.Find("firewall: opened ports");
  ASSERT_TRUE(opened) << logs.Dump();
  EXPECT_EQ(opened->level, log::Level::kInfo);
  // ports lists every port asked for, and added lists the ones the script echoed.
  EXPECT_EQ(opened->attrs, (std::vector<std::pair<std::string, std::string>>{
                               {"kind", "firewalld"}, {"ports", "[4444 5353]"}, {"added", "[4444 5353]"}}));
  // firewalld entries carry no boot.
  EXPECT_EQ(State(), "# zorvik firewall state v2\nfirewalld:4444\nfirewalld:5353\n");
  EXPECT_EQ(rig().Record(), "firewalld public 4444/udp\nfirewalld public 5353/udp\n");
  EXPECT_EQ(rig().FirewalldPorts(false), (std::vector<std::string>{"4444/udp", "5353/udp"}));
}

// With nftables the add first runs without elevation. That fails with nft's permission errors, is
// logged at Debug with the whole command and output, and leads to pkexec sh -c.
TEST_F(EnsureRulesTest, AFailedUnprivilegedAddElevates) {
  rig().Activate("nftables");
  rig().MustSh(kInetInput);
  LogCapture logs;
  EnsureRules(4444);

  auto detected = logs.Find("firewall: detected active firewall");
  ASSERT_TRUE(detected) << logs.Dump();
  EXPECT_EQ(detected->level, log::Level::kInfo);
  EXPECT_EQ(detected->Attr("kind"), "nftables");
  std::vector<std::pair<std::string, std::string>> blocked;
  for (const auto& r : logs.Records()) {
    if (r.msg != "firewall: port not allowed") continue;
    EXPECT_EQ(r.level, log::Level::kInfo);
    blocked.emplace_back(*r.Attr("name"), *r.Attr("port"));
  }
  EXPECT_EQ(blocked, (std::vector<std::pair<std::string, std::string>>{{"zorvik-server", "4444"},
                                                                       {"zorvik-mdns", "5353"}}));
  auto elevating = logs.Find("firewall: non-elevated add failed, elevating");
  ASSERT_TRUE(elevating) << logs.Dump();
  EXPECT_EQ(elevating->level, log::Level::kDebug);
  EXPECT_EQ(elevating->Attr("ports"), "[4444 5353]");
  const std::string error = elevating->Attr("error").value_or("");
  // The error text is the shell command, then the exit status, then the combined output of nft and
  // the script.
  EXPECT_TRUE(error.starts_with("sh -c (\nrecord() {")) << error;
  EXPECT_TRUE(
      error.ends_with(": exit status 1: Error: Could not process rule: Operation not permitted\n"
                      "Error: Could not process rule: Operation not permitted\n"
                      "no nftables chain hooks input; nothing to insert into"))
      << error;
  const auto calls = rig().Calls();
  EXPECT_TRUE(HasCall(calls, "pkexec sh -c (")) << Joined();
  auto opened = logs.Find("firewall: opened ports");
  ASSERT_TRUE(opened) << logs.Dump();
  EXPECT_EQ(opened->Attr("added"), "[4444 5353]");
  EXPECT_EQ(State(),
            fmt::format("# zorvik firewall state v2\nnftables:4444:{0}\nnftables:5353:{0}\n", boot_));
  const std::string chain = rig().MustSh("nft list chain inet zt input");
  // Exactly one rule per port: the failed unprivileged attempt left nothing behind.
  EXPECT_EQ(Count(chain, "udp dport 4444 accept"), 1u) << chain;
  EXPECT_EQ(Count(chain, "udp dport 5353 accept"), 1u) << chain;
}

// As the installed program, pkexec runs the executable's --open-firewall-ports sub-command with
// the ports joined by commas, never a shell script.
TEST_F(EnsureRulesTest, TheInstalledProgramOpensThePortsAsRoot) {
  rig().Activate("nftables");
  rig().MustSh(kInetInput);
  LogCapture logs;
  EnsureRules(4444, Installed());
  EXPECT_TRUE(HasCall(rig().Calls(), "pkexec " + fs::canonical(kServer).string() +
                                         " --open-firewall-ports nftables 4444,5353"))
      << Joined();
  EXPECT_FALSE(HasCall(rig().Calls(), "pkexec sh")) << Joined();
  EXPECT_EQ(State(),
            fmt::format("# zorvik firewall state v2\nnftables:4444:{0}\nnftables:5353:{0}\n", boot_));
  EXPECT_EQ(rig().Record(),
            fmt::format("nftables inet zt input 4444 {0}\nnftables inet zt input 5353 {0}\n", boot_));
  const std::string chain = rig().MustSh("nft list chain inet zt input");
  EXPECT_TRUE(Has(chain, "udp dport 4444 accept") && Has(chain, "udp dport 5353 accept")) << chain;
}

// With a server port of 5353 both names share one port. Both are reported as not allowed, yet the
// sub-command gets 5353 once and one rule results.
TEST_F(EnsureRulesTest, AServerPortOf5353IsOpenedOnce) {
  rig().Activate("nftables");
  rig().MustSh(kInetInput);
  LogCapture logs;
  EnsureRules(5353, Installed());
  EXPECT_EQ(logs.Count("firewall: port not allowed"), 2u) << logs.Dump();
  EXPECT_TRUE(HasCall(rig().Calls(),
                      "pkexec " + fs::canonical(kServer).string() + " --open-firewall-ports nftables 5353"))
      << Joined();
  EXPECT_FALSE(logs.Find("firewall: failed to add rules")) << logs.Dump();
  auto opened = logs.Find("firewall: opened ports");
  ASSERT_TRUE(opened) << logs.Dump();
  EXPECT_EQ(opened->Attr("ports"), "[5353]");
  EXPECT_EQ(opened->Attr("added"), "[5353]");
  EXPECT_EQ(Count(rig().MustSh("nft list chain inet zt input"), "udp dport 5353 accept"), 1u);
  EXPECT_EQ(State(), "# zorvik firewall state v2\nnftables:5353:" + boot_ + "\n");
}

// The script finds 5353 already permanent, so the state file lists 4444 as opened and 5353 in the
// found section.
TEST_F(EnsureRulesTest, APortTheScriptFoundOpenIsRecordedAsFound) {
  rig().Activate("firewalld");
  rig().FirewalldRunning();
  rig().AuthorizeFirewalldQuery();
  // Permanently open but not yet in the running zone.
  rig().SetFirewalldPorts(true, {"5353/udp"});
  LogCapture logs;
  EnsureRules(4444);
  // Each port gets a Debug record named after the service query with allowed=false, although no
  // such command ran.
  for (const char* port : {"4444", "5353"}) {
    bool seen = false;
    for (const auto& r : logs.Records()) {
      if (r.msg != "firewall: firewall-cmd --query-service" || r.Attr("port") != port) continue;
      seen = true;
      EXPECT_EQ(r.level, log::Level::kDebug);
      EXPECT_EQ(r.Attr("service"), "zorvik-server");
      EXPECT_EQ(r.Attr("allowed"), "false");
    }
    EXPECT_TRUE(seen) << port << "\n" << logs.Dump();
  }
  // No package service file: the service is never asked about.
  EXPECT_FALSE(HasCall(rig().Calls(), "firewall-cmd --query-service")) << Joined();
  auto opened = logs.Find("firewall: opened ports");
  ASSERT_TRUE(opened) << logs.Dump();
  EXPECT_EQ(opened->Attr("ports"), "[4444 5353]");
  EXPECT_EQ(opened->Attr("added"), "[4444]");
  EXPECT_EQ(State(),
            "# zorvik firewall state v2\nfirewalld:4444\n# Open already. The server did not add these:\n"
            "firewalld:5353\n");
}

// Four ways firewalld can report both ports allowed. Each must give its Debug record once per
// port, run no pkexec and leave the state file untouched.
TEST_F(EnsureRulesTest, FirewalldAnswersThatLetThePortsIn) {
  const std::string service =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service>\n  <short>Zorvik</short>\n"
      "  <port protocol=\"udp\" port=\"4444\"/>\n  <port protocol=\"udp\" port=\"5353\"/>\n</service>\n";
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    bool authorized;
    std::vector<std::string> runtime;
    bool service_file;
    bool service_enabled;
    std::string state;
    std::string record;  // the Debug record each port gives
    Attrs attrs;         // its attributes for the server's port
  };
  // In order: the runtime zone lists the ports; the service is enabled and queried; without
  // authorization the package's service file is parsed; and without that file the state file
  // decides.
  const Case cases[] = {
      {true,
       {"4444/udp", "5353/udp"},
       false,
       false,
       "",
       "firewall: firewalld zone opens the port",
       {{"port", "4444"}}},
      {true,
       {},
       true,
       true,
       "",
       "firewall: firewall-cmd --query-service",
       {{"service", "zorvik-server"}, {"port", "4444"}, {"allowed", "true"}}},
      {false,
       {},
       true,
       false,
       "",
       "firewall: firewalld query needs a password; the package's service opens the port",
       {{"service", "zorvik-server"}, {"port", "4444"}}},
      {false,
       {},
       false,
       false,
       "# zorvik firewall state v2\nfirewalld:4444\nufw:5353\n",
       "firewall: firewalld query needs a password, checking state file",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_NO_FATAL_FAILURE(Reset());
    rig().Activate("firewalld");
    rig().FirewalldRunning();
    if (c.authorized) rig().AuthorizeFirewalldQuery();
    rig().SetFirewalldPorts(false, c.runtime);
    if (c.service_enabled) rig().EnableFirewalldService();
    fs::remove(StateFile());
    // The last case's state lists 5353 under ufw. Since an entry's kind is not compared with the
    // firewall found, it still counts.
    if (!c.state.empty()) testing::WriteFile(StateFile(), c.state);
    Options o;
    // host.read returns the service XML only for its package path, and only when the case wants
    // it; every other read fails with ENOENT.
    o.host.read = [&](const std::string& path) -> Result<std::string> {
      if (path == "/usr/lib/firewalld/services/zorvik-server.xml" && c.service_file) return service;
      return Fail(Error::FromErrno(ENOENT, "open " + path));
    };
    LogCapture logs;
    EnsureRules(4444, o);
    EXPECT_EQ(logs.Count(c.record), 2u) << logs.Dump();
    auto first = logs.Find(c.record);
    ASSERT_TRUE(first) << logs.Dump();
    EXPECT_EQ(first->level, log::Level::kDebug);
    EXPECT_EQ(first->attrs, c.attrs);
    EXPECT_EQ(logs.Count("firewall: port already allowed"), 2u) << logs.Dump();
    EXPECT_FALSE(HasCall(rig().Calls(), "pkexec")) << Joined();
    EXPECT_EQ(State(), c.state);
  }
}

// Running as root, the first call adds the iptables rules without pkexec. The second call finds
// both ports in this boot's state and runs only the probes.
TEST_F(EnsureRulesTest, BothAllowedAfterTheFirstRunInTheSameBoot) {
  rig().MustSh("iptables -A INPUT -p tcp --dport 22 -j ACCEPT");
  {
    LogCapture quiet;
    EnsureRules(4444);
  }
  // Root's own rights were enough: no elevation.
  EXPECT_FALSE(HasCall(rig().Calls(), "pkexec")) << Joined();
  const std::string state = State();
  EXPECT_EQ(state, fmt::format("# zorvik firewall state v2\niptables:4444:{0}\niptables:5353:{0}\n", boot_));
  // The modification time shows the second run does not rewrite the file.
  const auto written = fs::last_write_time(StateFile());

  rig().ClearCalls();
  LogCapture logs;
  EnsureRules(4444);
  std::vector<std::pair<std::string, std::string>> allowed;
  for (const auto& r : logs.Records()) {
    if (r.msg != "firewall: port already allowed") continue;
    EXPECT_EQ(r.level, log::Level::kDebug);
    allowed.emplace_back(*r.Attr("name"), *r.Attr("port"));
  }
  EXPECT_EQ(allowed, (std::vector<std::pair<std::string, std::string>>{{"zorvik-server", "4444"},
                                                                       {"zorvik-mdns", "5353"}}));
  EXPECT_FALSE(logs.Find("firewall: port not allowed")) << logs.Dump();
  EXPECT_EQ(rig().Calls(), kProbes) << "no script runs";
  EXPECT_EQ(State(), state);
  EXPECT_EQ(fs::last_write_time(StateFile()), written);
  EXPECT_EQ(Count(rig().MustSh("iptables -S INPUT"), "--dport 4444 -j ACCEPT"), 1u);

  // An entry of another boot no longer counts.
  testing::WriteFile(StateFile(),
                     "# zorvik firewall state v2\niptables:4444:another-boot\niptables:5353:" + boot_ + "\n");
  LogCapture later;
  // Only 4444 now lacks a valid entry, so only it is opened. Its old entry is dropped and the new
  // one appended after 5353.
  EnsureRules(4444);
  auto opened = later.Find("firewall: opened ports");
  ASSERT_TRUE(opened) << later.Dump();
  EXPECT_EQ(opened->Attr("ports"), "[4444]");
  EXPECT_EQ(State(),
            fmt::format("# zorvik firewall state v2\niptables:5353:{0}\niptables:4444:{0}\n", boot_));
}

// A dismissed request and a missing authentication agent both become a Warn record whose error
// starts with the kind. No port is opened and the existing state file stays.
TEST_F(EnsureRulesTest, ARefusedElevationIsAWarningAndLeavesTheStateFile) {
  struct Case {
    std::string mode;
    std::string error;
  };
  const Case cases[] = {
      {"dismiss",
       "nftables: pkexec: exit status 126\nError executing command as another user: Request dismissed"},
      {"noagent",
       "nftables: privilege elevation unavailable: No polkit authentication agent is running in this "
       "session, so "
       "Zorvik cannot ask for administrator rights on your behalf."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(Reset());
    rig().Activate("nftables");
    rig().MustSh(kInetInput);
    rig().SetPkexecMode(c.mode);
    const std::string before = "# zorvik firewall state v2\nufw:1\n";
    testing::WriteFile(StateFile(), before);
    LogCapture logs;
    EnsureRules(4444);
    auto failed = logs.Find("firewall: failed to add rules");
    ASSERT_TRUE(failed) << logs.Dump();
    EXPECT_EQ(failed->level, log::Level::kWarn);
    EXPECT_EQ(failed->attrs,
              (std::vector<std::pair<std::string, std::string>>{{"kind", "nftables"}, {"error", c.error}}));
    EXPECT_FALSE(logs.Find("firewall: opened ports"));
    EXPECT_EQ(State(), before);
    EXPECT_FALSE(Has(rig().MustSh("nft list chain inet zt input"), "udp dport"));
  }
}

// On a busy desktop a firewall tool may take seconds to answer: a slow probe is still an answer,
// and a slow add is waited for instead of being killed halfway and done again through pkexec.
TEST_F(EnsureRulesTest, ASlowFirewallToolIsWaitedFor) {
  struct Case {
    std::string what;
    std::function<void(const test::Rig&)> setup;
    std::string slow;  // the stand-in whose next call takes its time
    std::string kind;
    size_t already_allowed;
    std::string state;
  };
  const Case cases[] = {
      {"the probe that finds firewalld",
       [](const test::Rig& r) {
         r.Activate("firewalld");
         r.AuthorizeFirewalldQuery();
         r.SetFirewalldPorts(false, {"4444/udp", "5353/udp"});
       },
       "systemctl", "firewalld", 2, ""},
      {"ufw's part of the add", [](const test::Rig& r) { r.MustSh("ufw --force enable"); }, "ufw", "ufw", 0,
       "# zorvik firewall state v2\nufw:4444\nufw:5353\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reset());
    fs::remove(StateFile());
    c.setup(rig());
    rig().ClearCalls();
    // The chosen tool's next call takes 11 seconds. Detection still succeeds, and the add is
    // neither repeated nor moved to pkexec.
    rig().SlowOnce(c.slow, std::chrono::seconds(11));
    LogCapture logs;
    EnsureRules(4444);
    auto detected = logs.Find("firewall: detected active firewall");
    ASSERT_TRUE(detected) << logs.Dump() << Joined();
    EXPECT_EQ(detected->Attr("kind"), c.kind);
    // In the firewalld case the runtime ports make both already allowed; in the ufw case both are
    // added, so none are.
    EXPECT_EQ(logs.Count("firewall: port already allowed"), c.already_allowed) << logs.Dump();
    EXPECT_FALSE(HasCall(rig().Calls(), "pkexec")) << Joined();
    EXPECT_EQ(State(), c.state);
  }
}

TEST_F(EnsureRulesTest, UnreadableUfwRulesFallBackOnTheStateFile) {
  rig().MustSh("ufw --force enable && ufw allow 5353/udp");
  rig().ClearCalls();
  Options o;
  // Only user.rules fails, with EACCES; every other read goes to the real file.
  o.host.read = [](const std::string& path) -> Result<std::string> {
    if (path == "/etc/ufw/user.rules") return Fail(Error::FromErrno(EACCES, "open " + path));
    return testing::ReadFile(path);
  };
  LogCapture logs;
  EnsureRules(4444, o);
  auto unreadable = logs.Find("firewall: ufw rules not readable, checking state file");
  ASSERT_TRUE(unreadable) << logs.Dump();
  EXPECT_EQ(unreadable->level, log::Level::kDebug);
  EXPECT_EQ(unreadable->attrs,
            (std::vector<std::pair<std::string, std::string>>{
                {"path", "/etc/ufw/user.rules"}, {"error", "open /etc/ufw/user.rules: permission denied"}}));
  // The user's own add (root here) opened 4444 and found 5353 allowed already.
  EXPECT_FALSE(HasCall(rig().Calls(), "pkexec")) << Joined();
  // With no state file both ports go to the add script, which allows 4444 and finds 5353 already
  // allowed.
  EXPECT_TRUE(HasCall(rig().Calls(), "ufw allow 4444/udp")) << Joined();
  EXPECT_FALSE(HasCall(rig().Calls(), "ufw allow 5353/udp")) << Joined();
  EXPECT_EQ(
      State(),
      "# zorvik firewall state v2\nufw:4444\n# Open already. The server did not add these:\nufw:5353\n");
}

// In a sandbox each probe and the add go through flatpak-spawn --host, and the call after each
// host probe is the host-side command itself.
TEST_F(EnsureRulesTest, InsideASandboxEverythingGoesToTheHost) {
  const testing::TempDir sandbox;
  // The marker file's presence is what makes the sandbox here.
  testing::WriteFile(sandbox / ".flatpak-info", "[Application]\nname=com.vantrel.Zorvik\n");
  struct Case {
    std::string what;
    std::string setup;
    std::vector<std::string> probes;
    std::vector<std::string> adds;  // calls that must be there, in this order
  };
  // For nftables the unprivileged host add fails first, then pkexec sh runs on the host; ufw's add
  // succeeds without it. ufw's rule file is read once per port.
  const Case cases[] = {
      {"ufw",
       "ufw --force enable",
       {"flatpak-spawn --host systemctl is-active --quiet firewalld", "systemctl is-active --quiet firewalld",
        "flatpak-spawn --host cat /etc/ufw/ufw.conf", "flatpak-spawn --host test -x /usr/sbin/ufw",
        "flatpak-spawn --host cat /etc/ufw/user.rules", "flatpak-spawn --host cat /etc/ufw/user.rules"},
       {"flatpak-spawn --host sh -c (", "ufw allow 4444/udp", "ufw allow 5353/udp"}},
      {"nftables",
       kInetInput,
       {"flatpak-spawn --host systemctl is-active --quiet firewalld", "systemctl is-active --quiet firewalld",
        "flatpak-spawn --host cat /etc/ufw/ufw.conf",
        "flatpak-spawn --host systemctl is-active --quiet nftables", "systemctl is-active --quiet nftables"},
       {"flatpak-spawn --host sh -c (", "flatpak-spawn --host pkexec sh -c (", "pkexec sh -c (",
        "nft insert rule inet zt input udp dport 4444 accept"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reset());
    if (c.what == "nftables") rig().Activate("nftables");
    rig().MustSh(c.setup);
    rig().ClearCalls();
    fs::remove(StateFile());
    Options o;
    o.paths.sandbox_marker = (sandbox / ".flatpak-info").string();
    // Even as the installed program with its policy, the sandbox runs the script through pkexec.
    o.paths.installed_program = Installed().paths.installed_program;
    o.paths.running_executable = kServer;
    o.paths.policy = Installed().paths.policy;
    LogCapture logs;
    EnsureRules(4444, o);
    const auto calls = rig().Calls();
    ASSERT_GE(calls.size(), c.probes.size()) << Joined();
    // The first calls must equal the probes exactly and in order.
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + static_cast<long>(c.probes.size())),
              c.probes)
        << Joined();
    // Each wanted call is searched after the previous match, so they must appear in this order,
    // with any calls in between.
    size_t from = 0;
    for (const auto& want : c.adds) {
      auto it = std::find_if(calls.begin() + static_cast<long>(from), calls.end(),
                             [&](const std::string& call) { return call.starts_with(want); });
      ASSERT_NE(it, calls.end()) << want << "\n" << Joined();
      from = static_cast<size_t>(it - calls.begin()) + 1;
    }
    auto opened = logs.Find("firewall: opened ports");
    ASSERT_TRUE(opened) << logs.Dump();
    EXPECT_EQ(opened->Attr("added"), "[4444 5353]");
  }
}

}  // namespace
}  // namespace zorvik::firewall
