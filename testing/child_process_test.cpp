#include "testing/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace zorvik::testing {
namespace {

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

}  // namespace
}  // namespace zorvik::testing
