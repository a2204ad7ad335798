/*
 * Opens an OpenGL ES context on Mesa's surfaceless EGL display for tests. New gets the display and
 * initialises it under a process-wide user count. It then chooses an RGBA8 config and creates an
 * ES 3 context, or ES 2 if that fails, with debug output, plus an optional pbuffer. MakeCurrent
 * binds the context and, on its first success, installs a GL_KHR_debug callback that logs into
 * State. ExpectNoErrors and TakeDebugMessages empty that log. Release undoes New, and the last
 * user terminates the display.
 */
#include "testing/gpu/headless_egl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "testing/gpu/keep_loaded.h"

namespace teglo::gputest {

struct HeadlessEgl::State {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  EGLSurface surface = EGL_NO_SURFACE;
  bool surfaceless_ok = false;
  // Set on the first successful MakeCurrent, even when GL_KHR_debug is absent, so the callback is
  // looked up only once.
  bool debug_installed = false;
  // The debug log; GL may call back from its own threads, so it is locked.
  mutable std::mutex mu;
  mutable std::vector<std::string> messages;
  mutable int errors = 0;
};

namespace {

// The surfaceless display is one per process; eglInitialize does not count its users, so the
// contexts share one initialisation and the last one to go terminates it.
std::mutex display_mu;
int display_users = 0;

void GL_APIENTRY OnDebugMessage(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                const GLchar* message, const void* user) {
  auto* st = static_cast<const HeadlessEgl::State*>(user);
  // A negative length means the message is NUL-terminated.
  std::string text(message, length >= 0 ? static_cast<size_t>(length) : std::strlen(message));
  std::lock_guard lock(st->mu);
  st->messages.push_back(
      fmt::format("source 0x{:x} type 0x{:x} id {} severity 0x{:x}: {}", source, type, id, severity, text));
  // Every message is logged, but only error-type ones make ExpectNoErrors fail.
  if (type == GL_DEBUG_TYPE_ERROR_KHR) ++st->errors;
}

// Matches whole space-separated names only: "GL_KHR_debug" is not found in "GL_KHR_debug_output
// GL_OES_x". A null list has no extensions.
bool HasExtension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view all(list);
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find(' ', at);
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

HeadlessEgl::HeadlessEgl(Options options) : options_(options), state_(std::make_unique<State>()) {}

HeadlessEgl::~HeadlessEgl() { Release(); }

Result<std::unique_ptr<HeadlessEgl>> HeadlessEgl::New(Options options) {
  // Any failure after eglInitialize returns through egl's destructor, whose Release destroys what
  // was made and gives back this user's count.
  std::unique_ptr<HeadlessEgl> egl(new HeadlessEgl(options));
  State& st = *egl->state_;
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) return Fail("egl: no eglGetPlatformDisplayEXT");
  st.display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (st.display == EGL_NO_DISPLAY) {
    return Fail(fmt::format("egl: no surfaceless display (0x{:x})", eglGetError()));
  }
  {
    std::lock_guard lock(display_mu);
    if (eglInitialize(st.display, nullptr, nullptr) != EGL_TRUE) {
      // Clearing the display keeps Release from giving back a count that was never taken.
      st.display = EGL_NO_DISPLAY;
      return Fail(fmt::format("egl: eglInitialize failed (0x{:x})", eglGetError()));
    }
    // eglTerminate would unload the driver eglInitialize just loaded; it stays (keep_loaded.h).
    if (display_users == 0) KeepLoadedModules();
    ++display_users;
  }
  const char* extensions = eglQueryString(st.display, EGL_EXTENSIONS);
  st.surfaceless_ok = HasExtension(extensions, "EGL_KHR_surfaceless_context");
  if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return Fail("egl: no OpenGL ES API");

  bool pbuffer = options.surface != Surface::kNone;
  // With no pbuffer wanted, the surface type is 0, so a config is accepted whatever surfaces it
  // supports.
  const EGLint config_attribs[] = {EGL_SURFACE_TYPE,
                                   pbuffer ? EGL_PBUFFER_BIT : 0,
                                   EGL_RED_SIZE,
                                   8,
                                   EGL_GREEN_SIZE,
                                   8,
                                   EGL_BLUE_SIZE,
                                   8,
                                   EGL_ALPHA_SIZE,
                                   8,
                                   EGL_RENDERABLE_TYPE,
                                   EGL_OPENGL_ES2_BIT,
                                   EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (eglChooseConfig(st.display, config_attribs, &config, 1, &count) != EGL_TRUE || count == 0) {
    return Fail(fmt::format("egl: no RGBA8 config (0x{:x})", eglGetError()));
  }
  // OpenGL ES 3 where the driver has it (Mesa then gives 3.2), else 2. A debug context, so that
  // GL_KHR_debug reports every error as it happens.
  for (EGLint major : {3, 2}) {
    const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, major, EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE,
                                      EGL_NONE};
    // The first major version the driver accepts is kept.
    st.context = eglCreateContext(st.display, config, EGL_NO_CONTEXT, context_attribs);
    if (st.context != EGL_NO_CONTEXT) break;
  }
  if (st.context == EGL_NO_CONTEXT) {
    return Fail(fmt::format("egl: eglCreateContext failed (0x{:x})", eglGetError()));
  }
  if (pbuffer) {
    const EGLint surface_attribs[] = {
        EGL_WIDTH,
        options.width,
        EGL_HEIGHT,
        options.height,
        EGL_GL_COLORSPACE_KHR,
        options.surface == Surface::kSRGB ? EGL_GL_COLORSPACE_SRGB_KHR : EGL_GL_COLORSPACE_LINEAR_KHR,
        EGL_NONE};
    st.surface = eglCreatePbufferSurface(st.display, config, surface_attribs);
    if (st.surface == EGL_NO_SURFACE) {
      return Fail(fmt::format("egl: eglCreatePbufferSurface failed (0x{:x})", eglGetError()));
    }
  }
  return egl;
}

driver::API HeadlessEgl::API() const {
  return driver::OpenGL{.es = false, .context = nullptr, .shared = false};
}

Result<driver::RenderTarget> HeadlessEgl::RenderTarget() const {
  return driver::RenderTarget(driver::OpenGLRenderTarget{.v = 0});
}

Status HeadlessEgl::MakeCurrent() {
  State& st = *state_;
  // Without a surface, the context can only be made current through the surfaceless extension.
  if (st.surface == EGL_NO_SURFACE && !st.surfaceless_ok) {
    return Fail("no surface created yet EGL_KHR_surfaceless_context is not supported");
  }
  if (eglMakeCurrent(st.display, st.surface, st.surface, st.context) != EGL_TRUE) {
    return Fail(fmt::format("eglMakeCurrent error 0x{:x}", eglGetError()));
  }
  if (!st.debug_installed) {
    st.debug_installed = true;
    auto callback =
        reinterpret_cast<PFNGLDEBUGMESSAGECALLBACKKHRPROC>(eglGetProcAddress("glDebugMessageCallbackKHR"));
    // This needs a current context, which is why the callback is installed here and not in New.
    const char* gl_extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (callback != nullptr && HasExtension(gl_extensions, "GL_KHR_debug")) {
      // Synchronous output runs the callback on the calling thread, inside the GL call that caused
      // the message.
      glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS_KHR);
      glEnable(GL_DEBUG_OUTPUT_KHR);
      callback(OnDebugMessage, state_.get());
    }
  }
  return {};
}

Status HeadlessEgl::Present() {
  State& st = *state_;
  // Surfaceless contexts draw only into framebuffer objects, so there is nothing to swap.
  if (st.surface == EGL_NO_SURFACE) return {};
  if (eglSwapBuffers(st.display, st.surface) != EGL_TRUE) {
    return Fail(fmt::format("eglSwapBuffers failed ({:x})", eglGetError()));
  }
  return {};
}

void HeadlessEgl::Release() {
  State& st = *state_;
  // A second call, or one after New failed before initialising, does nothing.
  if (st.display == EGL_NO_DISPLAY) return;
  // The context is unbound only if it is current on this thread.
  if (eglGetCurrentContext() == st.context) {
    eglMakeCurrent(st.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  if (st.surface != EGL_NO_SURFACE) eglDestroySurface(st.display, st.surface);
  if (st.context != EGL_NO_CONTEXT) eglDestroyContext(st.display, st.context);
  st.surface = EGL_NO_SURFACE;
  st.context = EGL_NO_CONTEXT;
  {
    std::lock_guard lock(display_mu);
    if (--display_users == 0) {
      eglTerminate(st.display);
      eglReleaseThread();
    }
  }
  st.display = EGL_NO_DISPLAY;
}

std::string HeadlessEgl::Version() const {
  const auto* v = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  return v != nullptr ? v : "";
}

int HeadlessEgl::Major() const {
  // "OpenGL ES N.M ..."
  std::string v = Version();
  constexpr std::string_view kPrefix = "OpenGL ES ";
  if (v.rfind(kPrefix, 0) != 0 || v.size() <= kPrefix.size()) return 0;
  // The digit after the prefix: "OpenGL ES 3.2" gives 3; any string without the prefix gives 0.
  return v[kPrefix.size()] - '0';
}

bool HeadlessEgl::HasSurface() const { return state_->surface != EGL_NO_SURFACE; }

image::RGBAImage HeadlessEgl::ReadPixels(image::Rectangle r, int height) const {
  image::RGBAImage img(image::Rect(0, 0, r.Dx(), r.Dy()));
  auto w = static_cast<size_t>(r.Dx());
  auto h = static_cast<size_t>(r.Dy());
  std::vector<uint8_t> raw(w * h * 4);
  // Rows are w*4 bytes, always a multiple of 4, so with this alignment raw is tightly packed.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  // GL counts rows from the bottom: with height 64 and r spanning rows 10 to 20, reading starts at
  // GL row 44 for 10 rows.
  glReadPixels(static_cast<GLint>(r.Min.X), static_cast<GLint>(height - r.Max.Y), static_cast<GLsizei>(w),
               static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  auto pix = img.Pix();
  for (size_t y = 0; y < h; ++y) {
    // Image row y comes from raw row h-1-y, which turns the bottom-up rows upright.
    std::memcpy(pix.data() + y * img.Stride(), raw.data() + (h - 1 - y) * w * 4, w * 4);
  }
  return img;
}

image::RGBAImage HeadlessEgl::ReadSurface() const {
  return ReadPixels(image::Rect(0, 0, options_.width, options_.height), options_.height);
}

void HeadlessEgl::ExpectNoErrors(const std::string& where) const {
  std::string errors;
  // GL can hold several error flags, so the loop reads until none remain.
  for (GLenum err = glGetError(); err != GL_NO_ERROR; err = glGetError()) {
    errors += fmt::format(" 0x{:x}", err);
  }
  std::lock_guard lock(state_->mu);
  if (!errors.empty() || state_->errors > 0) {
    std::string text = "GL errors" + (where.empty() ? std::string() : " at " + where) + ":" + errors;
    for (const auto& m : state_->messages) text += "; GL_KHR_debug: " + m;
    ADD_FAILURE() << text;
  }
  // Count and log are cleared whether or not the check failed, so each check sees only what came
  // after the last one.
  state_->errors = 0;
  state_->messages.clear();
}

std::vector<std::string> HeadlessEgl::TakeDebugMessages() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  out.swap(state_->messages);
  // The error count is cleared with the messages, so a later ExpectNoErrors does not report errors
  // whose messages were already taken.
  state_->errors = 0;
  return out;
}

Status KeepEglDriverLoaded() {
  // The windows of the tests that call this meet Mesa's first suppressed race in their first
  // frames; the runtime's one-time reading is done here, before them.
  ReadDebugInfoForReports();
  // A function-local static is built once, even across threads; every later call returns the first
  // outcome and keeps that context alive until exit.
  static const Result<std::unique_ptr<HeadlessEgl>> held = HeadlessEgl::New();
  if (!held) return Fail(held.error());
  return {};
}

}  // namespace teglo::gputest
