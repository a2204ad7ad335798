// Standard error into a file while the object lives: what libraries print there themselves (for
// example libwayland's WAYLAND_DEBUG log) becomes readable by the test.
//
//   {
//     zorvik::testing::StderrToFile capture(dir / "wayland-debug.log");
//     ...
//   }
//   std::string log = zorvik::testing::ReadFile(dir / "wayland-debug.log");
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace zorvik::testing {

class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& p) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace zorvik::testing
