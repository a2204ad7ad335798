/*
 * Creates uniquely named network namespaces with the `ip` tool and runs programs inside them. A
 * program can run to completion through RunChild, or in the background through SpawnToFiles, with
 * its output in numbered files in a temporary directory belonging to the namespace. Each
 * background program is owned by its Netns as a Background. A Background polls its files for text
 * and stops the program with SIGTERM and a timed wait, falling back to SIGKILL. The destructor
 * kills every child before deleting the namespace, and each program started here gets the test's
 * own namespace identity in ZORVIK_MACHINE_NETNS.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/base/env.h"

namespace zorvik::testing {
namespace {

// A file that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Matches never overlap: after a hit the search resumes past its end, so "aa" occurs once in
  // "aaa", not twice.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

// Polls by re-reading through `read` every 20 ms; the count is checked before the deadline test,
// so a zero limit still gives one look.
bool WaitForText(const std::function<std::string()>& read, const std::string& needle, size_t times,
                 std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Count(read(), needle) >= times) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Callers pass only ip's own arguments; every run gets 20 seconds.
ChildResult RunIp(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  ChildOptions opts;
  opts.argv = std::move(args);
  opts.timeout = std::chrono::seconds(20);
  return RunChild(opts);
}

// A result without an exit code counts as failure, as does any nonzero code.
bool Ok(const ChildResult& r) { return r.exit_code && *r.exit_code == 0; }

}  // namespace

std::string NetnsId(const std::string& pid) {
  struct stat st {};
  // Two processes share a network namespace exactly when the device and inode of this link match,
  // so the pair is the identity; device 4 and inode 4026531840 give "4:4026531840".
  if (::stat(("/proc/" + pid + "/ns/net").c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string Background::Out() const { return ReadFile(out_); }
std::string Background::Err() const { return ReadFile(err_); }

bool Background::WaitForErr(const std::string& needle, size_t times, std::chrono::milliseconds limit) const {
  return WaitForText([&] { return Err(); }, needle, times, limit);
}
bool Background::WaitForOut(const std::string& needle, size_t times, std::chrono::milliseconds limit) const {
  return WaitForText([&] { return Out(); }, needle, times, limit);
}

std::optional<int> Background::Terminate(std::chrono::milliseconds limit) {
  // Once reaped, repeated calls return the remembered status without signalling the pid again.
  if (reaped_) return status_;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      reaped_ = true;
      // A child ended by a signal leaves status_ empty, so the caller sees nullopt here just as
      // after a forced kill.
      if (WIFEXITED(st)) status_ = WEXITSTATUS(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The limit passed without an exit, so the child is killed and reaped, and the result is
  // nullopt.
  Kill();
  return std::nullopt;
}

void Background::Kill() {
  if (reaped_) return;
  KillAndReap(pid_);
  reaped_ = true;
}

Netns::Netns(const std::string& tag) {
  static std::atomic<int> counter = 0;
  // The pid and a process-wide counter keep names apart across test processes and within one; the
  // third Netns("adv") in pid 900 is "zorvik-adv-900-2".
  name_ = "zorvik-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  auto r = RunIp({"netns", "add", name_});
  created_ = Ok(r);
  // error() prefers ip's stderr and falls back to its stdout when stderr is empty.
  error_ = r.err.empty() ? r.out : r.err;
  // Bringing the loopback up is attempted only when the add succeeded; its own failure is ignored.
  if (created_) Ip({"link", "set", "lo", "up"});
}

Netns::~Netns() {
  // Programs first (by pid), so nothing holds the namespace when it goes.
  for (auto& c : children_) c->Kill();
  children_.clear();
  // Only a namespace this object added is deleted, so a failed add never removes another namespace
  // of the same name.
  if (created_) RunIp({"netns", "del", name_});
}

std::string Netns::Ip(std::vector<std::string> args) {
  args.insert(args.begin(), {"-n", name_});
  auto r = RunIp(args);
  // On failure the message shows the full argument list, including -n and the name, followed by
  // stderr and then stdout.
  return Ok(r) ? "" : ("ip " + ::testing::PrintToString(args) + ": " + r.err + r.out);
}

void Netns::Run(std::vector<std::string> args) {
  const std::string err = Ip(std::move(args));
  // ASSERT_TRUE in a void function returns only from Run, so the calling test goes on unless it
  // checks for a fatal failure.
  ASSERT_TRUE(err.empty()) << err;
}

ChildResult Netns::Exec(std::vector<std::string> argv, std::map<std::string, std::string> env,
                        std::chrono::milliseconds timeout) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  // emplace never overwrites, so a caller's own ZORVIK_MACHINE_NETNS wins; NetnsId() is read in
  // the test process, before `ip netns exec` switches namespaces.
  env.emplace("ZORVIK_MACHINE_NETNS", NetnsId());
  ChildOptions opts;
  opts.argv = std::move(argv);
  opts.env = std::move(env);
  opts.timeout = timeout;
  return RunChild(opts);
}

Background* Netns::Start(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  env.emplace("ZORVIK_MACHINE_NETNS", NetnsId());
  std::vector<std::string> envs;
  // The child gets the test's whole environment, minus every key named in env; those keys are then
  // re-added with the given values, so env overrides rather than duplicates.
  for (const auto& e : env::Snapshot()) {
    // An entry without '=' is taken whole as its key.
    const std::string key = e.substr(0, e.find('='));
    if (!env.contains(key)) envs.push_back(e);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // started_ numbers the files, so the Nth program of this namespace writes out-N and err-N.
  const int n = started_++;
  const std::string out = (dir_.path() / ("out-" + std::to_string(n))).string();
  const std::string err = (dir_.path() / ("err-" + std::to_string(n))).string();
  pid_t pid = -1;
  const int rc = SpawnToFiles({.argv = argv, .env = std::move(envs)}, out, err, &pid);
  EXPECT_EQ(rc, 0) << "spawn " << ::testing::PrintToString(argv);
  // A failed spawn is not tracked, and the caller gets nullptr.
  if (rc != 0) return nullptr;
  children_.push_back(std::make_unique<Background>(pid, out, err));
  // The pointer stays valid until this Netns is destroyed, because children_ owns each Background
  // and only the destructor clears it.
  return children_.back().get();
}

std::string Netns::Join(Netns& a, Netns& b) {
  // The result is a's Ip result: "" on success, otherwise the error text.
  return a.Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", b.name()});
}

}  // namespace zorvik::testing
