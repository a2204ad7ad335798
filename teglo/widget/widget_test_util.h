// For the widget tests: the real renderer on llvmpipe (an sRGB pbuffer of the headless EGL kit)
// drawing a finished operation list over white, read back top-down.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/image/image.h"
#include "teglo/op/ops.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::widgettest {

class Renderer {
 public:
  ~Renderer() {
    if (gpu_) gpu_->Release();
  }
  // The context and the renderer for a w × h picture; false (with a test failure) when either fails.
  ::testing::AssertionResult Open(int w, int h) {
    auto egl =
        gputest::HeadlessEgl::New({.surface = gputest::HeadlessEgl::Surface::kSRGB, .width = w, .height = h});
    if (!egl) return ::testing::AssertionFailure() << egl.error().Text();
    egl_ = std::move(*egl);
    if (auto s = egl_->MakeCurrent(); !s) return ::testing::AssertionFailure() << s.error().Text();
    gpu::driver::RegisterBackends();
    auto g = gpu::New(egl_->API());
    if (!g) return ::testing::AssertionFailure() << g.error().Text();
    gpu_ = std::move(*g);
    return ::testing::AssertionSuccess();
  }
  image::RGBAImage Draw(const op::Ops& ops) {
    gpu_->Clear({255, 255, 255, 255});
    auto target = egl_->RenderTarget();
    EXPECT_TRUE(target.has_value());
    auto s = gpu_->Frame(ops, *target, {egl_->Width(), egl_->Height()});
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    egl_->ExpectNoErrors("frame");
    return egl_->ReadSurface();
  }

 private:
  std::unique_ptr<gputest::HeadlessEgl> egl_;
  std::unique_ptr<gpu::GPU> gpu_;
};

// Every channel within tol (the renderers' rounding).
inline bool Near(image::RGBA a, image::RGBA b, int tol = 2) {
  return std::abs(a.R - b.R) <= tol && std::abs(a.G - b.G) <= tol && std::abs(a.B - b.B) <= tol &&
         std::abs(a.A - b.A) <= tol;
}

}  // namespace teglo::widgettest
