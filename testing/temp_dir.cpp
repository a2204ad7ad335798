/*
 * Manages test directories and files. TempDir takes a per-process temporary directory and removes
 * it when destroyed. ScopedHome records HOME and XDG_CONFIG_HOME, then points HOME into its own
 * TempDir and puts both back on destruction. The file helpers read and write whole files in
 * binary.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "src/base/env.h"
#include "testing/teglo_process_temp_dir.h"

namespace zorvik::testing {

TempDir::TempDir() : path_(teglo::testing::MakeProcessTempDir("zorvik-test-")) {
  if (path_.empty()) {
    // errno is copied first so that the work ADD_FAILURE does cannot change it before strerror
    // reads it.
    const int err = errno;
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(err);
    std::abort();
  }
}

TempDir::~TempDir() { teglo::testing::RemoveProcessTempDir(path_); }

ScopedHome::ScopedHome() : old_home_(env::Lookup("HOME")), old_xdg_(env::Lookup("XDG_CONFIG_HOME")) {
  env::Set("HOME", dir_.path().string());
  env::Unset("XDG_CONFIG_HOME");
}

ScopedHome::~ScopedHome() {
  // A variable that was unset before is unset again rather than set to an empty value.
  if (old_home_) env::Set("HOME", *old_home_); else env::Unset("HOME");
  if (old_xdg_) env::Set("XDG_CONFIG_HOME", *old_xdg_); else env::Unset("XDG_CONFIG_HOME");
}

void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) {
    ADD_FAILURE() << "write " << p;
  }
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace zorvik::testing
