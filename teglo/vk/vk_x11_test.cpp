// A window's way to the screen through the layer: an Xlib surface on Xvfb, the device choice with
// it, a swapchain, one image acquired, cleared by a render pass, presented and read back from the
// window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "teglo/vk/vk.h"
#include "teglo/vk/vk_test_support.h"
#include "teglo/vk/vk_x11_support.h"
#include "testing/gpu/lavapipe.h"
#include "testing/wait_for.h"

namespace teglo::vktest {
namespace {

class VkXlib : public XlibWindowTest {
 protected:
  void TearDown() override {
    if (device_ != VK_NULL_HANDLE) {
      EXPECT_TRUE(vk::DeviceWaitIdle(device_));
      for (VkSemaphore s : semaphores_) vk::DestroySemaphore(device_, s);
      if (fence_ != VK_NULL_HANDLE) vk::DestroyFence(device_, fence_);
      if (pool_ != VK_NULL_HANDLE) vk::DestroyCommandPool(device_, pool_);
    }
    XlibWindowTest::TearDown();
  }

  // Lavapipe with its pool and the frame fence.
  void PickLavapipe() {
    XlibWindowTest::PickLavapipe();
    if (HasFatalFailure()) return;
    auto pool = vk::CreateCommandPool(device_, family_);
    ASSERT_TRUE(pool);
    pool_ = *pool;
    auto fence = vk::CreateFence(device_, VK_FENCE_CREATE_SIGNALED_BIT);
    ASSERT_TRUE(fence);
    fence_ = *fence;
  }

  VkSemaphore NewSemaphore() {
    auto s = vk::CreateSemaphore(device_);
    EXPECT_TRUE(s) << s.error().Text();
    semaphores_.push_back(s ? *s : VK_NULL_HANDLE);
    return semaphores_.back();
  }

  // The render pass and one framebuffer per swapchain image.
  void MakeFramebuffers() {
    // The clear waits for the acquire semaphore's stage.
    VkSubpassDependency deps[] = {{VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0}};
    XlibWindowTest::MakeFramebuffers(VK_ATTACHMENT_LOAD_OP_CLEAR, deps);
  }

  // Clears the acquired image to the colour and presents it.
  void ClearAndPresent(int index, VkSemaphore acquired, vk::ClearColor color) {
    VkFence fences[] = {fence_};
    ASSERT_TRUE(vk::WaitForFences(device_, fences));
    ASSERT_TRUE(vk::ResetFences(device_, fences));
    auto cb = vk::AllocateCommandBuffer(device_, pool_);
    ASSERT_TRUE(cb);
    ASSERT_TRUE(vk::BeginCommandBuffer(*cb));
    vk::CmdBeginRenderPass(*cb, pass_, framebuffers_[static_cast<size_t>(index)], kWidth, kHeight, color);
    vk::CmdEndRenderPass(*cb);
    ASSERT_TRUE(vk::EndCommandBuffer(*cb));
    VkSemaphore rendered = NewSemaphore();
    VkSemaphore waits[] = {acquired};
    VkPipelineStageFlags stages[] = {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT};
    VkSemaphore signals[] = {rendered};
    ASSERT_TRUE(vk::QueueSubmit(queue_, *cb, waits, stages, signals, fence_));
    auto presented = vk::PresentQueue(queue_, swapchain_.swapchain, rendered, index);
    ASSERT_TRUE(presented) << presented.error().Text();
    ASSERT_TRUE(vk::WaitForFences(device_, fences));
    VkCommandBuffer bufs[] = {*cb};
    vk::FreeCommandBuffers(device_, pool_, bufs);
  }

  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<VkSemaphore> semaphores_;
};

TEST_F(VkXlib, WithASurfaceACpuDeviceIsNeverChosen) {
  auto choice = vk::ChoosePhysicalDevice(instance_, surface_);
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().Text(), "vulkan: no suitable device found");
}

TEST_F(VkXlib, ASwapchainImageIsClearedPresentedAndShownInTheWindow) {
  PickLavapipe();
  // What the surface offers, and what the choices make of it.
  auto caps = vk::GetPhysicalDeviceSurfaceCapabilities(phys_, surface_);
  ASSERT_TRUE(caps) << caps.error().Text();
  uint32_t n = 0;
  vk::Fns().vkGetPhysicalDeviceSurfaceFormatsKHR(phys_, surface_, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vk::Fns().vkGetPhysicalDeviceSurfaceFormatsKHR(phys_, surface_, &n, formats.data());
  vk::Fns().vkGetPhysicalDeviceSurfacePresentModesKHR(phys_, surface_, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vk::Fns().vkGetPhysicalDeviceSurfacePresentModesKHR(phys_, surface_, &n, modes.data());
  auto expected = vk::ChooseSwapchainSettings(*caps, formats, modes);
  ASSERT_TRUE(expected) << expected.error().Text();
  auto min = vk::SurfaceCapabilitiesMinExtent(*caps), max = vk::SurfaceCapabilitiesMaxExtent(*caps);
  EXPECT_LE(min.width, kWidth);
  EXPECT_GE(max.width, kWidth);

  auto sc = vk::CreateSwapchain(phys_, device_, surface_, kWidth, kHeight, VK_NULL_HANDLE);
  ASSERT_TRUE(sc) << sc.error().Text();
  swapchain_ = *sc;
  ASSERT_TRUE(TheSeam().swapchain);
  const VkSwapchainCreateInfoKHR& info = *TheSeam().swapchain;
  EXPECT_EQ(swapchain_.format, expected->format.format);
  EXPECT_EQ(info.imageFormat, expected->format.format);
  EXPECT_EQ(info.imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  EXPECT_EQ(info.presentMode, expected->present_mode);
  EXPECT_EQ(info.minImageCount, caps->minImageCount);
  EXPECT_EQ(info.compositeAlpha, expected->composite_alpha);
  EXPECT_EQ(info.imageExtent.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(info.imageExtent.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(info.imageArrayLayers, 1u);
  EXPECT_EQ(info.imageUsage, static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT));
  EXPECT_EQ(info.imageSharingMode, VK_SHARING_MODE_EXCLUSIVE);
  EXPECT_EQ(info.preTransform, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);
  EXPECT_EQ(info.clipped, VK_TRUE);
  EXPECT_EQ(info.oldSwapchain, VK_NULL_HANDLE);
  EXPECT_GE(swapchain_.images.size(), caps->minImageCount);
  // Debian 12's Mesa offers on Xvfb B8G8R8A8_SRGB first, IMMEDIATE, MAILBOX, FIFO and
  // FIFO_RELAXED, 3 images at least and composite alpha 0x9: so B8G8R8A8_SRGB, MAILBOX, 3 images,
  // opaque.
  EXPECT_EQ(info.imageFormat, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_EQ(info.presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(info.minImageCount, 3u);
  EXPECT_EQ(info.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);

  MakeFramebuffers();
  VkSemaphore acquired = NewSemaphore();
  vk::Acquired a = vk::AcquireNextImage(device_, swapchain_.swapchain, acquired, VK_NULL_HANDLE);
  ASSERT_TRUE(a.status) << a.status.error().Text();
  ASSERT_LT(a.image_index, static_cast<int>(swapchain_.images.size()));
  ClearAndPresent(a.image_index, acquired, {1, 0, 0, 1});
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return WindowPixel(kWidth / 2, kHeight / 2) == 0xff0000; },
                                       std::chrono::seconds(20)))
      << std::hex << WindowPixel(kWidth / 2, kHeight / 2);

  // A suboptimal acquire still hands back the image the driver acquired, which is drawn and
  // presented as usual.
  TheSeam().acquire_after = VK_SUBOPTIMAL_KHR;
  VkSemaphore acquired2 = NewSemaphore();
  vk::Acquired b = vk::AcquireNextImage(device_, swapchain_.swapchain, acquired2, VK_NULL_HANDLE);
  ASSERT_FALSE(b.status);
  EXPECT_EQ(b.status.error().Text(), "vulkan: vkAcquireNextImageKHR: error 1000001003");
  EXPECT_EQ(vk::ResultOf(b.status.error()), VK_SUBOPTIMAL_KHR);
  EXPECT_EQ(b.image_index, static_cast<int>(TheSeam().acquired_index));
  TheSeam().acquire_after = VK_SUCCESS;
  ClearAndPresent(b.image_index, acquired2, {0, 0, 1, 1});
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return WindowPixel(1, 1) == 0x0000ff; }, std::chrono::seconds(20)))
      << std::hex << WindowPixel(1, 1);

  // A new swapchain whose images cannot be read leaves none behind (the object tracker checks at
  // the device's end); the old one is the caller's to destroy.
  TheSeam().no_swapchain_images = true;
  auto none = vk::CreateSwapchain(phys_, device_, surface_, kWidth, kHeight, swapchain_.swapchain);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "vulkan: vkGetSwapchainImagesKHR returned no images");
  EXPECT_EQ(TheSeam().swapchain->oldSwapchain, swapchain_.swapchain);
}

}  // namespace
}  // namespace teglo::vktest
