#include "testing/gpu/keep_loaded.h"

#include <dlfcn.h>
#include <link.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define TEGLO_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEGLO_UNDER_TSAN 1
#endif
#endif
#ifdef TEGLO_UNDER_TSAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace teglo::gputest {

namespace {

std::vector<std::string> LoadedModuleNames() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

// The modules that need no mark: those loaded with the program (the loader never unloads them;
// this is read while the program's static objects are made, before main) and those marked
// before. Under ThreadSanitizer every dlopen, even one that loads nothing, has the runtime list
// all loaded modules again, so marking the fifty or so modules of a driver test each time took
// seconds there.
std::mutex kept_mu;
std::set<std::string> kept = [] {
  std::vector<std::string> names = LoadedModuleNames();
  return std::set<std::string>(names.begin(), names.end());
}();

}  // namespace

void KeepLoadedModules() {
  std::vector<std::string> names = LoadedModuleNames();
  std::lock_guard lock(kept_mu);
  // dlopen outside the iteration: it takes the loader's lock that dl_iterate_phdr holds. The
  // handles are dropped on purpose: a module marked RTLD_NODELETE stays whatever dlclose does.
  for (const std::string& name : names) {
    if (kept.insert(name).second) (void)dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

void ReadDebugInfoForReports() {
#ifdef TEGLO_UNDER_TSAN
  static const bool read = [] {
    // Symbolising any address of this program reads every loaded module; the text is not used.
    char text[128];
    __sanitizer_symbolize_pc(__builtin_return_address(0), "%F", text, sizeof text);
    return true;
  }();
  (void)read;
#endif
}

std::vector<std::string> LoadedModules() { return LoadedModuleNames(); }

std::vector<std::string> UnloadedSince(const std::vector<std::string>& before) {
  std::vector<std::string> now = LoadedModuleNames();
  const std::set<std::string> loaded(now.begin(), now.end());
  std::vector<std::string> gone;
  for (const std::string& name : before) {
    if (!loaded.contains(name)) gone.push_back(name);
  }
  return gone;
}

}  // namespace teglo::gputest
