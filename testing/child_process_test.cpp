#include "testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::testing {
namespace {

// How a child of this process ended: its wait status once it did, nullopt while it still runs
// at the limit.
std::optional<int> EndOf(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::optional<int> status;
  WaitFor(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) status = st;
        return status.has_value();
      },
      limit);
  return status;
}

ChildResult Sh(const std::string& script, const std::string& in = "",
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  ChildOptions opts;
  opts.argv = {"sh", "-c", script};
  opts.stdin_data = in;
  opts.timeout = timeout;
  return RunChild(opts);
}

TEST(RunChildTest, InputOutputAndExitStatus) {
  auto r = Sh("cat; echo oops >&2; exit 3", "hello");
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.signal);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunChildTest, SignalEndsTheChild) {
  auto r = Sh("kill -TERM $$");
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(r.exit_code);
}

TEST(RunChildTest, EnvironmentOverridesAndRemovals) {
  ChildOptions opts;
  opts.argv = {"sh", "-c", "printf '%s|%s' \"$ZORVIK_A\" \"${HOME-unset}\""};
  opts.env["ZORVIK_A"] = "set here";
  opts.unset_env = {"HOME"};
  auto r = RunChild(opts);
  EXPECT_EQ(r.out, "set here|unset");
}

TEST(RunChildTest, TimeLimitHoldsEvenAfterTheChildClosesItsOutput) {
  auto start = std::chrono::steady_clock::now();
  auto r = Sh("exec >/dev/null 2>&1; sleep 20", "", std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunChildTest, InputForAChildThatDoesNotReadIsNoFault) {
  // The child exits without reading: the rest of the input meets a closed pipe.
  auto r = Sh("exit 0", std::string(4 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 0);
}

// A child ends with the thread that started it, here one that ends while the child would still
// sleep for minutes.
// A directory of its own right in /tmp, where a checkout often lives, removed when it goes.
class DirInTmp {
 public:
  DirInTmp() {
    char name[] = "/tmp/zorvik-checkout-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~DirInTmp() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The child runs wherever its program lives (right in /tmp, in this test's temp dir, in the build
// tree) and reaches what lies beside it, and what it leaves in its temp dir, under either name
// the dir has for it, is seen.
TEST(RunChildInFreshTempDirTest, RunsAProgramWhereverItLivesAndSeesWhatItLeaves) {
  DirInTmp in_tmp;
  ASSERT_FALSE(in_tmp.path().empty());
  TempDir in_temp_dir;
  const std::filesystem::path in_build =
      std::filesystem::path(BinaryDir()) / ("fresh-temp-dir-test-" + std::to_string(::getpid()));
  struct Home {
    const char* what;
    std::filesystem::path dir;
  };
  const Home homes[] = {{"right in /tmp", in_tmp.path() / "build"},
                        {"in the test's temp dir", in_temp_dir / "build"},
                        {"in the build tree", in_build}};
  struct Case {
    const char* leave;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"a file in TMPDIR", {"left-file"}},
      {"a directory in /tmp", {"left-dir"}},
  };
  for (const Home& home : homes) {
    WriteFile(home.dir / "beside", "data\n");
    WriteFile(home.dir / "program",
              "#!/bin/sh\n"
              "case \"$LEAVE\" in\n"
              "  'a file in TMPDIR') : > \"$TMPDIR/left-file\" ;;\n"
              "  'a directory in /tmp') mkdir /tmp/left-dir ;;\n"
              "esac\n"
              "exec cat \"$(dirname \"$0\")/beside\"\n");
    std::filesystem::permissions(home.dir / "program", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(home.what) + ", leaving " + c.leave);
      ChildOptions child;
      child.argv = {(home.dir / "program").string()};
      child.env = {{"LEAVE", c.leave}};
      const LeftInTempDir left = RunChildInFreshTempDir(child);
      EXPECT_EQ(left.run.exit_code, 0) << left.run.err;
      EXPECT_EQ(left.run.out, "data\n");
      EXPECT_EQ(left.names, c.left);
    }
  }
  std::filesystem::remove_all(in_build);
}

TEST(SpawnTest, TheChildEndsWithTheThreadThatStartedIt) {
  pid_t pid = -1;
  int rc = -1;
  std::jthread([&] { rc = Spawn({.argv = {"sleep", "600"}}, &pid); }).join();
  ASSERT_EQ(rc, 0);
  const auto status = EndOf(pid);
  if (!status) KillAndReap(pid);
  ASSERT_TRUE(status) << "the child outlived the thread that started it";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// A process killed outright (as `timeout` or a killed CTest does) leaves none of its children
// running: its child, reparented to this process (a subreaper for the test), ends with it.
TEST(SpawnTest, AKilledParentLeavesNoChildRunning) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pid_t child = -1;
    if (Spawn({.argv = {"sleep", "600"}}, &child) != 0) ::_exit(1);
    (void)!::write(pids[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(pids[1]);
  pid_t child = -1;
  const bool told = ::read(pids[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  ::close(pids[0]);
  ::kill(parent, SIGKILL);
  EXPECT_TRUE(EndOf(parent));
  ASSERT_TRUE(told) << "the parent could not start its child";
  const auto status = EndOf(child);
  if (!status) KillAndReap(child);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(status) << "the child outlived its killed parent";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// Whatever the starting thread blocks or ignores, the child starts with no signal blocked or
// ignored (a server that ignored SIGTERM would outlive its parent after all).
TEST(SpawnTest, TheChildStartsWithNoSignalBlockedOrIgnored) {
  ChildResult r;
  std::jthread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction ign {};
    struct sigaction old {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ign, &old);
    ChildOptions opts;
    opts.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
    r = RunChild(opts);
    ::sigaction(SIGUSR2, &old, nullptr);
  }).join();
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << r.err;
}

// What stops a start is told, as exec would tell it, and leaves no child behind.
TEST(SpawnTest, AStartThatFailsIsToldAndLeavesNoChild) {
  TempDir dir;
  const std::string plain = (dir / "plain").string(), garbage = (dir / "garbage").string();
  WriteFile(plain, "#!/bin/sh\n");
  WriteFile(garbage, std::string(64, '\x01'));
  std::filesystem::permissions(plain, std::filesystem::perms(0644));
  std::filesystem::permissions(garbage, std::filesystem::perms(0755));
  struct Case {
    SpawnRequest req;
    int err;
  };
  const Case cases[] = {
      {{.argv = {"zorvik-no-such-program"}}, ENOENT},
      {{.argv = {plain}}, EACCES},
      {{.argv = {garbage}}, ENOEXEC},
      {{.argv = {"true"}, .cwd = (dir / "none").string()}, ENOENT},
      {{.argv = {}}, EINVAL},
  };
  for (const Case& c : cases) {
    pid_t pid = -1;
    EXPECT_EQ(Spawn(c.req, &pid), c.err) << (c.req.argv.empty() ? "" : c.req.argv[0]);
    EXPECT_EQ(pid, -1);
  }
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The standard descriptors: one of this process's, /dev/null, closed.
TEST(SpawnTest, StandardDescriptorsArePutInPlace) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = -1;
  ASSERT_EQ(Spawn({.argv = {"sh", "-c", "wc -c; echo x >&2 || echo closed"},
                   .stdio = {SpawnRequest::kDevNull, out[1], SpawnRequest::kClosed}},
                  &pid),
            0);
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  const auto status = EndOf(pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(got, "0\nclosed\n");
}

// Output and error go to files of their own, an existing one emptied first and a new one readable
// by the owner alone; the input is empty.
TEST(SpawnTest, ToFilesWritesOutputAndErrorApart) {
  TempDir dir;
  const std::string out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
  { std::ofstream(out) << "left from an earlier run\n"; }
  pid_t pid = -1;
  ASSERT_EQ(SpawnToFiles({.argv = {"sh", "-c", "wc -c; echo oops >&2"}}, out, err, &pid), 0);
  const auto status = EndOf(pid);
  ASSERT_TRUE(status);
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(out), "0\n");
  EXPECT_EQ(read(err), "oops\n");
  EXPECT_EQ(std::filesystem::status(err).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(SpawnToFiles({.argv = {"true"}}, (dir.path() / "no" / "out").string(), err, &pid), ENOENT);
}

}  // namespace
}  // namespace zorvik::testing
