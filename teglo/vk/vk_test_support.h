// What the Vulkan layer's tests share: the lookup seam that swaps single entry points of the real
// loader for test functions (results a driver will not give on demand, and the records the layer
// hands Vulkan, captured), instances made with the validation log kept in step, and a fixture with
// a device and queue on lavapipe.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "teglo/vk/vk.h"

namespace teglo::vktest {

// What the swapped entry points do. VK_SUCCESS results call through to the driver.
struct Seam {
  VkResult create_fence = VK_SUCCESS;
  VkResult create_descriptor_pool = VK_SUCCESS;
  VkResult allocate_descriptor_sets = VK_SUCCESS;
  VkResult allocate_memory = VK_SUCCESS;
  VkResult bind_image_memory = VK_SUCCESS;
  VkResult bind_buffer_memory = VK_SUCCESS;
  bool no_image_memory_types = false;  // the image's requirements allow no memory type
  // Optimal-tiling format features taken away from what the driver reports, by format.
  std::map<VkFormat, VkFormatFeatureFlags> strip_features;
  // Returned by vkAcquireNextImageKHR after the driver really acquired an image.
  VkResult acquire_after = VK_SUCCESS;
  bool no_swapchain_images = false;  // vkGetSwapchainImagesKHR reports 0 images
  uint32_t acquired_index = 0xFFFFFFFF;  // what the driver wrote at the last acquire
  std::optional<VkSwapchainCreateInfoKHR> swapchain;  // captured
  // The surface's offers as the driver last answered them.
  std::optional<VkSurfaceCapabilitiesKHR> surface_caps;
  std::vector<VkSurfaceFormatKHR> surface_formats;
  std::vector<VkPresentModeKHR> present_modes;
  // Returned by vkQueuePresentKHR after the driver really presented.
  VkResult present_after = VK_SUCCESS;

  // Failures by entry-point name: the nth call (1 = the first since the reset) returns the
  // result without reaching the driver. Served for vkCreateInstance, vkCreateWaylandSurfaceKHR,
  // vkCreateXlibSurfaceKHR, vkCreateDevice, vkCreateSemaphore, vkCreateFence,
  // vkCreateSwapchainKHR, vkCreateImageView, vkCreateFramebuffer, vkAcquireNextImageKHR and
  // vkQueuePresentKHR, whose calls are counted in `calls`.
  struct Failure {
    int nth = 1;
    VkResult result = VK_ERROR_INITIALIZATION_FAILED;
  };
  std::map<std::string, Failure> fail;
  std::map<std::string, int> calls;
  // The frame's synchronisation in call order: "wait <fence>" and "reset <fence>" (the first
  // fence's handle in hexadecimal), "acquire", "present", and "swapchain" for each swapchain made.
  std::vector<std::string> frame_calls;

  // Captured.
  struct Instance {
    uint32_t api_version = 0;
    uint32_t layers = 0;
    bool has_app_name = true;
    std::vector<std::string> extensions;
  };
  std::optional<Instance> instance;
  struct Device {
    uint32_t queue_infos = 0, queue_family = 0, queue_count = 0;
    float priority = 0;
    uint32_t layers = 0;
    bool features = true;
    std::vector<std::string> extensions;
  };
  std::optional<Device> device;
  std::optional<VkSamplerCreateInfo> sampler;
  struct RenderPass {
    VkAttachmentDescription attachment{};
    uint32_t attachments = 0, subpasses = 0, dependencies = 0;
    VkPipelineBindPoint bind_point{};
    uint32_t colors = 0;
    VkAttachmentReference color{};
    bool other_attachments = true;
  };
  std::optional<RenderPass> render_pass;
  struct Pipeline {
    uint32_t create_infos = 0;
    bool cache = true;
    uint32_t stages = 0;
    VkShaderStageFlagBits stage[2]{};
    std::string entry[2];
    bool specialisation = true;
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    bool binding_array = true, attribute_array = true;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    bool tessellation = true, depth_stencil = true;
    uint32_t viewports = 0;
    bool viewport_array = true;
    uint32_t scissors = 0;
    VkRect2D scissor{};
    VkPipelineRasterizationStateCreateInfo raster{};
    VkPipelineMultisampleStateCreateInfo multisample{};
    VkPipelineColorBlendStateCreateInfo blend{};
    VkPipelineColorBlendAttachmentState attachment{};
    std::vector<VkDynamicState> dynamic;
    uint32_t subpass = 1;
    VkPipeline base = VK_NULL_HANDLE;
    int32_t base_index = -1;
  };
  std::optional<Pipeline> pipeline;
  struct Submit {
    uint32_t submits = 0, waits = 0, command_buffers = 0, signals = 0;
    bool wait_stage_array = true;
  };
  std::optional<Submit> submit;
  std::vector<VkPipelineStageFlags> submit_wait_stages;  // of the last submission
  int wait_for_fences_calls = 0;
  int reset_fences_calls = 0;

  // Commands recorded, in order.
  struct Barrier {
    VkPipelineStageFlags src = 0, dst = 0;
    VkDependencyFlags flags = 0;
    std::vector<VkImageMemoryBarrier> images;
    std::vector<VkBufferMemoryBarrier> buffers;
  };
  std::vector<Barrier> barriers;
  struct Push {
    VkShaderStageFlags stages = 0;
    uint32_t offset = 0;
    std::vector<std::byte> bytes;
  };
  std::vector<Push> pushes;
  struct VertexBinding {
    uint32_t first = 0;
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceSize> offsets;
  };
  std::vector<VertexBinding> vertex_bindings;
  std::vector<VkImageBlit> blits;
  std::vector<VkDescriptorSet> bound_sets;
  struct DescriptorPool {
    uint32_t max_sets = 0;
    std::vector<VkDescriptorPoolSize> sizes;
  };
  std::vector<DescriptorPool> descriptor_pools;
};

// The seam of this process; each test starts from a fresh one (SeamTest resets it).
Seam& TheSeam();
void ResetSeam();

// Sets the opener (the real loader with the seam's entry points) and registers the surface
// loaders; before the first CreateInstance of the process.
void InstallSeam();

// vk::CreateInstance through the seam. Every instance made through the seam (by the layer's
// callers too) keeps the validation environment's log reading in step (the layer starts its log
// afresh with every instance).
Result<VkInstance> NewInstance(const std::vector<std::string>& extensions = {});

// The validation log since the last look; the test fails on an error in it.
void ExpectCleanValidationLog(const char* when);

// An instance, lavapipe chosen with the null surface, a device with its one queue and a command
// pool, all made through the layer; the log must be clean when it is released.
class LavapipeDevice : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Records through fn into a fresh command buffer, submits it and waits for it.
  void Submit(const std::function<void(VkCommandBuffer)>& fn);
  // Releases the device and instance now (the test then reads the log); TearDown then does nothing.
  void ReleaseDevice();

  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice phys_ = VK_NULL_HANDLE;
  int family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
};

}  // namespace teglo::vktest
