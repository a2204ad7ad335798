#include "teglo/app/wayland/egl_context.h"

#include <wayland-client-core.h>
#include <wayland-egl.h>

#include <mutex>
#include <optional>

namespace teglo::app::wayland {
namespace {

class WaylandEGLContext final : public GPUContext {
 public:
  WaylandEGLContext(EGLWindowHost& win, std::unique_ptr<egl::Context> ctx) : win_(win), ctx_(std::move(ctx)) {}
  ~WaylandEGLContext() override { Release(); }

  // Wraps the window's surface in a native EGL window of its size, makes the EGL surface on it,
  // turns vsync off once while current (frames are paced by the window's frame callbacks, not by
  // eglSwapBuffers), and lets the window resize the native window as it resizes. Whatever was
  // made before a failure is undone by Release, which the destructor calls.
  Status Init() {
    wl_surface* surface = win_.Surface();
    if (surface == nullptr) return Fail("wayland: no surface");
    egl_win_ = wl_egl_window_create(surface, win_.WidthPx(), win_.HeightPx());
    if (egl_win_ == nullptr) return Fail("wayland: wl_egl_window_create failed");
    TEGLO_TRY(ctx_->CreateSurface(reinterpret_cast<uintptr_t>(egl_win_)));
    TEGLO_TRY(ctx_->MakeCurrent());
    ctx_->EnableVSync(false);
    ctx_->ReleaseCurrent();
    wl_egl_window* native = egl_win_;
    win_.SetEGLResize([native](int width, int height) { wl_egl_window_resize(native, width, height, 0, 0); });
    resize_set_ = true;
    return {};
  }

  gpu::driver::API API() override { return ctx_->API(); }
  Status Lock() override { return ctx_->MakeCurrent(); }
  void Unlock() override { ctx_->ReleaseCurrent(); }
  Status Refresh() override {
    if (win_.Surface() == nullptr || egl_win_ == nullptr) return Fail("wayland: no surface");
    wl_egl_window_resize(egl_win_, win_.WidthPx(), win_.HeightPx(), 0, 0);
    return {};
  }
  Result<gpu::driver::RenderTarget> RenderTarget() override { return ctx_->RenderTarget(); }
  Status Present() override { return ctx_->Present(); }
  void Release() override {
    // The EGL surface goes before the native window it was made on.
    ctx_->Release();
    if (egl_win_ != nullptr) {
      if (resize_set_) win_.SetEGLResize(nullptr);
      resize_set_ = false;
      wl_egl_window_destroy(egl_win_);
      egl_win_ = nullptr;
    }
  }

 private:
  EGLWindowHost& win_;
  std::unique_ptr<egl::Context> ctx_;
  wl_egl_window* egl_win_ = nullptr;
  bool resize_set_ = false;
};

// The constructors a window's NewContext tries, EGL first.
struct ContextConstructors {
  std::mutex mu;
  ContextConstructor egl = [](EGLWindowHost& win) { return NewWaylandEGLContext(win); };
  ContextConstructor vulkan;
};

ContextConstructors& Constructors() {
  static ContextConstructors c;
  return c;
}

}  // namespace

void SetEGLContextConstructor(ContextConstructor ctor) {
  std::lock_guard lock(Constructors().mu);
  Constructors().egl = std::move(ctor);
}

void SetVulkanContextConstructor(ContextConstructor ctor) {
  std::lock_guard lock(Constructors().mu);
  Constructors().vulkan = std::move(ctor);
}

Result<std::unique_ptr<GPUContext>> NewContext(EGLWindowHost& win) {
  ContextConstructor tried[2];
  {
    std::lock_guard lock(Constructors().mu);
    tried[0] = Constructors().egl;
    tried[1] = Constructors().vulkan;
  }
  std::optional<Error> last;
  for (const ContextConstructor& ctor : tried) {
    if (!ctor) continue;
    auto ctx = ctor(win);
    if (ctx) return ctx;
    last = std::move(ctx).error();
  }
  if (last) return Fail(std::move(*last));
  return Fail("wayland: no available GPU backends");
}

Result<std::unique_ptr<GPUContext>> NewWaylandEGLContext(EGLWindowHost& win, egl::Calls& calls) {
  TEGLO_TRY_ASSIGN(auto ctx, egl::Context::New(egl::Platform::kWayland, win.Display(), calls));
  auto c = std::make_unique<WaylandEGLContext>(win, std::move(ctx));
  // On failure the context's destructor releases what Init made.
  TEGLO_TRY(c->Init());
  return c;
}

}  // namespace teglo::app::wayland
