// A private directory for the checks that need real files (the configuration store): on tmpfs
// when the machine has /dev/shm, so that the many fsyncs of a fuzz run cost little; removed
// with everything in it when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "src/base/error.h"

namespace zorvik::fuzzcheck {

class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, ec)) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "zorvik-fuzz-XXXXXX").string();
    ZORVIK_CHECK(::mkdtemp(tmpl.data()) != nullptr, "fuzz: cannot make a scratch directory");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorvik::fuzzcheck
