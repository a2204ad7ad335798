// The Xlib window the swapchain tests of the Vulkan layer and of the Vulkan back-end draw into:
// a window under an Xvfb of its own, with a Vulkan surface on it and lavapipe picked for it.
// Compiled into each test binary that uses it (the toolkit's libraries link nothing of the
// program's test infrastructure).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

#include "teglo/image/image.h"
#include "teglo/vk/vk.h"
#include "teglo/vk/vk_test_support.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::vktest {

// A mapped window of kWidth × kHeight under an Xvfb of its own, an instance with the Xlib surface
// extensions and a surface on the window. Subclasses that made objects on the device destroy them
// and then call XlibWindowTest::TearDown, which destroys the framebuffers, swapchain and device,
// then the surface and instance, checks the validation log and closes the window.
class XlibWindowTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64, kHeight = 48;

  void SetUp() override;
  void TearDown() override;

  // Lavapipe, picked directly (with a surface the normal choice rules CPU devices out), with a
  // GRAPHICS | COMPUTE family that presents to the window, and a device with VK_KHR_swapchain and
  // its queue.
  void PickLavapipe();
  // A render pass for the swapchain's format with the load op and dependencies, ending in
  // PRESENT_SRC, and a view and framebuffer per swapchain image.
  void MakeFramebuffers(VkAttachmentLoadOp load, std::span<const VkSubpassDependency> dependencies);
  // The window's pixel as 0xRRGGBB (0 when it cannot be read).
  unsigned long WindowPixel(int x, int y);
  // The window's pixels, opaque, top row first (all zero when they cannot be read).
  image::RGBAImage WindowImage();

  std::unique_ptr<zorvik::testing::XvfbServer> xvfb_;
  _XDisplay* dpy_ = nullptr;
  unsigned long win_ = 0;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice phys_ = VK_NULL_HANDLE;
  int family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  vk::Swapchain swapchain_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
};

}  // namespace teglo::vktest
