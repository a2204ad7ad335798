// A window's way to the screen through the layer: an Xlib surface on Xvfb, the device choice with
// it, a swapchain, one image acquired, cleared by a render pass, presented and read back from the
// window.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "teglo/vk/vk.h"
#include "teglo/vk/vk_test_support.h"
#include "testing/gpu/lavapipe.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

// Last: Xlib's macros (Status, Bool, None) would reach every name after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace teglo::vktest {
namespace {

constexpr int kWidth = 64, kHeight = 48;

class VkXlib : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSeam();
    std::string err;
    xvfb_ = zorvik::testing::XvfbServer::Start(&err);
    ASSERT_TRUE(xvfb_) << err;
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, 0, 0);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
    auto instance = NewInstance({"VK_KHR_surface", "VK_KHR_xlib_surface"});
    ASSERT_TRUE(instance) << instance.error().Text();
    instance_ = *instance;
    auto surface = vk::CreateXlibSurface(instance_, dpy_, win_);
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = *surface;
  }

  void TearDown() override {
    if (device_ != VK_NULL_HANDLE) {
      EXPECT_TRUE(vk::DeviceWaitIdle(device_));
      for (VkFramebuffer fb : framebuffers_) vk::DestroyFramebuffer(device_, fb);
      for (VkImageView v : views_) vk::DestroyImageView(device_, v);
      if (pass_ != VK_NULL_HANDLE) vk::DestroyRenderPass(device_, pass_);
      for (VkSemaphore s : semaphores_) vk::DestroySemaphore(device_, s);
      if (fence_ != VK_NULL_HANDLE) vk::DestroyFence(device_, fence_);
      if (pool_ != VK_NULL_HANDLE) vk::DestroyCommandPool(device_, pool_);
      if (swapchain_.swapchain != VK_NULL_HANDLE) vk::DestroySwapchain(device_, swapchain_.swapchain);
      vk::DestroyDevice(device_);
    }
    if (surface_ != VK_NULL_HANDLE) vk::DestroySurface(instance_, surface_);
    if (instance_ != VK_NULL_HANDLE) vk::DestroyInstance(instance_);
    ExpectCleanValidationLog("after the swapchain's device was destroyed");
    if (dpy_ != nullptr) {
      XDestroyWindow(dpy_, win_);
      XCloseDisplay(dpy_);
    }
  }

  // Lavapipe, picked directly, with a family that draws, computes and presents to the window.
  void PickLavapipe() {
    auto devices = vk::EnumeratePhysicalDevices(instance_);
    ASSERT_TRUE(devices) << devices.error().Text();
    for (VkPhysicalDevice d : *devices) {
      if (vk::GetPhysicalDeviceProperties(d).deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) phys_ = d;
    }
    ASSERT_NE(phys_, VK_NULL_HANDLE);
    auto family = vk::ChooseQueueFamily(vk::GetPhysicalDeviceQueueFamilyProperties(phys_),
                                        VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, [this](int f) -> Result<bool> {
                                          VkBool32 ok = VK_FALSE;
                                          vk::Fns().vkGetPhysicalDeviceSurfaceSupportKHR(
                                              phys_, static_cast<uint32_t>(f), surface_, &ok);
                                          return ok == VK_TRUE;
                                        });
    ASSERT_TRUE(family && *family);
    family_ = **family;
    auto device = vk::CreateDeviceAndQueue(phys_, family_, {"VK_KHR_swapchain"});
    ASSERT_TRUE(device) << device.error().Text();
    device_ = *device;
    EXPECT_EQ(TheSeam().device->extensions, std::vector<std::string>{"VK_KHR_swapchain"});
    queue_ = vk::GetDeviceQueue(device_, family_, 0);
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
    auto pass = vk::CreateRenderPass(device_, swapchain_.format, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                     VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, deps);
    ASSERT_TRUE(pass) << pass.error().Text();
    pass_ = *pass;
    for (VkImage image : swapchain_.images) {
      auto view = vk::CreateImageView(device_, image, swapchain_.format);
      ASSERT_TRUE(view) << view.error().Text();
      views_.push_back(*view);
      auto fb = vk::CreateFramebuffer(device_, pass_, *view, kWidth, kHeight);
      ASSERT_TRUE(fb) << fb.error().Text();
      framebuffers_.push_back(*fb);
    }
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

  unsigned long WindowPixel(int x, int y) {
    XImage* img = XGetImage(dpy_, win_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    unsigned long px = XGetPixel(img, x, y) & 0xFFFFFF;
    XDestroyImage(img);
    return px;
  }

  std::unique_ptr<zorvik::testing::XvfbServer> xvfb_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice phys_ = VK_NULL_HANDLE;
  int family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  vk::Swapchain swapchain_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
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
