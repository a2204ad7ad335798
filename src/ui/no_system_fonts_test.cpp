// The private font configuration's directory goes with the test run, also when a threadsafe death
// test's child (this program started again, which sets the environment up again) dies instead of
// tearing it down.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace zorvik::ui {
namespace {

TEST(NoSystemFonts, ItsDirectoryGoesWithTheRun) {
  struct Case {
    const char* name;
    const char* filter;
  };
  const Case cases[] = {
      {"a test", "--gtest_filter=ParseThemeModeTest.Table"},
      {"a threadsafe death test", "--gtest_filter=GamepadArtDeathTest.DrawingBeforeTheStartUpStepStops"},
  };
  for (const Case& c : cases) {
    testing::ChildOptions child;
    child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), c.filter};
    const testing::LeftInTempDir left = testing::RunChildInFreshTempDir(child);
    EXPECT_EQ(left.run.exit_code, 0) << c.name << "\n" << left.run.out << left.run.err;
    EXPECT_EQ(left.names, std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace zorvik::ui
