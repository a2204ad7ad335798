// The Vulkan context shared by the Wayland and X11 windows, and the two constructors over it.
#include "teglo/app/wayland/context.h"

#include <utility>
#include <vector>

#include "teglo/app/vulkan/vulkan.h"
#include "teglo/gpu/gpu.h"
#include "teglo/vk/vk.h"

namespace teglo::app::vulkan {

Status MapSurfaceErr(Error err) {
  std::optional<VkResult> r = vk::ResultOf(err);
  if (r == VK_SUBOPTIMAL_KHR) return {};
  if (r == VK_ERROR_OUT_OF_DATE_KHR) return Fail(kErrOutOfDate);
  if (r == VK_ERROR_SURFACE_LOST_KHR || r == VK_ERROR_DEVICE_LOST) return Fail(gpu::kErrDeviceLost);
  return Fail(std::move(err));
}

namespace {

// The result with its error passed through MapSurfaceErr (a value-less result only: a mapped
// success would have no value to give).
Status Mapped(Status s) {
  if (s) return {};
  return MapSurfaceErr(std::move(s).error());
}
template <class T>
Result<T> Mapped(Result<T> r) {
  if (r) return r;
  Status st = MapSurfaceErr(std::move(r).error());
  return Fail(st ? Error("vulkan: unexpected suboptimal result") : std::move(st).error());
}

template <class H>
uint64_t U64(H handle) {
  return reinterpret_cast<uint64_t>(handle);
}

// The device side of a window's Vulkan surface: the device and its queue, the frame's two
// semaphores and fence, and the swapchain with a view and framebuffer per image. The instance and
// surface belong to the platform context around it.
class DeviceContext {
 public:
  // The device for the surface with the chosen family's queue 0, the acquire and present
  // semaphores and the frame fence, made signalled so that the first frame does not wait.
  static Result<std::unique_ptr<DeviceContext>> New(VkInstance instance, VkSurfaceKHR surface,
                                                    DeviceChooser choose) {
    vk::DeviceChoice choice = TEGLO_TRY(choose != nullptr ? choose(instance, surface)
                                                          : vk::ChoosePhysicalDevice(instance, surface));
    VkDevice dev =
        TEGLO_TRY(vk::CreateDeviceAndQueue(choice.device, choice.queue_family, {"VK_KHR_swapchain"}));
    std::unique_ptr<DeviceContext> c(new DeviceContext);
    c->phys_ = choice.device;
    c->dev_ = dev;
    c->family_ = choice.queue_family;
    // On a failure the destructor destroys what was made, the device last.
    TEGLO_TRY_ASSIGN(c->acquire_sem_, vk::CreateSemaphore(dev));
    TEGLO_TRY_ASSIGN(c->present_sem_, vk::CreateSemaphore(dev));
    TEGLO_TRY_ASSIGN(c->fence_, vk::CreateFence(dev, VK_FENCE_CREATE_SIGNALED_BIT));
    c->queue_ = vk::GetDeviceQueue(dev, c->family_, 0);
    return c;
  }

  ~DeviceContext() { Release(); }
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  gpu::driver::API API() const {
    return gpu::driver::Vulkan{.phys_device = phys_,
                               .device = dev_,
                               .queue_family = family_,
                               .queue_index = 0,
                               .format = static_cast<int>(format_)};
  }

  // The size of the swapchain's images.
  image::Point Extent() const { return extent_; }

  // A new swapchain of width × height pixels in place of the current one, with a view and a
  // framebuffer per image. A size outside the surface's extent limits is out of date.
  Status Refresh(VkSurfaceKHR surface, int width, int height) {
    TEGLO_TRY(Mapped(vk::DeviceWaitIdle(dev_)));
    DestroyFramebuffers();
    VkSurfaceCapabilitiesKHR caps =
        TEGLO_TRY(Mapped(vk::GetPhysicalDeviceSurfaceCapabilities(phys_, surface)));
    vk::Extent lo = vk::SurfaceCapabilitiesMinExtent(caps), hi = vk::SurfaceCapabilitiesMaxExtent(caps);
    if (width < lo.width || width > hi.width || height < lo.height || height > hi.height) {
      return Fail(kErrOutOfDate);
    }
    auto made = vk::CreateSwapchain(phys_, dev_, surface, width, height, swapchain_);
    // The old swapchain goes whether or not the new one was made.
    if (swapchain_ != VK_NULL_HANDLE) vk::DestroySwapchain(dev_, std::exchange(swapchain_, VK_NULL_HANDLE));
    images_.clear();
    if (!made) return MapSurfaceErr(std::move(made).error());
    swapchain_ = made->swapchain;
    images_ = std::move(made->images);
    format_ = made->format;
    extent_ = {width, height};

    // The pass only describes the framebuffers' attachment; it goes when they are made.
    VkRenderPass pass =
        TEGLO_TRY(vk::CreateRenderPass(dev_, format_, VK_ATTACHMENT_LOAD_OP_CLEAR, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, {}));
    struct PassGuard {
      VkDevice dev;
      VkRenderPass pass;
      ~PassGuard() { vk::DestroyRenderPass(dev, pass); }
    } guard{dev_, pass};
    for (VkImage image : images_) {
      // What is made before a failure stays recorded; the next refresh or the release destroys it.
      views_.push_back(TEGLO_TRY(vk::CreateImageView(dev_, image, format_)));
      framebuffers_.push_back(TEGLO_TRY(vk::CreateFramebuffer(dev_, pass, views_.back(), width, height)));
    }
    return {};
  }

  // Waits for the last frame's fence, acquires the next image and hands it out with the frame's
  // semaphores and fence.
  Result<gpu::driver::RenderTarget> RenderTarget() {
    // Without a whole swapchain (a refresh was refused or failed) there is nothing to acquire:
    // the window refreshes first.
    if (swapchain_ == VK_NULL_HANDLE || images_.empty() || framebuffers_.size() != images_.size()) {
      return Fail(kErrOutOfDate);
    }
    VkFence fences[] = {fence_};
    TEGLO_TRY(Mapped(vk::WaitForFences(dev_, fences)));
    vk::Acquired a = vk::AcquireNextImage(dev_, swapchain_, acquire_sem_, VK_NULL_HANDLE);
    // The fence is reset only for an image that will be drawn: after a refused acquisition it
    // stays signalled, and the next attempt does not wait for a submission that never comes.
    if (!a.status) TEGLO_TRY(MapSurfaceErr(std::move(a.status).error()));
    TEGLO_TRY(Mapped(vk::ResetFences(dev_, fences)));
    present_idx_ = a.image_index;
    auto i = static_cast<size_t>(present_idx_);
    return gpu::driver::VulkanRenderTarget{.wait_sem = U64(acquire_sem_),
                                           .signal_sem = U64(present_sem_),
                                           .fence = U64(fence_),
                                           .image = U64(images_[i]),
                                           .framebuffer = U64(framebuffers_[i])};
  }

  Status Present() { return Mapped(vk::PresentQueue(queue_, swapchain_, present_sem_, present_idx_)); }

  // Waits until the device is idle and destroys everything, the device last. Runs once.
  void Release() {
    if (dev_ == VK_NULL_HANDLE) return;
    (void)vk::DeviceWaitIdle(dev_);
    DestroyFramebuffers();
    if (swapchain_ != VK_NULL_HANDLE) vk::DestroySwapchain(dev_, swapchain_);
    if (fence_ != VK_NULL_HANDLE) vk::DestroyFence(dev_, fence_);
    if (present_sem_ != VK_NULL_HANDLE) vk::DestroySemaphore(dev_, present_sem_);
    if (acquire_sem_ != VK_NULL_HANDLE) vk::DestroySemaphore(dev_, acquire_sem_);
    vk::DestroyDevice(dev_);
    *this = DeviceContext();
  }

 private:
  DeviceContext() = default;
  DeviceContext(DeviceContext&&) = default;
  DeviceContext& operator=(DeviceContext&&) = default;

  void DestroyFramebuffers() {
    for (VkFramebuffer fb : framebuffers_) vk::DestroyFramebuffer(dev_, fb);
    for (VkImageView v : views_) vk::DestroyImageView(dev_, v);
    framebuffers_.clear();
    views_.clear();
  }

  VkPhysicalDevice phys_ = VK_NULL_HANDLE;
  VkDevice dev_ = VK_NULL_HANDLE;
  int family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkSemaphore acquire_sem_ = VK_NULL_HANDLE;
  VkSemaphore present_sem_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
  VkFormat format_ = VK_FORMAT_UNDEFINED;
  image::Point extent_{};
  int present_idx_ = 0;
};

// A platform window's Vulkan context: its instance and surface around the device context. Lock
// and Unlock have nothing to do (Vulkan has no current context).
class SurfaceContext final : public GPUContext {
 public:
  SurfaceContext(VkInstance instance, VkSurfaceKHR surface, std::unique_ptr<DeviceContext> dev,
                 std::function<image::Point()> size)
      : instance_(instance), surface_(surface), dev_(std::move(dev)), size_(std::move(size)) {}
  ~SurfaceContext() override { Release(); }

  gpu::driver::API API() override { return dev_->API(); }
  Status Lock() override { return {}; }
  void Unlock() override {}
  Status Refresh() override {
    image::Point px = size_();
    return dev_->Refresh(surface_, static_cast<int>(px.X), static_cast<int>(px.Y));
  }
  // A window may change its size without a refresh (the Wayland window resizes itself by an
  // option); a swapchain of another size is out of date, which makes the window refresh first.
  Result<gpu::driver::RenderTarget> RenderTarget() override {
    if (size_() != dev_->Extent()) return Fail(kErrOutOfDate);
    return dev_->RenderTarget();
  }
  Status Present() override { return dev_->Present(); }
  void Release() override {
    if (instance_ == VK_NULL_HANDLE) return;
    dev_->Release();
    vk::DestroySurface(instance_, surface_);
    vk::DestroyInstance(instance_);
    instance_ = VK_NULL_HANDLE;
    surface_ = VK_NULL_HANDLE;
  }

 private:
  VkInstance instance_;
  VkSurfaceKHR surface_;
  std::unique_ptr<DeviceContext> dev_;
  std::function<image::Point()> size_;
};

// The instance with the platform's surface extension, the surface make_surface makes on it, and
// the device context; each failure releases what was made before it.
Result<std::unique_ptr<GPUContext>> NewSurfaceContext(
    const char* surface_extension, const std::function<Result<VkSurfaceKHR>(VkInstance)>& make_surface,
    std::function<image::Point()> size, DeviceChooser choose) {
  // The surface creators are loaded with the entry-point table, by the first instance.
  vk::RegisterSurfaceLoaders();
  VkInstance instance = TEGLO_TRY(vk::CreateInstance({"VK_KHR_surface", surface_extension}));
  Result<VkSurfaceKHR> surface = make_surface(instance);
  if (!surface) {
    vk::DestroyInstance(instance);
    return Fail(std::move(surface).error());
  }
  Result<std::unique_ptr<DeviceContext>> dev = DeviceContext::New(instance, *surface, choose);
  if (!dev) {
    vk::DestroySurface(instance, *surface);
    vk::DestroyInstance(instance);
    return Fail(std::move(dev).error());
  }
  // Moved out into a name of its own: g++ 12 at -O3 otherwise takes the result's destructor for a
  // delete of the stack object (-Wfree-nonheap-object) and stops the Release build.
  std::unique_ptr<DeviceContext> device = std::move(*dev);
  return std::make_unique<SurfaceContext>(instance, *surface, std::move(device), std::move(size));
}

}  // namespace

Result<std::unique_ptr<GPUContext>> NewWaylandVulkanContext(wayland::SurfaceHost& win, DeviceChooser choose) {
  wl_display* display = win.Display();
  wl_surface* surface = win.Surface();
  if (display == nullptr || surface == nullptr) return Fail("wayland: no surface");
  return NewSurfaceContext(
      "VK_KHR_wayland_surface",
      [&](VkInstance instance) { return vk::CreateWaylandSurface(instance, display, surface); },
      [&win] {
        return image::Point{win.WidthPx(), win.HeightPx()};
      },
      choose);
}

Result<std::unique_ptr<GPUContext>> NewX11VulkanContext(_XDisplay* display, unsigned long window,
                                                        std::function<image::Point()> size,
                                                        DeviceChooser choose) {
  return NewSurfaceContext(
      "VK_KHR_xlib_surface",
      [&](VkInstance instance) { return vk::CreateXlibSurface(instance, display, window); }, std::move(size),
      choose);
}

}  // namespace teglo::app::vulkan
