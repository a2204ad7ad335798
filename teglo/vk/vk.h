// Teglo's thin layer over Vulkan. The platform windows' Vulkan context takes a window to
// presentable images through it (instance, surface, device choice, device and queue, swapchain,
// acquire, present), and the Vulkan back-end creates memory, images, buffers, samplers, render
// passes, pipelines and descriptors, records commands, submits and waits through it. Every record
// it hands Vulkan is filled completely here; callers pass only sizes, formats, usages and the few
// choices that are theirs.
//
// Errors: a Vulkan call that returns anything but VK_SUCCESS comes back as
// "vulkan: <function>: error <code>", and ResultOf finds the exact code through any wrapping,
// because callers act on particular ones: VK_SUBOPTIMAL_KHR (tolerated by the window),
// VK_ERROR_OUT_OF_DATE_KHR (the surface must be re-created), VK_ERROR_SURFACE_LOST_KHR and
// VK_ERROR_DEVICE_LOST (the device is lost). Creators that fail have created nothing that outlives
// the call.
//
// The process must have created an instance (CreateInstance, which loads the entry-point table)
// before it calls anything else here. Nothing is locked: callers keep Vulkan's rules of external
// synchronisation (one thread at a time on a queue, a command pool and its buffers, a descriptor
// pool).
//
// Include this header from .cpp files only: it brings the Vulkan core header with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/vk/loader.h"

// The window systems' handles, declared as their own headers declare them.
struct _XDisplay;
struct wl_display;
struct wl_surface;

namespace teglo::vk {

// ---- Errors --------------------------------------------------------------------------------

// The leaf error of a Vulkan result: "error <code>", carrying the code.
teglo::Error Error(VkResult result);
// The Vulkan result code kept in the error or any error it wraps.
std::optional<VkResult> ResultOf(const teglo::Error& err);

// ---- Instance, device choice, surfaces and swapchain ---------------------------------------

// Loads the entry-point table on the first call (its error returned unchanged, on this and every
// later call), then a Vulkan 1.0 instance with no layers and exactly the given extensions. The
// window asks for "VK_KHR_surface" with "VK_KHR_wayland_surface" or "VK_KHR_xlib_surface".
Result<VkInstance> CreateInstance(const std::vector<std::string>& extensions);
void DestroyInstance(VkInstance instance);

Result<VkSurfaceKHR> CreateWaylandSurface(VkInstance instance, wl_display* display, wl_surface* surface);
// window is the X window id.
Result<VkSurfaceKHR> CreateXlibSurface(VkInstance instance, _XDisplay* display, unsigned long window);
void DestroySurface(VkInstance instance, VkSurfaceKHR surface);

Result<std::vector<VkPhysicalDevice>> EnumeratePhysicalDevices(VkInstance instance);
std::vector<VkQueueFamilyProperties> GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice phys);
VkPhysicalDeviceProperties GetPhysicalDeviceProperties(VkPhysicalDevice phys);

struct DeviceChoice {
  VkPhysicalDevice device = VK_NULL_HANDLE;
  int queue_family = 0;
};

// The first device, in the driver's order, with a GRAPHICS | COMPUTE queue family and, when a
// surface is given (VK_NULL_HANDLE is none), a family that presents to it, an sRGB surface format
// and a MAILBOX or FIFO present mode. With a surface, CPU devices are skipped (a software
// renderer behind a window is worse than the window system's other paths). No ranking.
Result<DeviceChoice> ChoosePhysicalDevice(VkInstance instance, VkSurfaceKHR surface);
// The same walk with CPU devices admitted even with a surface: the choice of tests on machines
// whose only Vulkan device is a software renderer. Windows never use it.
Result<DeviceChoice> ChoosePhysicalDeviceAdmittingCPU(VkInstance instance, VkSurfaceKHR surface);

// One queue of the family with priority 1, no layers, exactly the given extensions, no features.
Result<VkDevice> CreateDeviceAndQueue(VkPhysicalDevice phys, int queue_family,
                                      const std::vector<std::string>& extensions);
VkQueue GetDeviceQueue(VkDevice device, int queue_family, int queue_index);
void DestroyDevice(VkDevice device);
Status DeviceWaitIdle(VkDevice device);

Result<VkSurfaceCapabilitiesKHR> GetPhysicalDeviceSurfaceCapabilities(VkPhysicalDevice phys,
                                                                      VkSurfaceKHR surface);
struct Extent {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};
// minImageExtent and maxImageExtent, widened: the window refuses a size outside them.
Extent SurfaceCapabilitiesMinExtent(const VkSurfaceCapabilitiesKHR& caps);
Extent SurfaceCapabilitiesMaxExtent(const VkSurfaceCapabilitiesKHR& caps);

struct Swapchain {
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<VkImage> images;  // in the driver's order
  VkFormat format = VK_FORMAT_UNDEFINED;
};
// A swapchain of width × height with every choice made afresh from what the surface offers now.
// The old swapchain (or VK_NULL_HANDLE) is only passed on; the caller destroys it.
Result<Swapchain> CreateSwapchain(VkPhysicalDevice phys, VkDevice device, VkSurfaceKHR surface, int width,
                                  int height, VkSwapchainKHR old_swapchain);
void DestroySwapchain(VkDevice device, VkSwapchainKHR swapchain);

struct Acquired {
  // The image the driver acquired; also set with a VK_SUBOPTIMAL_KHR error, so that a caller
  // that tolerates it draws into and presents the image really acquired. 0 on other errors.
  int image_index = 0;
  Status status;
};
// Waits without time-out; semaphore and fence may each be VK_NULL_HANDLE.
[[nodiscard]] Acquired AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, VkSemaphore semaphore,
                                        VkFence fence);
// Presents one image, waiting on the semaphore unless it is VK_NULL_HANDLE. VK_SUBOPTIMAL_KHR is
// returned as an error too.
Status PresentQueue(VkQueue queue, VkSwapchainKHR swapchain, VkSemaphore semaphore, int image_index);

// The choices, as pure functions over what the driver lists.

// The first family, in index order, whose flags hold every wanted bit and, when presents is given,
// for which presents(index) is true; a failing presents ends the walk with its error.
using PresentSupport = std::function<Result<bool>(int family)>;
Result<std::optional<int>> ChooseQueueFamily(std::span<const VkQueueFamilyProperties> families,
                                             VkQueueFlags flags, const PresentSupport& presents);
// The first R8G8B8A8_SRGB or B8G8R8A8_SRGB format in the sRGB non-linear colour space.
std::optional<VkSurfaceFormatKHR> ChooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats);
// The first MAILBOX or FIFO mode (IMMEDIATE and FIFO_RELAXED are never chosen).
std::optional<VkPresentModeKHR> ChoosePresentMode(std::span<const VkPresentModeKHR> modes);
// The lowest bit offered; OPAQUE when none is (the standard promises one).
VkCompositeAlphaFlagBitsKHR ChooseCompositeAlpha(VkCompositeAlphaFlagsKHR supported);
// The CPU-device rule: with a surface, a CPU device is never chosen.
bool DeviceTypeAllowed(VkPhysicalDeviceType type, bool with_surface);

// What ChoosePhysicalDevice asks of each device, so that its walk runs over listed values too.
struct DeviceQueries {
  std::function<VkPhysicalDeviceProperties(VkPhysicalDevice)> properties;
  std::function<std::vector<VkQueueFamilyProperties>(VkPhysicalDevice)> families;
  // The next three are asked only with a surface.
  std::function<Result<bool>(VkPhysicalDevice, int family)> presents;
  std::function<Result<std::vector<VkSurfaceFormatKHR>>(VkPhysicalDevice)> formats;
  std::function<Result<std::vector<VkPresentModeKHR>>(VkPhysicalDevice)> present_modes;
};
// admit_cpu: CPU devices are chosen with a surface too.
Result<DeviceChoice> ChooseDevice(std::span<const VkPhysicalDevice> devices, bool with_surface,
                                  const DeviceQueries& queries, bool admit_cpu = false);

// What CreateSwapchain asks the driver for, chosen from the surface's offers.
struct SwapchainSettings {
  uint32_t min_image_count = 0;
  VkSurfaceFormatKHR format{};
  VkPresentModeKHR present_mode{};
  VkCompositeAlphaFlagBitsKHR composite_alpha{};
};
Result<SwapchainSettings> ChooseSwapchainSettings(const VkSurfaceCapabilitiesKHR& caps,
                                                  std::span<const VkSurfaceFormatKHR> formats,
                                                  std::span<const VkPresentModeKHR> modes);

// ---- Memory, images, buffers and samplers ----------------------------------------------------

// The lowest memory type below memoryTypeCount (and 32) allowed by the bits whose flags hold every
// wanted flag.
std::optional<uint32_t> FindMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed,
                                            VkMemoryPropertyFlags wanted);
// The same over the device's memory properties, read on every call.
std::optional<uint32_t> FindMemoryTypeIndex(VkPhysicalDevice phys, uint32_t allowed, VkMemoryPropertyFlags wanted);

struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};
// A 2-D optimal-tiling image with device-local memory of its own, bound at offset 0.
Result<Image> CreateImage(VkPhysicalDevice phys, VkDevice device, VkFormat format, int width, int height,
                          int mip_levels, VkImageUsageFlags usage);
void DestroyImage(VkDevice device, VkImage image);
void FreeMemory(VkDevice device, VkDeviceMemory memory);

// A 2-D view of every mip level, for sampling, storage and rendering alike.
Result<VkImageView> CreateImageView(VkDevice device, VkImage image, VkFormat format);
void DestroyImageView(VkDevice device, VkImageView view);

// Note the order: minification first. Clamped in U and V, every mip level reachable.
Result<VkSampler> CreateSampler(VkDevice device, VkFilter min_filter, VkFilter mag_filter,
                                VkSamplerMipmapMode mipmap_mode);
void DestroySampler(VkDevice device, VkSampler sampler);

struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};
// A buffer with memory of its own of the wanted properties, bound at offset 0.
Result<Buffer> CreateBuffer(VkPhysicalDevice phys, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage,
                            VkMemoryPropertyFlags properties);
void DestroyBuffer(VkDevice device, VkBuffer buffer);

// size bytes at offset, valid until UnmapMemory.
Result<std::span<std::byte>> MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, size_t size);
void UnmapMemory(VkDevice device, VkDeviceMemory memory);

// The format's optimal-tiling features.
VkFormatFeatureFlags GetPhysicalDeviceFormatProperties(VkPhysicalDevice phys, VkFormat format);

// ---- Render passes, pipelines and descriptors ------------------------------------------------

struct VertexInputBindingDescription {
  int binding = 0;
  int stride = 0;
};
struct VertexInputAttributeDescription {
  int location = 0;
  int binding = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  int offset = 0;
};
struct DescriptorSetLayoutBinding {
  int binding = 0;
  VkDescriptorType descriptor_type{};
  VkShaderStageFlags stage_flags = 0;
};

// One colour attachment of the format (stored, stencil ignored) and one graphics subpass drawing
// into it; the dependencies as given.
Result<VkRenderPass> CreateRenderPass(VkDevice device, VkFormat format, VkAttachmentLoadOp load_op,
                                      VkImageLayout initial_layout, VkImageLayout final_layout,
                                      std::span<const VkSubpassDependency> dependencies);
void DestroyRenderPass(VkDevice device, VkRenderPass pass);

Result<VkFramebuffer> CreateFramebuffer(VkDevice device, VkRenderPass pass, VkImageView view, int width,
                                        int height);
void DestroyFramebuffer(VkDevice device, VkFramebuffer framebuffer);

Result<VkShaderModule> CreateShaderModule(VkDevice device, std::span<const uint32_t> spirv);
void DestroyShaderModule(VkDevice device, VkShaderModule module);

// Everything fixed but blending, topology and the vertex layout: entry points "main", a dynamic
// viewport, a scissor that never cuts, filled polygons without culling, one sample, and one colour
// attachment written in full.
Result<VkPipeline> CreateGraphicsPipeline(VkDevice device, VkRenderPass pass, VkShaderModule vertex,
                                          VkShaderModule fragment, bool blend, VkBlendFactor src_factor,
                                          VkBlendFactor dst_factor, VkPrimitiveTopology topology,
                                          std::span<const VertexInputBindingDescription> bindings,
                                          std::span<const VertexInputAttributeDescription> attributes,
                                          VkPipelineLayout layout);
Result<VkPipeline> CreateComputePipeline(VkDevice device, VkShaderModule module, VkPipelineLayout layout);
void DestroyPipeline(VkDevice device, VkPipeline pipeline);

Result<VkPipelineLayout> CreatePipelineLayout(VkDevice device, std::span<const VkPushConstantRange> ranges,
                                              std::span<const VkDescriptorSetLayout> set_layouts);
void DestroyPipelineLayout(VkDevice device, VkPipelineLayout layout);

Result<VkDescriptorSetLayout> CreateDescriptorSetLayout(VkDevice device,
                                                        std::span<const DescriptorSetLayoutBinding> bindings);
void DestroyDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout layout);

// Sets are never freed one by one: the pool is reset or destroyed whole. sizes must not be empty.
Result<VkDescriptorPool> CreateDescriptorPool(VkDevice device, int max_sets,
                                              std::span<const VkDescriptorPoolSize> sizes);
void DestroyDescriptorPool(VkDevice device, VkDescriptorPool pool);
// count sets of the one layout; count must be at least 1.
Result<std::vector<VkDescriptorSet>> AllocateDescriptorSets(VkDevice device, VkDescriptorPool pool,
                                                            VkDescriptorSetLayout layout, int count);

// One descriptor write with the record it points at, kept together so that the write can be
// handed around by value; UpdateDescriptorSet links them at the call.
struct DescriptorWrite {
  VkWriteDescriptorSet write{};
  VkDescriptorImageInfo image{};
  VkDescriptorBufferInfo buffer{};
};
DescriptorWrite BuildWriteDescriptorSetImage(VkDescriptorSet set, int binding, VkDescriptorType type,
                                             VkSampler sampler, VkImageView view, VkImageLayout layout);
DescriptorWrite BuildWriteDescriptorSetBuffer(VkDescriptorSet set, int binding, VkDescriptorType type,
                                              VkBuffer buffer);
void UpdateDescriptorSet(VkDevice device, const DescriptorWrite& write);

// ---- Command recording, submission and synchronisation ---------------------------------------

// Transient buffers that can be reset one by one.
Result<VkCommandPool> CreateCommandPool(VkDevice device, int queue_family);
void DestroyCommandPool(VkDevice device, VkCommandPool pool);
Result<VkCommandBuffer> AllocateCommandBuffer(VkDevice device, VkCommandPool pool);
void FreeCommandBuffers(VkDevice device, VkCommandPool pool, std::span<const VkCommandBuffer> buffers);
// One-time submit: a buffer is recorded afresh for every submission.
Status BeginCommandBuffer(VkCommandBuffer buffer);
Status EndCommandBuffer(VkCommandBuffer buffer);

// One command buffer. With wait semaphores the two wait lists must be equally long (a fatal stop
// otherwise); with none, the stage masks are ignored.
Status QueueSubmit(VkQueue queue, VkCommandBuffer buffer, std::span<const VkSemaphore> wait_semaphores,
                   std::span<const VkPipelineStageFlags> wait_stages,
                   std::span<const VkSemaphore> signal_semaphores, VkFence fence);
Result<VkSemaphore> CreateSemaphore(VkDevice device);
void DestroySemaphore(VkDevice device, VkSemaphore semaphore);
Result<VkFence> CreateFence(VkDevice device, VkFenceCreateFlags flags);
void DestroyFence(VkDevice device, VkFence fence);
// Without time-out; an empty list calls nothing.
Status WaitForFences(VkDevice device, std::span<const VkFence> fences);
Status ResetFences(VkDevice device, std::span<const VkFence> fences);

struct ClearColor {
  float r = 0, g = 0, b = 0, a = 0;
};
void CmdBeginRenderPass(VkCommandBuffer buf, VkRenderPass pass, VkFramebuffer framebuffer, int width, int height,
                        ClearColor clear);
void CmdEndRenderPass(VkCommandBuffer buf);
void CmdPipelineBarrier(VkCommandBuffer buf, VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                        VkDependencyFlags flags, std::span<const VkMemoryBarrier> memory,
                        std::span<const VkBufferMemoryBarrier> buffers, std::span<const VkImageMemoryBarrier> images);
void CmdBindPipeline(VkCommandBuffer buf, VkPipelineBindPoint bind_point, VkPipeline pipeline);
void CmdSetViewport(VkCommandBuffer buf, int first_viewport, std::span<const VkViewport> viewports);
// buffers and offsets are equally long.
void CmdBindVertexBuffers(VkCommandBuffer buf, int first_binding, std::span<const VkBuffer> buffers,
                          std::span<const VkDeviceSize> offsets);
void CmdBindIndexBuffer(VkCommandBuffer buf, VkBuffer buffer, VkDeviceSize offset, VkIndexType type);
void CmdBindDescriptorSets(VkCommandBuffer buf, VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                           int first_set, std::span<const VkDescriptorSet> sets);
void CmdPushConstants(VkCommandBuffer buf, VkPipelineLayout layout, VkShaderStageFlags stages, int offset,
                      std::span<const std::byte> bytes);
void CmdDraw(VkCommandBuffer buf, int vertex_count, int instance_count, int first_vertex, int first_instance);
void CmdDrawIndexed(VkCommandBuffer buf, int index_count, int instance_count, int first_index, int vertex_offset,
                    int first_instance);
void CmdDispatch(VkCommandBuffer buf, int x, int y, int z);
void CmdCopyBuffer(VkCommandBuffer buf, VkBuffer src, VkBuffer dst, VkDeviceSize src_offset,
                   VkDeviceSize dst_offset, VkDeviceSize size);
void CmdCopyBufferToImage(VkCommandBuffer buf, VkBuffer src, VkImage dst, VkImageLayout layout,
                          const VkBufferImageCopy& region);
void CmdCopyImageToBuffer(VkCommandBuffer buf, VkImage src, VkImageLayout layout, VkBuffer dst,
                          std::span<const VkBufferImageCopy> regions);
void CmdCopyImage(VkCommandBuffer buf, VkImage src, VkImageLayout src_layout, VkImage dst, VkImageLayout dst_layout,
                  std::span<const VkImageCopy> regions);
void CmdBlitImage(VkCommandBuffer buf, VkImage src, VkImageLayout src_layout, VkImage dst, VkImageLayout dst_layout,
                  std::span<const VkImageBlit> regions, VkFilter filter);

// Record builders: pure, they call nothing.

// No queue ownership transfer; colour aspect; mip levels from base_mip, mip_count of them
// (VK_REMAINING_MIP_LEVELS for all); every array layer.
VkImageMemoryBarrier BuildImageMemoryBarrier(VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                                             VkImageLayout old_layout, VkImageLayout new_layout, int base_mip,
                                             uint32_t mip_count);
// The whole buffer, no ownership transfer.
VkBufferMemoryBarrier BuildBufferMemoryBarrier(VkBuffer buffer, VkAccessFlags src_access, VkAccessFlags dst_access);
// Depth range 0 to 1.
VkViewport BuildViewport(float x, float y, float width, float height);
// Rows follow each other without gaps (image height 0); mip 0, one layer.
VkBufferImageCopy BuildBufferImageCopy(VkDeviceSize buffer_offset, int row_length, int x, int y, int width,
                                       int height);
VkImageCopy BuildImageCopy(int src_x, int src_y, int dst_x, int dst_y, int width, int height);
// Each region from its corner to the corner plus its size, at depth 0 to 1.
VkImageBlit BuildImageBlit(int src_x, int src_y, int dst_x, int dst_y, int src_width, int src_height, int dst_width,
                           int dst_height, int src_mip, int dst_mip);

}  // namespace teglo::vk
