// Keeps the graphics drivers a test process loads for the rest of its run.
//
// EGL and the Vulkan loader open Mesa's drivers (llvmpipe, lavapipe, and LLVM under them) and
// the validation layer with dlopen, and close them again when the last display or instance goes.
// Those libraries keep some allocations in their own globals and do not free them when they are
// unloaded, so LeakSanitizer, which runs at exit, reports them lost from a module it can no
// longer name. Kept loaded, their globals still hold those allocations at exit and nothing is
// reported or suppressed; a later display or instance also does not load LLVM again.
#pragma once

namespace teglo::gputest {

// Marks every shared object loaded now as never to be unloaded (RTLD_NOLOAD | RTLD_NODELETE:
// nothing new is loaded). Called right after the driver is loaded.
void KeepLoadedModules();

}  // namespace teglo::gputest
