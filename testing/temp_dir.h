// Temporary directories and a temporary HOME for tests; removed (recursively) when they go, and
// at the latest when the process that made them ends (teglo_process_temp_dir.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zorvik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points HOME (and XDG_CONFIG_HOME, which is cleared) at a fresh temporary directory for the
// life of the object, restoring both afterwards.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path ConfigDir() const { return dir_.path() / ".config" / "zorvik"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

// Writes a whole file (creating parent directories); aborts the test on failure.
void WriteFile(const std::filesystem::path& p, std::string_view content);
std::string ReadFile(const std::filesystem::path& p);

}  // namespace zorvik::testing
