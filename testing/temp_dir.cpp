#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "src/base/env.h"

namespace zorvik::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    std::abort();
  }
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind (permission cases); open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedHome::ScopedHome() : old_home_(env::Lookup("HOME")), old_xdg_(env::Lookup("XDG_CONFIG_HOME")) {
  env::Set("HOME", dir_.path().string());
  env::Unset("XDG_CONFIG_HOME");
}

ScopedHome::~ScopedHome() {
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
