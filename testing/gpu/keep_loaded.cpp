#include "testing/gpu/keep_loaded.h"

#include <dlfcn.h>
#include <link.h>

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

void KeepLoadedModules() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  // dlopen outside the iteration: it takes the loader's lock that dl_iterate_phdr holds. The
  // handles are dropped on purpose: a module marked RTLD_NODELETE stays whatever dlclose does.
  for (const std::string& name : names) (void)dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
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

}  // namespace teglo::gputest
