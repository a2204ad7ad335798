// A temp dir goes with the process that made it, however the tests end that process: a server_key
// or a bus configuration must never pile up in the machine's temp dir.
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kChildVariable[] = "ZORVIK_TEMP_DIR_TEST_CHILD";

std::string Self() { return fs::read_symlink("/proc/self/exe").string(); }

// This program started again by a case below: it makes a temp dir with a key in it, then ends
// as the case says, before main runs any test.
[[maybe_unused]] const bool kChild = [] {
  const char* mode_text = std::getenv(kChildVariable);
  if (mode_text == nullptr) return false;
  const std::string_view mode = mode_text;
  TempDir dir;
  WriteFile(dir / "server_key", "key\n");
  if (mode == "exit") std::exit(0);
  // A threadsafe death test's child: this program again, which dies without running any exit
  // handler.
  if (mode == "die") std::_Exit(0);
  if (mode == "start a child that dies") {
    ChildOptions child;
    child.argv = {Self()};
    child.env = {{kChildVariable, "die"}};
    std::exit(RunChild(child).exit_code == 0 ? 0 : 1);
  }
  if (mode == "fork a child that exits") {
    // The child's exit runs the exit handlers and destroys its copy of this static.
    static const TempDir kStatic;
    WriteFile(kStatic / "server_key", "key\n");
    const pid_t pid = ::fork();
    if (pid == 0) std::exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::exit(pid > 0 && fs::exists(dir / "server_key") && fs::exists(kStatic / "server_key") ? 0 : 2);
  }
  std::_Exit(3);
}();

TEST(TempDirTest, TheDirGoesWhenTheProcessEndsNormally) {
  const char* const cases[] = {
      "exit",                     // a static or a test that calls exit never unwinds
      "start a child that dies",  // the child made its dir inside one of the parent's
      "fork a child that exits",  // the child's exit leaves the parent's dir alone
  };
  for (const char* mode : cases) {
    ChildOptions child;
    child.argv = {Self()};
    child.env = {{kChildVariable, mode}};
    const LeftInTempDir left = RunChildInFreshTempDir(child);
    EXPECT_EQ(left.run.exit_code, 0) << mode << "\n" << left.run.err;
    EXPECT_EQ(left.names, std::vector<std::string>{}) << mode;
  }
}

}  // namespace
}  // namespace zorvik::testing
