#include "src/elevate/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::elevate {
namespace {

using namespace std::chrono_literals;

ProcessOptions Opts(std::vector<std::string> argv, OutputMode mode = OutputMode::kStdout,
                    std::optional<Duration> limit = std::nullopt, Clock* clock = nullptr) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.output = mode;
  o.time_limit = limit;
  o.clock = clock;
  return o;
}

TEST(RunProcessTest, OutputModes) {
  const std::string script = "echo out; echo err >&2; exit 3";
  auto plain = RunProcess(Opts({"sh", "-c", script}));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->output, "out\n");
  EXPECT_EQ(plain->error_output, "err\n");
  EXPECT_EQ(plain->exit_code, 3);
  auto st = plain->Check();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kExitFailure));
  EXPECT_EQ(st.error().Text(), "exit status 3");

  auto combined = RunProcess(Opts({"sh", "-c", "echo out; echo err >&2"}, OutputMode::kCombined));
  ASSERT_TRUE(combined) << combined.error().Text();
  EXPECT_EQ(combined->output, "out\nerr\n");
  EXPECT_EQ(combined->error_output, "");
  EXPECT_TRUE(combined->Check());
}

TEST(RunProcessTest, MissingProgramIsNotFound) {
  auto res = RunProcess(Opts({"zorvik-no-such-program-here"}));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(kNotFound));
  EXPECT_EQ(res.error().Text(), "exec: \"zorvik-no-such-program-here\": executable file not found in $PATH");
  auto by_path = RunProcess(Opts({"/nonexistent/zorvik"}));
  ASSERT_FALSE(by_path);
  EXPECT_TRUE(by_path.error().Is(kNotFound));
}

TEST(RunProcessTest, GivenEnvironmentReplacesTheInheritedOne) {
  auto opts = Opts({"sh", "-c", "echo \"$ZV_ONE\"; echo \"${HOME-unset}\""});
  opts.env = std::vector<std::string>{"ZV_ONE=1"};
  auto res = RunProcess(opts);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->output, "1\nunset\n");
}

// A child must see only its standard descriptors, even when this process holds a descriptor that
// was not opened close-on-exec, and must find SIGPIPE at its default although the server ignores it.
TEST(RunProcessTest, ChildInheritsNoDescriptorsAndDefaultSigpipe) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without O_CLOEXEC
  auto old = ::signal(SIGPIPE, SIG_IGN);
  const std::string script =
      "for n in 0 1 2 " + std::to_string(leaky[0]) + " " + std::to_string(leaky[1]) +
      "; do if [ -e /proc/$$/fd/$n ]; then echo $n open; else echo $n closed; fi; done;"
      " grep SigIgn /proc/$$/status";
  for (auto mode : {OutputMode::kStdout, OutputMode::kCombined}) {
    auto res = RunProcess(Opts({"sh", "-c", script}, mode));
    ASSERT_TRUE(res) << res.error().Text();
    const std::string want_fds = "0 open\n1 open\n2 open\n" + std::to_string(leaky[0]) + " closed\n" +
                                 std::to_string(leaky[1]) + " closed\n";
    ASSERT_EQ(res->output.substr(0, want_fds.size()), want_fds) << res->output;
    auto pos = res->output.find("SigIgn:");
    ASSERT_NE(pos, std::string::npos);
    unsigned long long ignored = std::stoull(res->output.substr(pos + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the child";
  }
  ::signal(SIGPIPE, old);
  ::close(leaky[0]);
  ::close(leaky[1]);
}

// The time limit kills the whole group: a shell whose background child keeps the output pipe open
// must not hold the caller past the limit.
TEST(RunProcessTest, TimeLimitKillsTheGroupAndReaps) {
  auto start = std::chrono::steady_clock::now();
  auto res =
      RunProcess(Opts({"sh", "-c", "sleep 30 & echo started; sleep 30"}, OutputMode::kCombined, 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->timed_out);
  EXPECT_EQ(res->signal, SIGKILL);
  EXPECT_EQ(res->output, "started\n");
  EXPECT_EQ(res->Check().error().Text(), "signal: killed");
  EXPECT_LT(took, 10s);
  // The child was reaped: no child of this process is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(RunProcessTest, TimeLimitRunsOnTheGivenClock) {
  testing::ManualClock clock;
  std::atomic<bool> done{false};
  std::thread pump([&] {
    while (!done) {
      clock.Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto res = RunProcess(Opts({"sleep", "30"}, OutputMode::kStdout, 10s, &clock));
  done = true;
  pump.join();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->timed_out);
  // A quick program on the same clock finishes normally.
  auto quick = RunProcess(Opts({"true"}, OutputMode::kStdout, 10s, &clock));
  ASSERT_TRUE(quick);
  EXPECT_FALSE(quick->timed_out);
  EXPECT_TRUE(quick->Success());
}

TEST(RunProcessTest, InheritModeWaitsForTheExit) {
  auto res = RunProcess(Opts({"sh", "-c", "exit 4"}, OutputMode::kInherit));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 4);
  EXPECT_EQ(res->output, "");
  auto limited = RunProcess(Opts({"sleep", "30"}, OutputMode::kInherit, 200ms));
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->timed_out);
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 once the process is gone.
char ProcState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// The starter returns while its child still runs; the child, left to itself, is reaped once it
// ends rather than lingering as a zombie.
TEST(StartDetachedTest, AChildThatOutlivesItsCallerIsReapedWhenItEnds) {
  testing::TempDir dir;
  const auto fifo = dir / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto seen = dir / "seen";
  auto start = [&] {
    return StartDetached({"sh", "-c", "echo \"$ZV_MARK\" > \"$1\"; read line < \"$0\"", fifo.string(), seen.string()},
                         std::vector<std::string>{"ZV_MARK=detached", "PATH=/usr/bin:/bin"});
  };
  auto pid = start();
  ASSERT_TRUE(pid) << pid.error().Text();
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(seen) == "detached\n"; }));
  // Blocked on the FIFO: alive, and not yet a zombie.
  char state = ProcState(*pid);
  EXPECT_NE(state, 0);
  EXPECT_NE(state, 'Z');

  { std::ofstream(fifo) << "go\n"; }
  EXPECT_TRUE(testing::WaitFor([&] { return ProcState(*pid) == 0; })) << "state " << ProcState(*pid);
}

// A wait that is left when the context ends: the call returns at once, the child goes on (its
// late output meets an open pipe) and is reaped when it ends.
TEST(RunProcessTest, ACancelledWaitCanLeaveTheChildRunning) {
  testing::TempDir dir;
  const auto fifo = dir / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto done = dir / "done";
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "echo $$ > \"$1.pid\"; read line < \"$0\"; echo late; echo ok > \"$1\"",
               fifo.string(), done.string()};
  opts.output = OutputMode::kCombined;
  opts.context = Context::WithCancel(Context::Background());
  opts.leave_running_on_cancel = true;
  std::jthread canceller([&] {
    testing::WaitFor([&] { return std::filesystem::exists(done.string() + ".pid"); });
    opts.context.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = RunProcess(opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  canceller.join();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->abandoned);
  EXPECT_FALSE(res->Success());
  const pid_t pid = std::stoi(testing::ReadFile(done.string() + ".pid"));
  EXPECT_NE(ProcState(pid), 0) << "the child was ended with the wait";

  { std::ofstream(fifo) << "go\n"; }
  EXPECT_TRUE(testing::WaitFor([&] { return testing::ReadFile(done) == "ok\n"; }))
      << "the child did not finish";
  EXPECT_TRUE(testing::WaitFor([&] { return ProcState(pid) == 0; })) << "state " << ProcState(pid);
}

TEST(StartDetachedTest, ManyQuickStartsLeaveNoZombie) {
  std::vector<int> pids;
  for (int i = 0; i < 64; ++i) {
    auto pid = StartDetached({"true"});
    ASSERT_TRUE(pid) << pid.error().Text();
    pids.push_back(*pid);
  }
  EXPECT_TRUE(testing::WaitFor([&] {
    for (int pid : pids) {
      if (ProcState(pid) != 0) return false;
    }
    return true;
  }));
  // Nothing of this process is left for anyone to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(StartDetachedTest, MissingProgramIsNotFound) {
  auto pid = StartDetached({"zorvik-no-such-program-here"});
  ASSERT_FALSE(pid);
  EXPECT_TRUE(pid.error().Is(kNotFound));
  EXPECT_EQ(pid.error().Text(), "exec: \"zorvik-no-such-program-here\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zorvik::elevate
