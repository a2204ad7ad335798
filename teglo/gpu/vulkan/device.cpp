// The Vulkan device: creation on the window's context, frames, command buffers, submission, the
// staging area, deferred destruction, the render-pass cache and render passes.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "teglo/base/fatal.h"
#include "teglo/gpu/vulkan/backend.h"

namespace teglo::gpu::vulkan {

Error MapErr(Error err) {
  if (vk::ResultOf(err) == VK_ERROR_DEVICE_LOST) return Error(driver::kDeviceLost);
  return err;
}

Result<std::unique_ptr<driver::Device>> NewVulkanDevice(const driver::Vulkan& api) {
  std::unique_ptr<Backend> b(new Backend);
  b->phys_ = static_cast<VkPhysicalDevice>(api.phys_device);
  b->dev_ = static_cast<VkDevice>(api.device);
  b->out_format_ = static_cast<VkFormat>(api.format);
  b->caps_ = driver::kFeatureCompute;
  b->queue_ = vk::GetDeviceQueue(b->dev_, api.queue_family, api.queue_index);
  auto pool = vk::CreateCommandPool(b->dev_, api.queue_family);
  if (!pool) {
    b->released_ = true;
    return Fail(pool.error());
  }
  b->cmd_pool_.pool = *pool;
  // Coverage masks sum many signed areas per pixel, each addition rounded to the page's format: 32-bit
  // floats where the device blends into them, else half floats, whose rounding a column of many
  // small segments (a stroke's flattened curves) adds up to several 1/255 steps.
  constexpr VkFormatFeatureFlags kFloatWanted =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
  constexpr VkFormatFeatureFlags kFloat32Wanted = kFloatWanted | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
  if ((vk::GetPhysicalDeviceFormatProperties(b->phys_, VK_FORMAT_R32_SFLOAT) & kFloat32Wanted) ==
      kFloat32Wanted) {
    b->float_format_ = VK_FORMAT_R32_SFLOAT;
    b->caps_ = b->caps_ | driver::kFeatureFloatRenderTargets;
  } else if ((vk::GetPhysicalDeviceFormatProperties(b->phys_, VK_FORMAT_R16_SFLOAT) & kFloatWanted) ==
             kFloatWanted) {
    b->caps_ = b->caps_ | driver::kFeatureFloatRenderTargets;
  }
  constexpr VkFormatFeatureFlags kSRGBWanted = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
                                               VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT |
                                               VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  if ((vk::GetPhysicalDeviceFormatProperties(b->phys_, VK_FORMAT_R8G8B8A8_SRGB) & kSRGBWanted) == kSRGBWanted) {
    b->caps_ = b->caps_ | driver::kFeatureSRGB;
  }
  auto fence = vk::CreateFence(b->dev_, 0);
  if (!fence) {
    // The back-end's Release would wait on a fence that does not exist: destroy the pool alone.
    vk::DestroyCommandPool(b->dev_, b->cmd_pool_.pool);
    b->released_ = true;
    return Fail(MapErr(fence.error()));
  }
  b->fence_ = *fence;
  return b;
}

Backend::~Backend() { Release(); }

driver::Caps Backend::Caps() const {
  return {.bottom_left_origin = false, .features = caps_, .max_texture_size = 4096};
}

bool Backend::IsTimeContinuous() { Fatal("timers not supported"); }
std::unique_ptr<driver::Timer> Backend::NewTimer() { Fatal("timers not supported"); }

void Backend::RunDefers() {
  // A deferred function never defers another, but move the list out all the same.
  auto defers = std::exchange(defers_, {});
  for (auto& f : defers) f(dev_);
}

void Backend::Defer(std::function<void(VkDevice)> f) { defers_.push_back(std::move(f)); }

driver::Texture* Backend::BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) {
  // Work recorded outside a frame (an upload before the first frame) still reads staging bytes
  // and deferred objects: it runs to its end before the frame rewinds and destroys them.
  if (cmd_pool_.current != VK_NULL_HANDLE) SubmitAndWait();
  staging_.size = 0;
  cmd_pool_.used = 0;
  RunDefers();
  for (size_t i = all_pipes_.size(); i-- > 0;) {
    Pipeline* p = all_pipes_[i];
    if (p == nullptr || p->pipe == VK_NULL_HANDLE) {
      all_pipes_.erase(all_pipes_.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (p->desc.size > 0) {
      p->desc.size = 0;
    }
  }
  output_.reset();
  frame_sig_ = VK_NULL_HANDLE;
  frame_fence_ = VK_NULL_HANDLE;
  if (std::holds_alternative<std::monostate>(target)) return nullptr;
  if (auto* t = std::get_if<driver::Texture*>(&target)) return &driver::Own<Texture>(**t, "vulkan: texture");
  if (auto* rt = std::get_if<driver::VulkanRenderTarget>(&target)) {
    frame_sig_ = reinterpret_cast<VkSemaphore>(rt->signal_sem);
    frame_fence_ = reinterpret_cast<VkFence>(rt->fence);
    output_.reset(new Texture(*this));
    output_->img = reinterpret_cast<VkImage>(rt->image);
    output_->fbo = reinterpret_cast<VkFramebuffer>(rt->framebuffer);
    output_->width = static_cast<int>(viewport.X);
    output_->height = static_cast<int>(viewport.Y);
    output_->format = out_format_;
    output_->layout = clear ? VK_IMAGE_LAYOUT_UNDEFINED : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    output_->pass_layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    output_->acquire = reinterpret_cast<VkSemaphore>(rt->wait_sem);
    output_->foreign = true;
    return output_.get();
  }
  Fatal(fmt::format("vulkan: unsupported render target type: {}", driver::TypeName(target)));
}

void Backend::EndFrame() {
  if (frame_sig_ != VK_NULL_HANDLE) {
    sig_sems_.push_back(frame_sig_);
    frame_sig_ = VK_NULL_HANDLE;
  }
  VkFence fence = frame_fence_ != VK_NULL_HANDLE ? frame_fence_ : fence_;
  SubmitCmdBuf(fence);
  if (frame_fence_ == VK_NULL_HANDLE) {
    // Failures of waiting and resetting are not reported: a lost device shows at the next
    // creation or submission.
    VkFence fences[] = {fence_};
    (void)vk::WaitForFences(dev_, fences);
    (void)vk::ResetFences(dev_, fences);
  }
  frame_fence_ = VK_NULL_HANDLE;
}

VkCommandBuffer Backend::EnsureCmdBuf() {
  if (cmd_pool_.current != VK_NULL_HANDLE) return cmd_pool_.current;
  VkCommandBuffer buf = VK_NULL_HANDLE;
  if (cmd_pool_.used < static_cast<int>(cmd_pool_.buffers.size())) {
    buf = cmd_pool_.buffers[static_cast<size_t>(cmd_pool_.used)];
  } else {
    auto made = vk::AllocateCommandBuffer(dev_, cmd_pool_.pool);
    if (!made) Fatal(made.error().Text());
    buf = *made;
    cmd_pool_.buffers.push_back(buf);
  }
  cmd_pool_.current = buf;
  ++cmd_pool_.used;
  if (auto s = vk::BeginCommandBuffer(buf); !s) Fatal(s.error().Text());
  return buf;
}

VkCommandBuffer Backend::CurrentCmdBuf() {
  if (cmd_pool_.current == VK_NULL_HANDLE) Fatal("vulkan: invalid operation outside a render or compute pass");
  return cmd_pool_.current;
}

void Backend::SubmitCmdBuf(VkFence fence) {
  if (cmd_pool_.current == VK_NULL_HANDLE && fence == VK_NULL_HANDLE) return;
  VkCommandBuffer buf = EnsureCmdBuf();
  cmd_pool_.current = VK_NULL_HANDLE;
  if (auto s = vk::EndCommandBuffer(buf); !s) Fatal(s.error().Text());
  if (auto s = vk::QueueSubmit(queue_, buf, wait_sems_, wait_stages_, sig_sems_, fence); !s) {
    Fatal(s.error().Text());
  }
  ++submissions_;
  wait_sems_.clear();
  wait_stages_.clear();
  sig_sems_.clear();
}

void Backend::SubmitAndWait() {
  SubmitCmdBuf(fence_);
  VkFence fences[] = {fence_};
  (void)vk::WaitForFences(dev_, fences);
  (void)vk::ResetFences(dev_, fences);
}

Backend::Staged Backend::StagingBuffer(int64_t size) {
  if (staging_.size + size > staging_.cap) {
    if (staging_.buf) {
      vk::UnmapMemory(dev_, staging_.buf->mem);
      // This frame's commands may still read the old buffer: it goes at the next frame start.
      staging_.buf->Release();
      staging_.buf.reset();
      staging_.mem = {};
    }
    staging_.cap = 0;
    int64_t cap = 2 * (staging_.size + size);
    auto made = vk::CreateBuffer(phys_, dev_, static_cast<VkDeviceSize>(cap),
                                 VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (!made) Fatal(made.error().Text());
    std::unique_ptr<Buffer> buf(new Buffer(this));
    buf->buf = made->buffer;
    buf->mem = made->memory;
    buf->size = cap;
    buf->usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    auto mapped = vk::MapMemory(dev_, buf->mem, 0, static_cast<size_t>(cap));
    if (!mapped) {
      vk::DestroyBuffer(dev_, buf->buf);
      vk::FreeMemory(dev_, buf->mem);
      buf->buf = VK_NULL_HANDLE;
      buf->released_ = true;
      Fatal(mapped.error().Text());
    }
    staging_.buf = std::move(buf);
    staging_.mem = *mapped;
    staging_.cap = cap;
    staging_.size = 0;
  }
  int64_t offset = staging_.size;
  staging_.size += size;
  return {staging_.buf.get(), staging_.mem.subspan(static_cast<size_t>(offset), static_cast<size_t>(size)), offset};
}

VkRenderPass Backend::LookupPass(const PassKey& key) {
  if (auto it = passes_.find(key); it != passes_.end()) return it->second;
  auto pass = vk::CreateRenderPass(dev_, key.fmt, key.load, key.init, key.final_layout, {});
  if (!pass) Fatal(pass.error().Text());
  passes_.emplace(key, *pass);
  return *pass;
}

void Backend::BeginRenderPass(driver::Texture& texture, driver::LoadDesc d) {
  auto& t = driver::Own<Texture>(texture, "vulkan: texture");
  VkAttachmentLoadOp load = VK_ATTACHMENT_LOAD_OP_LOAD;
  switch (d.action) {
    case driver::LoadAction::kClear:
      load = VK_ATTACHMENT_LOAD_OP_CLEAR;
      break;
    case driver::LoadAction::kInvalidate:
      load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
      break;
    case driver::LoadAction::kKeep:
      load = VK_ATTACHMENT_LOAD_OP_LOAD;
      break;
  }
  VkCommandBuffer cmd = EnsureCmdBuf();
  // The first pass into a just-acquired swapchain image waits for the acquisition at the colour
  // output stage. Its layout transition must come after that wait, so the barrier waits for the
  // same stage: from the top of the pipe it could run while the presentation engine still reads
  // the image.
  VkPipelineStageFlags none_stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
  if (t.acquire != VK_NULL_HANDLE) {
    wait_sems_.push_back(t.acquire);
    wait_stages_.push_back(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    t.acquire = VK_NULL_HANDLE;
    none_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  }
  t.ImageBarrier(cmd, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                 VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, none_stage);
  VkRenderPass pass = LookupPass({t.format, load, t.layout, t.pass_layout});
  vk::CmdBeginRenderPass(cmd, pass, t.fbo, t.width, t.height,
                         {d.clear_color.R, d.clear_color.G, d.clear_color.B, d.clear_color.A});
  // The pass ends in its final layout; the next barrier waits for that implicit transition too.
  t.layout = t.pass_layout;
  t.scope.stage |= VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
}

void Backend::EndRenderPass() { vk::CmdEndRenderPass(CurrentCmdBuf()); }

void Backend::BeginCompute() { EnsureCmdBuf(); }

void Backend::Viewport(int x, int y, int width, int height) {
  VkViewport v[] = {vk::BuildViewport(static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                                      static_cast<float>(height))};
  vk::CmdSetViewport(CurrentCmdBuf(), 0, v);
}

void Backend::Unbind(const Texture* t) {
  for (Texture*& slot : desc_.tex_binds) {
    if (slot == t) slot = nullptr;
  }
}

void Backend::Unbind(const Buffer* b) {
  for (Buffer*& slot : desc_.buf_binds) {
    if (slot == b) slot = nullptr;
  }
}

void Backend::Unbind(const Pipeline* p) {
  if (pipe_ == p) pipe_ = nullptr;
  // Dropped from the list at the next frame start, as a released pipeline is.
  std::ranges::replace(all_pipes_, p, nullptr);
}

Counters Backend::GetCounters() const {
  Counters c;
  c.submissions = submissions_;
  c.staging_capacity = staging_.cap;
  c.staging_used = staging_.size;
  c.deferred = static_cast<int>(defers_.size());
  c.recycled_pipelines = static_cast<int>(all_pipes_.size());
  c.cached_passes = static_cast<int>(passes_.size());
  c.command_buffers = static_cast<int>(cmd_pool_.buffers.size());
  c.command_buffers_used = cmd_pool_.used;
  c.live = live_;
  return c;
}

void Backend::Release() {
  if (released_) return;
  released_ = true;
#ifndef NDEBUG
  // Objects outliving their device would destroy their handles on a device that is gone.
  if (live_ != 0) Fatal(fmt::format("vulkan: device released with {} objects still alive", live_));
#endif
  (void)vk::DeviceWaitIdle(dev_);
  if (staging_.buf) {
    vk::UnmapMemory(dev_, staging_.buf->mem);
    staging_.buf->Release();
    staging_.buf.reset();
  }
  output_.reset();
  RunDefers();
  for (auto& [key, pass] : passes_) vk::DestroyRenderPass(dev_, pass);
  passes_.clear();
  vk::DestroyFence(dev_, fence_);
  if (!cmd_pool_.buffers.empty()) vk::FreeCommandBuffers(dev_, cmd_pool_.pool, cmd_pool_.buffers);
  vk::DestroyCommandPool(dev_, cmd_pool_.pool);
  cmd_pool_ = {};
  fence_ = VK_NULL_HANDLE;
  all_pipes_.clear();
  pipe_ = nullptr;
  desc_ = {};
}

}  // namespace teglo::gpu::vulkan
