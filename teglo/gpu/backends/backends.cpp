#include "teglo/gpu/backends/backends.h"

#include <mutex>

#include "teglo/gpu/driver/driver.h"

namespace teglo::gpu::driver {

void RegisterBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each back-end adds its constructor here as it joins the build (the OpenGL device into
    // SetNewOpenGLDevice, the Vulkan device into SetNewVulkanDevice). Until then every slot stays
    // empty and NewDevice reports that no driver is available.
  });
}

}  // namespace teglo::gpu::driver
