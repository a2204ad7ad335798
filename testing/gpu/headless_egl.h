// HeadlessEgl: an OpenGL ES context on Mesa's surfaceless EGL platform, for tests that render
// with llvmpipe without a display server or a GPU device node.
//
// It offers the operations a platform window's GPU context offers (API, RenderTarget,
// MakeCurrent, Present, Release) with their results, so it can stand behind the same interface;
// a pbuffer stands in for the window surface, linear or sRGB-encoded as a window surface may be.
// Without a pbuffer the context runs surfaceless and draws only into framebuffer objects.
//
// Test runs set LIBGL_ALWAYS_SOFTWARE=1 (llvmpipe even where a GPU exists) and keep Mesa's
// shader cache in the build tree (MESA_SHADER_CACHE_DIR); the ".es2" variant of a test binary adds
// MESA_GLES_VERSION_OVERRIDE=2.0, which makes the same context an OpenGL ES 2.0 one.
//
// One thread: the context is current on the thread that called MakeCurrent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/image/image.h"

namespace teglo::gputest {

namespace driver = teglo::gpu::driver;

class HeadlessEgl {
 public:
  enum class Surface { kNone, kLinear, kSRGB };
  struct Options {
    Surface surface = Surface::kNone;  // the pbuffer standing in for the window surface
    int width = 64;
    int height = 64;
  };

  // The context (OpenGL ES 3 where the driver offers it, else 2), and the pbuffer when asked.
  // Not current yet.
  static Result<std::unique_ptr<HeadlessEgl>> New(Options options);
  static Result<std::unique_ptr<HeadlessEgl>> New() { return New(Options{}); }
  ~HeadlessEgl();
  HeadlessEgl(const HeadlessEgl&) = delete;
  HeadlessEgl& operator=(const HeadlessEgl&) = delete;

  // The OpenGL record a window's EGL context hands the renderer: es false, no context, not shared.
  driver::API API() const;
  // Framebuffer 0, the surface's default framebuffer.
  Result<driver::RenderTarget> RenderTarget() const;
  // Makes the context (and the pbuffer, if any) current on the calling thread. Fails with "no
  // surface created yet EGL_KHR_surfaceless_context is not supported" or "eglMakeCurrent error
  // 0x<code>".
  Status MakeCurrent();
  // Swaps the surface's buffers ("eglSwapBuffers failed (<code>)"); nothing without a surface.
  Status Present();
  // Drops the context and surface; the destructor calls it.
  void Release();

  // GL_VERSION, e.g. "OpenGL ES 3.2 Mesa 22.3.6".
  std::string Version() const;
  // The major version of the current context: 3 or 2.
  int Major() const;
  bool HasSurface() const;
  int Width() const { return options_.width; }
  int Height() const { return options_.height; }

  // The rectangle r of the bound read framebuffer, which is height rows tall, as a top-down
  // image: GL counts rows from the bottom, so the rows are flipped.
  image::RGBAImage ReadPixels(image::Rectangle r, int height) const;
  // The whole pbuffer, top-down.
  image::RGBAImage ReadSurface() const;

  // Fails the running test (non-fatally) on a pending GL error or an error message of the
  // GL_KHR_debug log since the last check; where names the check in the failure text.
  void ExpectNoErrors(const std::string& where = "") const;
  // The GL_KHR_debug messages since the last call (every severity), then forgotten.
  std::vector<std::string> TakeDebugMessages() const;

  struct State;

 private:
  explicit HeadlessEgl(Options options);

  Options options_;
  std::unique_ptr<State> state_;
};

// Keeps Mesa's driver loaded for the rest of the run, through a headless context made by the first
// call and held until exit; later calls report the first one's outcome. For tests whose windows
// open EGL displays of their own: the driver is unloaded when the last display closes while its
// globals still hold a few small allocations, so LeakSanitizer would report them lost from a
// module it can no longer name (keep_loaded.h). Under ThreadSanitizer the first call also has the
// runtime read the debug information its reports need (ReadDebugInfoForReports), so the windows'
// first frames do not wait for it.
Status KeepEglDriverLoaded();

}  // namespace teglo::gputest
