// The Vulkan back-end of the GPU device interface: the device on a window's Vulkan context, its
// frames, command buffers, staging area, deferred destruction and render-pass cache (device.cpp);
// textures and buffers (resources.cpp); shaders, pipelines, descriptor sets and drawing
// (pipeline.cpp). Every Vulkan call goes through the thin layer of teglo/vk.
//
// The back-end makes no instance, device, queue or swapchain: the window's Vulkan context makes
// them and hands them in (NewVulkanDevice), waits for the frame fence before it hands out the next
// swapchain image and presents after EndFrame. Exactly one frame is in flight, so BeginFrame may
// reuse the command buffers and the staging area and destroy what was released during the last
// frame. A frame without a swapchain target waits for its own work in EndFrame.
//
// Uniforms never live in a GPU buffer: they are pushed as push constants when bound. Descriptor
// sets are never rewritten while the GPU may read them: each draw whose bindings changed takes a
// fresh set from its pipeline's pool, and pools are rewound at every frame start.
//
// Objects: every creator returns a unique_ptr; Release() hands a copy of the Vulkan handles to the
// deferred list (destroyed at the next frame start, when the GPU no longer uses them) and the
// destructor calls it when it has not run. The back-end must outlive everything it made; debug
// builds check that in Release.
//
// One thread: the window's rendering thread. Include from .cpp files only (brings the Vulkan header).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "teglo/gpu/driver/driver.h"
#include "teglo/vk/vk.h"

namespace teglo::gpu::vulkan {

namespace driver = teglo::gpu::driver;

inline constexpr int kTexUnits = 4;
inline constexpr int kStorageUnits = 4;

class Backend;

// The pipeline stage and access of an object's last use; stage 0: not used yet.
struct Scope {
  VkPipelineStageFlags stage = 0;
  VkAccessFlags access = 0;
};

class Texture final : public driver::Texture {
 public:
  ~Texture() override;
  // Needs (h − 1) × stride + 4w bytes of pixels (stride 0: 4w); an empty list reads nothing.
  // Submits what was recorded so far and waits: never inside a render pass.
  Status ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) override;
  // Stops with "external textures cannot be released" for a swapchain image.
  void Release() override;
  // Needs (h − 1) × stride + 4w bytes of pixels (stride 0: 4w); rebuilds the mip chain.
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels, int stride) override;

  // Records a barrier that moves every level to layout for use at stage with access, waiting for
  // the last recorded use (or, when there is none, for none_stage) — nothing when the texture was
  // never used and is in that layout already.
  void ImageBarrier(VkCommandBuffer cmd, VkImageLayout layout, VkPipelineStageFlags stage, VkAccessFlags access,
                    VkPipelineStageFlags none_stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);

  VkImage img = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;  // none for a swapchain image
  VkImageView view = VK_NULL_HANDLE;    // none for a swapchain image
  VkSampler sampler = VK_NULL_HANDLE;
  VkFramebuffer fbo = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  int mipmaps = 1;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageLayout pass_layout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  int width = 0;
  int height = 0;
  VkSemaphore acquire = VK_NULL_HANDLE;  // a swapchain image's acquire semaphore, until the first pass
  bool foreign = false;
  Scope scope{};

 private:
  friend class Backend;
  explicit Texture(Backend& b) : backend_(&b) {}
  Backend* backend_;
  bool counted_ = false;  // made by NewTexture (the swapchain image is not)
  bool released_ = false;
};

class Buffer final : public driver::Buffer {
 public:
  ~Buffer() override;
  // Host-only: min(both lengths) bytes. Otherwise submits what was recorded so far and waits.
  Status Download(std::span<uint8_t> data) override;
  void Release() override;
  // Host-only: min(both lengths) bytes from the first.
  void Upload(std::span<const uint8_t> data) override;

  // Records a barrier from the last recorded use to stage/access (none at the first use).
  void Barrier(VkCommandBuffer cmd, VkPipelineStageFlags stage, VkAccessFlags access);

  bool HostOnly() const { return buf == VK_NULL_HANDLE; }

  VkBuffer buf = VK_NULL_HANDLE;
  std::vector<std::byte> store;  // a host-only buffer's contents
  VkDeviceMemory mem = VK_NULL_HANDLE;
  VkBufferUsageFlags usage = 0;
  int64_t size = 0;
  Scope scope{};

 private:
  friend class Backend;
  explicit Buffer(Backend* b) : backend_(b) {}
  Backend* backend_;  // none for a host-only buffer
  bool counted_ = false;  // made by NewBuffer with a Vulkan buffer (the staging buffer is not)
  bool released_ = false;
};

// A shader module with its push range; serves as vertex and as fragment shader.
class Shader final : public driver::VertexShader, public driver::FragmentShader {
 public:
  ~Shader() override;
  // Destroys the module at once: pipelines made from it keep working.
  void Release() override;

  VkShaderModule module = VK_NULL_HANDLE;
  VkPushConstantRange push_range{};  // all zero without uniforms
  driver::ShaderSources src{};

 private:
  friend class Backend;
  explicit Shader(Backend& b) : backend_(&b) {}
  Backend* backend_;
  bool released_ = false;
};

// The layouts and descriptor sets of one pipeline.
struct DescPool {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSetLayout desc_layout = VK_NULL_HANDLE;  // none when nothing is bound
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::vector<VkDescriptorSet> sets;
  int size = 0;  // sets in use since the last recycling
  std::vector<int> tex_binds;
  std::vector<int> img_binds;
  std::vector<int> buf_binds;

  void ReleaseObjects(VkDevice dev);
};

// A graphics pipeline or a compute program.
class Pipeline final : public driver::Pipeline, public driver::Program {
 public:
  ~Pipeline() override;
  // Deferred: destroyed at the next frame start, and dropped from the recycling list then.
  void Release() override;

  VkPipeline pipe = VK_NULL_HANDLE;
  std::vector<VkPushConstantRange> push_ranges;  // vertex stage first
  int ninputs = 0;
  DescPool desc;

 private:
  friend class Backend;
  explicit Pipeline(Backend& b) : backend_(&b) {}
  Backend* backend_;
  bool released_ = false;
};

// What tests read of the back-end's inner workings.
struct Counters {
  int submissions = 0;           // queue submissions so far
  int64_t staging_capacity = 0;  // bytes of the current staging buffer (0: none yet)
  int64_t staging_used = 0;      // bytes handed out of it this frame
  int deferred = 0;              // destructions waiting for the next frame start
  int recycled_pipelines = 0;    // graphics pipelines whose sets are recycled at frame start
  int cached_passes = 0;
  int command_buffers = 0;       // allocated so far
  int command_buffers_used = 0;  // handed out since the frame began
  int live = 0;                  // textures, buffers, shaders and pipelines not released
};

class Backend final : public driver::Device {
 public:
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() override;

  // Frames, command buffers and render passes (device.cpp).
  void BeginCompute() override;
  // Stops with "vulkan: unsupported render target type: <type>" for a GL framebuffer.
  driver::Texture* BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) override;
  void BeginRenderPass(driver::Texture& texture, driver::LoadDesc desc) override;
  driver::Caps Caps() const override;
  void EndCompute() override {}
  void EndFrame() override;
  void EndRenderPass() override;
  // Timers are never announced: both stop with "timers not supported".
  bool IsTimeContinuous() override;
  std::unique_ptr<driver::Timer> NewTimer() override;
  void Release() override;
  void Viewport(int x, int y, int width, int height) override;

  // Textures and buffers (resources.cpp).
  Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat format, int width, int height,
                                                      driver::TextureFilter min_filter,
                                                      driver::TextureFilter mag_filter,
                                                      driver::BufferBinding binding) override;
  Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding binding, int size) override;
  Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding binding,
                                                             std::span<const uint8_t> data) override;
  void PrepareTexture(driver::Texture& texture) override;
  void CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                   image::Rectangle src_rect) override;

  // Shaders, pipelines, binding and drawing (pipeline.cpp).
  Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(const driver::ShaderSources& src) override;
  Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(const driver::ShaderSources& src) override;
  Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& desc) override;
  Result<std::unique_ptr<driver::Program>> NewComputeProgram(const driver::ShaderSources& src) override;
  void BindPipeline(driver::Pipeline& pipeline) override;
  void BindProgram(driver::Program& program) override;
  void BindTexture(int unit, driver::Texture& texture) override;
  void BindImageTexture(int unit, driver::Texture& texture) override;
  void BindStorageBuffer(int binding, driver::Buffer& buffer) override;
  // Pushes each push range of the bound pipeline from the buffer's bytes; a range outside the
  // buffer stops.
  void BindUniforms(driver::Buffer& buffer) override;
  // The one buffer at every input binding of the bound pipeline, all at offset.
  void BindVertexBuffer(driver::Buffer& buffer, int offset) override;
  void BindIndexBuffer(driver::Buffer& buffer) override;
  void DrawArrays(int first, int count) override;
  void DrawElements(int first, int count) override;
  void DispatchCompute(int x, int y, int z) override;

  Counters GetCounters() const;

  // Internal, for the resource objects.
  VkDevice Dev() const { return dev_; }
  // The command buffer being recorded, starting one when none is.
  VkCommandBuffer EnsureCmdBuf();
  // The command buffer being recorded; stops with "vulkan: invalid operation outside a render or
  // compute pass" when none is.
  VkCommandBuffer CurrentCmdBuf();
  // Ends and submits the command buffer being recorded (an empty one when there is none but a
  // fence), with the pending waits and signals.
  void SubmitCmdBuf(VkFence fence);
  // Submits what was recorded with the own fence and waits for it (read-backs).
  void SubmitAndWait();
  struct Staged {
    Buffer* buffer = nullptr;
    std::span<std::byte> bytes;
    int64_t offset = 0;
  };
  // size bytes of the staging area, valid for this frame.
  Staged StagingBuffer(int64_t size);
  // Runs f with the device at the next frame start (or at Release).
  void Defer(std::function<void(VkDevice)> f);
  void Adopt() { ++live_; }
  void Forget() { --live_; }
  // An object going away leaves no pointer to it behind in the binding state or the recycling list.
  void Unbind(const Texture* t);
  void Unbind(const Buffer* b);
  void Unbind(const Pipeline* p);

 private:
  friend Result<std::unique_ptr<driver::Device>> NewVulkanDevice(const driver::Vulkan& api);
  Backend() = default;

  struct PassKey {
    VkFormat fmt;
    VkAttachmentLoadOp load;
    VkImageLayout init;
    VkImageLayout final_layout;
    friend auto operator<=>(const PassKey&, const PassKey&) = default;
  };
  VkRenderPass LookupPass(const PassKey& key);
  void RunDefers();
  void BindPipelineAt(Pipeline& p, VkPipelineBindPoint point);
  // Takes a fresh descriptor set when the bindings changed and binds it.
  void FlushDescriptors(VkCommandBuffer cmd, VkPipelineBindPoint point);
  void BindDescriptorSet(DescPool& d, VkCommandBuffer cmd, VkPipelineBindPoint point);
  Result<std::unique_ptr<Shader>> NewShader(const driver::ShaderSources& src, VkShaderStageFlagBits stage);
  Result<DescPool> CreatePipelineLayout(const driver::ShaderSources& src,
                                        std::span<const VkPushConstantRange> ranges);

  VkPhysicalDevice phys_ = VK_NULL_HANDLE;
  VkDevice dev_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  struct CmdPool {
    VkCommandBuffer current = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    int used = 0;
    std::vector<VkCommandBuffer> buffers;
  } cmd_pool_;
  VkFormat out_format_ = VK_FORMAT_UNDEFINED;
  VkFormat float_format_ = VK_FORMAT_R16_SFLOAT;  // of TextureFormat::kFloat, chosen at creation
  struct Staging {
    std::unique_ptr<Buffer> buf;
    std::span<std::byte> mem;
    int64_t size = 0;
    int64_t cap = 0;
  } staging_;
  std::vector<std::function<void(VkDevice)>> defers_;
  VkSemaphore frame_sig_ = VK_NULL_HANDLE;
  VkFence frame_fence_ = VK_NULL_HANDLE;
  std::vector<VkSemaphore> wait_sems_;
  std::vector<VkPipelineStageFlags> wait_stages_;
  std::vector<VkSemaphore> sig_sems_;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<Pipeline*> all_pipes_;
  Pipeline* pipe_ = nullptr;
  std::map<PassKey, VkRenderPass> passes_;
  std::vector<VkBuffer> bindings_;
  std::vector<VkDeviceSize> offsets_;
  struct Desc {
    bool dirty = false;
    std::array<Texture*, kTexUnits> tex_binds{};
    std::array<Buffer*, kStorageUnits> buf_binds{};
  } desc_;
  driver::Features caps_{};
  std::unique_ptr<Texture> output_;  // the swapchain image of the current frame
  int submissions_ = 0;
  int live_ = 0;
  bool released_ = false;
};

// The registry's constructor: the device on the window context's physical device, device and
// queue; format is the VkFormat of the window's images. Creation failures come back with a lost
// device as driver::kDeviceLost.
Result<std::unique_ptr<driver::Device>> NewVulkanDevice(const driver::Vulkan& api);

// A Vulkan error whose result is VK_ERROR_DEVICE_LOST becomes driver::kDeviceLost; every other
// error passes unchanged.
Error MapErr(Error err);

// The number of mip levels of a texture whose larger side is size: its bit length (1 → 1,
// 255 → 8, 256 → 9, 1000 → 10).
int MipLevels(int width, int height);

}  // namespace teglo::gpu::vulkan
