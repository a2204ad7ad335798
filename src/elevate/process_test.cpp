#include "src/elevate/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/manual_clock.h"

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

}  // namespace
}  // namespace zorvik::elevate
