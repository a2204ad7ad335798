#include "src/firewall/firewall_testing.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <sstream>

#include "src/base/env.h"
#include "src/base/text.h"
#include "testing/own_namespaces.h"

namespace zorvik::firewall::test {
namespace {

namespace fs = std::filesystem;

// Before any test: the process's own network namespace and a private mount namespace.
[[maybe_unused]] ::testing::Environment* const kOwnNamespaces = ::testing::AddGlobalTestEnvironment(
    new testing::OwnNamespaces({.mount = true, .tmpfs = {"/var/lib", "/run"}}));

// Where the namespace keeps the pristine copy of /etc/ufw and the copy mounted over it.
const fs::path kUfwPristine = "/run/zorvik-firewall-test/ufw-pristine";
// The pristine copy is made once per namespace (the reset script tests whether it exists), while
// kUfwCopy is emptied and refilled from it for every Rig, so one test's ufw changes never reach
// the next.
const fs::path kUfwCopy = "/run/zorvik-firewall-test/ufw";

constexpr std::string_view kRecordCall =
    "#!/bin/sh\n"
    "n=$(basename \"$0\")\n"
    "{ printf '%s' \"$n $*\" | tr '\\n' ' '; echo; } >> \"$ZT/calls\"\n"
    "[ ! -e \"$ZT/fail/$n\" ] || exit 3\n"
    "if [ -e \"$ZT/slow/$n\" ]; then s=$(cat \"$ZT/slow/$n\"); rm -f \"$ZT/slow/$n\"; sleep \"$s\"; fi\n";

// A small firewalld over files: firewalld/default-zone, firewalld/permanent-<zone> and
// firewalld/runtime-<zone> ("<port>/udp" lines), firewalld/running, firewalld/service.
constexpr std::string_view kFirewallCmd =
    "d=\"$ZT/firewalld\"\n"
    "perm=0\n"
    "[ \"$n\" = firewall-offline-cmd ] && perm=1\n"
    "zone=$(cat \"$d/default-zone\")\n"
    "for a; do\n"
    "  case \"$a\" in\n"
    "  --permanent) perm=1 ;;\n"
    "  --zone=*) zone=${a#--zone=} ;;\n"
    "  esac\n"
    "done\n"
    "if [ $perm = 1 ]; then f=\"$d/permanent-$zone\"; else f=\"$d/runtime-$zone\"; fi\n"
    "touch \"$f\"\n"
    "for a; do\n"
    "  case \"$a\" in\n"
    "  --state) if [ -e \"$d/running\" ]; then echo running; exit 0; fi; echo 'not running'; exit 252 ;;\n"
    "  --get-default-zone) echo \"$zone\"; exit 0 ;;\n"
    "  --query-port=*) if grep -qx -- \"${a#--query-port=}\" \"$f\"; then echo yes; exit 0; fi; echo no; "
    "exit 1 ;;\n"
    "  --add-port=*) echo \"${a#--add-port=}\" >> \"$f\"; echo success; exit 0 ;;\n"
    "  --remove-port=*) grep -vx -- \"${a#--remove-port=}\" \"$f\" > \"$f.new\"; mv \"$f.new\" \"$f\"; echo "
    "success; "
    "exit 0 ;;\n"
    "  --list-ports) tr '\\n' ' ' < \"$f\" | sed 's/ $//'; echo; exit 0 ;;\n"
    "  --reload) for p in \"$d\"/permanent-*; do cp \"$p\" \"$d/runtime-${p##*/permanent-}\"; done; echo "
    "success; "
    "exit 0 ;;\n"
    "  --query-service=zorvik-server) if [ -e \"$d/service\" ]; then echo yes; exit 0; fi; echo no; exit 1 "
    ";;\n"
    "  esac\n"
    "done\n"
    "echo \"unexpected: $*\" >&2\n"
    "exit 2\n";

void WriteExecutable(const fs::path& p, std::string_view body) {
  testing::WriteFile(p, body);
  fs::permissions(p, fs::perms(0755));
}

// getline drops the final newline, so "a\nb\n" gives {"a", "b"} and an empty file gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A failed statfs also counts as not tmpfs, so a missing path fails CheckIsolated too.
bool IsTmpfs(const char* path) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && st.f_type == TMPFS_MAGIC;
}

}  // namespace

// TrimSpace drops the newline the kernel's file ends with.
std::string CurrentBootId() {
  return std::string(TrimSpace(testing::ReadFile("/proc/sys/kernel/random/boot_id")));
}

// ASSERT_TRUE returns only from this function, so callers need ASSERT_NO_FATAL_FAILURE, as
// RigTest::SetUp uses, to stop the test itself.
void CheckIsolated() {
  ASSERT_TRUE(testing::OutsideMachineNetwork())
      << "the tests change firewalls: never in the machine's namespace";
  ASSERT_TRUE(IsTmpfs("/var/lib")) << "/var/lib is not the namespace's own";
  ASSERT_TRUE(IsTmpfs("/run")) << "/run is not the namespace's own";
}

// PATH and ZT are saved before they change so the destructor can restore or unset each.
Rig::Rig() : old_path_(env::Lookup(env::kPath)), old_zt_(env::Lookup("ZT")) {
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  for (const char* d : {"active", "fail", "slow", "firewalld"}) fs::create_directories(root() / d);
  testing::WriteFile(root() / "calls", "");
  testing::WriteFile(root() / "firewalld" / "default-zone", "public\n");
  const std::string record(kRecordCall);
  // Anything but is-active exits 1; the empty loop leaves u at the last argument, so "is-active
  // --quiet firewalld" checks active/firewalld.
  WriteExecutable(bin / "systemctl", record +
                                         "[ \"$1\" = is-active ] || exit 1\nfor u; do :; done\n"
                                         "[ -e \"$ZT/active/$u\" ]\n");
  // Exits 0 only while pkcheck-yes exists.
  WriteExecutable(bin / "pkcheck", record + "[ -e \"$ZT/pkcheck-yes\" ]\n");
  WriteExecutable(bin / "firewall-cmd", record + std::string(kFirewallCmd));
  WriteExecutable(bin / "firewall-offline-cmd", record + std::string(kFirewallCmd));
  // The host is this machine.
  WriteExecutable(bin / "flatpak-spawn", record + "[ \"$1\" = --host ] && shift\nexec \"$@\"\n");
  // The mode file is read at every call; a missing file or any other mode runs the command with
  // ZORVIK_TEST_ELEVATED=1 exported, which the nft wrapper needs to let the call through.
  WriteExecutable(bin / "pkexec", record +
                                      "case \"$(cat \"$ZT/pkexec-mode\" 2>/dev/null)\" in\n"
                                      "dismiss) echo 'Error executing command as another user: Request "
                                      "dismissed' >&2; exit 126 ;;\n"
                                      "noagent) echo 'Error executing command as another user: No "
                                      "authentication agent found.' >&2; exit 127 ;;\n"
                                      "esac\n"
                                      "export ZORVIK_TEST_ELEVATED=1\n"
                                      "exec \"$@\"\n");
  // The user's own rights do not reach nftables; pkexec's do.
  WriteExecutable(bin / "nft", record +
                                   "if [ \"${ZORVIK_TEST_ELEVATED:-}\" != 1 ]; then\n"
                                   "  echo 'Error: Could not process rule: Operation not permitted' >&2\n"
                                   "  exit 1\n"
                                   "fi\n"
                                   "exec /usr/sbin/nft \"$@\"\n");
  // These wrappers only record the call and then run the real tools, so they change this
  // namespace's firewall.
  WriteExecutable(bin / "iptables", record + "exec /usr/sbin/iptables \"$@\"\n");
  WriteExecutable(bin / "ufw", record + "exec /usr/sbin/ufw \"$@\"\n");

  env::Set(env::kPath, Env().at("PATH"));
  env::Set("ZT", root().string());

  // A fresh firewall for this test: no rules, the pristine ufw configuration (disabled, no
  // sysctl changes), no record.
  MustSh(
      "set -e\n"
      "nft flush ruleset\n"
      "if [ ! -d " +
      kUfwPristine.string() +
      " ]; then\n"
      "  mkdir -p " +
      kUfwCopy.string() +
      "\n"
      "  cp -a /etc/ufw " +
      kUfwPristine.string() +
      "\n"
      "  : > " +
      (kUfwPristine / "sysctl.conf").string() +
      "\n"
      "  mount --bind " +
      kUfwCopy.string() +
      " /etc/ufw\n"
      "fi\n"
      "find " +
      kUfwCopy.string() +
      " -mindepth 1 -delete\n"
      "cp -a " +
      kUfwPristine.string() + "/. " + kUfwCopy.string() +
      "/\n"
      "rm -rf /var/lib/zorvik-server\n");
  ClearCalls();
}

// Each variable is set again when it had a value and unset when it had none.
Rig::~Rig() {
  old_path_ ? env::Set(env::kPath, *old_path_) : env::Unset(env::kPath);
  old_zt_ ? env::Set("ZT", *old_zt_) : env::Unset("ZT");
}

std::vector<std::string> Rig::Calls() const { return Lines(testing::ReadFile(root() / "calls")); }

void Rig::ClearCalls() const { testing::WriteFile(root() / "calls", ""); }

void Rig::Activate(const std::string& unit) const { testing::WriteFile(root() / "active" / unit, ""); }

void Rig::AuthorizeFirewalldQuery() const { testing::WriteFile(root() / "pkcheck-yes", ""); }

void Rig::SetPkexecMode(const std::string& mode) const { testing::WriteFile(root() / "pkexec-mode", mode); }

void Rig::Fail(const std::string& standin) const { testing::WriteFile(root() / "fail" / standin, ""); }

void Rig::SlowOnce(const std::string& standin, std::chrono::seconds delay) const {
  testing::WriteFile(root() / "slow" / standin, std::to_string(delay.count()));
}

void Rig::FirewalldRunning() const { testing::WriteFile(root() / "firewalld" / "running", ""); }

// Replaces the zone file entirely; an empty list leaves an empty file, in which the fake
// firewall-cmd finds no port.
void Rig::SetFirewalldPorts(bool permanent, const std::vector<std::string>& ports,
                            const std::string& zone) const {
  std::string text;
  for (const auto& p : ports) text += p + "\n";
  testing::WriteFile(root() / "firewalld" / ((permanent ? "permanent-" : "runtime-") + zone), text);
}

std::vector<std::string> Rig::FirewalldPorts(bool permanent, const std::string& zone) const {
  return Lines(testing::ReadFile(root() / "firewalld" / ((permanent ? "permanent-" : "runtime-") + zone)));
}

void Rig::EnableFirewalldService() const { testing::WriteFile(root() / "firewalld" / "service", ""); }

// Only root()/bin comes ahead of the system directories, so the wrappers' exec of /usr/sbin tools
// reaches the real ones.
std::map<std::string, std::string> Rig::Env(bool elevated) const {
  std::map<std::string, std::string> env = {
      {"PATH", (root() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}, {"ZT", root().string()}};
  if (elevated) env["ZORVIK_TEST_ELEVATED"] = "1";
  return env;
}

testing::ChildResult Rig::Sh(const std::string& script, bool elevated) const {
  testing::ChildOptions opts;
  opts.argv = {"sh", "-c", script};
  opts.env = Env(elevated);
  // Listed in unset_env as well as left out of Env(false), so a non-elevated script's nft call is
  // refused as for a normal user.
  if (!elevated) opts.unset_env = {"ZORVIK_TEST_ELEVATED"};
  // ufw is a Python program: on a loaded machine one run can take longer than RunChild's usual
  // 30 s. The limit only keeps a hung script from hanging the test.
  opts.timeout = kChildTimeLimit;
  return testing::RunChild(opts);
}

// Runs elevated; a failure is a non-fatal expectation, so the test goes on and gets the output
// regardless.
std::string Rig::MustSh(const std::string& script) const {
  auto r = Sh(script);
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
  return r.out;
}

// With an error_code, exists does not throw; an error while checking counts as a missing record.
std::optional<std::string> Rig::Record() const {
  std::error_code ec;
  if (!fs::exists("/var/lib/zorvik-server/firewall-rules", ec)) return std::nullopt;
  return testing::ReadFile("/var/lib/zorvik-server/firewall-rules");
}

}  // namespace zorvik::firewall::test
