// The settings UI's tests draw text with the built-in faces only: before the first shaper looks
// for system fonts, fontconfig is pointed at a private configuration that lists no fonts (and
// keeps its cache in the same temporary directory), so sizes and pixels do not depend on the
// fonts this machine happens to have.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "testing/teglo_process_temp_dir.h"

namespace zorvik::ui {
namespace {

class NoSystemFonts : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = teglo::testing::MakeProcessTempDir("zorvik_ui_test.").string();
    const int err = errno;
    ASSERT_FALSE(root_.empty()) << "mkdtemp: " << std::strerror(err);
    const std::string config = root_ + "/fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" << root_
                          << "/fontconfig-cache</cachedir>\n</fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ + "/xdg-cache").c_str(), 1);
  }
  void TearDown() override { teglo::testing::RemoveProcessTempDir(root_); }

 private:
  std::string root_;
};

[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new NoSystemFonts);

}  // namespace
}  // namespace zorvik::ui
