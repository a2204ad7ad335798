/*
 * Sets the GPU context constructors of both platform windows, after the Vulkan surface loaders:
 * EGL and Vulkan for Wayland, EGL and Vulkan for X11.
 */
#include "teglo/app/vulkan/vulkan.h"
#include "teglo/app/wayland/egl_context.h"
#include "teglo/app/x11/x11.h"
#include "teglo/vk/loader.h"

namespace teglo::app::vulkan {

void RegisterContexts() {
  vk::RegisterSurfaceLoaders();
  wayland::SetEGLContextConstructor(
      [](wayland::EGLWindowHost& win) { return wayland::NewWaylandEGLContext(win); });
  // Like the X11 lambda below, it passes no device chooser, so the windows' own device choice
  // applies.
  wayland::SetVulkanContextConstructor(
      [](wayland::EGLWindowHost& win) { return NewWaylandVulkanContext(win); });
  x11::SetContextConstructor(&x11::NewEGLContext);
  x11::SetVulkanContextConstructor(
      [](_XDisplay* display, unsigned long window, std::function<image::Point()> size) {
        return NewX11VulkanContext(display, window, std::move(size));
      });
}

}  // namespace teglo::app::vulkan
