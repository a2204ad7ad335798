// Keeps the graphics drivers a test process loads for the rest of its run.
//
// EGL and the Vulkan loader open Mesa's drivers (llvmpipe, lavapipe, and LLVM under them) and
// the validation layer with dlopen, and close them again when the last display or instance goes.
// Those libraries keep some allocations in their own globals and do not free them when they are
// unloaded, so LeakSanitizer, which runs at exit, reports them lost from a module it can no
// longer name. Kept loaded, their globals still hold those allocations at exit and nothing is
// reported or suppressed; a later display or instance also does not load LLVM again.
#pragma once

#include <string>
#include <vector>

namespace teglo::gputest {

// Marks every shared object loaded now as never to be unloaded (RTLD_NOLOAD | RTLD_NODELETE:
// nothing new is loaded); only those loaded since the program started and not marked by an
// earlier call need the mark, so only those are opened. Called right after the driver is loaded.
void KeepLoadedModules();

// Under ThreadSanitizer: has the runtime read the debug information of the modules loaded now,
// which it does once per process, on the first report it symbolises. Reports it then suppresses
// count too: the races between Mesa's own threads (testing/tsan.supp) are symbolised to be
// matched, and the first of them comes in a window's first buffer swaps, where the reading (a
// second or more for a test binary) stalled the window's loop between two frames. Called
// before the driver is loaded, so its and LLVM's large symbol tables are not read as well.
// Does nothing in other builds.
void ReadDebugInfoForReports();

// The paths of the shared objects loaded now (the program itself, which has no path here, left
// out).
std::vector<std::string> LoadedModules();
// Those of `before` (what LoadedModules gave earlier) that are no longer loaded, in its order: the
// modules an unload took away since. A test checks that this is empty where a display or an
// instance it made has gone.
std::vector<std::string> UnloadedSince(const std::vector<std::string>& before);

}  // namespace teglo::gputest
