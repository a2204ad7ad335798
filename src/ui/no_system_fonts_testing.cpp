// The settings UI's tests draw text with the built-in faces only: before the first shaper looks
// for system fonts, fontconfig is pointed at a private configuration that lists no fonts (and
// keeps its cache in the same temporary directory), so sizes and pixels do not depend on the
// fonts this machine happens to have.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zorvik::ui {
namespace {

class NoSystemFonts : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zorvik_ui_test.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    const std::string config = root_ + "/fonts.conf";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" << root_
                          << "/fontconfig-cache</cachedir>\n</fontconfig>\n";
    ::setenv("FONTCONFIG_FILE", config.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ + "/xdg-cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

[[maybe_unused]] ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new NoSystemFonts);

}  // namespace
}  // namespace zorvik::ui
