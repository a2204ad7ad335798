/*
 * Implements the EGL layer: the sRGB and attribute decisions as plain functions, Calls as thin
 * forwards to libEGL that turn EGL_TRUE into true, and Context, which makes every EGL call through
 * the Calls it holds. New fills display_, config_ and ctx_ in that order, and CreateSurface,
 * MakeCurrent, Present and EnableVSync then work on them. Release undoes them surface first and is
 * what the destructor runs, so a New that returns early releases whatever it had made.
 */
#include "teglo/app/egl/egl.h"

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <fmt/format.h>

#include <algorithm>

namespace teglo::app::egl {

std::vector<std::string> SplitExtensions(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  // The loop runs while at <= size so that a name running to the end is taken, and empty pieces
  // from doubled or trailing spaces are skipped: "A  B " gives A and B, then at passes size and
  // the loop ends.
  while (at <= list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (end > at) out.emplace_back(list.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool HasExtension(std::span<const std::string> extensions, std::string_view name) {
  return std::ranges::find(extensions, name) != extensions.end();
}

bool WantsSRGB(int major, int minor, std::span<const std::string> extensions) {
  // minor >= 5 is tested without looking at major, so 1.5 and 1.6 qualify while 1.4 falls through
  // to the extension check.
  if (major > 1 || minor >= 5) return true;
  return HasExtension(extensions, "EGL_KHR_gl_colorspace");
}

std::vector<Int> ConfigAttributes(bool srgb) {
  // EGL_CONFIG_CAVEAT paired with EGL_NONE asks for configs without a caveat; the list is
  // attribute/value pairs, and the terminating EGL_NONE is added last so that the optional alpha
  // pair can go before it.
  std::vector<Int> a = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                        EGL_BLUE_SIZE,       8,                  EGL_GREEN_SIZE,   8,
                        EGL_RED_SIZE,        8,                  EGL_CONFIG_CAVEAT, EGL_NONE};
  if (srgb) {
    a.push_back(EGL_ALPHA_SIZE);
    a.push_back(8);
  }
  a.push_back(EGL_NONE);
  return a;
}

std::vector<Int> SurfaceAttributes(bool srgb) {
  std::vector<Int> a;
  if (srgb) {
    a.push_back(EGL_GL_COLORSPACE_KHR);
    a.push_back(EGL_GL_COLORSPACE_SRGB_KHR);
  }
  a.push_back(EGL_NONE);
  return a;
}

// libEGL.

Display Calls::GetPlatformDisplay(Platform platform, void* native_display) {
  EGLenum p = EGL_PLATFORM_WAYLAND_KHR;
  switch (platform) {
    case Platform::kWayland: p = EGL_PLATFORM_WAYLAND_KHR; break;
    case Platform::kX11: p = EGL_PLATFORM_X11_KHR; break;
    case Platform::kSurfaceless: p = EGL_PLATFORM_SURFACELESS_MESA; break;
  }
  return eglGetPlatformDisplay(p, native_display, nullptr);
}
bool Calls::Initialize(Display d, Int* major, Int* minor) { return eglInitialize(d, major, minor) == EGL_TRUE; }
Int Calls::GetError() { return eglGetError(); }
const char* Calls::QueryExtensions(Display d) { return eglQueryString(d, EGL_EXTENSIONS); }
bool Calls::ChooseConfig(Display d, const Int* attribs, Config* config, Int* count) {
  return eglChooseConfig(d, attribs, config, 1, count) == EGL_TRUE;
}
bool Calls::GetConfigAttrib(Display d, Config c, Int attribute, Int* value) {
  return eglGetConfigAttrib(d, c, attribute, value) == EGL_TRUE;
}
ContextHandle Calls::CreateContext(Display d, Config c, const Int* attribs) {
  return eglCreateContext(d, c, EGL_NO_CONTEXT, attribs);
}
Surface Calls::CreateWindowSurface(Display d, Config c, uintptr_t native_window, const Int* attribs) {
  return eglCreateWindowSurface(d, c, static_cast<EGLNativeWindowType>(native_window), attribs);
}
bool Calls::MakeCurrent(Display d, Surface draw, Surface read, ContextHandle ctx) {
  return eglMakeCurrent(d, draw, read, ctx) == EGL_TRUE;
}
bool Calls::SwapBuffers(Display d, Surface s) { return eglSwapBuffers(d, s) == EGL_TRUE; }
bool Calls::SwapInterval(Display d, Int interval) { return eglSwapInterval(d, interval) == EGL_TRUE; }
bool Calls::WaitClient() { return eglWaitClient() == EGL_TRUE; }
bool Calls::DestroySurface(Display d, Surface s) { return eglDestroySurface(d, s) == EGL_TRUE; }
bool Calls::DestroyContext(Display d, ContextHandle ctx) { return eglDestroyContext(d, ctx) == EGL_TRUE; }
bool Calls::Terminate(Display d) { return eglTerminate(d) == EGL_TRUE; }

Calls& Calls::Real() {
  // One shared instance, made on first use, for contexts that are given no Calls of their own.
  static Calls calls;
  return calls;
}

// The context.

Result<std::unique_ptr<Context>> Context::New(Platform platform, void* native_display, Calls& calls) {
  // Made before anything else so that every early return below frees it, and its destructor
  // releases what was made so far.
  std::unique_ptr<Context> c(new Context(calls));
  Display d = calls.GetPlatformDisplay(platform, native_display);
  if (d == EGL_NO_DISPLAY) d = calls.GetPlatformDisplay(platform, EGL_DEFAULT_DISPLAY);
  if (d == EGL_NO_DISPLAY) return Fail(fmt::format("eglGetDisplay failed: 0x{:x}", calls.GetError()));
  Int major = 0;
  Int minor = 0;
  if (!calls.Initialize(d, &major, &minor)) {
    return Fail(fmt::format("eglInitialize failed: 0x{:x}", calls.GetError()));
  }
  // From here on the destructor terminates the display and releases what else was made.
  c->display_ = d;
  const char* list = calls.QueryExtensions(d);
  std::vector<std::string> extensions = SplitExtensions(list != nullptr ? list : "");
  c->srgb_ = WantsSRGB(major, minor, extensions);
  std::vector<Int> attribs = ConfigAttributes(c->srgb_);
  Config config = nullptr;
  Int count = 0;
  if (!calls.ChooseConfig(d, attribs.data(), &config, &count)) {
    return Fail(fmt::format("eglChooseConfig failed: 0x{:x}", calls.GetError()));
  }
  // A count of zero is accepted only with EGL_KHR_no_config_context; the context is then made with
  // a null config, and visual_id_ stays 0.
  if (count == 0) {
    config = nullptr;
    if (!HasExtension(extensions, "EGL_KHR_no_config_context")) return Fail("eglChooseConfig returned no configs");
  }
  c->config_ = config;
  if (config != nullptr) {
    Int visual = 0;
    if (!calls.GetConfigAttrib(d, config, EGL_NATIVE_VISUAL_ID, &visual)) {
      return Fail("newContext: eglGetConfigAttrib for _EGL_NATIVE_VISUAL_ID failed");
    }
    c->visual_id_ = visual;
  }
  // Versions are tried in kContextVersions order and the first success wins; when all fail,
  // GetError reports the last attempt's error.
  for (int version : kContextVersions) {
    const Int context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, version, EGL_NONE};
    c->ctx_ = calls.CreateContext(d, config, context_attribs);
    if (c->ctx_ != EGL_NO_CONTEXT) {
      c->client_version_ = version;
      break;
    }
  }
  if (c->ctx_ == EGL_NO_CONTEXT) return Fail(fmt::format("eglCreateContext failed: 0x{:x}", calls.GetError()));
  // Recorded for MakeCurrent, which needs it to make the context current without a surface.
  c->surfaceless_ = HasExtension(extensions, "EGL_KHR_surfaceless_context");
  return c;
}

Context::~Context() { Release(); }

void Context::Release() {
  // The surface goes first, while display_ is still set, because releasing it makes calls on the
  // display.
  ReleaseSurface();
  // display_ is null after a first Release or after a New that failed before initialisation, which
  // makes any later call a no-op.
  if (display_ == nullptr) return;
  if (ctx_ != nullptr) {
    ReleaseCurrent();
    calls_.DestroyContext(display_, ctx_);
    ctx_ = nullptr;
  }
  calls_.Terminate(display_);
  display_ = nullptr;
}

Status Context::Present() {
  if (!calls_.SwapBuffers(display_, surface_)) {
    return Fail(fmt::format("eglSwapBuffers failed ({:x})", calls_.GetError()));
  }
  return {};
}

gpu::driver::RenderTarget Context::RenderTarget() const {
  return gpu::driver::RenderTarget(gpu::driver::OpenGLRenderTarget{.v = 0});
}

gpu::driver::API Context::API() const { return gpu::driver::OpenGL{}; }

void Context::ReleaseSurface() {
  if (surface_ == nullptr) return;
  // GL work still queued for the surface finishes before the surface is unbound and destroyed.
  calls_.WaitClient();
  ReleaseCurrent();
  calls_.DestroySurface(display_, surface_);
  surface_ = nullptr;
}

Status Context::CreateSurface(uintptr_t native_window) {
  std::vector<Int> attribs = SurfaceAttributes(srgb_);
  surface_ = calls_.CreateWindowSurface(display_, config_, native_window, attribs.data());
  // Only an sRGB attempt gets a second try; a failed plain surface is reported at once.
  if (surface_ == EGL_NO_SURFACE && srgb_) {
    // Some displays take the colour space in the config but not on this window; linear output it
    // is, for this and every later surface of the context.
    srgb_ = false;
    attribs = SurfaceAttributes(false);
    surface_ = calls_.CreateWindowSurface(display_, config_, native_window, attribs.data());
  }
  if (surface_ == EGL_NO_SURFACE) {
    // srgb_ holds its final value here, so a failed retry reports sRGB=false.
    return Fail(fmt::format("newContext: eglCreateWindowSurface failed 0x{:x} (sRGB={})", calls_.GetError(), srgb_));
  }
  return {};
}

void Context::ReleaseCurrent() {
  if (display_ != nullptr) calls_.MakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

Status Context::MakeCurrent() {
  // Without a surface the context can still be made current with EGL_NO_SURFACE for draw and read,
  // but only where the surfaceless extension was found.
  if (surface_ == nullptr && !surfaceless_) {
    return Fail("no surface created yet EGL_KHR_surfaceless_context is not supported");
  }
  if (!calls_.MakeCurrent(display_, surface_, surface_, ctx_)) {
    return Fail(fmt::format("eglMakeCurrent error 0x{:x}", calls_.GetError()));
  }
  return {};
}

// An interval of 1 ties swaps to the display's refresh and 0 unties them; the result of the call
// is ignored.
void Context::EnableVSync(bool on) { calls_.SwapInterval(display_, on ? 1 : 0); }

}  // namespace teglo::app::egl
