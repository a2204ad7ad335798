// The firewall tests' surroundings. The test process runs in a network namespace of its own and a
// private mount namespace (tmpfs on /var/lib, where the root-owned record goes, and on /run), with
// a copy of /etc/ufw bind-mounted over the real one: the real nft, iptables and ufw change only
// this namespace, and the machine's ufw stays disabled.
//
// Stand-ins come first on PATH and append "<name> <args>" (line breaks as blanks) to a calls file:
// systemctl (units listed in active/), pkcheck (authorized while pkcheck-yes exists), firewall-cmd
// and firewall-offline-cmd (a small firewalld over files in firewalld/), flatpak-spawn (runs the
// command here), pkexec (runs its arguments with ZORVIK_TEST_ELEVATED=1, or refuses as its mode
// file says), and recording wrappers of nft (refuses unless elevated), iptables and ufw. A stand-in
// whose name is a file in fail/ exits with status 3; one whose name is a file in slow/ waits the
// seconds it holds (at its next call only) before it goes on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace zorvik::firewall::test {

// How long one script or command a test runs may take before it is killed: a safety net for a
// hung child, far above what a loaded machine needs.
inline constexpr std::chrono::milliseconds kChildTimeLimit = std::chrono::minutes(5);

class Rig {
 public:
  // Resets the namespace's firewall state (nft ruleset, the /etc/ufw copy, the record) and makes
  // the stand-ins; fails the test when not in the test's own namespaces.
  Rig();
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }

  // The stand-in calls so far, in order; ClearCalls forgets them.
  std::vector<std::string> Calls() const;
  void ClearCalls() const;

  // systemctl is-active answers yes for the unit.
  void Activate(const std::string& unit) const;
  void AuthorizeFirewalldQuery() const;
  // pkexec: "" runs the command, "dismiss" as a user closing the dialog, "noagent" without an agent.
  void SetPkexecMode(const std::string& mode) const;
  void Fail(const std::string& standin) const;
  // The stand-in's next call answers only after delay, as a tool on a busy desktop may.
  void SlowOnce(const std::string& standin, std::chrono::seconds delay) const;
  // firewalld stand-in: running (--state), its default zone "public", permanent and runtime ports of
  // a zone ("4444/udp" lines), whether --query-service=zorvik-server answers yes.
  void FirewalldRunning() const;
  void SetFirewalldPorts(bool permanent, const std::vector<std::string>& ports,
                         const std::string& zone = "public") const;
  std::vector<std::string> FirewalldPorts(bool permanent, const std::string& zone = "public") const;
  void EnableFirewalldService() const;

  // The environment the stand-ins need: PATH (stand-ins first) and ZT.
  std::map<std::string, std::string> Env(bool elevated = false) const;

  // Runs a shell script here as root (elevated: nft does not refuse).
  testing::ChildResult Sh(const std::string& script, bool elevated = true) const;
  // The same, failing the test unless it exits 0; returns its standard output.
  std::string MustSh(const std::string& script) const;
  // The root-owned record, nullopt when missing.
  std::optional<std::string> Record() const;

 private:
  testing::TempDir dir_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_zt_;
};

// The current boot id as the scripts record it.
std::string CurrentBootId();

// Fails (fatally) unless this thread is outside the machine's network namespace and /var/lib and
// /run are the namespace's own tmpfs.
void CheckIsolated();

// A test with a fresh rig, made only once the isolation checks passed.
class RigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CheckIsolated());
    rig_.emplace();
  }
  void TearDown() override { rig_.reset(); }
  // A fresh rig within one test (for tables of cases).
  void Reset() {
    rig_.reset();
    rig_.emplace();
  }
  const Rig& rig() const { return *rig_; }

 private:
  std::optional<Rig> rig_;
};

}  // namespace zorvik::firewall::test
