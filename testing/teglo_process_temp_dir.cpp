#include "testing/teglo_process_temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace teglo::testing {
namespace {

namespace fs = std::filesystem;

struct Made {
  fs::path dir;
  pid_t maker;
};

struct State {
  // Where this process's descendants make their dirs; set before main and never changed.
  fs::path parent_dir;
  // The process that removes parent_dir when it ends: this one, or 0 when an ancestor made it.
  pid_t parent_dir_owner = 0;
  std::mutex mu;
  std::vector<Made> made;  // guarded by mu
};

// Tests may leave read-only directories behind (permission cases); they are opened up first.
void RemoveTree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(dir, ec);
}

fs::path MakeIn(const fs::path& where, std::string_view prefix) {
  std::string tmpl = (where / prefix).string() + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

State& Get();

// Runs at exit in every process that has used this file, forked children included: each removes
// only what it made itself.
void RemoveAtExit() {
  State& s = Get();
  const pid_t self = ::getpid();
  std::vector<fs::path> mine;
  {
    std::lock_guard lock(s.mu);
    for (auto it = s.made.begin(); it != s.made.end();) {
      if (it->maker == self) {
        mine.push_back(std::move(it->dir));
        it = s.made.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const fs::path& dir : mine) RemoveTree(dir);
  if (s.parent_dir_owner == self) RemoveTree(s.parent_dir);
}

State& Get() {
  // Never destroyed: threads still running at exit may make or remove a dir.
  static State* const state = [] {
    auto* s = new State;
    const std::string variable(kParentTempDirVariable);
    const char* inherited = std::getenv(variable.c_str());
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (inherited != nullptr && *inherited != '\0') {
      s->parent_dir = inherited;
    } else if (!ec) {
      s->parent_dir = MakeIn(tmp, "teglo-test-children-");
      if (!s->parent_dir.empty()) {
        s->parent_dir_owner = ::getpid();
        ::setenv(variable.c_str(), s->parent_dir.c_str(), 1);
      }
    }
    std::atexit(RemoveAtExit);
    return s;
  }();
  return *state;
}

// Before main, while no other thread runs, so that setting the variable races no reader of the
// environment.
[[maybe_unused]] const bool kReady = (Get(), true);

}  // namespace

fs::path MakeProcessTempDir(std::string_view prefix) {
  State& s = Get();
  const pid_t self = ::getpid();
  fs::path dir;
  if (!s.parent_dir.empty() && s.parent_dir_owner != self) dir = MakeIn(s.parent_dir, prefix);
  if (dir.empty()) {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) {
      errno = ec.value();
      return {};
    }
    dir = MakeIn(tmp, prefix);
    if (dir.empty()) return {};
  }
  std::lock_guard lock(s.mu);
  s.made.push_back({dir, self});
  return dir;
}

void RemoveProcessTempDir(const fs::path& dir) {
  State& s = Get();
  const pid_t self = ::getpid();
  {
    std::lock_guard lock(s.mu);
    // A forked child's copy of its parent's owner (a static, the GoogleTest environments its exit
    // deletes) leaves the parent's dir alone.
    if (std::erase_if(s.made, [&](const Made& m) { return m.dir == dir && m.maker == self; }) == 0) return;
  }
  RemoveTree(dir);
}

}  // namespace teglo::testing
