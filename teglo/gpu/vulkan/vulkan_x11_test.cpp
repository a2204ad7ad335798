// The Vulkan back-end drawing into a window's swapchain: a stand-in for the window's Vulkan context
// (the platform windows build the real one) on an Xlib surface of a window under Xvfb, with
// lavapipe picked directly (a surface rules CPU devices out of the normal choice). The context
// waits for and resets its frame fence, acquires an image, hands the back-end a
// VulkanRenderTarget, and presents after EndFrame; the window's pixels are read back with
// XGetImage. Synchronisation validation is on throughout.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/gpu/vulkan/backend.h"
#include "teglo/gpu/test_scenes.h"
#include "teglo/vk/vk_test_support.h"
#include "teglo/vk/vk_x11_support.h"
#include "testing/gpu/images.h"
#include "testing/gpu/lavapipe.h"
#include "testing/wait_for.h"

namespace teglo::gpu::vulkan {
namespace {

using vktest::TheSeam;

template <class H>
uint64_t U64(H handle) {
  return reinterpret_cast<uint64_t>(handle);
}

class VulkanWindow : public vktest::XlibWindowTest {
 protected:
  void SetUp() override {
    vktest::XlibWindowTest::SetUp();
    if (HasFatalFailure()) return;
    driver::RegisterBackends();
    OpenContext();
  }

  // The context: lavapipe with a family that draws and presents, a device with its queue, the
  // swapchain, a framebuffer per image, the frame fence (made signalled) and two semaphores.
  void OpenContext() {
    PickLavapipe();
    if (HasFatalFailure()) return;
    auto sc = vk::CreateSwapchain(phys_, device_, surface_, kWidth, kHeight, VK_NULL_HANDLE);
    ASSERT_TRUE(sc) << sc.error().Text();
    swapchain_ = *sc;
    MakeFramebuffers(VK_ATTACHMENT_LOAD_OP_DONT_CARE, {});
    auto fence = vk::CreateFence(device_, VK_FENCE_CREATE_SIGNALED_BIT);
    ASSERT_TRUE(fence);
    fence_ = *fence;
    auto acquire = vk::CreateSemaphore(device_);
    auto present = vk::CreateSemaphore(device_);
    ASSERT_TRUE(acquire && present);
    acquire_ = *acquire;
    present_ = *present;
  }

  void TearDown() override {
    if (device_ != VK_NULL_HANDLE) {
      EXPECT_TRUE(vk::DeviceWaitIdle(device_));
      vk::DestroySemaphore(device_, acquire_);
      vk::DestroySemaphore(device_, present_);
      vk::DestroyFence(device_, fence_);
    }
    XlibWindowTest::TearDown();
  }

  // The Vulkan record of the context: its devices, queue family 0's first queue, the images' format.
  driver::API API() const {
    return driver::Vulkan{.phys_device = phys_,
                          .device = device_,
                          .queue_family = family_,
                          .queue_index = 0,
                          .format = static_cast<int>(swapchain_.format)};
  }

  // Waits for the last frame, acquires the next image and hands it out with the semaphores.
  driver::VulkanRenderTarget RenderTarget() {
    VkFence fences[] = {fence_};
    EXPECT_TRUE(vk::WaitForFences(device_, fences));
    EXPECT_TRUE(vk::ResetFences(device_, fences));
    vk::Acquired a = vk::AcquireNextImage(device_, swapchain_.swapchain, acquire_, VK_NULL_HANDLE);
    EXPECT_TRUE(a.status) << a.status.error().Text();
    index_ = a.image_index;
    return {.wait_sem = U64(acquire_),
            .signal_sem = U64(present_),
            .fence = U64(fence_),
            .image = U64(swapchain_.images[static_cast<size_t>(index_)]),
            .framebuffer = U64(framebuffers_[static_cast<size_t>(index_)])};
  }

  void Present() {
    auto s = vk::PresentQueue(queue_, swapchain_.swapchain, present_, index_);
    EXPECT_TRUE(s) << s.error().Text();
  }

  VkFence fence_ = VK_NULL_HANDLE;
  VkSemaphore acquire_ = VK_NULL_HANDLE;
  VkSemaphore present_ = VK_NULL_HANDLE;
  int index_ = 0;
};

// Two passes into the swapchain image: the submission waits on the acquire semaphore once, at the
// colour-output stage, and the layout transition that starts the first pass waits for that same
// stage (from the top of the pipe it could run while the presentation engine still reads the
// image). The frame's fence and present semaphore are signalled, and the window shows the frame.
TEST_F(VulkanWindow, TwoPassesWaitOnTheAcquisitionOnce) {
  auto dev = driver::NewDevice(API());
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  driver::Texture* out = (*dev)->BeginFrame(RenderTarget(), true, {kWidth, kHeight});
  ASSERT_NE(out, nullptr);
  auto& t = driver::Own<Texture>(*out, "texture");
  EXPECT_TRUE(t.foreign);
  EXPECT_EQ(t.layout, VK_IMAGE_LAYOUT_UNDEFINED);
  TheSeam().barriers.clear();
  (*dev)->BeginRenderPass(*out, {.action = driver::LoadAction::kClear, .clear_color = {0, 1, 0, 1}});
  (*dev)->EndRenderPass();
  (*dev)->BeginRenderPass(*out, {.action = driver::LoadAction::kKeep});
  (*dev)->EndRenderPass();
  (*dev)->EndFrame();

  ASSERT_TRUE(TheSeam().submit);
  EXPECT_EQ(TheSeam().submit->waits, 1u);
  EXPECT_EQ(TheSeam().submit_wait_stages,
            std::vector<VkPipelineStageFlags>{VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT});
  EXPECT_EQ(TheSeam().submit->signals, 1u);
  const auto& bars = TheSeam().barriers;
  ASSERT_EQ(bars.size(), 2u);
  ASSERT_EQ(bars[0].images.size(), 1u);
  EXPECT_EQ(bars[0].images[0].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(bars[0].images[0].newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(bars[0].src, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT))
      << "the first transition must wait for the acquisition's stage";
  EXPECT_EQ(bars[0].dst, static_cast<VkPipelineStageFlags>(VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT));
  EXPECT_EQ(bars[0].images[0].srcAccessMask, 0u);
  // The second pass waits for the first one's end and its final transition.
  ASSERT_EQ(bars[1].images.size(), 1u);
  EXPECT_EQ(bars[1].images[0].oldLayout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  EXPECT_EQ(bars[1].src, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
  EXPECT_EQ(t.layout, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);

  // EndFrame does not wait: the frame fence is signalled when the GPU is done.
  VkFence fence = fence_;
  EXPECT_EQ(vk::Fns().vkWaitForFences(device_, 1, &fence, VK_TRUE, 10'000'000'000ull), VK_SUCCESS);
  Present();
  EXPECT_TRUE(zorvik::testing::WaitFor(
      [&] {
        image::RGBA p = WindowImage().At(kWidth / 2, kHeight / 2);
        return p.R == 0 && p.G == 255 && p.B == 0;
      },
      std::chrono::seconds(20)));
  dev->reset();
}

// A frame of the renderer through the swapchain, twice (the second waits on the first one's fence):
// upright in the window and equal to the golden both devices' texture renderings match too.
TEST_F(VulkanWindow, RendererFrameOnTheSwapchain) {
  auto dev = driver::NewDevice(API());
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  auto g = NewWithDevice(std::move(*dev));
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  op::Ops ops;
  testscenes::Window(ops);
  for (int frame = 0; frame < 2; ++frame) {
    (*g)->Clear({255, 255, 255, 255});
    ASSERT_TRUE((*g)->Frame(ops, RenderTarget(), {kWidth, kHeight}).has_value());
    Present();
  }
  const std::string golden = std::string(TEGLO_GPU_TESTDATA) + "/swapchain_frame.png";
  EXPECT_TRUE(zorvik::testing::WaitFor([&] { return WindowImage().At(0, 0).B == 255; }, std::chrono::seconds(20)));
  auto img = WindowImage();
  EXPECT_EQ(img.At(0, 0).B, 255) << "the top-left corner is blue: the frame is upright";
  EXPECT_EQ(img.At(0, 0).R, 0);
  EXPECT_TRUE(gputest::CompareGolden(img, golden));
  (*g)->Release();
}

}  // namespace
}  // namespace teglo::gpu::vulkan
