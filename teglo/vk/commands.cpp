// Command pools and buffers, submission, fences and semaphores, the recorded commands and the
// records they take.
#include <limits>

#include "teglo/base/fatal.h"
#include "teglo/vk/call.h"
#include "teglo/vk/vk.h"

namespace teglo::vk {

using internal::Array;
using internal::Count;
using internal::Failed;

namespace {

// Color aspect of one mip level at array layer 0, one layer deep. The copy and blit records below
// build on it, so they address only the first layer.
VkImageSubresourceLayers ColorLayers(int mip) {
  return {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(mip), 0, 1};
}

}  // namespace

// The pool allows per-buffer reset, so a buffer from it can be begun again without resetting the
// whole pool; transient marks its buffers as short-lived. The queue family must match the queue
// the buffers are later submitted to.
Result<VkCommandPool> CreateCommandPool(VkDevice device, int queue_family) {
  VkCommandPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT | VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  info.queueFamilyIndex = static_cast<uint32_t>(queue_family);
  VkCommandPool pool = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateCommandPool(device, &info, nullptr, &pool); r != VK_SUCCESS) {
    return Failed("vkCreateCommandPool", r);
  }
  return pool;
}

void DestroyCommandPool(VkDevice device, VkCommandPool pool) { Fns().vkDestroyCommandPool(device, pool, nullptr); }

// Allocates exactly one primary buffer per call. Free it with FreeCommandBuffers against the same
// pool.
Result<VkCommandBuffer> AllocateCommandBuffer(VkDevice device, VkCommandPool pool) {
  VkCommandBufferAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  info.commandPool = pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer buf = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkAllocateCommandBuffers(device, &info, &buf); r != VK_SUCCESS) {
    return Failed("vkAllocateCommandBuffers", r);
  }
  return buf;
}

void FreeCommandBuffers(VkDevice device, VkCommandPool pool, std::span<const VkCommandBuffer> buffers) {
  // An empty span returns before the call, so Vulkan is never handed a zero count.
  if (buffers.empty()) return;
  Fns().vkFreeCommandBuffers(device, pool, Count(buffers), buffers.data());
}

// Marked one-time-submit: after each submission the buffer must be recorded again, starting with
// this call, before it is submitted again.
Status BeginCommandBuffer(VkCommandBuffer buffer) {
  VkCommandBufferBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = Fns().vkBeginCommandBuffer(buffer, &info); r != VK_SUCCESS) {
    return Failed("vkBeginCommandBuffer", r);
  }
  return {};
}

Status EndCommandBuffer(VkCommandBuffer buffer) {
  if (VkResult r = Fns().vkEndCommandBuffer(buffer); r != VK_SUCCESS) return Failed("vkEndCommandBuffer", r);
  return {};
}

// Submits a single command buffer in one batch. Each wait semaphore pairs with the stage mask at
// the same position, and wait_stages is ignored when there are no wait semaphores. The fence, if
// not VK_NULL_HANDLE, is signalled when the batch completes.
Status QueueSubmit(VkQueue queue, VkCommandBuffer buffer, std::span<const VkSemaphore> wait_semaphores,
                   std::span<const VkPipelineStageFlags> wait_stages,
                   std::span<const VkSemaphore> signal_semaphores, VkFence fence) {
  VkSubmitInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  if (!wait_semaphores.empty()) {
    // A length mismatch goes to teglo::Fatal and is not returned as a Status.
    if (wait_semaphores.size() != wait_stages.size()) teglo::Fatal("len(waitSems) != len(waitStages)");
    info.waitSemaphoreCount = Count(wait_semaphores);
    info.pWaitSemaphores = wait_semaphores.data();
    info.pWaitDstStageMask = wait_stages.data();
  }
  info.commandBufferCount = 1;
  info.pCommandBuffers = &buffer;
  info.signalSemaphoreCount = Count(signal_semaphores);
  info.pSignalSemaphores = Array(signal_semaphores);
  if (VkResult r = Fns().vkQueueSubmit(queue, 1, &info, fence); r != VK_SUCCESS) return Failed("vkQueueSubmit", r);
  return {};
}

Result<VkSemaphore> CreateSemaphore(VkDevice device) {
  VkSemaphoreCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkSemaphore sem = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateSemaphore(device, &info, nullptr, &sem); r != VK_SUCCESS) {
    return Failed("vkCreateSemaphore", r);
  }
  return sem;
}

void DestroySemaphore(VkDevice device, VkSemaphore semaphore) {
  Fns().vkDestroySemaphore(device, semaphore, nullptr);
}

// flags is passed through unchanged; for example, VK_FENCE_CREATE_SIGNALED_BIT makes the first
// wait on the fence return at once.
Result<VkFence> CreateFence(VkDevice device, VkFenceCreateFlags flags) {
  VkFenceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  info.flags = flags;
  VkFence fence = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateFence(device, &info, nullptr, &fence); r != VK_SUCCESS) {
    return Failed("vkCreateFence", r);
  }
  return fence;
}

void DestroyFence(VkDevice device, VkFence fence) { Fns().vkDestroyFence(device, fence, nullptr); }

// Waits for all fences (waitAll is VK_TRUE) with the largest timeout, so it returns only when
// every fence is signalled or the call reports a result other than VK_SUCCESS, which comes back as
// an error.
Status WaitForFences(VkDevice device, std::span<const VkFence> fences) {
  if (fences.empty()) return {};
  VkResult r = Fns().vkWaitForFences(device, Count(fences), fences.data(), VK_TRUE,
                                     std::numeric_limits<uint64_t>::max());
  if (r != VK_SUCCESS) return Failed("vkWaitForFences", r);
  return {};
}

// Returns fences to unsignalled. An empty span returns success without a call.
Status ResetFences(VkDevice device, std::span<const VkFence> fences) {
  if (fences.empty()) return {};
  if (VkResult r = Fns().vkResetFences(device, Count(fences), fences.data()); r != VK_SUCCESS) {
    return Failed("vkResetFences", r);
  }
  return {};
}

// Begins the pass over the rectangle from (0,0) to width x height, with inline contents. Exactly
// one clear value is passed, so the pass may clear only its first attachment. The value is read as
// float RGBA, e.g. {0,0,0,1} for opaque black.
void CmdBeginRenderPass(VkCommandBuffer buf, VkRenderPass pass, VkFramebuffer framebuffer, int width, int height,
                        ClearColor clear) {
  VkClearValue value{};
  value.color.float32[0] = clear.r;
  value.color.float32[1] = clear.g;
  value.color.float32[2] = clear.b;
  value.color.float32[3] = clear.a;
  VkRenderPassBeginInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  info.renderPass = pass;
  info.framebuffer = framebuffer;
  info.renderArea = {{0, 0}, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}};
  info.clearValueCount = 1;
  info.pClearValues = &value;
  Fns().vkCmdBeginRenderPass(buf, &info, VK_SUBPASS_CONTENTS_INLINE);
}

void CmdEndRenderPass(VkCommandBuffer buf) { Fns().vkCmdEndRenderPass(buf); }

// Count and Array turn each empty span into count 0 with a null pointer, so any of the three
// barrier lists may be empty.
void CmdPipelineBarrier(VkCommandBuffer buf, VkPipelineStageFlags src_stages, VkPipelineStageFlags dst_stages,
                        VkDependencyFlags flags, std::span<const VkMemoryBarrier> memory,
                        std::span<const VkBufferMemoryBarrier> buffers, std::span<const VkImageMemoryBarrier> images) {
  Fns().vkCmdPipelineBarrier(buf, src_stages, dst_stages, flags, Count(memory), Array(memory), Count(buffers),
                             Array(buffers), Count(images), Array(images));
}

void CmdBindPipeline(VkCommandBuffer buf, VkPipelineBindPoint bind_point, VkPipeline pipeline) {
  Fns().vkCmdBindPipeline(buf, bind_point, pipeline);
}

// An empty span records nothing. first_viewport is the first viewport slot the list replaces.
void CmdSetViewport(VkCommandBuffer buf, int first_viewport, std::span<const VkViewport> viewports) {
  if (viewports.empty()) return;
  Fns().vkCmdSetViewport(buf, static_cast<uint32_t>(first_viewport), Count(viewports), viewports.data());
}

// buffers[i] binds to binding first_binding + i at offsets[i]. The spans must be the same length;
// a mismatch goes to teglo::Fatal.
void CmdBindVertexBuffers(VkCommandBuffer buf, int first_binding, std::span<const VkBuffer> buffers,
                          std::span<const VkDeviceSize> offsets) {
  if (buffers.empty()) return;
  if (offsets.size() != buffers.size()) teglo::Fatal("vulkan: one offset per vertex buffer");
  Fns().vkCmdBindVertexBuffers(buf, static_cast<uint32_t>(first_binding), Count(buffers), buffers.data(),
                               offsets.data());
}

void CmdBindIndexBuffer(VkCommandBuffer buf, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
  Fns().vkCmdBindIndexBuffer(buf, buffer, offset, type);
}

// Binds the sets to consecutive set numbers starting at first_set. No dynamic offsets are passed.
void CmdBindDescriptorSets(VkCommandBuffer buf, VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                           int first_set, std::span<const VkDescriptorSet> sets) {
  Fns().vkCmdBindDescriptorSets(buf, bind_point, layout, static_cast<uint32_t>(first_set), Count(sets), Array(sets),
                                0, nullptr);
}

// Writes bytes at offset into the push-constant range of the given stages. Empty bytes record
// nothing, since Vulkan takes no zero-size update.
void CmdPushConstants(VkCommandBuffer buf, VkPipelineLayout layout, VkShaderStageFlags stages, int offset,
                      std::span<const std::byte> bytes) {
  if (bytes.empty()) return;
  Fns().vkCmdPushConstants(buf, layout, stages, static_cast<uint32_t>(offset), static_cast<uint32_t>(bytes.size()),
                           bytes.data());
}

void CmdDraw(VkCommandBuffer buf, int vertex_count, int instance_count, int first_vertex, int first_instance) {
  Fns().vkCmdDraw(buf, static_cast<uint32_t>(vertex_count), static_cast<uint32_t>(instance_count),
                  static_cast<uint32_t>(first_vertex), static_cast<uint32_t>(first_instance));
}

// vertex_offset is the only signed argument: Vulkan adds it to each index, so it passes through as
// an int32 while the rest are cast to uint32.
void CmdDrawIndexed(VkCommandBuffer buf, int index_count, int instance_count, int first_index, int vertex_offset,
                    int first_instance) {
  Fns().vkCmdDrawIndexed(buf, static_cast<uint32_t>(index_count), static_cast<uint32_t>(instance_count),
                         static_cast<uint32_t>(first_index), vertex_offset, static_cast<uint32_t>(first_instance));
}

void CmdDispatch(VkCommandBuffer buf, int x, int y, int z) {
  Fns().vkCmdDispatch(buf, static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z));
}

// Records one region: size bytes read from src at src_offset and written to dst at dst_offset.
void CmdCopyBuffer(VkCommandBuffer buf, VkBuffer src, VkBuffer dst, VkDeviceSize src_offset,
                   VkDeviceSize dst_offset, VkDeviceSize size) {
  VkBufferCopy region{src_offset, dst_offset, size};
  Fns().vkCmdCopyBuffer(buf, src, dst, 1, &region);
}

// Copies a single region. layout must name the layout dst is in when the copy executes.
void CmdCopyBufferToImage(VkCommandBuffer buf, VkBuffer src, VkImage dst, VkImageLayout layout,
                          const VkBufferImageCopy& region) {
  Fns().vkCmdCopyBufferToImage(buf, src, dst, layout, 1, &region);
}

// An empty region list records nothing: Vulkan takes no copy without a region.
void CmdCopyImageToBuffer(VkCommandBuffer buf, VkImage src, VkImageLayout layout, VkBuffer dst,
                          std::span<const VkBufferImageCopy> regions) {
  if (regions.empty()) return;
  Fns().vkCmdCopyImageToBuffer(buf, src, layout, dst, Count(regions), regions.data());
}

// Empty region lists record nothing, as with the other copies.
void CmdCopyImage(VkCommandBuffer buf, VkImage src, VkImageLayout src_layout, VkImage dst, VkImageLayout dst_layout,
                  std::span<const VkImageCopy> regions) {
  if (regions.empty()) return;
  Fns().vkCmdCopyImage(buf, src, src_layout, dst, dst_layout, Count(regions), regions.data());
}

// Scales each region from its src box to its dst box using filter. Empty region lists record
// nothing.
void CmdBlitImage(VkCommandBuffer buf, VkImage src, VkImageLayout src_layout, VkImage dst, VkImageLayout dst_layout,
                  std::span<const VkImageBlit> regions, VkFilter filter) {
  if (regions.empty()) return;
  Fns().vkCmdBlitImage(buf, src, src_layout, dst, dst_layout, Count(regions), regions.data(), filter);
}

// Builds a layout-transition barrier for the color aspect, covering mip_count levels from base_mip
// across every array layer. Because mip_count is unsigned, VK_REMAINING_MIP_LEVELS can be passed
// to cover all levels from base_mip.
VkImageMemoryBarrier BuildImageMemoryBarrier(VkImage image, VkAccessFlags src_access, VkAccessFlags dst_access,
                                             VkImageLayout old_layout, VkImageLayout new_layout, int base_mip,
                                             uint32_t mip_count) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = old_layout;
  b.newLayout = new_layout;
  // Equal indices: no ownership transfer.
  b.srcQueueFamilyIndex = 0;
  b.dstQueueFamilyIndex = 0;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(base_mip), mip_count, 0,
                        VK_REMAINING_ARRAY_LAYERS};
  return b;
}

// Covers the whole buffer, from offset 0 with VK_WHOLE_SIZE, with no queue family transfer.
VkBufferMemoryBarrier BuildBufferMemoryBarrier(VkBuffer buffer, VkAccessFlags src_access, VkAccessFlags dst_access) {
  VkBufferMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.srcQueueFamilyIndex = 0;
  b.dstQueueFamilyIndex = 0;
  b.buffer = buffer;
  b.offset = 0;
  b.size = VK_WHOLE_SIZE;
  return b;
}

// The depth range is fixed at 0 to 1.
VkViewport BuildViewport(float x, float y, float width, float height) {
  return {x, y, width, height, 0.0f, 1.0f};
}

// row_length is in texels, and 0 packs rows at the region's width. For example, row_length 256
// with width 100 reads 100 texels from each 256-texel row. bufferImageHeight 0 likewise packs rows
// at the region's height. The image side is mip 0, layer 0, one slice deep.
VkBufferImageCopy BuildBufferImageCopy(VkDeviceSize buffer_offset, int row_length, int x, int y, int width,
                                       int height) {
  VkBufferImageCopy c{};
  c.bufferOffset = buffer_offset;
  c.bufferRowLength = static_cast<uint32_t>(row_length);
  c.bufferImageHeight = 0;
  c.imageSubresource = ColorLayers(0);
  c.imageOffset = {x, y, 0};
  c.imageExtent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
  return c;
}

// Copies a width x height rectangle between mip 0 of both images, one slice deep.
VkImageCopy BuildImageCopy(int src_x, int src_y, int dst_x, int dst_y, int width, int height) {
  VkImageCopy c{};
  c.srcSubresource = ColorLayers(0);
  c.srcOffset = {src_x, src_y, 0};
  c.dstSubresource = ColorLayers(0);
  c.dstOffset = {dst_x, dst_y, 0};
  c.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
  return c;
}

// The second offset of each box is its exclusive far corner, built from the size: src (0,0) with
// 64x64 gives (64,64,1). Pairing src_mip 0 at 64x64 with dst_mip 1 at 32x32 halves an image into
// the next mip level.
VkImageBlit BuildImageBlit(int src_x, int src_y, int dst_x, int dst_y, int src_width, int src_height, int dst_width,
                           int dst_height, int src_mip, int dst_mip) {
  VkImageBlit b{};
  b.srcSubresource = ColorLayers(src_mip);
  b.srcOffsets[0] = {src_x, src_y, 0};
  b.srcOffsets[1] = {src_x + src_width, src_y + src_height, 1};
  b.dstSubresource = ColorLayers(dst_mip);
  b.dstOffsets[0] = {dst_x, dst_y, 0};
  b.dstOffsets[1] = {dst_x + dst_width, dst_y + dst_height, 1};
  return b;
}

}  // namespace teglo::vk
