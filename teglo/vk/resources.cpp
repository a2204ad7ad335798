// Memory, images, buffers, image views and samplers. Every image and buffer gets an allocation of
// its own, bound at offset 0; a creation that fails releases what it made, in reverse order.
#include <functional>

#include "teglo/vk/call.h"
#include "teglo/vk/vk.h"

namespace teglo::vk {

using internal::Failed;

// Checks each type index in turn and returns the first index that is set in allowed and whose
// flags hold all of wanted. For example, allowed 0b0110 with wanted DEVICE_LOCAL skips type 0
// because its bit is clear. It then skips type 1 if that type is only HOST_VISIBLE, and returns 2
// if type 2 is device-local.
std::optional<uint32_t> FindMemoryTypeIndex(const VkPhysicalDeviceMemoryProperties& props, uint32_t allowed,
                                            VkMemoryPropertyFlags wanted) {
  // allowed has 32 bits and memoryTypes holds 32 entries, so stopping at 32 also keeps 1u << i
  // inside the width of uint32_t.
  for (uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i) {
    if ((allowed & (1u << i)) == 0) continue;
    if ((props.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return std::nullopt;
}

// The device's memory properties are queried on every call; no result is cached.
std::optional<uint32_t> FindMemoryTypeIndex(VkPhysicalDevice phys, uint32_t allowed, VkMemoryPropertyFlags wanted) {
  VkPhysicalDeviceMemoryProperties props{};
  Fns().vkGetPhysicalDeviceMemoryProperties(phys, &props);
  return FindMemoryTypeIndex(props, allowed, wanted);
}

namespace {

// Memory of its own for a just-made image or buffer: the first type allowed by its requirements
// with the wanted properties, exactly its size, bound at offset 0. On failure the memory is freed
// and the object destroyed (in reverse order).
Result<VkDeviceMemory> BindOwnMemory(VkPhysicalDevice phys, VkDevice device, const VkMemoryRequirements& req,
                                     VkMemoryPropertyFlags wanted, const char* no_type, const char* bind_name,
                                     const std::function<VkResult(VkDeviceMemory)>& bind,
                                     const std::function<void()>& destroy) {
  const Functions& f = Fns();
  std::optional<uint32_t> type = FindMemoryTypeIndex(phys, req.memoryTypeBits, wanted);
  // When no type fits, nothing has been allocated yet, so only the object is destroyed.
  if (!type) {
    destroy();
    return Fail(no_type);
  }
  VkMemoryAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // Each object gets an allocation of its own bound at offset 0, so the size is exactly the
  // requirement and the alignment is met trivially.
  info.allocationSize = req.size;
  info.memoryTypeIndex = *type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (VkResult r = f.vkAllocateMemory(device, &info, nullptr, &memory); r != VK_SUCCESS) {
    destroy();
    return Failed("vkAllocateMemory", r);
  }
  // Binding goes through the caller's lambda, so images and buffers share this allocation path;
  // the lambdas are only called before this function returns.
  if (VkResult r = bind(memory); r != VK_SUCCESS) {
    f.vkFreeMemory(device, memory, nullptr);
    destroy();
    return Failed(bind_name, r);
  }
  return memory;
}

}  // namespace

// Creates the image, asks for its memory requirements, then hands both to BindOwnMemory.
// BindOwnMemory destroys the image on each of its failure paths, so this function releases nothing
// itself. On success the caller owns both handles and releases them with DestroyImage and
// FreeMemory.
Result<Image> CreateImage(VkPhysicalDevice phys, VkDevice device, VkFormat format, int width, int height,
                          int mip_levels, VkImageUsageFlags usage) {
  const Functions& f = Fns();
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
  info.mipLevels = static_cast<uint32_t>(mip_levels);
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The contents start out undefined; a barrier from VK_IMAGE_LAYOUT_UNDEFINED must move the image
  // into a usable layout before its first use.
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImage image = VK_NULL_HANDLE;
  // Nothing has been created yet when vkCreateImage fails, so there is nothing to release.
  if (VkResult r = f.vkCreateImage(device, &info, nullptr, &image); r != VK_SUCCESS) {
    return Failed("vkCreateImage", r);
  }
  VkMemoryRequirements req{};
  f.vkGetImageMemoryRequirements(device, image, &req);
  // Images are always device-local.
  VkDeviceMemory memory = TEGLO_TRY(BindOwnMemory(
      phys, device, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "vulkan: no memory type suitable for images found",
      "vkBindImageMemory", [&](VkDeviceMemory m) { return f.vkBindImageMemory(device, image, m, 0); },
      [&] { f.vkDestroyImage(device, image, nullptr); }));
  return Image{image, memory};
}

void DestroyImage(VkDevice device, VkImage image) { Fns().vkDestroyImage(device, image, nullptr); }

void FreeMemory(VkDevice device, VkDeviceMemory memory) { Fns().vkFreeMemory(device, memory, nullptr); }

Result<VkImageView> CreateImageView(VkDevice device, VkImage image, VkFormat format) {
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = format;
  info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                     VK_COMPONENT_SWIZZLE_IDENTITY};
  // Colour aspect only. The range starts at mip 0 and layer 0 and takes all remaining levels and
  // layers, so a 5-level image yields a view of all 5.
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
  VkImageView view = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateImageView(device, &info, nullptr, &view); r != VK_SUCCESS) {
    return Failed("vkCreateImageView", r);
  }
  return view;
}

void DestroyImageView(VkDevice device, VkImageView view) { Fns().vkDestroyImageView(device, view, nullptr); }

Result<VkSampler> CreateSampler(VkDevice device, VkFilter min_filter, VkFilter mag_filter,
                                VkSamplerMipmapMode mipmap_mode) {
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = mag_filter;
  info.minFilter = min_filter;
  info.mipmapMode = mipmap_mode;
  info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.mipLodBias = 0;
  // With anisotropy off, maxAnisotropy is ignored; with comparison off, the sampler returns texel
  // values directly.
  info.anisotropyEnable = VK_FALSE;
  info.maxAnisotropy = 0;
  info.compareEnable = VK_FALSE;
  info.minLod = 0.0f;
  info.maxLod = 1000.0f;  // every mip level reachable
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  VkSampler sampler = VK_NULL_HANDLE;
  if (VkResult r = Fns().vkCreateSampler(device, &info, nullptr, &sampler); r != VK_SUCCESS) {
    return Failed("vkCreateSampler", r);
  }
  return sampler;
}

void DestroySampler(VkDevice device, VkSampler sampler) { Fns().vkDestroySampler(device, sampler, nullptr); }

// Follows the same path as CreateImage, except that the memory properties come from the caller
// instead of always being DEVICE_LOCAL. A memory type qualifies only if its flags hold every
// requested bit.
Result<Buffer> CreateBuffer(VkPhysicalDevice phys, VkDevice device, VkDeviceSize size, VkBufferUsageFlags usage,
                            VkMemoryPropertyFlags properties) {
  const Functions& f = Fns();
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  // Exclusive sharing: the buffer belongs to one queue family at a time, and no family list is
  // given.
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer buffer = VK_NULL_HANDLE;
  if (VkResult r = f.vkCreateBuffer(device, &info, nullptr, &buffer); r != VK_SUCCESS) {
    return Failed("vkCreateBuffer", r);
  }
  VkMemoryRequirements req{};
  f.vkGetBufferMemoryRequirements(device, buffer, &req);
  VkDeviceMemory memory = TEGLO_TRY(BindOwnMemory(
      phys, device, req, properties, "vulkan: no memory suitable for buffers found", "vkBindBufferMemory",
      [&](VkDeviceMemory m) { return f.vkBindBufferMemory(device, buffer, m, 0); },
      [&] { f.vkDestroyBuffer(device, buffer, nullptr); }));
  return Buffer{buffer, memory};
}

void DestroyBuffer(VkDevice device, VkBuffer buffer) { Fns().vkDestroyBuffer(device, buffer, nullptr); }

// Maps with flags 0 and wraps the returned pointer in a span of exactly size bytes. On failure, no
// pointer is returned and no span is built.
Result<std::span<std::byte>> MapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, size_t size) {
  void* p = nullptr;
  if (VkResult r = Fns().vkMapMemory(device, memory, offset, size, 0, &p); r != VK_SUCCESS) {
    return Failed("vkMapMemory", r);
  }
  return std::span<std::byte>(static_cast<std::byte*>(p), size);
}

void UnmapMemory(VkDevice device, VkDeviceMemory memory) { Fns().vkUnmapMemory(device, memory); }

// Only optimalTilingFeatures is returned, because CreateImage always uses VK_IMAGE_TILING_OPTIMAL;
// linear-tiling and buffer features are never read.
VkFormatFeatureFlags GetPhysicalDeviceFormatProperties(VkPhysicalDevice phys, VkFormat format) {
  VkFormatProperties props{};
  Fns().vkGetPhysicalDeviceFormatProperties(phys, format, &props);
  return props.optimalTilingFeatures;
}

}  // namespace teglo::vk
