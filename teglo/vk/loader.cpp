/*
 * Loads the Vulkan entry points once per process and serves them as a read-only table. Init runs a
 * single load under std::call_once: it copies the opener and surface loaders from the setup, opens
 * libvulkan.so.1 with dlopen unless a test opener was set, and fills the table with Load. Openers
 * and loaders set after that first Init have no effect. A failed load is kept and returned by
 * every later Init. RegisterSurfaceLoaders must run before the first Init for the surface entry
 * points to be looked up.
 */
#include "teglo/vk/loader.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>
#include <vector>

#include "teglo/vk/vk.h"

namespace teglo::vk {
namespace {

// The process table and its load state: written once inside the call_once, read-only afterwards.
struct ProcessTable {
  std::once_flag once;
  Functions fns;
  std::optional<teglo::Error> error;
};

ProcessTable& Table() {
  static ProcessTable t;
  return t;
}

// The opener and the registered surface loaders: set at start-up, read by the one load.
struct Setup {
  std::mutex mu;
  Opener opener;
  std::vector<SurfaceLoader> loaders;
  bool registered = false;
};

Setup& TheSetup() {
  static Setup s;
  return s;
}

// Stores whatever the lookup returns, null included. Only the first miss of a required name is
// recorded, with the lookup's reason. Optional names pass a null missing and simply leave their
// slot null.
template <class F>
void Find(const Lookup& lookup, const char* name, F& slot, std::optional<teglo::Error>* missing) {
  std::string why;
  PFN_vkVoidFunction p = lookup(name, &why);
  slot = reinterpret_cast<F>(p);
  if (p == nullptr && missing != nullptr && !*missing) {
    *missing = teglo::Error("vulkan: function \"" + std::string(name) + "\" not found: " + why);
  }
}

}  // namespace

// Every name is looked up, and the surface loaders still run, even after a required name is
// missing. The table is returned only when no required name was missing.
Result<Functions> Load(const Lookup& lookup, std::span<const SurfaceLoader> surface_loaders) {
  Functions fns;
  std::optional<teglo::Error> missing;
#define TEGLO_VK_FIND_REQUIRED(name) Find(lookup, #name, fns.name, &missing);
#define TEGLO_VK_FIND_OPTIONAL(name) Find(lookup, #name, fns.name, nullptr);
  TEGLO_VK_REQUIRED(TEGLO_VK_FIND_REQUIRED)
  TEGLO_VK_WINDOW_SYSTEM(TEGLO_VK_FIND_OPTIONAL)
#undef TEGLO_VK_FIND_REQUIRED
#undef TEGLO_VK_FIND_OPTIONAL
  for (SurfaceLoader load : surface_loaders) load(lookup, fns);
  if (missing) return Fail(std::move(*missing));
  return fns;
}

void LoadWaylandSurface(const Lookup& lookup, Functions& fns) {
  Find(lookup, "vkCreateWaylandSurfaceKHR", fns.vkCreateWaylandSurfaceKHR, nullptr);
}

void LoadXlibSurface(const Lookup& lookup, Functions& fns) {
  Find(lookup, "vkCreateXlibSurfaceKHR", fns.vkCreateXlibSurfaceKHR, nullptr);
}

// Adds the Wayland and Xlib loaders only once, however often it is called.
void RegisterSurfaceLoaders() {
  Setup& s = TheSetup();
  std::lock_guard lock(s.mu);
  if (s.registered) return;
  s.registered = true;
  s.loaders.push_back(&LoadWaylandSurface);
  s.loaders.push_back(&LoadXlibSurface);
}

std::expected<Lookup, std::string> OpenLibrary(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : "cannot open " + name);
  }
  // The library stays open for the life of the process: the table points into it.
  return Lookup([handle](const char* sym, std::string* why) -> PFN_vkVoidFunction {
    dlerror();
    void* p = dlsym(handle, sym);
    if (p == nullptr && why != nullptr) {
      const char* text = dlerror();
      *why = text != nullptr ? text : "undefined symbol: " + std::string(sym);
    }
    return reinterpret_cast<PFN_vkVoidFunction>(p);
  });
}

void SetOpenerForTesting(Opener opener) {
  Setup& s = TheSetup();
  std::lock_guard lock(s.mu);
  s.opener = std::move(opener);
}

Status Init() {
  ProcessTable& t = Table();
  // The setup is copied under its lock, then the library is opened and loaded outside it.
  std::call_once(t.once, [&t] {
    Opener opener;
    std::vector<SurfaceLoader> loaders;
    {
      Setup& s = TheSetup();
      std::lock_guard lock(s.mu);
      opener = s.opener;
      loaders = s.loaders;
    }
    auto lookup = opener ? opener() : OpenLibrary("libvulkan.so.1");
    if (!lookup) {
      t.error = teglo::Error("vulkan: " + lookup.error());
      return;
    }
    auto fns = Load(*lookup, loaders);
    if (!fns) {
      t.error = std::move(fns).error();
      return;
    }
    t.fns = *fns;
  });
  if (t.error) return Fail(*t.error);
  return {};
}

const Functions& Fns() { return Table().fns; }

// Keeps the numeric code for ResultOf; VK_ERROR_DEVICE_LOST (-4) reads as "error -4".
teglo::Error Error(VkResult result) {
  return teglo::Error::FromVulkanResult(static_cast<int32_t>(result), "error " + std::to_string(result));
}

std::optional<VkResult> ResultOf(const teglo::Error& err) {
  auto r = err.VulkanResult();
  if (!r) return std::nullopt;
  return static_cast<VkResult>(*r);
}

}  // namespace teglo::vk
