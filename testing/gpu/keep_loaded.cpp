#include "testing/gpu/keep_loaded.h"

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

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

}  // namespace teglo::gputest
