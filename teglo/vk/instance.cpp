// Instance, surfaces, the device choice, the device and its queue, the swapchain, acquiring and
// presenting.
#include <limits>

#include "teglo/vk/call.h"
#include "teglo/vk/vk.h"

// The Xlib surface record names Xlib's Display, Window and VisualID. They are declared here as
// Xlib declares them, rather than through Xlib.h, whose macros (Status, Bool, None) would clash
// with the toolkit's names.
typedef struct _XDisplay Display;
// Window is an XID, itself an unsigned long, so the unsigned long window in CreateXlibSurface
// converts without loss.
typedef unsigned long XID;
typedef XID Window;
typedef unsigned long VisualID;
#include <vulkan/vulkan_wayland.h>
#include <vulkan/vulkan_xlib.h>

namespace teglo::vk {

using internal::Counted;
using internal::Failed;
using internal::Missing;

// Loads the function table through Init before any Vulkan call and returns its error if that
// fails. The extension name pointers point into extensions, which outlive the call. The requested
// API version is 1.0.
Result<VkInstance> CreateInstance(const std::vector<std::string>& extensions) {
  TEGLO_TRY(Init());
  std::vector<const char*> names = internal::CStrings(extensions);
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.apiVersion = VK_API_VERSION_1_0;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(names.size());
  info.ppEnabledExtensionNames = names.empty() ? nullptr : names.data();
  VkInstance instance = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateInstance(&info, nullptr, &instance); r != VK_SUCCESS) {
    return Failed("vkCreateInstance", r);
  }
  return instance;
}

void DestroyInstance(VkInstance instance) { Fns().vkDestroyInstance(instance, nullptr); }

// The Wayland entry point is loaded as optional, so a null slot is reported with Missing and is
// never called.
Result<VkSurfaceKHR> CreateWaylandSurface(VkInstance instance, wl_display* display, wl_surface* surface) {
  auto create = reinterpret_cast<PFN_vkCreateWaylandSurfaceKHR>(Fns().vkCreateWaylandSurfaceKHR);
  if (create == nullptr) return Missing("vkCreateWaylandSurfaceKHR");
  VkWaylandSurfaceCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_WAYLAND_SURFACE_CREATE_INFO_KHR;
  info.display = display;
  info.surface = surface;
  VkSurfaceKHR out = VK_NULL_HANDLE;
  if (VkResult r = create(instance, &info, nullptr, &out); r != VK_SUCCESS) {
    return Failed("vkCreateWaylandSurfaceKHR", r);
  }
  return out;
}

// Same pattern as the Wayland surface; window is converted to Xlib's Window type for the record.
Result<VkSurfaceKHR> CreateXlibSurface(VkInstance instance, _XDisplay* display, unsigned long window) {
  auto create = reinterpret_cast<PFN_vkCreateXlibSurfaceKHR>(Fns().vkCreateXlibSurfaceKHR);
  if (create == nullptr) return Missing("vkCreateXlibSurfaceKHR");
  VkXlibSurfaceCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR;
  info.dpy = display;
  info.window = static_cast<Window>(window);
  VkSurfaceKHR out = VK_NULL_HANDLE;
  if (VkResult r = create(instance, &info, nullptr, &out); r != VK_SUCCESS) {
    return Failed("vkCreateXlibSurfaceKHR", r);
  }
  return out;
}

void DestroySurface(VkInstance instance, VkSurfaceKHR surface) {
  // Without the entry point no surface could have been made to destroy.
  if (Fns().vkDestroySurfaceKHR != nullptr) Fns().vkDestroySurfaceKHR(instance, surface, nullptr);
}

// Any result but VK_SUCCESS from either enumeration call fails, VK_INCOMPLETE included.
Result<std::vector<VkPhysicalDevice>> EnumeratePhysicalDevices(VkInstance instance) {
  return Counted<VkPhysicalDevice>("vkEnumeratePhysicalDevices", [&](uint32_t* n, VkPhysicalDevice* out) {
    return Fns().vkEnumeratePhysicalDevices(instance, n, out);
  });
}

// This query returns no VkResult, so it cannot fail. The second call may write back a smaller
// count, and the vector is cut to it.
std::vector<VkQueueFamilyProperties> GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice phys) {
  uint32_t count = 0;
  Fns().vkGetPhysicalDeviceQueueFamilyProperties(phys, &count, nullptr);
  std::vector<VkQueueFamilyProperties> out(count);
  if (count == 0) return out;
  Fns().vkGetPhysicalDeviceQueueFamilyProperties(phys, &count, out.data());
  out.resize(count);
  return out;
}

VkPhysicalDeviceProperties GetPhysicalDeviceProperties(VkPhysicalDevice phys) {
  VkPhysicalDeviceProperties props{};
  Fns().vkGetPhysicalDeviceProperties(phys, &props);
  return props;
}

// ---- The choices ----

Result<std::optional<int>> ChooseQueueFamily(std::span<const VkQueueFamilyProperties> families,
                                             VkQueueFlags flags, const PresentSupport& presents) {
  // Returns the first family, in index order, whose queueFlags contain every requested bit. With
  // flags GRAPHICS|COMPUTE (0x3), a family with 0x7 passes and one with 0x1 is skipped. When
  // presents is set, the family must also present, and an error from presents ends the search and
  // is returned. No match gives an empty optional, not an error.
  for (size_t i = 0; i < families.size(); ++i) {
    if ((families[i].queueFlags & flags) != flags) continue;
    if (presents) {
      bool ok = TEGLO_TRY(presents(static_cast<int>(i)));
      if (!ok) continue;
    }
    return std::optional<int>(static_cast<int>(i));
  }
  return std::optional<int>();
}

// Takes the first listed format in the sRGB nonlinear color space whose format is RGBA8 or BGRA8
// sRGB. The list order, not a ranking, decides between the two.
std::optional<VkSurfaceFormatKHR> ChooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats) {
  for (const VkSurfaceFormatKHR& f : formats) {
    if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
    if (f.format == VK_FORMAT_R8G8B8A8_SRGB || f.format == VK_FORMAT_B8G8R8A8_SRGB) return f;
  }
  return std::nullopt;
}

// Returns whichever of mailbox and FIFO appears first, so the surface's list order decides between
// them.
std::optional<VkPresentModeKHR> ChoosePresentMode(std::span<const VkPresentModeKHR> modes) {
  for (VkPresentModeKHR m : modes) {
    if (m == VK_PRESENT_MODE_MAILBOX_KHR || m == VK_PRESENT_MODE_FIFO_KHR) return m;
  }
  return std::nullopt;
}

// Picks the lowest set bit: ~supported + 1 is the two's complement negation, and ANDing it with
// supported keeps only that bit. For supported = 0xA (pre-multiplied 0x2 and inherit 0x8) the
// result is 0x2. An empty mask falls back to opaque.
VkCompositeAlphaFlagBitsKHR ChooseCompositeAlpha(VkCompositeAlphaFlagsKHR supported) {
  if (supported == 0) return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  return static_cast<VkCompositeAlphaFlagBitsKHR>(supported & (~supported + 1));
}

// CPU devices are rejected only when a surface is involved; without one, every type is allowed.
bool DeviceTypeAllowed(VkPhysicalDeviceType type, bool with_surface) {
  return !(with_surface && type == VK_PHYSICAL_DEVICE_TYPE_CPU);
}

// Walks devices in order and returns the first that passes every test, together with the queue
// family found. With admit_cpu the device type is not even queried. The family must offer both
// graphics and compute. With a surface, the family must also present, and the surface must offer a
// format and a present mode the choosers accept. An error from any query stops the walk and is
// returned; the device is not skipped.
Result<DeviceChoice> ChooseDevice(std::span<const VkPhysicalDevice> devices, bool with_surface,
                                  const DeviceQueries& q, bool admit_cpu) {
  for (VkPhysicalDevice d : devices) {
    if (!admit_cpu && !DeviceTypeAllowed(q.properties(d).deviceType, with_surface)) continue;
    std::vector<VkQueueFamilyProperties> families = q.families(d);
    PresentSupport presents;
    // The lambda captures d by reference. It is used only within this iteration, while d is still
    // the current device.
    if (with_surface) presents = [&](int family) { return q.presents(d, family); };
    std::optional<int> family =
        TEGLO_TRY(ChooseQueueFamily(families, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, presents));
    if (!family) continue;
    if (with_surface) {
      std::vector<VkSurfaceFormatKHR> formats = TEGLO_TRY(q.formats(d));
      if (!ChooseSurfaceFormat(formats)) continue;
      std::vector<VkPresentModeKHR> modes = TEGLO_TRY(q.present_modes(d));
      if (!ChoosePresentMode(modes)) continue;
    }
    return DeviceChoice{d, *family};
  }
  return Fail("vulkan: no suitable device found");
}

// Requests exactly the surface's minimum image count. Format and mode are checked before the
// transform, so a surface lacking both reports that first. The identity transform is required
// because CreateSwapchain always asks for it.
Result<SwapchainSettings> ChooseSwapchainSettings(const VkSurfaceCapabilitiesKHR& caps,
                                                  std::span<const VkSurfaceFormatKHR> formats,
                                                  std::span<const VkPresentModeKHR> modes) {
  std::optional<VkPresentModeKHR> mode = ChoosePresentMode(modes);
  std::optional<VkSurfaceFormatKHR> format = ChooseSurfaceFormat(formats);
  if (!mode || !format) return Fail("vulkan: no valid format and present mode found");
  SwapchainSettings s;
  s.min_image_count = caps.minImageCount;
  s.format = *format;
  s.present_mode = *mode;
  s.composite_alpha = ChooseCompositeAlpha(caps.supportedCompositeAlpha);
  if ((caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) == 0) {
    return Fail("vulkan: VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR not supported");
  }
  return s;
}

// ---- The queries behind them ----

namespace {

// Returns whether the queue family can present to surface. A missing entry point or a failed call
// is an error, not false.
Result<bool> SurfaceSupport(VkPhysicalDevice phys, VkSurfaceKHR surface, int family) {
  if (Fns().vkGetPhysicalDeviceSurfaceSupportKHR == nullptr) return Missing("vkGetPhysicalDeviceSurfaceSupportKHR");
  VkBool32 supported = VK_FALSE;
  VkResult r = Fns().vkGetPhysicalDeviceSurfaceSupportKHR(phys, static_cast<uint32_t>(family), surface, &supported);
  if (r != VK_SUCCESS) return Failed("vkGetPhysicalDeviceSurfaceSupportKHR", r);
  return supported == VK_TRUE;
}

Result<std::vector<VkSurfaceFormatKHR>> SurfaceFormats(VkPhysicalDevice phys, VkSurfaceKHR surface) {
  const char* name = "vkGetPhysicalDeviceSurfaceFormatsKHR";
  if (Fns().vkGetPhysicalDeviceSurfaceFormatsKHR == nullptr) return Missing(name);
  return Counted<VkSurfaceFormatKHR>(name, [&](uint32_t* n, VkSurfaceFormatKHR* out) {
    return Fns().vkGetPhysicalDeviceSurfaceFormatsKHR(phys, surface, n, out);
  });
}

Result<std::vector<VkPresentModeKHR>> PresentModes(VkPhysicalDevice phys, VkSurfaceKHR surface) {
  const char* name = "vkGetPhysicalDeviceSurfacePresentModesKHR";
  if (Fns().vkGetPhysicalDeviceSurfacePresentModesKHR == nullptr) return Missing(name);
  return Counted<VkPresentModeKHR>(name, [&](uint32_t* n, VkPresentModeKHR* out) {
    return Fns().vkGetPhysicalDeviceSurfacePresentModesKHR(phys, surface, n, out);
  });
}

}  // namespace

namespace {

// A VK_NULL_HANDLE surface turns off the surface tests, so the presents, formats and present_modes
// queries are never called with it.
Result<DeviceChoice> ChooseForSurface(VkInstance instance, VkSurfaceKHR surface, bool admit_cpu) {
  std::vector<VkPhysicalDevice> devices = TEGLO_TRY(EnumeratePhysicalDevices(instance));
  DeviceQueries q{
      .properties = GetPhysicalDeviceProperties,
      .families = GetPhysicalDeviceQueueFamilyProperties,
      .presents = [surface](VkPhysicalDevice d, int family) { return SurfaceSupport(d, surface, family); },
      .formats = [surface](VkPhysicalDevice d) { return SurfaceFormats(d, surface); },
      .present_modes = [surface](VkPhysicalDevice d) { return PresentModes(d, surface); },
  };
  return ChooseDevice(devices, surface != VK_NULL_HANDLE, q, admit_cpu);
}

}  // namespace

Result<DeviceChoice> ChoosePhysicalDevice(VkInstance instance, VkSurfaceKHR surface) {
  return ChooseForSurface(instance, surface, false);
}

Result<DeviceChoice> ChoosePhysicalDeviceAdmittingCPU(VkInstance instance, VkSurfaceKHR surface) {
  return ChooseForSurface(instance, surface, true);
}

// Creates the device with one queue in queue_family at priority 1.0, and enables no device
// features. priority is a local whose address the create info holds, so it stays valid for the
// call.
Result<VkDevice> CreateDeviceAndQueue(VkPhysicalDevice phys, int queue_family,
                                      const std::vector<std::string>& extensions) {
  std::vector<const char*> names = internal::CStrings(extensions);
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue{};
  queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue.queueFamilyIndex = static_cast<uint32_t>(queue_family);
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(names.size());
  info.ppEnabledExtensionNames = names.empty() ? nullptr : names.data();
  VkDevice device = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateDevice(phys, &info, nullptr, &device); r != VK_SUCCESS) {
    return Failed("vkCreateDevice", r);
  }
  return device;
}

// queue_index must be below the queue count requested at creation. CreateDeviceAndQueue requests
// 1, so only 0 is valid for a device made there.
VkQueue GetDeviceQueue(VkDevice device, int queue_family, int queue_index) {
  VkQueue queue = VK_NULL_HANDLE;
  Fns().vkGetDeviceQueue(device, static_cast<uint32_t>(queue_family), static_cast<uint32_t>(queue_index), &queue);
  return queue;
}

void DestroyDevice(VkDevice device) { Fns().vkDestroyDevice(device, nullptr); }

Status DeviceWaitIdle(VkDevice device) {
  if (VkResult r = Fns().vkDeviceWaitIdle(device); r != VK_SUCCESS) return Failed("vkDeviceWaitIdle", r);
  return {};
}

// Fails with Missing when the surface capability entry point was not loaded.
Result<VkSurfaceCapabilitiesKHR> GetPhysicalDeviceSurfaceCapabilities(VkPhysicalDevice phys,
                                                                      VkSurfaceKHR surface) {
  const char* name = "vkGetPhysicalDeviceSurfaceCapabilitiesKHR";
  if (Fns().vkGetPhysicalDeviceSurfaceCapabilitiesKHR == nullptr) return Missing(name);
  VkSurfaceCapabilitiesKHR caps{};
  if (VkResult r = Fns().vkGetPhysicalDeviceSurfaceCapabilitiesKHR(phys, surface, &caps); r != VK_SUCCESS) {
    return Failed(name, r);
  }
  return caps;
}

Extent SurfaceCapabilitiesMinExtent(const VkSurfaceCapabilitiesKHR& caps) {
  return {caps.minImageExtent.width, caps.minImageExtent.height};
}

Extent SurfaceCapabilitiesMaxExtent(const VkSurfaceCapabilitiesKHR& caps) {
  return {caps.maxImageExtent.width, caps.maxImageExtent.height};
}

// All three swapchain entry points are checked before anything is created, so a failure after
// creation can still destroy the new swapchain. Capabilities, modes and formats are queried again
// on every call, so a recreated swapchain follows the surface's current state. The extent comes
// from the caller; SurfaceCapabilitiesMinExtent and SurfaceCapabilitiesMaxExtent report the
// surface's bounds for it.
Result<Swapchain> CreateSwapchain(VkPhysicalDevice phys, VkDevice device, VkSurfaceKHR surface, int width,
                                  int height, VkSwapchainKHR old_swapchain) {
  const Functions& f = Fns();
  if (f.vkCreateSwapchainKHR == nullptr) return Missing("vkCreateSwapchainKHR");
  if (f.vkGetSwapchainImagesKHR == nullptr) return Missing("vkGetSwapchainImagesKHR");
  if (f.vkDestroySwapchainKHR == nullptr) return Missing("vkDestroySwapchainKHR");
  VkSurfaceCapabilitiesKHR caps = TEGLO_TRY(GetPhysicalDeviceSurfaceCapabilities(phys, surface));
  std::vector<VkPresentModeKHR> modes = TEGLO_TRY(PresentModes(phys, surface));
  std::vector<VkSurfaceFormatKHR> formats = TEGLO_TRY(SurfaceFormats(phys, surface));
  SwapchainSettings s = TEGLO_TRY(ChooseSwapchainSettings(caps, formats, modes));

  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  info.minImageCount = s.min_image_count;
  info.imageFormat = s.format.format;
  info.imageColorSpace = s.format.colorSpace;
  info.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  info.imageArrayLayers = 1;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  info.compositeAlpha = s.composite_alpha;
  info.presentMode = s.present_mode;
  info.clipped = VK_TRUE;
  // old_swapchain may be VK_NULL_HANDLE. Otherwise it is handed to Vulkan for the replacement, and
  // this function does not destroy it.
  info.oldSwapchain = old_swapchain;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  if (VkResult r = f.vkCreateSwapchainKHR(device, &info, nullptr, &swapchain); r != VK_SUCCESS) {
    return Failed("vkCreateSwapchainKHR", r);
  }
  auto images = Counted<VkImage>("vkGetSwapchainImagesKHR", [&](uint32_t* n, VkImage* out) {
    return f.vkGetSwapchainImagesKHR(device, swapchain, n, out);
  });
  // On a failed image query or an empty list, the new swapchain is destroyed before returning, so
  // the caller never receives a handle it must clean up.
  if (!images) {
    f.vkDestroySwapchainKHR(device, swapchain, nullptr);
    return Fail(std::move(images).error());
  }
  if (images->empty()) {
    f.vkDestroySwapchainKHR(device, swapchain, nullptr);
    return Fail("vulkan: vkGetSwapchainImagesKHR returned no images");
  }
  return Swapchain{swapchain, std::move(*images), s.format.format};
}

void DestroySwapchain(VkDevice device, VkSwapchainKHR swapchain) {
  if (Fns().vkDestroySwapchainKHR != nullptr) Fns().vkDestroySwapchainKHR(device, swapchain, nullptr);
}

// Waits with the largest timeout. VK_SUBOPTIMAL_KHR returns the acquired index together with an
// error whose code ResultOf reports, so a caller can still use that image. Any other failure
// returns index 0 with the error.
Acquired AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, VkSemaphore semaphore, VkFence fence) {
  if (Fns().vkAcquireNextImageKHR == nullptr) return {0, Missing("vkAcquireNextImageKHR")};
  uint32_t index = 0;
  VkResult r = Fns().vkAcquireNextImageKHR(device, swapchain, std::numeric_limits<uint64_t>::max(), semaphore,
                                           fence, &index);
  if (r == VK_SUCCESS) return {static_cast<int>(index), {}};
  if (r == VK_SUBOPTIMAL_KHR) return {static_cast<int>(index), Failed("vkAcquireNextImageKHR", r)};
  return {0, Failed("vkAcquireNextImageKHR", r)};
}

// A VK_NULL_HANDLE semaphore presents without waiting. Any result but VK_SUCCESS,
// VK_SUBOPTIMAL_KHR included, is returned as an error carrying its code.
Status PresentQueue(VkQueue queue, VkSwapchainKHR swapchain, VkSemaphore semaphore, int image_index) {
  if (Fns().vkQueuePresentKHR == nullptr) return Missing("vkQueuePresentKHR");
  uint32_t index = static_cast<uint32_t>(image_index);
  VkPresentInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  if (semaphore != VK_NULL_HANDLE) {
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &semaphore;
  }
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain;
  info.pImageIndices = &index;
  if (VkResult r = Fns().vkQueuePresentKHR(queue, &info); r != VK_SUCCESS) return Failed("vkQueuePresentKHR", r);
  return {};
}

}  // namespace teglo::vk
