/*
 * Intercepts a chosen set of Vulkan entry points for tests. InstallSeam replaces the library
 * opener once: the opener loads the driver's functions into `real` and returns a lookup that
 * answers any name found in Swapped with a wrapper, and every other name with the driver. The
 * wrappers record what the code under test asked for into the global Seam. They can also fail a
 * call on its nth occurrence through seam.fail, or on every call through a fixed result field.
 * Tests read and clear that record through TheSeam and ResetSeam, and LavapipeDevice builds an
 * instance, device, queue and command pool on top of it.
 */
#include "teglo/vk/vk_test_support.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "testing/gpu/lavapipe.h"

namespace teglo::vktest {
namespace {

// The shared record: every wrapper below writes into it, tests reach it through TheSeam, and
// ResetSeam replaces it wholesale.
Seam seam;
vk::Functions real;  // the driver's entry points, filled once by the opener

// Counts the call and answers whether the seam fails it, with the result to return.
bool Failing(const char* name, VkResult* result) {
  // The count advances before the failure plan is consulted, so calls that pass still count, and
  // the first call is number 1.
  int n = ++seam.calls[name];
  auto it = seam.fail.find(name);
  // Only the exact nth call fails. With nth set to 2, call 1 and calls 3 onward reach the driver,
  // so one failure is injected per entry.
  if (it == seam.fail.end() || it->second.nth != n) return false;
  *result = it->second.result;
  return true;
}

// Builds the label stored in frame_calls: the word followed by the first fence handle in hex, so
// tests can match a wait or reset to a particular fence. The 32-byte buffer holds the space and up
// to 16 hex digits, and with zero fences the bare word is returned.
std::string FenceCall(const char* what, uint32_t count, const VkFence* fences) {
  char hex[32] = "";
  if (count > 0)
    std::snprintf(hex, sizeof hex, " %llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fences[0])));
  return std::string(what) + hex;
}

// The platform surface creators, by their shape alone: the create-info record is handed through.
using CreateSurfaceFn = VkResult(VKAPI_PTR*)(VkInstance, const void*, const VkAllocationCallbacks*,
                                             VkSurfaceKHR*);

// The stored driver entry is cast to CreateSurfaceFn and the create-info passes through untouched.
// When the seam fails the call, the driver is not reached and *out is left as it was.
VKAPI_ATTR VkResult VKAPI_CALL CreateWaylandSurface(VkInstance instance, const void* info,
                                                    const VkAllocationCallbacks* alloc, VkSurfaceKHR* out) {
  if (VkResult r; Failing("vkCreateWaylandSurfaceKHR", &r)) return r;
  return reinterpret_cast<CreateSurfaceFn>(real.vkCreateWaylandSurfaceKHR)(instance, info, alloc, out);
}

// Same pattern as the Wayland creator, counted under its own name.
VKAPI_ATTR VkResult VKAPI_CALL CreateXlibSurface(VkInstance instance, const void* info,
                                                 const VkAllocationCallbacks* alloc, VkSurfaceKHR* out) {
  if (VkResult r; Failing("vkCreateXlibSurfaceKHR", &r)) return r;
  return reinterpret_cast<CreateSurfaceFn>(real.vkCreateXlibSurfaceKHR)(instance, info, alloc, out);
}

// Semaphore, image view and framebuffer creation go through the nth-call failure check only;
// nothing about their create-info is recorded.
VKAPI_ATTR VkResult VKAPI_CALL CreateSemaphore(VkDevice device, const VkSemaphoreCreateInfo* info,
                                               const VkAllocationCallbacks* alloc, VkSemaphore* out) {
  if (VkResult r; Failing("vkCreateSemaphore", &r)) return r;
  return real.vkCreateSemaphore(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateImageView(VkDevice device, const VkImageViewCreateInfo* info,
                                               const VkAllocationCallbacks* alloc, VkImageView* out) {
  if (VkResult r; Failing("vkCreateImageView", &r)) return r;
  return real.vkCreateImageView(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateFramebuffer(VkDevice device, const VkFramebufferCreateInfo* info,
                                                 const VkAllocationCallbacks* alloc, VkFramebuffer* out) {
  if (VkResult r; Failing("vkCreateFramebuffer", &r)) return r;
  return real.vkCreateFramebuffer(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL SurfaceCapabilities(VkPhysicalDevice phys, VkSurfaceKHR surface,
                                                   VkSurfaceCapabilitiesKHR* out) {
  // The capabilities are recorded only when the query succeeds, so a failed query leaves the
  // previous seam.surface_caps in place.
  VkResult r = real.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(phys, surface, out);
  if (r == VK_SUCCESS) seam.surface_caps = *out;
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL SurfaceFormats(VkPhysicalDevice phys, VkSurfaceKHR surface, uint32_t* count,
                                              VkSurfaceFormatKHR* out) {
  VkResult r = real.vkGetPhysicalDeviceSurfaceFormatsKHR(phys, surface, count, out);
  // Vulkan's two-call pattern: the counting call passes null and is not recorded. The filling call
  // replaces surface_formats with the *count entries written, and a VK_INCOMPLETE result is not
  // recorded.
  if (r == VK_SUCCESS && out != nullptr) seam.surface_formats.assign(out, out + *count);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL PresentModes(VkPhysicalDevice phys, VkSurfaceKHR surface, uint32_t* count,
                                            VkPresentModeKHR* out) {
  VkResult r = real.vkGetPhysicalDeviceSurfacePresentModesKHR(phys, surface, count, out);
  // Same two-call handling as SurfaceFormats.
  if (r == VK_SUCCESS && out != nullptr) seam.present_modes.assign(out, out + *count);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL QueuePresent(VkQueue queue, const VkPresentInfoKHR* info) {
  // Logged before the failure check, so even a present the seam fails appears in the frame order.
  seam.frame_calls.emplace_back("present");
  if (VkResult r; Failing("vkQueuePresentKHR", &r)) return r;
  VkResult r = real.vkQueuePresentKHR(queue, info);
  // present_after turns a present the driver accepted into another result while the image really
  // was queued. A driver error is passed through unchanged.
  if (r == VK_SUCCESS && seam.present_after != VK_SUCCESS) return seam.present_after;
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* alloc,
                                              VkInstance* out) {
  // The request is recorded before the failure check, so a test can inspect what would have been
  // created even when creation is failed.
  Seam::Instance c;
  // With no application info, api_version is recorded as 0 and has_app_name as false.
  c.api_version = info->pApplicationInfo != nullptr ? info->pApplicationInfo->apiVersion : 0;
  // Either an application name or an engine name counts as having a name.
  c.has_app_name = info->pApplicationInfo != nullptr && (info->pApplicationInfo->pApplicationName != nullptr ||
                                                         info->pApplicationInfo->pEngineName != nullptr);
  c.layers = info->enabledLayerCount;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) c.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
  seam.instance = c;
  if (VkResult r; Failing("vkCreateInstance", &r)) return r;
  // Collect runs before the driver call and InstanceCreated after it. A call failed by the seam
  // returns before either runs.
  gputest::VulkanValidation::Collect();
  VkResult r = real.vkCreateInstance(info, alloc, out);
  gputest::VulkanValidation::InstanceCreated();
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice phys, const VkDeviceCreateInfo* info,
                                            const VkAllocationCallbacks* alloc, VkDevice* out) {
  Seam::Device c;
  c.queue_infos = info->queueCreateInfoCount;
  if (c.queue_infos > 0) {
    // Only the first queue create-info and its first priority are recorded. With zero queue infos,
    // queue_family, queue_count and priority keep Seam::Device's defaults.
    c.queue_family = info->pQueueCreateInfos[0].queueFamilyIndex;
    c.queue_count = info->pQueueCreateInfos[0].queueCount;
    c.priority = info->pQueueCreateInfos[0].pQueuePriorities[0];
  }
  c.layers = info->enabledLayerCount;
  // Only whether a feature struct was passed is recorded, not its contents.
  c.features = info->pEnabledFeatures != nullptr;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) c.extensions.emplace_back(info->ppEnabledExtensionNames[i]);
  seam.device = c;
  if (VkResult r; Failing("vkCreateDevice", &r)) return r;
  return real.vkCreateDevice(phys, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateFence(VkDevice device, const VkFenceCreateInfo* info,
                                           const VkAllocationCallbacks* alloc, VkFence* out) {
  // A fixed create_fence result fails every fence creation before the nth-call counter runs, so
  // those calls are not counted in seam.calls.
  if (seam.create_fence != VK_SUCCESS) return seam.create_fence;
  if (VkResult r; Failing("vkCreateFence", &r)) return r;
  return real.vkCreateFence(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                              const VkAllocationCallbacks* alloc, VkDeviceMemory* out) {
  // Memory allocation and both binds have only the fixed-result override, with no call counting.
  // The default VK_SUCCESS lets the call through.
  if (seam.allocate_memory != VK_SUCCESS) return seam.allocate_memory;
  return real.vkAllocateMemory(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory,
                                               VkDeviceSize offset) {
  if (seam.bind_image_memory != VK_SUCCESS) return seam.bind_image_memory;
  return real.vkBindImageMemory(device, image, memory, offset);
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory,
                                                VkDeviceSize offset) {
  if (seam.bind_buffer_memory != VK_SUCCESS) return seam.bind_buffer_memory;
  return real.vkBindBufferMemory(device, buffer, memory, offset);
}

VKAPI_ATTR void VKAPI_CALL GetImageMemoryRequirements(VkDevice device, VkImage image, VkMemoryRequirements* out) {
  real.vkGetImageMemoryRequirements(device, image, out);
  // Clearing memoryTypeBits after the driver fills the struct leaves no memory type acceptable for
  // the image.
  if (seam.no_image_memory_types) out->memoryTypeBits = 0;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice phys, VkFormat format,
                                                             VkFormatProperties* out) {
  real.vkGetPhysicalDeviceFormatProperties(phys, format, out);
  // Only optimalTilingFeatures lose the listed bits; linear and buffer features stay as the driver
  // reported them. A mask holding VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, for example, removes
  // optimal-tiling sampling for that format alone.
  if (auto it = seam.strip_features.find(format); it != seam.strip_features.end()) {
    out->optimalTilingFeatures &= ~it->second;
  }
}

VKAPI_ATTR VkResult VKAPI_CALL CreateSampler(VkDevice device, const VkSamplerCreateInfo* info,
                                             const VkAllocationCallbacks* alloc, VkSampler* out) {
  // Only the most recent sampler's create-info is kept, because each call overwrites seam.sampler.
  seam.sampler = *info;
  return real.vkCreateSampler(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateRenderPass(VkDevice device, const VkRenderPassCreateInfo* info,
                                                const VkAllocationCallbacks* alloc, VkRenderPass* out) {
  // Keeps a summary of the latest render pass: counts, the first attachment, and the first
  // subpass's bind point and first color reference.
  Seam::RenderPass c;
  c.attachments = info->attachmentCount;
  if (c.attachments > 0) c.attachment = info->pAttachments[0];
  c.subpasses = info->subpassCount;
  c.dependencies = info->dependencyCount;
  if (c.subpasses > 0) {
    const VkSubpassDescription& s = info->pSubpasses[0];
    c.bind_point = s.pipelineBindPoint;
    c.colors = s.colorAttachmentCount;
    if (c.colors > 0) c.color = s.pColorAttachments[0];
    // True when the first subpass uses input, resolve, depth-stencil or preserve attachments.
    c.other_attachments = s.inputAttachmentCount != 0 || s.pResolveAttachments != nullptr ||
                          s.pDepthStencilAttachment != nullptr || s.preserveAttachmentCount != 0;
  }
  seam.render_pass = c;
  return real.vkCreateRenderPass(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice device, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* alloc, VkPipeline* out) {
  // Only infos[0] is summarised even when count is larger; create_infos keeps the count so a test
  // can tell.
  Seam::Pipeline c;
  c.create_infos = count;
  c.cache = cache != VK_NULL_HANDLE;
  const VkGraphicsPipelineCreateInfo& p = infos[0];
  c.stages = p.stageCount;
  c.specialisation = false;
  // The loop stops at two stages, while stages still holds the full count. specialisation becomes
  // true if either recorded stage has specialization info.
  for (uint32_t i = 0; i < p.stageCount && i < 2; ++i) {
    c.stage[i] = p.pStages[i].stage;
    c.entry[i] = p.pStages[i].pName;
    c.specialisation = c.specialisation || p.pStages[i].pSpecializationInfo != nullptr;
  }
  const VkPipelineVertexInputStateCreateInfo& vi = *p.pVertexInputState;
  c.bindings.assign(vi.pVertexBindingDescriptions, vi.pVertexBindingDescriptions + vi.vertexBindingDescriptionCount);
  c.attributes.assign(vi.pVertexAttributeDescriptions,
                      vi.pVertexAttributeDescriptions + vi.vertexAttributeDescriptionCount);
  // These flags tell a null array apart from an empty count, which the assigned vectors alone
  // cannot show.
  c.binding_array = vi.pVertexBindingDescriptions != nullptr;
  c.attribute_array = vi.pVertexAttributeDescriptions != nullptr;
  c.assembly = *p.pInputAssemblyState;
  c.tessellation = p.pTessellationState != nullptr;
  c.depth_stencil = p.pDepthStencilState != nullptr;
  c.viewports = p.pViewportState->viewportCount;
  c.viewport_array = p.pViewportState->pViewports != nullptr;
  c.scissors = p.pViewportState->scissorCount;
  // Only the first scissor rectangle is kept; viewports record just a count and whether an array
  // was given.
  if (c.scissors > 0) c.scissor = p.pViewportState->pScissors[0];
  c.raster = *p.pRasterizationState;
  c.multisample = *p.pMultisampleState;
  c.blend = *p.pColorBlendState;
  // c.blend is a copy whose pAttachments still points into the caller's array, so the first
  // attachment state is copied out now.
  if (c.blend.attachmentCount > 0) c.attachment = c.blend.pAttachments[0];
  c.dynamic.assign(p.pDynamicState->pDynamicStates,
                   p.pDynamicState->pDynamicStates + p.pDynamicState->dynamicStateCount);
  c.subpass = p.subpass;
  c.base = p.basePipelineHandle;
  c.base_index = p.basePipelineIndex;
  seam.pipeline = c;
  return real.vkCreateGraphicsPipelines(device, cache, count, infos, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* infos, VkFence fence) {
  Seam::Submit c;
  c.submits = count;
  // Only the first submit info is summarised, alongside the total submit count.
  c.waits = infos[0].waitSemaphoreCount;
  c.wait_stage_array = infos[0].pWaitDstStageMask != nullptr;
  c.command_buffers = infos[0].commandBufferCount;
  c.signals = infos[0].signalSemaphoreCount;
  seam.submit = c;
  // With a null mask the count is forced to zero, so assign gets an empty range and
  // submit_wait_stages ends up empty.
  seam.submit_wait_stages.assign(infos[0].pWaitDstStageMask,
                                 infos[0].pWaitDstStageMask + (c.wait_stage_array ? c.waits : 0));
  return real.vkQueueSubmit(queue, count, infos, fence);
}

VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer buf, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                              VkDependencyFlags flags, uint32_t memory_count,
                                              const VkMemoryBarrier* memory, uint32_t buffer_count,
                                              const VkBufferMemoryBarrier* buffers, uint32_t image_count,
                                              const VkImageMemoryBarrier* images) {
  // Memory barriers are not recorded. Image and buffer barriers are copied on each call, so tests
  // can inspect them after the command buffer is gone.
  seam.barriers.push_back({src, dst, flags, std::vector<VkImageMemoryBarrier>(images, images + image_count),
                           std::vector<VkBufferMemoryBarrier>(buffers, buffers + buffer_count)});
  real.vkCmdPipelineBarrier(buf, src, dst, flags, memory_count, memory, buffer_count, buffers, image_count, images);
}

VKAPI_ATTR void VKAPI_CALL CmdPushConstants(VkCommandBuffer buf, VkPipelineLayout layout, VkShaderStageFlags stages,
                                            uint32_t offset, uint32_t size, const void* values) {
  // The pushed bytes are copied now, because values points at caller memory that need not outlive
  // the call.
  const auto* b = static_cast<const std::byte*>(values);
  seam.pushes.push_back({stages, offset, std::vector<std::byte>(b, b + size)});
  real.vkCmdPushConstants(buf, layout, stages, offset, size, values);
}

VKAPI_ATTR void VKAPI_CALL CmdBindVertexBuffers(VkCommandBuffer buf, uint32_t first, uint32_t count,
                                                const VkBuffer* buffers, const VkDeviceSize* offsets) {
  // Each bind appends one entry holding its own copies of the buffer and offset arrays.
  seam.vertex_bindings.push_back({first, std::vector<VkBuffer>(buffers, buffers + count),
                                  std::vector<VkDeviceSize>(offsets, offsets + count)});
  real.vkCmdBindVertexBuffers(buf, first, count, buffers, offsets);
}

VKAPI_ATTR void VKAPI_CALL CmdBlitImage(VkCommandBuffer buf, VkImage src, VkImageLayout src_layout, VkImage dst,
                                        VkImageLayout dst_layout, uint32_t count, const VkImageBlit* regions,
                                        VkFilter filter) {
  // Regions from every blit go into one flat list, so the list does not show where one blit call
  // ends and the next begins.
  seam.blits.insert(seam.blits.end(), regions, regions + count);
  real.vkCmdBlitImage(buf, src, src_layout, dst, dst_layout, count, regions, filter);
}

VKAPI_ATTR void VKAPI_CALL CmdBindDescriptorSets(VkCommandBuffer buf, VkPipelineBindPoint point,
                                                 VkPipelineLayout layout, uint32_t first, uint32_t count,
                                                 const VkDescriptorSet* sets, uint32_t dynamic_count,
                                                 const uint32_t* dynamic) {
  // Only the set handles are kept; the first set index, layout and dynamic offsets are not
  // recorded.
  seam.bound_sets.insert(seam.bound_sets.end(), sets, sets + count);
  real.vkCmdBindDescriptorSets(buf, point, layout, first, count, sets, dynamic_count, dynamic);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDescriptorPool(VkDevice device, const VkDescriptorPoolCreateInfo* info,
                                                    const VkAllocationCallbacks* alloc, VkDescriptorPool* out) {
  // The pool request is logged before the fixed-result check, so even a failed pool creation
  // appears in descriptor_pools.
  seam.descriptor_pools.push_back(
      {info->maxSets, std::vector<VkDescriptorPoolSize>(info->pPoolSizes, info->pPoolSizes + info->poolSizeCount)});
  if (seam.create_descriptor_pool != VK_SUCCESS) return seam.create_descriptor_pool;
  return real.vkCreateDescriptorPool(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateDescriptorSets(VkDevice device, const VkDescriptorSetAllocateInfo* info,
                                                      VkDescriptorSet* out) {
  // Descriptor set allocation only has the fixed-result override.
  if (seam.allocate_descriptor_sets != VK_SUCCESS) return seam.allocate_descriptor_sets;
  return real.vkAllocateDescriptorSets(device, info, out);
}

VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                             uint64_t timeout) {
  // Both the call counter and the labelled frame_calls entry are updated; the label carries only
  // the first fence.
  ++seam.wait_for_fences_calls;
  seam.frame_calls.push_back(FenceCall("wait", count, fences));
  return real.vkWaitForFences(device, count, fences, all, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL ResetFences(VkDevice device, uint32_t count, const VkFence* fences) {
  ++seam.reset_fences_calls;
  seam.frame_calls.push_back(FenceCall("reset", count, fences));
  return real.vkResetFences(device, count, fences);
}

VKAPI_ATTR VkResult VKAPI_CALL AcquireNextImage(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                                VkSemaphore semaphore, VkFence fence, uint32_t* index) {
  // Logged before the failure check, so the frame order includes acquires the seam fails.
  seam.frame_calls.emplace_back("acquire");
  if (VkResult r; Failing("vkAcquireNextImageKHR", &r)) return r;
  VkResult r = real.vkAcquireNextImageKHR(device, swapchain, timeout, semaphore, fence, index);
  seam.acquired_index = *index;
  // Works like present_after: a successful acquire is reported as the stored result while the
  // image index is still recorded.
  if (r == VK_SUCCESS && seam.acquire_after != VK_SUCCESS) return seam.acquire_after;
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchain(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                               const VkAllocationCallbacks* alloc, VkSwapchainKHR* out) {
  // The create-info is stored and the entry logged before the failure check, so a test sees an
  // attempted swapchain even when creation fails, and where a recreation falls among acquires and
  // presents.
  seam.swapchain = *info;
  seam.frame_calls.emplace_back("swapchain");
  if (VkResult r; Failing("vkCreateSwapchainKHR", &r)) return r;
  return real.vkCreateSwapchainKHR(device, info, alloc, out);
}

VKAPI_ATTR VkResult VKAPI_CALL GetSwapchainImages(VkDevice device, VkSwapchainKHR swapchain, uint32_t* count,
                                                  VkImage* images) {
  // Reports zero images without asking the driver, so nothing is written to the images array
  // either.
  if (seam.no_swapchain_images) {
    *count = 0;
    return VK_SUCCESS;
  }
  return real.vkGetSwapchainImagesKHR(device, swapchain, count, images);
}

// Names listed here are answered with the wrappers above and any other name goes to the driver.
// The map is built once on first use and is const afterwards.
const std::map<std::string, PFN_vkVoidFunction>& Swapped() {
  static const std::map<std::string, PFN_vkVoidFunction> m = {
      {"vkCreateInstance", reinterpret_cast<PFN_vkVoidFunction>(&CreateInstance)},
      {"vkCreateDevice", reinterpret_cast<PFN_vkVoidFunction>(&CreateDevice)},
      {"vkCreateFence", reinterpret_cast<PFN_vkVoidFunction>(&CreateFence)},
      {"vkAllocateMemory", reinterpret_cast<PFN_vkVoidFunction>(&AllocateMemory)},
      {"vkBindImageMemory", reinterpret_cast<PFN_vkVoidFunction>(&BindImageMemory)},
      {"vkBindBufferMemory", reinterpret_cast<PFN_vkVoidFunction>(&BindBufferMemory)},
      {"vkGetImageMemoryRequirements", reinterpret_cast<PFN_vkVoidFunction>(&GetImageMemoryRequirements)},
      {"vkCreateSampler", reinterpret_cast<PFN_vkVoidFunction>(&CreateSampler)},
      {"vkGetPhysicalDeviceFormatProperties",
       reinterpret_cast<PFN_vkVoidFunction>(&GetPhysicalDeviceFormatProperties)},
      {"vkCreateRenderPass", reinterpret_cast<PFN_vkVoidFunction>(&CreateRenderPass)},
      {"vkCreateGraphicsPipelines", reinterpret_cast<PFN_vkVoidFunction>(&CreateGraphicsPipelines)},
      {"vkQueueSubmit", reinterpret_cast<PFN_vkVoidFunction>(&QueueSubmit)},
      {"vkCmdPipelineBarrier", reinterpret_cast<PFN_vkVoidFunction>(&CmdPipelineBarrier)},
      {"vkCmdPushConstants", reinterpret_cast<PFN_vkVoidFunction>(&CmdPushConstants)},
      {"vkCmdBindVertexBuffers", reinterpret_cast<PFN_vkVoidFunction>(&CmdBindVertexBuffers)},
      {"vkCmdBlitImage", reinterpret_cast<PFN_vkVoidFunction>(&CmdBlitImage)},
      {"vkCmdBindDescriptorSets", reinterpret_cast<PFN_vkVoidFunction>(&CmdBindDescriptorSets)},
      {"vkCreateDescriptorPool", reinterpret_cast<PFN_vkVoidFunction>(&CreateDescriptorPool)},
      {"vkAllocateDescriptorSets", reinterpret_cast<PFN_vkVoidFunction>(&AllocateDescriptorSets)},
      {"vkWaitForFences", reinterpret_cast<PFN_vkVoidFunction>(&WaitForFences)},
      {"vkResetFences", reinterpret_cast<PFN_vkVoidFunction>(&ResetFences)},
      {"vkAcquireNextImageKHR", reinterpret_cast<PFN_vkVoidFunction>(&AcquireNextImage)},
      {"vkCreateSwapchainKHR", reinterpret_cast<PFN_vkVoidFunction>(&CreateSwapchain)},
      {"vkGetSwapchainImagesKHR", reinterpret_cast<PFN_vkVoidFunction>(&GetSwapchainImages)},
      {"vkCreateWaylandSurfaceKHR", reinterpret_cast<PFN_vkVoidFunction>(&CreateWaylandSurface)},
      {"vkCreateXlibSurfaceKHR", reinterpret_cast<PFN_vkVoidFunction>(&CreateXlibSurface)},
      {"vkCreateSemaphore", reinterpret_cast<PFN_vkVoidFunction>(&CreateSemaphore)},
      {"vkCreateImageView", reinterpret_cast<PFN_vkVoidFunction>(&CreateImageView)},
      {"vkCreateFramebuffer", reinterpret_cast<PFN_vkVoidFunction>(&CreateFramebuffer)},
      {"vkQueuePresentKHR", reinterpret_cast<PFN_vkVoidFunction>(&QueuePresent)},
      {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR",
       reinterpret_cast<PFN_vkVoidFunction>(&SurfaceCapabilities)},
      {"vkGetPhysicalDeviceSurfaceFormatsKHR", reinterpret_cast<PFN_vkVoidFunction>(&SurfaceFormats)},
      {"vkGetPhysicalDeviceSurfacePresentModesKHR", reinterpret_cast<PFN_vkVoidFunction>(&PresentModes)},
  };
  return m;
}

}  // namespace

Seam& TheSeam() { return seam; }
// Assigning a default Seam clears every record, counter, failure plan and override at once. The
// driver table `real` is not touched.
void ResetSeam() { seam = Seam{}; }

void InstallSeam() {
  // call_once registers the loaders and sets the opener once per process, however many tests call
  // NewInstance.
  static std::once_flag once;
  std::call_once(once, [] {
    vk::RegisterSurfaceLoaders();
    vk::SetOpenerForTesting([]() -> std::expected<vk::Lookup, std::string> {
      auto lookup = vk::OpenLibrary("libvulkan.so.1");
      // A failed library open is passed back unchanged.
      if (!lookup) return lookup;
      vk::SurfaceLoader loaders[] = {&vk::LoadWaylandSurface, &vk::LoadXlibSurface};
      // Loading through the unswapped lookup gives `real` the driver's own functions, so the
      // wrappers forward to the driver and not to themselves.
      auto fns = vk::Load(*lookup, loaders);
      if (!fns) return std::unexpected(fns.error().Text());
      real = *fns;
      vk::Lookup inner = *lookup;
      // The inner lookup is captured by value, so the returned lookup keeps working after this
      // lambda returns.
      return vk::Lookup([inner](const char* name, std::string* why) -> PFN_vkVoidFunction {
        auto it = Swapped().find(name);
        if (it != Swapped().end()) return it->second;
        return inner(name, why);
      });
    });
  });
}

Result<VkInstance> NewInstance(const std::vector<std::string>& extensions) {
  // The seam is installed before the first lookup, so the instance and everything obtained through
  // it go through the wrappers.
  InstallSeam();
  gputest::VulkanValidation::Collect();
  auto instance = vk::CreateInstance(extensions);
  gputest::VulkanValidation::InstanceCreated();
  return instance;
}

void ExpectCleanValidationLog(const char* when) {
  std::string log = gputest::VulkanValidation::TakeLog();
  // Any occurrence of "Validation Error" fails the expectation, and the full log is printed after
  // `when`.
  EXPECT_EQ(log.find("Validation Error"), std::string::npos) << when << ":\n" << log;
}

void LavapipeDevice::SetUp() {
  // ResetSeam runs first so records from an earlier test do not carry into this one. A failing
  // ASSERT returns from SetUp and leaves later handles null, which ReleaseDevice skips.
  ResetSeam();
  auto instance = NewInstance();
  ASSERT_TRUE(instance) << instance.error().Text();
  instance_ = *instance;
  auto choice = vk::ChoosePhysicalDevice(instance_, VK_NULL_HANDLE);
  ASSERT_TRUE(choice) << choice.error().Text();
  phys_ = choice->device;
  family_ = choice->queue_family;
  auto device = vk::CreateDeviceAndQueue(phys_, family_, {});
  ASSERT_TRUE(device) << device.error().Text();
  device_ = *device;
  // Takes queue index 0 of the chosen family.
  queue_ = vk::GetDeviceQueue(device_, family_, 0);
  auto pool = vk::CreateCommandPool(device_, family_);
  ASSERT_TRUE(pool) << pool.error().Text();
  pool_ = *pool;
}

void LavapipeDevice::ReleaseDevice() {
  // Destroys in reverse creation order and nulls each handle, so a second call does nothing.
  if (pool_ != VK_NULL_HANDLE) vk::DestroyCommandPool(device_, pool_);
  pool_ = VK_NULL_HANDLE;
  if (device_ != VK_NULL_HANDLE) {
    // Waiting for idle before destroying the device means no submitted work still uses it.
    EXPECT_TRUE(vk::DeviceWaitIdle(device_));
    vk::DestroyDevice(device_);
  }
  device_ = VK_NULL_HANDLE;
  if (instance_ != VK_NULL_HANDLE) vk::DestroyInstance(instance_);
  instance_ = VK_NULL_HANDLE;
}

void LavapipeDevice::TearDown() {
  ReleaseDevice();
  // The log is checked after destruction, so messages raised during teardown are caught too.
  ExpectCleanValidationLog("after the device was destroyed");
}

// Records fn into a fresh command buffer, submits it and blocks on a fence until the work
// finishes, so the caller can read results as soon as Submit returns.
void LavapipeDevice::Submit(const std::function<void(VkCommandBuffer)>& fn) {
  auto buf = vk::AllocateCommandBuffer(device_, pool_);
  ASSERT_TRUE(buf) << buf.error().Text();
  ASSERT_TRUE(vk::BeginCommandBuffer(*buf));
  fn(*buf);
  ASSERT_TRUE(vk::EndCommandBuffer(*buf));
  auto fence = vk::CreateFence(device_, 0);
  ASSERT_TRUE(fence) << fence.error().Text();
  ASSERT_TRUE(vk::QueueSubmit(queue_, *buf, {}, {}, {}, *fence));
  VkFence fences[] = {*fence};
  ASSERT_TRUE(vk::WaitForFences(device_, fences));
  // The fence and command buffer are released only after the wait, when the queue no longer uses
  // them.
  vk::DestroyFence(device_, *fence);
  VkCommandBuffer bufs[] = {*buf};
  vk::FreeCommandBuffers(device_, pool_, bufs);
}

}  // namespace teglo::vktest
