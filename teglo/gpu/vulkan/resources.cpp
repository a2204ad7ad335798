// Vulkan textures and buffers: creation, uploads and read-backs through the staging area, mip
// chains, barriers that follow each object's last use, and deferred destruction.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "teglo/base/fatal.h"
#include "teglo/gpu/vulkan/backend.h"

namespace teglo::gpu::vulkan {
namespace {

using driver::BufferBinding;
using driver::HasAny;

// Maps the driver format to a Vulkan format; float textures take the format the caller passes in,
// and any other format stops the program.
VkFormat ToFormat(driver::TextureFormat f, VkFormat float_format) {
  switch (f) {
    case driver::TextureFormat::kSRGBA:
      return VK_FORMAT_R8G8B8A8_SRGB;
    case driver::TextureFormat::kFloat:
      return float_format;
    case driver::TextureFormat::kRGBA8:
      return VK_FORMAT_R8G8B8A8_UNORM;
    default:
      break;
  }
  Fatal("unsupported texture format");
}

// Both linear modes give a linear filter here; the mipmap half of kLinearMipmapLinear is set
// through the sampler's mipmap mode in NewTexture.
VkFilter ToFilter(driver::TextureFilter f) {
  switch (f) {
    case driver::TextureFilter::kNearest:
      return VK_FILTER_NEAREST;
    case driver::TextureFilter::kLinear:
    case driver::TextureFilter::kLinearMipmapLinear:
      return VK_FILTER_LINEAR;
  }
  Fatal("unknown filter");
}

// The bytes a block of h rows of row bytes needs at stride (0: packed); stops when pixels hold
// fewer, so that no copy reads or writes past their end. A stride below the row size stays valid
// (the rows overlap).
int64_t CheckedStride(const char* op, int64_t row, int64_t h, int stride, size_t have) {
  // Callers return early on an empty width or height, so h is at least 1 here and (h - 1) * st is
  // never negative.
  if (stride < 0) Fatal(fmt::format("vulkan: {} with negative stride {}", op, stride));
  int64_t st = stride == 0 ? row : stride;
  // The last row needs only row bytes, not a full stride: 2 rows of 8 bytes at stride 12 need 12 +
  // 8 = 20 bytes, and packed they need 8 + 8 = 16.
  int64_t need = (h - 1) * st + row;
  if (static_cast<int64_t>(have) < need) {
    Fatal(fmt::format("vulkan: {} of {} rows of {} bytes at stride {} needs {} bytes, got {}", op, h, row, st, need,
                      have));
  }
  return st;
}

}  // namespace

int MipLevels(int width, int height) {
  // A full chain halves the larger side down to 1, which takes its bit length in levels: 1000
  // gives 10, 256 gives 9, 255 gives 8 and 1 gives 1.
  return static_cast<int>(std::bit_width(static_cast<uint32_t>(std::max(width, height))));
}

// ---- Textures -----------------------------------------------------------------------------

Result<std::unique_ptr<driver::Texture>> Backend::NewTexture(driver::TextureFormat format, int width, int height,
                                                             driver::TextureFilter min_filter,
                                                             driver::TextureFilter mag_filter,
                                                             BufferBinding binding) {
  VkFormat vkfmt = ToFormat(format, float_format_);
  // Transfer use is always on, so that Upload, ReadPixels, CopyTexture and the mip blits can use
  // any texture.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (HasAny(binding, BufferBinding::kTexture)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (HasAny(binding, BufferBinding::kFramebuffer)) usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (HasAny(binding, BufferBinding::kShaderStorageRead | BufferBinding::kShaderStorageWrite)) {
    usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  }
  // The layout a render pass into this texture ends in: shader-readable when the texture is also
  // sampled, else left as a colour attachment.
  VkImageLayout pass_layout = HasAny(binding, BufferBinding::kTexture) ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL
                                                                        : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Only kLinearMipmapLinear gets a mip chain; every other minifying filter keeps one level, so
  // Upload never blits for it.
  int mipmaps = 1;
  VkSamplerMipmapMode mip_mode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  if (min_filter == driver::TextureFilter::kLinearMipmapLinear) {
    mipmaps = MipLevels(width, height);
    mip_mode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  }
  VkFilter min = ToFilter(min_filter);
  VkFilter mag = ToFilter(mag_filter);

  std::unique_ptr<Texture> t(new Texture(*this));
  t->format = vkfmt;
  t->mipmaps = mipmaps;
  t->pass_layout = pass_layout;
  t->width = width;
  t->height = height;
  // Undoes what was made when a later step fails.
  auto failed = [&](const Error& err) -> std::unexpected<Error> {
    if (t->fbo != VK_NULL_HANDLE) vk::DestroyFramebuffer(dev_, t->fbo);
    if (t->view != VK_NULL_HANDLE) vk::DestroyImageView(dev_, t->view);
    if (t->img != VK_NULL_HANDLE) vk::DestroyImage(dev_, t->img);
    if (t->mem != VK_NULL_HANDLE) vk::FreeMemory(dev_, t->mem);
    if (t->sampler != VK_NULL_HANDLE) vk::DestroySampler(dev_, t->sampler);
    // Marking the texture released keeps its destructor from calling Release on handles already
    // destroyed here. counted_ is still false, so nothing is taken off the backend's live count.
    t->released_ = true;
    return Fail(MapErr(err));
  };
  auto sampler = vk::CreateSampler(dev_, min, mag, mip_mode);
  if (!sampler) return failed(sampler.error());
  t->sampler = *sampler;
  auto image = vk::CreateImage(phys_, dev_, vkfmt, width, height, mipmaps, usage);
  if (!image) return failed(image.error());
  t->img = image->image;
  t->mem = image->memory;
  auto view = vk::CreateImageView(dev_, t->img, vkfmt);
  if (!view) return failed(view.error());
  t->view = *view;
  if (HasAny(binding, BufferBinding::kFramebuffer)) {
    // Framebuffers only need a compatible pass; the passes drawn with come from the cache.
    auto pass = vk::CreateRenderPass(dev_, vkfmt, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, {});
    if (!pass) return failed(pass.error());
    auto fbo = vk::CreateFramebuffer(dev_, *pass, t->view, width, height);
    // The temporary pass is destroyed on both paths, before the framebuffer result is checked.
    vk::DestroyRenderPass(dev_, *pass);
    if (!fbo) return failed(fbo.error());
    t->fbo = *fbo;
  }
  // Only a fully made texture is counted: Adopt here is balanced by Forget in Release, which
  // checks counted_.
  t->counted_ = true;
  Adopt();
  return t;
}

Texture::~Texture() {
  // Foreign textures own none of their handles, so only the backend's bindings are dropped for
  // them.
  if (!released_ && !foreign) Release();
  backend_->Unbind(this);
}

void Texture::Release() {
  if (foreign) Fatal("external textures cannot be released");
  if (released_) return;
  released_ = true;
  // The handles are captured by value so that the fields can be cleared at once, while the device
  // objects live on until the backend runs the deferred call with its device.
  backend_->Defer([fbo = fbo, sampler = sampler, view = view, img = img, mem = mem](VkDevice dev) {
    if (fbo != VK_NULL_HANDLE) vk::DestroyFramebuffer(dev, fbo);
    vk::DestroySampler(dev, sampler);
    vk::DestroyImageView(dev, view);
    vk::DestroyImage(dev, img);
    vk::FreeMemory(dev, mem);
  });
  if (counted_) backend_->Forget();
  img = VK_NULL_HANDLE;
  mem = VK_NULL_HANDLE;
  view = VK_NULL_HANDLE;
  sampler = VK_NULL_HANDLE;
  fbo = VK_NULL_HANDLE;
}

void Texture::ImageBarrier(VkCommandBuffer cmd, VkImageLayout want, VkPipelineStageFlags stage, VkAccessFlags access,
                           VkPipelineStageFlags none_stage) {
  // A barrier is needed when an earlier use was recorded or the layout must change. A texture with
  // no recorded use that is already in the wanted layout gets none.
  if (scope.stage != 0 || layout != want) {
    // With no recorded use there is nothing to wait for, so the source stage falls back to
    // none_stage.
    VkPipelineStageFlags src = scope.stage != 0 ? scope.stage : none_stage;
    VkImageMemoryBarrier b[] = {
        vk::BuildImageMemoryBarrier(img, scope.access, access, layout, want, 0, VK_REMAINING_MIP_LEVELS)};
    vk::CmdPipelineBarrier(cmd, src, stage, VK_DEPENDENCY_BY_REGION_BIT, {}, {}, b);
    layout = want;
  }
  // The scope is recorded even when no barrier was emitted, so the next barrier waits on this use.
  scope = {stage, access};
}

void Texture::Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels, int stride) {
  int64_t w = size.X, h = size.Y;
  if (w <= 0 || h <= 0) return;  // nothing to copy; Vulkan takes no empty copy
  // Four bytes per texel. Rows are staged packed, so a 2 by 2 upload takes 16 staging bytes
  // whatever the stride.
  int64_t row = w * 4;
  int64_t st = CheckedStride("Upload", row, h, stride, pixels.size());
  VkCommandBuffer cmd = backend_->EnsureCmdBuf();
  Backend::Staged staged = backend_->StagingBuffer(h * row);
  for (int64_t y = 0; y < h; ++y) {
    // Row y is read from y * st in pixels. With a stride below row the source rows overlap; at
    // stride 4, row 1 starts at byte 4.
    std::memcpy(staged.bytes.data() + y * row, pixels.data() + y * st, static_cast<size_t>(row));
  }
  ImageBarrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
               VK_ACCESS_TRANSFER_WRITE_BIT);
  vk::CmdCopyBufferToImage(cmd, staged.buffer->buf, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                           vk::BuildBufferImageCopy(static_cast<VkDeviceSize>(staged.offset), static_cast<int>(w),
                                                    static_cast<int>(offset.X), static_cast<int>(offset.Y),
                                                    static_cast<int>(w), static_cast<int>(h)));
  // For a mipped texture the copy only wrote level 0. Every level below it is rebuilt, even when
  // the upload covered part of the image.
  if (mipmaps <= 1) return;
  // Every level again from the whole of level 0, each one blitted from the one above it.
  auto level_to_source = [&](int level) {
    // Moves one level from the copy's destination layout to a blit source once the write into it
    // has finished.
    VkImageMemoryBarrier b[] = {vk::BuildImageMemoryBarrier(img, VK_ACCESS_TRANSFER_WRITE_BIT,
                                                            VK_ACCESS_TRANSFER_READ_BIT,
                                                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, level, 1)};
    vk::CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_DEPENDENCY_BY_REGION_BIT, {}, {}, b);
  };
  int lw = width, lh = height;
  for (int i = 1; i < mipmaps; ++i) {
    // Each level halves the one above it, and a side never drops below 1: a 5 by 3 image gives 2
    // by 1 and then 1 by 1.
    int nw = std::max(lw / 2, 1), nh = std::max(lh / 2, 1);
    level_to_source(i - 1);
    VkImageBlit blit[] = {vk::BuildImageBlit(0, 0, 0, 0, lw, lh, nw, nh, i - 1, i)};
    vk::CmdBlitImage(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, blit,
                     VK_FILTER_LINEAR);
    lw = nw;
    lh = nh;
  }
  // The last level was only ever written, so it is moved too, leaving every level in TRANSFER_SRC;
  // the tracked layout follows.
  level_to_source(mipmaps - 1);
  layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
}

Status Texture::ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) {
  // An empty destination returns before anything is recorded or submitted.
  if (pixels.empty()) return {};
  int64_t w = src.Dx(), h = src.Dy();
  if (w <= 0 || h <= 0) return {};
  int64_t row = w * 4;
  int64_t st = CheckedStride("ReadPixels", row, h, stride, pixels.size());
  Backend::Staged staged = backend_->StagingBuffer(h * row);
  VkCommandBuffer cmd = backend_->EnsureCmdBuf();
  ImageBarrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  VkBufferImageCopy region[] = {vk::BuildBufferImageCopy(static_cast<VkDeviceSize>(staged.offset),
                                                         static_cast<int>(w), static_cast<int>(src.Min.X),
                                                         static_cast<int>(src.Min.Y), static_cast<int>(w),
                                                         static_cast<int>(h))};
  vk::CmdCopyImageToBuffer(cmd, img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staged.buffer->buf, region);
  // The staging buffer's scope is set by hand to the copy just recorded, so that its Barrier makes
  // the copy's writes visible to the host read.
  staged.buffer->scope = {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
  staged.buffer->Barrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  // Waiting is required: the staging bytes are valid only once the copy has finished.
  backend_->SubmitAndWait();
  for (int64_t y = 0; y < h; ++y) {
    // Rows land st bytes apart in pixels. The bytes between rows are not written.
    std::memcpy(pixels.data() + y * st, staged.bytes.data() + y * row, static_cast<size_t>(row));
  }
  return {};
}

void Backend::PrepareTexture(driver::Texture& texture) {
  auto& t = driver::Own<Texture>(texture, "vulkan: texture");
  // Readies a texture for sampling in fragment shaders; ImageBarrier records nothing if it is
  // already there with no recorded use.
  t.ImageBarrier(EnsureCmdBuf(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_SHADER_READ_BIT);
}

void Backend::CopyTexture(driver::Texture& dst_tex, image::Point origin, driver::Texture& src_tex,
                          image::Rectangle r) {
  auto& dst = driver::Own<Texture>(dst_tex, "vulkan: texture");
  auto& src = driver::Own<Texture>(src_tex, "vulkan: texture");
  VkCommandBuffer cmd = EnsureCmdBuf();
  // Both barriers come before the copy, which reads the layouts they have just set.
  src.ImageBarrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_TRANSFER_READ_BIT);
  dst.ImageBarrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                   VK_ACCESS_TRANSFER_WRITE_BIT);
  VkImageCopy region[] = {vk::BuildImageCopy(static_cast<int>(r.Min.X), static_cast<int>(r.Min.Y),
                                             static_cast<int>(origin.X), static_cast<int>(origin.Y),
                                             static_cast<int>(r.Dx()), static_cast<int>(r.Dy()))};
  vk::CmdCopyImage(cmd, src.img, src.layout, dst.img, dst.layout, region);
}

// ---- Buffers ------------------------------------------------------------------------------

Result<std::unique_ptr<driver::Buffer>> Backend::NewBuffer(BufferBinding binding, int size) {
  // Uniform buffers have no backend, are not counted, and are never given to Adopt.
  if (HasAny(binding, BufferBinding::kUniforms)) {
    // Uniforms reach the shaders as push constants: no Vulkan object.
    std::unique_ptr<Buffer> b(new Buffer(nullptr));
    // A negative size leaves the store empty, and the store starts zeroed.
    b->store.assign(static_cast<size_t>(std::max(size, 0)), std::byte{0});
    b->size = size;
    return b;
  }
  // Transfer use lets Upload copy in from staging and lets Download copy out to it.
  VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (HasAny(binding, BufferBinding::kIndices)) usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (HasAny(binding, BufferBinding::kVertices)) usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (HasAny(binding, BufferBinding::kShaderStorageRead | BufferBinding::kShaderStorageWrite)) {
    usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  }
  auto made =
      vk::CreateBuffer(phys_, dev_, static_cast<VkDeviceSize>(size), usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!made) return Fail(MapErr(made.error()));
  std::unique_ptr<Buffer> b(new Buffer(this));
  b->buf = made->buffer;
  b->mem = made->memory;
  b->usage = usage;
  b->size = size;
  b->counted_ = true;
  Adopt();
  return b;
}

Result<std::unique_ptr<driver::Buffer>> Backend::NewImmutableBuffer(BufferBinding binding,
                                                                    std::span<const uint8_t> data) {
  auto b = NewBuffer(binding, static_cast<int>(data.size()));
  // On failure the error is passed on and no upload is tried.
  if (!b) return b;
  (*b)->Upload(data);
  return b;
}

Buffer::~Buffer() {
  Release();
  // Host-only buffers were made with a null backend, so there is nothing to unbind for them.
  if (backend_ != nullptr) backend_->Unbind(this);
}

void Buffer::Release() {
  if (released_) return;
  released_ = true;
  // Only buffers with a Vulkan handle were counted, so only they defer destruction and call
  // Forget.
  if (buf != VK_NULL_HANDLE) {
    backend_->Defer([buf = buf, mem = mem](VkDevice dev) {
      vk::DestroyBuffer(dev, buf);
      vk::FreeMemory(dev, mem);
    });
    if (counted_) backend_->Forget();
  }
  buf = VK_NULL_HANDLE;
  mem = VK_NULL_HANDLE;
  // Clearing the store and size also makes later host-only uploads and downloads copy zero bytes.
  store.clear();
  size = 0;
}

void Buffer::Barrier(VkCommandBuffer cmd, VkPipelineStageFlags stage, VkAccessFlags access) {
  // Without a recorded earlier use no barrier is recorded; the new use is still kept as the scope.
  if (scope.stage != 0) {
    VkBufferMemoryBarrier b[] = {vk::BuildBufferMemoryBarrier(buf, scope.access, access)};
    vk::CmdPipelineBarrier(cmd, scope.stage, stage, VK_DEPENDENCY_BY_REGION_BIT, {}, b, {});
  }
  scope = {stage, access};
}

void Buffer::Upload(std::span<const uint8_t> data) {
  if (HostOnly()) {
    // Host-only copies take the smaller of the two sizes: 100 bytes into a 64-byte store copies
    // 64.
    std::memcpy(store.data(), data.data(), std::min(data.size(), store.size()));
    return;
  }
  // Zero bytes are rejected before staging, since Vulkan takes no empty copy.
  if (data.empty()) return;
  if (static_cast<int64_t>(data.size()) > size) {
    Fatal(fmt::format("vulkan: Upload of {} bytes into a buffer of {}", data.size(), size));
  }
  auto n = static_cast<int64_t>(data.size());
  Backend::Staged staged = backend_->StagingBuffer(n);
  std::memcpy(staged.bytes.data(), data.data(), data.size());
  VkCommandBuffer cmd = backend_->EnsureCmdBuf();
  Barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  // The data always goes to the start of the buffer, from the staging offset handed out for this
  // upload.
  vk::CmdCopyBuffer(cmd, staged.buffer->buf, buf, static_cast<VkDeviceSize>(staged.offset), 0,
                    static_cast<VkDeviceSize>(n));
  VkAccessFlags access = 0;
  if ((usage & VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) != 0) access |= VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
  if ((usage & VK_BUFFER_USAGE_INDEX_BUFFER_BIT) != 0) access |= VK_ACCESS_INDEX_READ_BIT;
  // Vertex and index buffers are made ready for vertex input right after the copy. Other buffers
  // keep the transfer write as their scope for the next Barrier.
  if (access != 0) Barrier(cmd, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, access);
}

Status Buffer::Download(std::span<uint8_t> data) {
  if (HostOnly()) {
    std::memcpy(data.data(), store.data(), std::min(data.size(), store.size()));
    return {};
  }
  // Only the bytes both sides hold are read: min(destination size, buffer size).
  auto n = std::min(static_cast<int64_t>(data.size()), size);
  if (n <= 0) return {};
  Backend::Staged staged = backend_->StagingBuffer(n);
  VkCommandBuffer cmd = backend_->EnsureCmdBuf();
  Barrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  vk::CmdCopyBuffer(cmd, buf, staged.buffer->buf, 0, static_cast<VkDeviceSize>(staged.offset),
                    static_cast<VkDeviceSize>(n));
  staged.buffer->scope = {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
  // As in ReadPixels, this makes the copy visible to the host before SubmitAndWait returns and the
  // bytes are copied out.
  staged.buffer->Barrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
  backend_->SubmitAndWait();
  std::memcpy(data.data(), staged.bytes.data(), static_cast<size_t>(n));
  return {};
}

}  // namespace teglo::gpu::vulkan
