// The Vulkan entry-point table: the system's Vulkan loader library, opened at run time, and the
// pointers of every entry point the toolkit calls, looked up by name. Nothing links Vulkan when the
// program is built.
//
// The process keeps one table, filled once by the first CreateInstance (teglo/vk/vk.h) and only
// read afterwards, from any thread. Load is the pure step under it: given a lookup (name to
// pointer), it fills a table or names the first required entry point that is missing. Window-system
// entry points (surfaces, swapchains, presenting) and the platform surface creators may be missing:
// their slots stay empty, and the operations that need them report it instead of calling through.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <expected>
#include <functional>
#include <span>
#include <string>

#include "teglo/base/error.h"

namespace teglo::vk {

// Every entry point a library must have, in table order. Four of them (vkQueueWaitIdle,
// vkResetCommandBuffer, vkFreeDescriptorSets, vkResetDescriptorPool) are called by nothing yet a
// library without them still fails to load.
#define TEGLO_VK_REQUIRED(X)                                                                    \
  X(vkCreateInstance) X(vkDestroyInstance) X(vkEnumeratePhysicalDevices)                        \
  X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceFormatProperties)            \
  X(vkCreateDevice) X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkCreateImageView)                 \
  X(vkDestroyImageView) X(vkCreateFramebuffer) X(vkDestroyFramebuffer) X(vkDeviceWaitIdle)      \
  X(vkQueueWaitIdle) X(vkCreateSemaphore) X(vkDestroySemaphore) X(vkCreateRenderPass)           \
  X(vkDestroyRenderPass) X(vkCreateCommandPool) X(vkDestroyCommandPool)                         \
  X(vkAllocateCommandBuffers) X(vkFreeCommandBuffers) X(vkBeginCommandBuffer)                   \
  X(vkEndCommandBuffer) X(vkQueueSubmit) X(vkCmdBeginRenderPass) X(vkCmdEndRenderPass)          \
  X(vkCmdCopyBuffer) X(vkCmdCopyBufferToImage) X(vkCmdPipelineBarrier) X(vkCmdPushConstants)    \
  X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers) X(vkCmdSetViewport) X(vkCmdBindIndexBuffer)    \
  X(vkCmdDraw) X(vkCmdDrawIndexed) X(vkCmdBindDescriptorSets) X(vkCmdCopyImageToBuffer)         \
  X(vkCmdDispatch) X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements)           \
  X(vkAllocateMemory) X(vkBindImageMemory) X(vkFreeMemory)                                      \
  X(vkGetPhysicalDeviceMemoryProperties) X(vkCreateSampler) X(vkDestroySampler)                 \
  X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) X(vkBindBufferMemory)   \
  X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreateGraphicsPipelines)                 \
  X(vkDestroyPipeline) X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout)                     \
  X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkMapMemory)                 \
  X(vkUnmapMemory) X(vkResetCommandBuffer) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) \
  X(vkAllocateDescriptorSets) X(vkFreeDescriptorSets) X(vkUpdateDescriptorSets)                 \
  X(vkResetDescriptorPool) X(vkCmdBlitImage) X(vkCmdCopyImage) X(vkCreateComputePipelines)      \
  X(vkCreateFence) X(vkDestroyFence) X(vkWaitForFences) X(vkResetFences)                        \
  X(vkGetPhysicalDeviceProperties)

// The window-system entry points: a library without them still loads.
#define TEGLO_VK_WINDOW_SYSTEM(X)                                                               \
  X(vkGetPhysicalDeviceSurfaceSupportKHR) X(vkDestroySurfaceKHR)                                \
  X(vkGetPhysicalDeviceSurfaceFormatsKHR) X(vkGetPhysicalDeviceSurfacePresentModesKHR)          \
  X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR) X(vkCreateSwapchainKHR) X(vkDestroySwapchainKHR) \
  X(vkGetSwapchainImagesKHR) X(vkAcquireNextImageKHR) X(vkQueuePresentKHR)

struct Functions {
#define TEGLO_VK_SLOT(name) PFN_##name name = nullptr;
  TEGLO_VK_REQUIRED(TEGLO_VK_SLOT)
  TEGLO_VK_WINDOW_SYSTEM(TEGLO_VK_SLOT)
#undef TEGLO_VK_SLOT
  // The platform surface creators, filled by the registered surface loaders. Their pointer types
  // need the window systems' headers, so the slots hold the untyped pointer.
  PFN_vkVoidFunction vkCreateWaylandSurfaceKHR = nullptr;
  PFN_vkVoidFunction vkCreateXlibSurfaceKHR = nullptr;
};

// Entry-point name to pointer; when not found, null with the reason (the dynamic loader's text)
// in *why.
using Lookup = std::function<PFN_vkVoidFunction(const char* name, std::string* why)>;

// Fills the platform slots it knows of from the lookup; a missing name leaves its slot empty.
using SurfaceLoader = void (*)(const Lookup& lookup, Functions& fns);

// The required and window-system entry points through the lookup, then each surface loader in
// order. Fails with `vulkan: function "<name>" not found: <why>` naming the first missing required
// entry point (the lookup still goes through the whole list).
Result<Functions> Load(const Lookup& lookup, std::span<const SurfaceLoader> surface_loaders);

// The Wayland and the Xlib surface loaders, registered in that order; the process table loads
// the platform slots only of registered loaders. Call once at start-up, before the first
// CreateInstance (later calls add nothing).
void RegisterSurfaceLoaders();
// The Wayland and Xlib loaders themselves.
void LoadWaylandSurface(const Lookup& lookup, Functions& fns);
void LoadXlibSurface(const Lookup& lookup, Functions& fns);

// Opens a library with immediate binding and returns the plain symbol lookup over it (the
// library stays open for the life of the process), or the dynamic loader's error text.
std::expected<Lookup, std::string> OpenLibrary(const std::string& name);

// How the process reaches its loader library: by default OpenLibrary("libvulkan.so.1").
using Opener = std::function<std::expected<Lookup, std::string>()>;
// Test seam: replaces the opener before the first CreateInstance of the process, so a test can
// name a library that does not exist or swap single entry points for functions of its own.
void SetOpenerForTesting(Opener opener);

// The process table: loads on the first call (once, whatever the outcome) and returns the load
// error on this and every later call. CreateInstance calls it; every other operation uses Fns().
Status Init();
// The table after a successful Init.
const Functions& Fns();

}  // namespace teglo::vk
