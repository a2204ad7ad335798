// Vulkan GPU contexts of the platform windows: a Vulkan instance and surface for the window, a
// logical device and queue on a physical device that presents to it, a swapchain rebuilt at every
// Refresh, and per frame an acquired image handed to the renderer and presented after it.
//
// Every Vulkan call goes through teglo/vk, which opens the Vulkan loader at run time. Surface
// errors become the window's paths: out of date (the window skips the frame or refreshes) and
// device lost (it rebuilds the context and renderer), see MapSurfaceErr.
//
//   teglo::app::vulkan::RegisterContexts();   // at start-up, before the first window
//
// A context is used only on its window's event-loop thread.
#pragma once

#include <functional>
#include <memory>

#include "teglo/app/driver.h"
#include "teglo/base/error.h"
#include "teglo/image/image.h"

// The Vulkan handles, declared as the Vulkan headers declare them on 64-bit platforms, so that this
// header does not pull those in.
typedef struct VkInstance_T* VkInstance;
typedef struct VkSurfaceKHR_T* VkSurfaceKHR;
struct _XDisplay;

namespace teglo::vk {
struct DeviceChoice;
}

namespace teglo::app::wayland {
class SurfaceHost;
}

namespace teglo::app::vulkan {

// Picks the physical device and queue family for a surface. Null means vk::ChoosePhysicalDevice,
// which skips CPU devices; tests on machines without a GPU pass
// vk::ChoosePhysicalDeviceAdmittingCPU.
using DeviceChooser = Result<vk::DeviceChoice> (*)(VkInstance instance, VkSurfaceKHR surface);

// Registers every GPU context constructor of the platform windows, once at start-up: the Vulkan
// surface loaders; on Wayland, EGL and then Vulkan; on X11, EGL, and Vulkan (kept, not tried).
void RegisterContexts();

// Vulkan on a Wayland window: an instance with "VK_KHR_surface" and "VK_KHR_wayland_surface", a
// surface on the window's display and surface, and the device. Refresh builds the swapchain at the
// window's size times its scale. Errors: "wayland: no surface", the Vulkan layer's ("vulkan:
// vkCreateInstance: error -9", "vulkan: no suitable device found", ...); everything made before
// a failure is released.
Result<std::unique_ptr<GPUContext>> NewWaylandVulkanContext(wayland::SurfaceHost& win,
                                                            DeviceChooser choose = nullptr);

// Vulkan on an X11 window: the same with "VK_KHR_xlib_surface" and an Xlib surface on the window;
// size gives the window's size in pixels as its configuration has it.
Result<std::unique_ptr<GPUContext>> NewX11VulkanContext(_XDisplay* display, unsigned long window,
                                                        std::function<image::Point()> size,
                                                        DeviceChooser choose = nullptr);

// What a surface error means to the window, by the Vulkan result inside it: VK_SUBOPTIMAL_KHR is
// success; VK_ERROR_OUT_OF_DATE_KHR is kErrOutOfDate; VK_ERROR_SURFACE_LOST_KHR and
// VK_ERROR_DEVICE_LOST are gpu::kErrDeviceLost; anything else comes back unchanged.
Status MapSurfaceErr(Error err);

}  // namespace teglo::app::vulkan
