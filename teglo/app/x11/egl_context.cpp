// The GPU context of an X11 window: EGL on the X display, a window surface on the X window.
#include <memory>

#include "teglo/app/egl/egl.h"
#include "teglo/app/x11/x11.h"

namespace teglo::app::x11 {
namespace {

class X11EGLContext final : public GPUContext {
 public:
  explicit X11EGLContext(std::unique_ptr<egl::Context> ctx) : ctx_(std::move(ctx)) {}
  ~X11EGLContext() override { ctx_->Release(); }

  gpu::driver::API API() override { return ctx_->API(); }
  Status Lock() override { return ctx_->MakeCurrent(); }
  Status Present() override { return ctx_->Present(); }
  // The X server resizes the surface with the window.
  Status Refresh() override { return {}; }
  void Release() override { ctx_->Release(); }
  Result<gpu::driver::RenderTarget> RenderTarget() override { return ctx_->RenderTarget(); }
  void Unlock() override { ctx_->ReleaseCurrent(); }

 private:
  std::unique_ptr<egl::Context> ctx_;
};

}  // namespace

Result<std::unique_ptr<GPUContext>> NewEGLContext(_XDisplay* display, unsigned long window) {
  auto ctx = egl::Context::New(egl::Platform::kX11, display);
  if (!ctx) return std::unexpected(ctx.error());
  if (auto st = (*ctx)->CreateSurface(window); !st) {
    (*ctx)->Release();
    return std::unexpected(st.error());
  }
  if (auto st = (*ctx)->MakeCurrent(); !st) {
    (*ctx)->Release();
    return std::unexpected(st.error());
  }
  (*ctx)->EnableVSync(true);
  (*ctx)->ReleaseCurrent();
  return std::make_unique<X11EGLContext>(std::move(*ctx));
}

}  // namespace teglo::app::x11
