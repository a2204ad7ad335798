// The headless EGL context standing behind a window's GPU context seam: a pbuffer of the
// window's size on Mesa's surfaceless EGL (llvmpipe) in place of a window surface, made current
// when the window locks it. Tests read the drawn surface back through Egl().
#pragma once

#include <memory>

#include "teglo/app/driver.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::testing {

class HeadlessWindowContext final : public app::GPUContext {
 public:
  // An sRGB pbuffer of width × height.
  static Result<std::unique_ptr<HeadlessWindowContext>> New(int width, int height);

  gpu::driver::API API() override { return egl_->API(); }
  Status Lock() override { return egl_->MakeCurrent(); }
  Status Present() override { return egl_->Present(); }
  // The pbuffer keeps its size.
  Status Refresh() override { return {}; }
  void Release() override { egl_->Release(); }
  Result<gpu::driver::RenderTarget> RenderTarget() override { return egl_->RenderTarget(); }
  // The context stays current on the loop thread.
  void Unlock() override {}

  gputest::HeadlessEgl& Egl() { return *egl_; }

 private:
  explicit HeadlessWindowContext(std::unique_ptr<gputest::HeadlessEgl> egl) : egl_(std::move(egl)) {}
  std::unique_ptr<gputest::HeadlessEgl> egl_;
};

}  // namespace teglo::testing
