/*
 * Sets up and tears down the Xlib window fixture. SetUp resets the seam, starts a private Xvfb,
 * maps a window, then makes an instance and surface on it through the seam. PickLavapipe adds the
 * CPU device, a presenting family, the device and its queue. MakeFramebuffers needs swapchain_
 * already filled in by the test. TearDown releases objects in reverse order of creation and checks
 * the validation log before the window closes.
 */
#include "teglo/vk/vk_x11_support.h"

#include <string>

// Last: Xlib's macros (Status, Bool, None) would reach every name after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace teglo::vktest {

void XlibWindowTest::SetUp() {
  // The reset comes before NewInstance, so the seam's captures and call counts cover this test
  // only.
  ResetSeam();
  std::string err;
  xvfb_ = zorvik::testing::XvfbServer::Start(&err);
  ASSERT_TRUE(xvfb_) << err;
  dpy_ = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy_, nullptr);
  win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, 0, 0);
  XMapWindow(dpy_, win_);
  // XSync waits until the server has created and mapped the window, so the surface is made on a
  // window that exists.
  XSync(dpy_, False);
  auto instance = NewInstance({"VK_KHR_surface", "VK_KHR_xlib_surface"});
  ASSERT_TRUE(instance) << instance.error().Text();
  instance_ = *instance;
  auto surface = vk::CreateXlibSurface(instance_, dpy_, win_);
  ASSERT_TRUE(surface) << surface.error().Text();
  surface_ = *surface;
}

void XlibWindowTest::TearDown() {
  if (device_ != VK_NULL_HANDLE) {
    EXPECT_TRUE(vk::DeviceWaitIdle(device_));
    for (VkFramebuffer fb : framebuffers_) vk::DestroyFramebuffer(device_, fb);
    for (VkImageView v : views_) vk::DestroyImageView(device_, v);
    if (pass_ != VK_NULL_HANDLE) vk::DestroyRenderPass(device_, pass_);
    // The views and framebuffers use the swapchain's images, so they go first; everything made on
    // the device goes before the device itself.
    if (swapchain_.swapchain != VK_NULL_HANDLE) vk::DestroySwapchain(device_, swapchain_.swapchain);
    vk::DestroyDevice(device_);
  }
  if (surface_ != VK_NULL_HANDLE) vk::DestroySurface(instance_, surface_);
  if (instance_ != VK_NULL_HANDLE) vk::DestroyInstance(instance_);
  // The log is read after the destruction, so any report made when the device or instance ends is
  // counted.
  ExpectCleanValidationLog("after the window's device and surface were destroyed");
  if (dpy_ != nullptr) {
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
}

void XlibWindowTest::PickLavapipe() {
  auto devices = vk::EnumeratePhysicalDevices(instance_);
  ASSERT_TRUE(devices) << devices.error().Text();
  for (VkPhysicalDevice d : *devices) {
    // If several devices are CPU devices, the last one listed is kept; with none, phys_ stays null
    // and the next assertion fails.
    if (vk::GetPhysicalDeviceProperties(d).deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) phys_ = d;
  }
  ASSERT_NE(phys_, VK_NULL_HANDLE);
  auto family = vk::ChooseQueueFamily(vk::GetPhysicalDeviceQueueFamilyProperties(phys_),
                                      VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, [this](int f) -> Result<bool> {
                                        // ok starts as VK_FALSE, so a family counts as presenting
                                        // only when the driver writes VK_TRUE.
                                        VkBool32 ok = VK_FALSE;
                                        vk::Fns().vkGetPhysicalDeviceSurfaceSupportKHR(
                                            phys_, static_cast<uint32_t>(f), surface_, &ok);
                                        return ok == VK_TRUE;
                                      });
  // The choice can fail with an error or find no family; both must be ruled out before it is
  // dereferenced twice.
  ASSERT_TRUE(family && *family);
  family_ = **family;
  auto device = vk::CreateDeviceAndQueue(phys_, family_, {"VK_KHR_swapchain"});
  ASSERT_TRUE(device) << device.error().Text();
  device_ = *device;
  EXPECT_EQ(TheSeam().device->extensions, std::vector<std::string>{"VK_KHR_swapchain"});
  queue_ = vk::GetDeviceQueue(device_, family_, 0);
}

void XlibWindowTest::MakeFramebuffers(VkAttachmentLoadOp load, std::span<const VkSubpassDependency> dependencies) {
  auto pass = vk::CreateRenderPass(device_, swapchain_.format, load, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, dependencies);
  ASSERT_TRUE(pass) << pass.error().Text();
  pass_ = *pass;
  // Views and framebuffers are pushed in image order, so framebuffers_[i] draws into the image
  // with acquire index i.
  for (VkImage image : swapchain_.images) {
    auto view = vk::CreateImageView(device_, image, swapchain_.format);
    ASSERT_TRUE(view) << view.error().Text();
    views_.push_back(*view);
    auto fb = vk::CreateFramebuffer(device_, pass_, *view, kWidth, kHeight);
    ASSERT_TRUE(fb) << fb.error().Text();
    framebuffers_.push_back(*fb);
  }
}

unsigned long XlibWindowTest::WindowPixel(int x, int y) {
  XImage* img = XGetImage(dpy_, win_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (img == nullptr) return 0;
  // Only the low 24 bits are kept, so any bits above RGB do not affect comparisons such as
  // 0xff0000.
  unsigned long px = XGetPixel(img, x, y) & 0xFFFFFF;
  XDestroyImage(img);
  return px;
}

image::RGBAImage XlibWindowTest::WindowImage() {
  image::RGBAImage out(image::Rect(0, 0, kWidth, kHeight));
  XImage* img = XGetImage(dpy_, win_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned long px = XGetPixel(img, x, y);
      // Red comes from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, so 0xff0000 becomes
      // {255, 0, 0, 255}.
      out.Set(x, y, {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8), static_cast<uint8_t>(px), 255});
    }
  }
  XDestroyImage(img);
  return out;
}

}  // namespace teglo::vktest
