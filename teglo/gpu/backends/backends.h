// The back-end registry's filling: one explicit call, made before any window opens, puts every
// back-end of this platform into its slot of the device registry (teglo/gpu/driver). It lives
// above the interface and the back-ends, which it links: inside the interface it would make a
// link cycle, and a back-end registering itself from a static initialiser would be dropped by
// the linker with the rest of an unreferenced static library member.
#pragma once

namespace teglo::gpu::driver {

// Fills the OpenGL and Vulkan slots with the back-ends this build has. Safe to call more than
// once; later calls do nothing.
void RegisterBackends();

}  // namespace teglo::gpu::driver
