#include "teglo/gpu/backends/backends.h"

#include <mutex>

#include "teglo/gpu/driver/driver.h"
#include "teglo/gpu/opengl/backend.h"
#include "teglo/gpu/vulkan/backend.h"

namespace teglo::gpu::driver {

void RegisterBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each back-end adds its constructor here as it joins the build; a slot without one stays
    // empty and NewDevice reports that no driver is available.
    SetNewOpenGLDevice(opengl::NewOpenGLDevice);
    SetNewVulkanDevice(vulkan::NewVulkanDevice);
  });
}

}  // namespace teglo::gpu::driver
