// The Vulkan contexts on lavapipe under the validation layer (synchronisation validation on; every
// test ends with an empty log): Wayland windows on weston headless, made through the window core
// and the Wayland driver, and the X11 context on an Xlib window under Xvfb, driven directly. Mesa's
// lavapipe is a CPU device, which the windows' own device choice skips with a surface; the tests
// pass the choice that admits it. Failures are injected through the Vulkan layer's lookup seam.
#include "teglo/app/vulkan/vulkan.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "teglo/app/egl/counting_calls.h"
#include "teglo/app/vulkan/vulkan_test_x11.h"
#include "teglo/app/wayland/egl_context.h"
#include "teglo/app/wayland/window.h"
#include "teglo/app/window.h"
#include "teglo/app/x11/x11.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/gpu/test_scenes.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/paint/paint.h"
#include "teglo/vk/vk.h"
#include "teglo/vk/vk_test_support.h"
#include "testing/gpu/images.h"
#include "testing/gpu/lavapipe.h"
#include "testing/teglo_weston_shot.h"
#include "testing/teglo_x11_grab.h"
#include "testing/wait_for.h"
#include "testing/wl_test_compositor/fixture.h"

// The validation environment of this program is registered in teglo/gpu/vulkan_validation_env.cpp.

namespace teglo::app::vulkan {
namespace {

using vktest::TheSeam;

constexpr VkResult kInjected = VK_ERROR_INITIALIZATION_FAILED;  // -3

// Nothing at all in the validation log since the last look: no error, no warning.
void ExpectEmptyValidationLog(const char* when) {
  std::string log = gputest::VulkanValidation::TakeLog();
  EXPECT_EQ(log, "") << when;
}

// ---- mapSurfaceErr ----------------------------------------------------------------------------

TEST(MapSurfaceErrTest, DecidesByTheVulkanResultInsideTheError) {
  enum Want { kOk, kOutOfDate, kLost, kUnchanged };
  struct Case {
    const char* name;
    Error err;
    Want want;
  } cases[] = {
      {"suboptimal", Wrap("vulkan: vkQueuePresentKHR", vk::Error(VK_SUBOPTIMAL_KHR)), kOk},
      {"out of date", Wrap("vulkan: vkAcquireNextImageKHR", vk::Error(VK_ERROR_OUT_OF_DATE_KHR)), kOutOfDate},
      {"out of date, wrapped twice",
       Wrap("frame", Wrap("vulkan: vkQueuePresentKHR", vk::Error(VK_ERROR_OUT_OF_DATE_KHR))), kOutOfDate},
      {"surface lost", Wrap("vulkan: vkQueuePresentKHR", vk::Error(VK_ERROR_SURFACE_LOST_KHR)), kLost},
      {"device lost", Wrap("vulkan: vkWaitForFences", vk::Error(VK_ERROR_DEVICE_LOST)), kLost},
      {"out of memory", Wrap("vulkan: vkCreateSwapchainKHR", vk::Error(VK_ERROR_OUT_OF_HOST_MEMORY)),
       kUnchanged},
      {"no Vulkan result", Error("vulkan: no valid format and present mode found"), kUnchanged},
  };
  for (const Case& c : cases) {
    Status got = MapSurfaceErr(c.err);
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(got) << c.name;
        break;
      case kOutOfDate:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().Is(kErrOutOfDate)) << c.name << ": " << got.error().Text();
        EXPECT_EQ(got.error().Text(), "app: GPU surface out of date") << c.name;
        break;
      case kLost:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(got.error().Is(gpu::kErrDeviceLost)) << c.name << ": " << got.error().Text();
        EXPECT_EQ(got.error().Text(), "GPU device lost") << c.name;
        break;
      case kUnchanged:
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().Text(), c.err.Text()) << c.name;
        EXPECT_EQ(got.error().VulkanResult(), c.err.VulkanResult()) << c.name;
        EXPECT_FALSE(got.error().Is(kErrOutOfDate) || got.error().Is(gpu::kErrDeviceLost)) << c.name;
        break;
    }
  }
  Status kept = MapSurfaceErr(Wrap("vulkan: vkCreateSwapchainKHR", vk::Error(VK_ERROR_OUT_OF_HOST_MEMORY)));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().Text(), "vulkan: vkCreateSwapchainKHR: error -1");
  EXPECT_EQ(vk::ResultOf(kept.error()), VK_ERROR_OUT_OF_HOST_MEMORY);
}

// ---- Wayland windows on weston ------------------------------------------------------------------

// The window's Vulkan constructor with the choice that admits lavapipe.
Result<std::unique_ptr<GPUContext>> TestVulkan(wayland::EGLWindowHost& win) {
  return NewWaylandVulkanContext(win, &vk::ChoosePhysicalDeviceAdmittingCPU);
}

// weston headless per test (with the debug protocols when asked, for weston-screenshooter), the
// Wayland driver the only one, the seam fresh. The constructors are the test's to set; TearDown
// puts back the driver's own (EGL only).
class WestonVulkanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vktest::InstallSeam();
    vktest::ResetSeam();
    gpu::driver::RegisterBackends();
    SetWaylandDriver(&wayland::NewWindow);
    SetX11Driver({});
  }
  void StartWeston(bool debug) {
    zorvik::testing::WestonOptions opts;
    opts.debug = debug;
    std::string error;
    weston_ = zorvik::testing::WestonServer::Start(opts, &error);
    ASSERT_NE(weston_, nullptr) << error;
    // The validation environment moved XDG_RUNTIME_DIR; the absolute path reaches weston's socket.
    setenv("WAYLAND_DISPLAY", weston_->socket_path().c_str(), 1);
  }
  void TearDown() override {
    wayland::SetEGLContextConstructor(
        [](wayland::EGLWindowHost& w) { return wayland::NewWaylandEGLContext(w); });
    wayland::SetVulkanContextConstructor({});
    SetWaylandDriver({});
    weston_.reset();
    ExpectEmptyValidationLog("after the window closed");
  }

  // Runs the window's loop until it has handed `frames` frames filled with the colour to the
  // window (each one asking for the next unless ask_next is false), or until it is destroyed.
  struct Drawn {
    int frames = 0;
    image::Point size{};
    std::optional<std::optional<Error>> destroyed;  // the DestroyEvent's error, when it came
    bool stalled = false;  // DrawOrCloseStalled: the window made no frame in time
  };
  Drawn Draw(Window& w, image::NRGBA colour, int frames, bool ask_next = true) {
    Drawn d;
    while (d.frames < frames) {
      Event e = w.Event();
      if (auto* x = std::get_if<DestroyEvent>(&e)) {
        d.destroyed = x->Err;
        break;
      }
      auto* f = std::get_if<FrameEvent>(&e);
      if (f == nullptr) continue;
      NewContext(ops_, *f);
      d.size = f->Size;
      op::paint::FillShape(ops_, colour, op::clip::Rect{{{0, 0}, f->Size}}.Op());
      f->Frame(ops_);
      ++d.frames;
      if (ask_next) w.Invalidate();
    }
    return d;
  }
  // Draw, for frames the window must come up with by itself: a window that stops making frames is
  // marked stalled and closed from another thread after a generous limit, so the stall fails the
  // test instead of hanging it. (The close request wakes the window, which may make a frame for
  // it: only the mark tells a stall.)
  Drawn DrawOrCloseStalled(Window& w, image::NRGBA colour, int frames, bool ask_next = true) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::atomic<bool> stalled{false};
    std::jthread watchdog([&](std::stop_token st) {
      std::unique_lock l(mu);
      cv.wait_for(l, st, std::chrono::seconds(30), [] { return false; });
      if (st.stop_requested()) return;
      stalled = true;
      w.Perform(io::system::Action::kClose);
    });
    Drawn d = Draw(w, colour, frames, ask_next);
    watchdog.request_stop();
    watchdog.join();
    d.stalled = stalled.load();
    return d;
  }
  // Closes the window and runs its loop to the DestroyEvent; returns its error.
  std::optional<Error> Close(Window& w) {
    w.Perform(io::system::Action::kClose);
    for (;;) {
      Event e = w.Event();
      if (auto* x = std::get_if<DestroyEvent>(&e)) return x->Err;
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        NewContext(ops_, *f);
        f->Frame(ops_);
      }
    }
  }
  // The window's first DestroyEvent error; frames on the way are drawn empty.
  std::optional<Error> RunToDestroy(Window& w) {
    Drawn d = Draw(w, {0, 0, 0, 255}, 1000);
    EXPECT_TRUE(d.destroyed.has_value()) << "the window stayed open";
    return d.destroyed.value_or(std::nullopt);
  }

  // Draws until the window shows, then two frames more: weston's answers to the window appearing
  // (its output entered, the activation's configure) are taken in by then, so the refreshes they
  // cause lie behind the test.
  void Settle(Window& w, image::NRGBA colour) {
    Drawn d = Draw(w, colour, 2);
    ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
    const int64_t want = d.size.X * d.size.Y;
    ASSERT_GE(ShownPixels(colour, want), want);
    d = Draw(w, colour, 2);
    ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  }

  int64_t ShownPixels(image::NRGBA colour, int64_t want) {
    return testing::ShownPixels(*weston_, colour, want);
  }

  std::unique_ptr<zorvik::testing::WestonServer> weston_;
  op::Ops ops_;
};

// A window whose EGL constructor is unset gets a Vulkan context. Its first refresh makes a
// swapchain with the choices the surface's offers lead to; its frames render through the Vulkan
// renderer, present and show on weston's output; a resize rebuilds the swapchain; a size beyond the
// surface's extent limits is out of date and the window skips those frames without an error;
// closing the window releases everything (the validation layer's object tracking finds nothing
// left at the device's and the instance's destruction).
TEST_F(WestonVulkanTest, AWindowWithoutEGLPresentsThroughVulkan) {
  StartWeston(/*debug=*/true);
  if (HasFatalFailure()) return;
  wayland::SetEGLContextConstructor({});
  wayland::SetVulkanContextConstructor(&TestVulkan);
  Window w;
  w.Option({Title("Vulkan"), Size(unit::Dp(200), unit::Dp(120))});

  const image::NRGBA kGreen{0x20, 0xc0, 0x60, 0xff};
  Drawn d = Draw(w, kGreen, 2);
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  ASSERT_GT(d.size.X, 0);
  const vktest::Seam& s = TheSeam();
  ASSERT_TRUE(s.instance.has_value());
  EXPECT_EQ(s.instance->extensions, (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_wayland_surface"}));
  ASSERT_TRUE(s.device.has_value());
  EXPECT_EQ(s.device->extensions, std::vector<std::string>{"VK_KHR_swapchain"});

  // weston's surface as lavapipe offers it.
  ASSERT_TRUE(s.surface_caps.has_value());
  const VkSurfaceCapabilitiesKHR& caps = *s.surface_caps;
  ASSERT_FALSE(s.surface_formats.empty());
  EXPECT_EQ(s.surface_formats[0].format, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_EQ(s.surface_formats[0].colorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  ASSERT_GE(s.present_modes.size(), 2u);
  EXPECT_EQ(s.present_modes[0], VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(s.present_modes[1], VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_GE(caps.minImageCount, 4u);
  EXPECT_EQ(caps.currentExtent.width, 0xFFFFFFFFu) << "the surface's size is the client's to choose";
  EXPECT_EQ(caps.minImageExtent.width, 1u);
  EXPECT_EQ(caps.minImageExtent.height, 1u);
  EXPECT_EQ(caps.maxImageExtent.width, 16384u);
  EXPECT_EQ(caps.maxImageExtent.height, 16384u);
  // The swapchain the window asked for.
  ASSERT_TRUE(s.swapchain.has_value());
  EXPECT_EQ(s.swapchain->imageFormat, VK_FORMAT_B8G8R8A8_SRGB);
  EXPECT_EQ(s.swapchain->imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
  EXPECT_EQ(s.swapchain->presentMode, VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(s.swapchain->minImageCount, caps.minImageCount);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  EXPECT_EQ(s.swapchain->imageExtent.height, static_cast<uint32_t>(d.size.Y));
  EXPECT_EQ(s.swapchain->oldSwapchain, VK_NULL_HANDLE);
  EXPECT_EQ(s.calls.at("vkQueuePresentKHR"), 2);
  // desktop-shell places the window somewhere on the output.
  int64_t want = d.size.X * d.size.Y;
  EXPECT_GE(ShownPixels(kGreen, want), want);

  // A size the window gives itself: the swapchain is rebuilt at it, in place of the old one.
  int swapchains = s.calls.at("vkCreateSwapchainKHR");
  w.Option({Size(unit::Dp(150), unit::Dp(90))});
  const image::NRGBA kBlue{0x30, 0x50, 0xd0, 0xff};
  d = Draw(w, kBlue, 2);
  ASSERT_FALSE(d.destroyed.has_value());
  EXPECT_EQ(s.calls.at("vkCreateSwapchainKHR"), swapchains + 1);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  EXPECT_EQ(s.swapchain->imageExtent.height, static_cast<uint32_t>(d.size.Y));
  EXPECT_NE(s.swapchain->oldSwapchain, VK_NULL_HANDLE);
  want = d.size.X * d.size.Y;
  EXPECT_GE(ShownPixels(kBlue, want), want);

  // Wider than the surface's limit: out of date, so the frame is skipped, and not an error.
  int presents = s.calls.at("vkQueuePresentKHR");
  swapchains = s.calls.at("vkCreateSwapchainKHR");
  w.Option({Size(unit::Dp(16385), unit::Dp(90))});
  d = Draw(w, kGreen, 1);
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(d.size.X, 16385);
  EXPECT_EQ(s.calls.at("vkQueuePresentKHR"), presents);
  EXPECT_EQ(s.calls.at("vkCreateSwapchainKHR"), swapchains);
  // Maximised, the window draws again at the size weston's configure gives it.
  w.Option({Mode(WindowMode::kMaximized)});
  d = Draw(w, kGreen, 2);
  ASSERT_FALSE(d.destroyed.has_value());
  EXPECT_EQ(s.calls.at("vkQueuePresentKHR"), presents + 2);
  EXPECT_EQ(s.calls.at("vkCreateSwapchainKHR"), swapchains + 1);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  EXPECT_LE(d.size.X, 640);

  EXPECT_EQ(Close(w), std::nullopt);
  ExpectEmptyValidationLog("after the window closed");
}

// An animating window whose frames are skipped (its size lies beyond the surface's limits, so
// nothing is presented) still gets its next frames: the skipped frame sends the frame request it
// made to weston, whose answer brings the next one. When the application gives the window a size
// the surface takes again (its own option: weston sends no configure for it), the next frame
// rebuilds the swapchain and shows.
TEST_F(WestonVulkanTest, AnAnimatingWindowKeepsMakingFramesThroughSkippedOnes) {
  StartWeston(/*debug=*/true);
  if (HasFatalFailure()) return;
  wayland::SetEGLContextConstructor({});
  wayland::SetVulkanContextConstructor(&TestVulkan);
  Window w;
  w.Option({Title("Skipping"), Size(unit::Dp(200), unit::Dp(120))});
  const image::NRGBA kGreen{0x20, 0xc0, 0x60, 0xff};
  Settle(w, kGreen);
  if (HasFatalFailure()) return;
  const vktest::Seam& s = TheSeam();
  const int presents = s.calls.at("vkQueuePresentKHR");
  const int swapchains = s.calls.at("vkCreateSwapchainKHR");

  w.Option({Size(unit::Dp(16385), unit::Dp(90))});
  Drawn d = DrawOrCloseStalled(w, kGreen, 5);
  ASSERT_FALSE(d.stalled) << "the window stopped making frames after " << d.frames;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(d.size.X, 16385);
  EXPECT_EQ(s.calls.at("vkQueuePresentKHR"), presents) << "every frame at this size is skipped";
  EXPECT_EQ(s.calls.at("vkCreateSwapchainKHR"), swapchains);

  w.Option({Size(unit::Dp(150), unit::Dp(90))});
  const image::NRGBA kBlue{0x30, 0x50, 0xd0, 0xff};
  d = DrawOrCloseStalled(w, kBlue, 2);
  ASSERT_FALSE(d.stalled) << "the window stopped making frames after " << d.frames;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(s.calls.at("vkQueuePresentKHR"), presents + 2);
  EXPECT_EQ(s.calls.at("vkCreateSwapchainKHR"), swapchains + 1);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  EXPECT_EQ(s.swapchain->imageExtent.height, static_cast<uint32_t>(d.size.Y));
  const int64_t want = d.size.X * d.size.Y;
  EXPECT_GE(ShownPixels(kBlue, want), want);

  EXPECT_EQ(Close(w), std::nullopt);
}

// A window that opens at a size beyond the surface's limits has never shown a frame, and weston
// answers no frame request of a surface that shows nothing. Its skipped frames still come, and once
// the application gives it a size the surface takes, the next frame shows.
TEST_F(WestonVulkanTest, AWindowWhoseFirstFramesAreSkippedKeepsMakingFramesUntilOneShows) {
  StartWeston(/*debug=*/true);
  if (HasFatalFailure()) return;
  wayland::SetEGLContextConstructor({});
  wayland::SetVulkanContextConstructor(&TestVulkan);
  const vktest::Seam& s = TheSeam();
  const auto calls = [&s](const char* name) {
    auto it = s.calls.find(name);
    return it == s.calls.end() ? 0 : it->second;
  };
  Window w;
  w.Option({Title("Never shown"), Size(unit::Dp(16385), unit::Dp(90))});
  const image::NRGBA kGreen{0x20, 0xc0, 0x60, 0xff};
  Drawn d = DrawOrCloseStalled(w, kGreen, 5);
  ASSERT_FALSE(d.stalled) << "the window stopped making frames after " << d.frames;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(d.size.X, 16385);
  EXPECT_EQ(calls("vkQueuePresentKHR"), 0) << "every frame at this size is skipped";
  EXPECT_EQ(calls("vkCreateSwapchainKHR"), 0);

  // The very next frame builds the swapchain at the new size and shows.
  w.Option({Size(unit::Dp(150), unit::Dp(90))});
  const image::NRGBA kBlue{0x30, 0x50, 0xd0, 0xff};
  d = DrawOrCloseStalled(w, kBlue, 1);
  ASSERT_FALSE(d.stalled) << "the window stopped making frames after " << d.frames;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(calls("vkCreateSwapchainKHR"), 1);
  EXPECT_EQ(calls("vkQueuePresentKHR"), 1);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  // That frame is the window's first appearance, which weston answers (its output entered, the
  // activation's configure) at a moment of its own: the frame that takes the answer in refreshes
  // the swapchain at the same size, so whether the next frame makes a second one depends only on
  // when weston's answer lands. Every frame shows either way.
  d = DrawOrCloseStalled(w, kBlue, 1);
  ASSERT_FALSE(d.stalled) << "the window stopped making frames after " << d.frames;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(calls("vkQueuePresentKHR"), 2);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  EXPECT_EQ(s.swapchain->imageExtent.height, static_cast<uint32_t>(d.size.Y));
  const int64_t want = d.size.X * d.size.Y;
  EXPECT_GE(ShownPixels(kBlue, want), want);

  EXPECT_EQ(Close(w), std::nullopt);
}

// A presentation answered suboptimal is no error and changes nothing. One refused as out of date
// (the surface changed under the frame, as on a resize) loses that frame, not the window: the
// window comes up with its next frame by itself, rebuilds the swapchain before it acquires an
// image (the old one passed), and that frame shows.
TEST_F(WestonVulkanTest, AnOutOfDatePresentationRebuildsTheSwapchainAtTheNextFrame) {
  StartWeston(/*debug=*/true);
  if (HasFatalFailure()) return;
  wayland::SetEGLContextConstructor({});
  wayland::SetVulkanContextConstructor(&TestVulkan);
  Window w;
  w.Option({Title("Out of date"), Size(unit::Dp(160), unit::Dp(100))});
  const image::NRGBA kGreen{0x20, 0xc0, 0x60, 0xff};
  Settle(w, kGreen);
  if (HasFatalFailure()) return;
  vktest::Seam& s = TheSeam();
  // The acquisitions, presentations and swapchains since the last look.
  auto steps = [&s] {
    std::vector<std::string> got;
    for (const std::string& c : s.frame_calls) {
      if (c == "acquire" || c == "present" || c == "swapchain") got.push_back(c);
    }
    s.frame_calls.clear();
    return got;
  };
  steps();

  s.present_after = VK_SUBOPTIMAL_KHR;
  Drawn d = Draw(w, kGreen, 1);
  s.present_after = VK_SUCCESS;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  d = Draw(w, kGreen, 1);
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(steps(), (std::vector<std::string>{"acquire", "present", "acquire", "present"}));

  // The application asks for no frame after this one: the next comes from the window.
  const image::NRGBA kBlue{0x30, 0x50, 0xd0, 0xff};
  s.present_after = VK_ERROR_OUT_OF_DATE_KHR;
  d = Draw(w, kBlue, 1, /*ask_next=*/false);
  s.present_after = VK_SUCCESS;
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  d = DrawOrCloseStalled(w, kBlue, 1, /*ask_next=*/false);
  ASSERT_FALSE(d.stalled) << "the window made no next frame";
  ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
  EXPECT_EQ(steps(), (std::vector<std::string>{"acquire", "present", "swapchain", "acquire", "present"}));
  EXPECT_NE(s.swapchain->oldSwapchain, VK_NULL_HANDLE);
  EXPECT_EQ(s.swapchain->imageExtent.width, static_cast<uint32_t>(d.size.X));
  const int64_t want = d.size.X * d.size.Y;
  EXPECT_GE(ShownPixels(kBlue, want), want);

  EXPECT_EQ(Close(w), std::nullopt);
}

// The constructors the Wayland driver tries, and what the window's DestroyEvent carries when none
// makes a context.
TEST_F(WestonVulkanTest, TheDriverFallsBackFromEGLToVulkan) {
  StartWeston(/*debug=*/false);
  if (HasFatalFailure()) return;
  // EGL that cannot initialise its display.
  egl::CountingCalls failing_egl;
  failing_egl.fail_initialize = true;
  auto broken_egl = [&](wayland::EGLWindowHost& w) { return wayland::NewWaylandEGLContext(w, failing_egl); };
  const image::NRGBA kRed{0xd0, 0x20, 0x20, 0xff};

  {
    SCOPED_TRACE("EGL fails, Vulkan with the tests' device choice");
    wayland::SetEGLContextConstructor(broken_egl);
    wayland::SetVulkanContextConstructor(&TestVulkan);
    Window w;
    Drawn d = Draw(w, kRed, 2);
    ASSERT_FALSE(d.destroyed.has_value()) << (*d.destroyed ? (*d.destroyed)->Text() : "no error");
    EXPECT_EQ(failing_egl.displays_initialized, 0);
    EXPECT_GE(failing_egl.get_display_calls, 1) << "EGL is tried first";
    EXPECT_EQ(TheSeam().calls.at("vkQueuePresentKHR"), 2);
    EXPECT_EQ(Close(w), std::nullopt);
  }
  struct Case {
    const char* name;
    bool egl, vulkan;
    const char* want;
  } cases[] = {
      {"EGL fails, Vulkan with the windows' own device choice: the last error", true, true,
       "vulkan: no suitable device found"},
      {"only Vulkan, with the windows' own choice", false, true, "vulkan: no suitable device found"},
      {"only EGL, failing", true, false, "eglInitialize failed: 0x3003"},
      {"neither", false, false, "wayland: no available GPU backends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wayland::SetEGLContextConstructor(c.egl ? wayland::ContextConstructor(broken_egl) : nullptr);
    wayland::SetVulkanContextConstructor(
        c.vulkan ? [](wayland::EGLWindowHost& w) { return NewWaylandVulkanContext(w); }
                 : wayland::ContextConstructor());
    Window w;
    std::optional<Error> err = RunToDestroy(w);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Text(), c.want);
    ExpectEmptyValidationLog(c.name);
  }
}

// A Wayland surface that cannot be made: the instance is destroyed and the error reaches the
// window.
TEST_F(WestonVulkanTest, AFailedWaylandSurfaceReleasesTheInstance) {
  StartWeston(/*debug=*/false);
  if (HasFatalFailure()) return;
  wayland::SetEGLContextConstructor({});
  wayland::SetVulkanContextConstructor(&TestVulkan);
  TheSeam().fail["vkCreateWaylandSurfaceKHR"] = {1, kInjected};
  Window w;
  std::optional<Error> err = RunToDestroy(w);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "vulkan: vkCreateWaylandSurfaceKHR: error -3");
  EXPECT_EQ(TheSeam().calls.count("vkCreateDevice"), 0u);
}

// ---- The X11 context on an Xlib window under Xvfb ----------------------------------------------

class XlibVulkanTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 64, kHeight = 48;

  void SetUp() override {
    vktest::InstallSeam();
    vktest::ResetSeam();
    gpu::driver::RegisterBackends();
    std::string err;
    xvfb_ = zorvik::testing::XvfbServer::Start(&err);
    ASSERT_TRUE(xvfb_) << err;
    x_ = testx11::Open(xvfb_->display(), kWidth, kHeight);
    ASSERT_NE(x_.display, nullptr);
  }
  void TearDown() override {
    if (gpu_ != nullptr) gpu_->Release();
    gpu_.reset();
    if (ctx_ != nullptr) ctx_->Release();
    ctx_.reset();
    ExpectEmptyValidationLog("after the context was released");
    testx11::Close(x_);
  }

  Result<std::unique_ptr<GPUContext>> New(DeviceChooser choose = &vk::ChoosePhysicalDeviceAdmittingCPU) {
    return NewX11VulkanContext(
        x_.display, x_.window, [this] { return size_; }, choose);
  }
  // The context, refreshed at the window's size, and the renderer on it.
  void Open() {
    auto ctx = New();
    ASSERT_TRUE(ctx) << ctx.error().Text();
    ctx_ = std::move(*ctx);
    ASSERT_TRUE(ctx_->Lock());
    auto refreshed = ctx_->Refresh();
    ASSERT_TRUE(refreshed) << refreshed.error().Text();
    auto g = gpu::New(ctx_->API());
    ASSERT_TRUE(g) << g.error().Text();
    gpu_ = std::move(*g);
  }
  // One frame of the shared window scene, as the window draws it: target, frame, present.
  Status Frame() {
    op::Ops ops;
    gpu::testscenes::Window(ops);
    gpu_->Clear({255, 255, 255, 255});
    gpu::driver::RenderTarget target = TEGLO_TRY(ctx_->RenderTarget());
    TEGLO_TRY(gpu_->Frame(ops, target, {kWidth, kHeight}));
    return ctx_->Present();
  }
  // The window shows the scene upright: equal to the golden every rendering of it matches.
  void ExpectShown() {
    auto golden = gputest::ReadPNG(std::string(TEGLO_GPU_TESTDATA) + "/swapchain_frame.png");
    ASSERT_TRUE(golden) << golden.error().Text();
    image::RGBAImage img(image::Rect(0, 0, kWidth, kHeight));
    zorvik::testing::WaitFor(
        [&] {
          auto grabbed = testing::GrabWindow(x_.display, x_.window);
          if (!grabbed) return false;
          img = std::move(*grabbed);
          return img.At(0, 0).B == 255 && img.At(0, 0).R == 0;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(img.At(0, 0).B, 255) << "the top-left corner is blue: the frame is upright";
    EXPECT_TRUE(gputest::CompareImages(img, *golden));
  }
  // The fence's state without waiting: VK_SUCCESS when signalled, VK_TIMEOUT when not.
  VkResult FenceState(const gpu::driver::VulkanRenderTarget& t) {
    auto api = std::get<gpu::driver::Vulkan>(ctx_->API());
    VkFence fence = reinterpret_cast<VkFence>(t.fence);
    return vk::Fns().vkWaitForFences(static_cast<VkDevice>(api.device), 1, &fence, VK_TRUE, 0);
  }

  std::unique_ptr<zorvik::testing::XvfbServer> xvfb_;
  testx11::XWindow x_;
  image::Point size_{kWidth, kHeight};
  std::unique_ptr<GPUContext> ctx_;
  std::unique_ptr<gpu::GPU> gpu_;
};

// Frames through an Xlib surface show upright; Xvfb's surface allows exactly the window's own size,
// so a refresh at another size is out of date, after which the context hands out no image until a
// refresh at a good size has rebuilt the swapchain.
TEST_F(XlibVulkanTest, FramesShowUprightAndOtherSizesAreOutOfDate) {
  Open();
  if (HasFatalFailure()) return;
  const vktest::Seam& s = TheSeam();
  EXPECT_EQ(s.instance->extensions, (std::vector<std::string>{"VK_KHR_surface", "VK_KHR_xlib_surface"}));
  ASSERT_TRUE(s.surface_caps.has_value());
  EXPECT_EQ(s.surface_caps->minImageExtent.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(s.surface_caps->maxImageExtent.width, static_cast<uint32_t>(kWidth));
  EXPECT_EQ(s.surface_caps->minImageExtent.height, static_cast<uint32_t>(kHeight));
  EXPECT_EQ(s.surface_caps->maxImageExtent.height, static_cast<uint32_t>(kHeight));
  ASSERT_TRUE(s.swapchain.has_value());
  EXPECT_EQ(s.swapchain->minImageCount, s.surface_caps->minImageCount);
  EXPECT_EQ(std::get<gpu::driver::Vulkan>(ctx_->API()).format, static_cast<int>(s.swapchain->imageFormat));
  for (int i = 0; i < 3; ++i) {
    auto st = Frame();
    ASSERT_TRUE(st) << st.error().Text();
  }
  ExpectShown();

  for (image::Point other : {image::Point{kWidth + 1, kHeight}, image::Point{kWidth, kHeight - 1}}) {
    size_ = other;
    auto refreshed = ctx_->Refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_TRUE(refreshed.error().Is(kErrOutOfDate)) << refreshed.error().Text();
    // No image without framebuffers, and no wait for a fence either.
    int waits = s.wait_for_fences_calls;
    auto target = ctx_->RenderTarget();
    ASSERT_FALSE(target);
    EXPECT_TRUE(target.error().Is(kErrOutOfDate)) << target.error().Text();
    EXPECT_EQ(s.wait_for_fences_calls, waits);
  }
  size_ = {kWidth, kHeight};
  ASSERT_TRUE(ctx_->Refresh());
  auto st = Frame();
  ASSERT_TRUE(st) << st.error().Text();
  ExpectShown();
}

// Acquisition and presentation answering suboptimal still draw and present the image really
// acquired. Each frame waits for the last one's fence before it acquires, and resets it only once
// it has an image: one frame in flight.
TEST_F(XlibVulkanTest, SuboptimalIsNoErrorAndOneFrameIsInFlight) {
  Open();
  if (HasFatalFailure()) return;
  vktest::Seam& s = TheSeam();
  s.acquire_after = VK_SUBOPTIMAL_KHR;
  s.present_after = VK_SUBOPTIMAL_KHR;
  uint64_t fence = 0;
  for (int i = 0; i < 2; ++i) {
    s.frame_calls.clear();
    auto target = ctx_->RenderTarget();
    ASSERT_TRUE(target) << target.error().Text();
    auto* t = std::get_if<gpu::driver::VulkanRenderTarget>(&*target);
    ASSERT_NE(t, nullptr);
    if (i == 0) fence = t->fence;
    EXPECT_EQ(t->fence, fence) << "one fence for every frame";
    // The last frame's fence waited for before the acquisition, reset after it.
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fence));
    EXPECT_EQ(s.frame_calls,
              (std::vector<std::string>{std::string("wait ") + hex, "acquire", std::string("reset ") + hex}));
    EXPECT_EQ(FenceState(*t), VK_TIMEOUT) << "reset for the frame being drawn";
    op::Ops ops;
    gpu::testscenes::Window(ops);
    gpu_->Clear({255, 255, 255, 255});
    ASSERT_TRUE(gpu_->Frame(ops, *target, {kWidth, kHeight}));
    s.frame_calls.clear();
    auto presented = ctx_->Present();
    EXPECT_TRUE(presented) << presented.error().Text();
    EXPECT_EQ(s.frame_calls, std::vector<std::string>{"present"});
  }
  ExpectShown();
}

// An acquisition refused as out of date leaves the frame fence signalled: after the refresh the
// next frame goes through (were the fence reset before acquiring, nothing would signal it again and
// the wait would never end).
TEST_F(XlibVulkanTest, ARefusedAcquisitionLeavesTheFenceSignalled) {
  Open();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Frame());
  vktest::Seam& s = TheSeam();
  s.fail["vkAcquireNextImageKHR"] = {s.calls["vkAcquireNextImageKHR"] + 1, VK_ERROR_OUT_OF_DATE_KHR};
  auto target = ctx_->RenderTarget();
  ASSERT_FALSE(target);
  EXPECT_TRUE(target.error().Is(kErrOutOfDate)) << target.error().Text();
  ASSERT_TRUE(ctx_->Refresh());
  auto st = Frame();
  ASSERT_TRUE(st) << st.error().Text();
  ExpectShown();
}

// Device and surface loss on presentation become the renderer's device-lost error, by which the
// window rebuilds its context.
TEST_F(XlibVulkanTest, ALostSurfaceIsADeviceLoss) {
  Open();
  if (HasFatalFailure()) return;
  vktest::Seam& s = TheSeam();
  s.present_after = VK_ERROR_SURFACE_LOST_KHR;
  auto st = Frame();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(gpu::kErrDeviceLost)) << st.error().Text();
}

// Without the tests' choice the CPU device is skipped: no device, and nothing left behind.
TEST_F(XlibVulkanTest, TheWindowsOwnChoiceFindsNoCPUDevice) {
  auto ctx = New(nullptr);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().Text(), "vulkan: no suitable device found");
  EXPECT_EQ(TheSeam().calls.count("vkCreateDevice"), 0u);
}

// A failure at each creation step releases exactly what was made before it: the validation
// layer's object tracking reports every object still alive when its device or instance is
// destroyed, and the log stays empty.
TEST_F(XlibVulkanTest, EachFailedCreationStepReleasesWhatWasMade) {
  struct Case {
    const char* function;
    int nth;
    const char* want;
  } cases[] = {
      {"vkCreateInstance", 1, "vulkan: vkCreateInstance: error -3"},
      {"vkCreateXlibSurfaceKHR", 1, "vulkan: vkCreateXlibSurfaceKHR: error -3"},
      {"vkCreateDevice", 1, "vulkan: vkCreateDevice: error -3"},
      {"vkCreateSemaphore", 1, "vulkan: vkCreateSemaphore: error -3"},
      {"vkCreateSemaphore", 2, "vulkan: vkCreateSemaphore: error -3"},
      {"vkCreateFence", 1, "vulkan: vkCreateFence: error -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    vktest::ResetSeam();
    TheSeam().fail[c.function] = {c.nth, kInjected};
    auto ctx = New();
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error().Text(), c.want);
    EXPECT_EQ(vk::ResultOf(ctx.error()), kInjected);
    EXPECT_EQ(TheSeam().calls.at(c.function), c.nth) << "no step after the failed one";
    ExpectEmptyValidationLog("after the failed creation");
  }
}

// The swapchain's failures at a refresh: the error is returned, the views and framebuffers made
// before it stay recorded, the context hands out no image, and the next refresh or the release
// destroys them.
TEST_F(XlibVulkanTest, AFailedRefreshKeepsWhatItMadeForTheNextOneOrTheRelease) {
  Open();
  if (HasFatalFailure()) return;
  vktest::Seam& s = TheSeam();
  struct Case {
    const char* function;
    const char* want;
  } cases[] = {
      {"vkCreateSwapchainKHR", "vulkan: vkCreateSwapchainKHR: error -3"},
      {"vkCreateImageView", "vulkan: vkCreateImageView: error -3"},
      {"vkCreateFramebuffer", "vulkan: vkCreateFramebuffer: error -3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The second of its calls in this refresh (the first for the swapchain).
    int nth = s.calls[c.function] + (std::string(c.function) == "vkCreateSwapchainKHR" ? 1 : 2);
    s.fail[c.function] = {nth, kInjected};
    auto refreshed = ctx_->Refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().Text(), c.want);
    auto target = ctx_->RenderTarget();
    ASSERT_FALSE(target);
    EXPECT_TRUE(target.error().Is(kErrOutOfDate)) << target.error().Text();
    ASSERT_TRUE(ctx_->Refresh());
    ASSERT_TRUE(Frame());
    ExpectEmptyValidationLog("after the next refresh");
  }
  // A failed refresh right before the release.
  s.fail["vkCreateFramebuffer"] = {s.calls["vkCreateFramebuffer"] + 2, kInjected};
  ASSERT_FALSE(ctx_->Refresh());
}

// The check above can fail: a semaphore left alive when its device goes is reported. (A leaked
// surface would be reported too, but its memory belongs to the Vulkan loader and would stay leaked
// under the address sanitizer; the semaphore's belongs to lavapipe and the layer.)
TEST(ValidationObjectTrackingTest, ASemaphoreLeftAliveIsReported) {
  vktest::InstallSeam();
  vktest::ResetSeam();
  auto instance = vktest::NewInstance();
  ASSERT_TRUE(instance) << instance.error().Text();
  auto choice = vk::ChoosePhysicalDeviceAdmittingCPU(*instance, VK_NULL_HANDLE);
  ASSERT_TRUE(choice) << choice.error().Text();
  auto device = vk::CreateDeviceAndQueue(choice->device, choice->queue_family, {});
  ASSERT_TRUE(device) << device.error().Text();
  auto semaphore = vk::CreateSemaphore(*device);
  ASSERT_TRUE(semaphore) << semaphore.error().Text();
  vk::DestroyDevice(*device);
  vk::DestroyInstance(*instance);
  std::string log = gputest::VulkanValidation::TakeLog();
  EXPECT_NE(log.find("VkSemaphore"), std::string::npos) << log;
  EXPECT_NE(log.find("Validation Error"), std::string::npos) << log;
}

// On X11 the Vulkan constructor is registered but never tried: the driver's NewContext knows only
// EGL.
TEST(X11DriverTest, TriesOnlyEGL) {
  std::string err;
  auto xvfb = zorvik::testing::XvfbServer::Start(&err);
  ASSERT_TRUE(xvfb) << err;
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  gpu::driver::RegisterBackends();
  SetWaylandDriver({});
  SetX11Driver(&x11::NewWindow);
  RegisterContexts();
  x11::SetContextConstructor({});
  bool vulkan_called = false;
  x11::SetVulkanContextConstructor([&](_XDisplay*, unsigned long, std::function<image::Point()>) {
    vulkan_called = true;
    return Result<std::unique_ptr<GPUContext>>(Fail("never"));
  });
  std::optional<Error> destroyed;
  {
    app::Window w;
    op::Ops ops;
    for (bool done = false; !done;) {
      Event e = w.Event();
      if (auto* d = std::get_if<DestroyEvent>(&e)) {
        destroyed = d->Err;
        done = true;
      }
      if (auto* f = std::get_if<FrameEvent>(&e)) {
        NewContext(ops, *f);
        f->Frame(ops);
      }
    }
  }
  ASSERT_TRUE(destroyed.has_value());
  EXPECT_EQ(destroyed->Text(), "x11: no available GPU backends");
  EXPECT_FALSE(vulkan_called);
  x11::SetVulkanContextConstructor({});
  SetX11Driver({});
  // RegisterContexts set the Wayland ones too; the Wayland driver's own again.
  wayland::SetEGLContextConstructor([](wayland::EGLWindowHost& w) { return wayland::NewWaylandEGLContext(w); });
  wayland::SetVulkanContextConstructor({});
}

}  // namespace
}  // namespace teglo::app::vulkan
