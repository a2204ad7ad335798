// Network namespaces for tests that need real interfaces: a namespace of the test's own, joined
// to another by a veth pair whose ends are both named eth0 (made inside them, so nothing
// appears in the machine's namespace), and programs run inside it. Everything a Netns started
// is killed by pid and reaped before the namespace is deleted.
//
//   testing::Netns a("adv"), b("peer");
//   if (!a.created()) GTEST_SKIP() << a.error();
//   ASSERT_TRUE(testing::Netns::Join(a, b));
//   a.Run({"addr", "add", "192.168.77.1/24", "dev", "eth0"});
//   auto* p = a.Start({"/path/to/program"}, {{"DBUS_SYSTEM_BUS_ADDRESS", addr}});
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace zorvik::testing {

// "<dev>:<inode>" of a process's network namespace (by default this one's, that is its main
// thread's), "" when it cannot be read. Programs a Netns starts get the test's own as
// ZORVIK_MACHINE_NETNS, so they can refuse to run where the test itself runs.
std::string NetnsId(const std::string& pid = "self");

// A program running in the background, its output going to files.
class Background {
 public:
  Background(pid_t pid, std::string out, std::string err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  ~Background() { Kill(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  // Waits until standard error (or output) holds `needle` `times` times; false at the limit.
  bool WaitForErr(const std::string& needle, size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  bool WaitForOut(const std::string& needle, size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  // SIGTERM, then the exit status within the limit (nullopt: it had to be killed).
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // SIGKILL and reap; idempotent.
  void Kill();

 private:
  pid_t pid_;
  std::string out_, err_;
  bool reaped_ = false;
  std::optional<int> status_;
};

class Netns {
 public:
  // A uniquely named namespace "zorvik-<tag>-<pid>-<n>".
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool created() const { return created_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }

  // `ip -n <name> args...`; its error output when it failed, else "".
  std::string Ip(std::vector<std::string> args);
  // The same as a test assertion.
  void Run(std::vector<std::string> args);
  // Runs argv inside the namespace and waits for it.
  ChildResult Exec(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Starts argv inside the namespace; it ends (by pid) with this object at the latest.
  Background* Start(std::vector<std::string> argv, std::map<std::string, std::string> env = {});

  // A veth pair between a and b, both ends named eth0, made inside a and moved straight into b.
  static std::string Join(Netns& a, Netns& b);

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
  TempDir dir_;
  int started_ = 0;
  std::vector<std::unique_ptr<Background>> children_;
};

}  // namespace zorvik::testing
