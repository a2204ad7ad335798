// The EGL layer the Wayland and X11 window drivers share: an OpenGL ES context on the window
// system's EGL display, with one window surface.
//
// Context::New opens the display through eglGetPlatformDisplay with the window system named (so it
// is right even when both WAYLAND_DISPLAY and DISPLAY are set), initialises it and picks the config
// and the context version; CreateSurface puts a window surface on a native window, in sRGB where
// the display offers it. The decisions (sRGB, config attributes, surface attributes, the context
// versions tried) are plain functions so their tables can be checked without a display.
//
// Every EGL call goes through Calls, whose virtual members call libEGL; a test derives from it
// to count what was made and released, or to fail one call.
//
// Threads: a context runs on its window's event-loop thread; it is current only there.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/gpu/driver/driver.h"

namespace teglo::app::egl {

// EGL's handle types without its headers (they pull in window-system headers).
using Display = void*;
using Config = void*;
using ContextHandle = void*;
using Surface = void*;
using Int = int32_t;

// The window system whose display the context is made on. kSurfaceless is Mesa's display without
// a window system (contexts and framebuffer objects, no window surfaces).
enum class Platform : uint8_t { kWayland, kX11, kSurfaceless };

// The EGL extension list split at single spaces.
std::vector<std::string> SplitExtensions(std::string_view list);
bool HasExtension(std::span<const std::string> extensions, std::string_view name);

// Whether window surfaces are made in sRGB: always from EGL 1.5 on (or any 2.x), else only with
// EGL_KHR_gl_colorspace.
bool WantsSRGB(int major, int minor, std::span<const std::string> extensions);
// The config attributes: ES2-renderable window configs with 8-bit red, green and blue and no
// caveat, with 8-bit alpha when sRGB; EGL_NONE-terminated.
std::vector<Int> ConfigAttributes(bool srgb);
// The window surface attributes: the sRGB colour space when sRGB; EGL_NONE-terminated.
std::vector<Int> SurfaceAttributes(bool srgb);
// The OpenGL ES client versions tried in order.
inline constexpr int kContextVersions[] = {3, 2};

// The EGL calls the layer makes. The members call libEGL; override one to count or fail it.
class Calls {
 public:
  virtual ~Calls() = default;
  virtual Display GetPlatformDisplay(Platform platform, void* native_display);
  virtual bool Initialize(Display d, Int* major, Int* minor);
  virtual Int GetError();
  virtual const char* QueryExtensions(Display d);
  virtual bool ChooseConfig(Display d, const Int* attribs, Config* config, Int* count);
  virtual bool GetConfigAttrib(Display d, Config c, Int attribute, Int* value);
  virtual ContextHandle CreateContext(Display d, Config c, const Int* attribs);
  virtual Surface CreateWindowSurface(Display d, Config c, uintptr_t native_window, const Int* attribs);
  virtual bool MakeCurrent(Display d, Surface draw, Surface read, ContextHandle ctx);
  virtual bool SwapBuffers(Display d, Surface s);
  virtual bool SwapInterval(Display d, Int interval);
  virtual bool WaitClient();
  virtual bool DestroySurface(Display d, Surface s);
  virtual bool DestroyContext(Display d, ContextHandle ctx);
  virtual bool Terminate(Display d);

  // The calls to libEGL itself.
  static Calls& Real();
};

class Context {
 public:
  // The display for the native display (a wl_display* or an X Display*), falling back to the
  // platform's default display; initialised, with a config and an OpenGL ES 3 (else 2) context,
  // no surface. Errors: "eglGetDisplay failed: 0x…", "eglInitialize failed: 0x…",
  // "eglChooseConfig failed: 0x…", "eglChooseConfig returned no configs", "newContext:
  // eglGetConfigAttrib for _EGL_NATIVE_VISUAL_ID failed", "eglCreateContext failed: 0x…". What was
  // made before a failure is released. calls outlives the context.
  static Result<std::unique_ptr<Context>> New(Platform platform, void* native_display,
                                              Calls& calls = Calls::Real());
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Releases the surface and the context and terminates the display; repeatable.
  void Release();
  // Swaps the surface's buffers: "eglSwapBuffers failed (<code>)".
  Status Present();
  // The default framebuffer.
  gpu::driver::RenderTarget RenderTarget() const;
  // OpenGL with every field zero.
  gpu::driver::API API() const;
  // Waits for the client's GL work, releases the context from the thread and destroys the surface.
  void ReleaseSurface();
  // The config's native visual id; 0 without a config.
  int VisualID() const { return visual_id_; }
  // A window surface on the native window (a wl_egl_window* or an X window id), in sRGB while
  // that is on; a failed sRGB surface switches sRGB off for good and is made again without it.
  // Error: "newContext: eglCreateWindowSurface failed 0x… (sRGB=…)".
  Status CreateSurface(uintptr_t native_window);
  void ReleaseCurrent();
  // "no surface created yet EGL_KHR_surfaceless_context is not supported" or
  // "eglMakeCurrent error 0x…".
  Status MakeCurrent();
  void EnableVSync(bool on);

  bool SRGB() const { return srgb_; }
  bool Surfaceless() const { return surfaceless_; }
  bool HasSurface() const { return surface_ != nullptr; }
  bool HasConfig() const { return config_ != nullptr; }
  // The client version the context was made with (3 or 2).
  int ClientVersion() const { return client_version_; }

 private:
  explicit Context(Calls& calls) : calls_(calls) {}

  Calls& calls_;
  Display display_ = nullptr;
  Config config_ = nullptr;
  ContextHandle ctx_ = nullptr;
  int visual_id_ = 0;
  bool srgb_ = false;
  bool surfaceless_ = false;
  int client_version_ = 0;
  Surface surface_ = nullptr;
};

}  // namespace teglo::app::egl
