// CountingCalls: the EGL layer's real calls, counted, with failures and answers a test chooses.
// For the EGL layer's tests and the window drivers' GPU context tests. The driver a display it
// initialises loads stays loaded for the rest of the run.
#pragma once

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "teglo/app/egl/egl.h"
#include "testing/gpu/keep_loaded.h"

namespace teglo::app::egl {

inline std::vector<Int> Copy(const Int* attribs) {
  std::vector<Int> v;
  for (; *attribs != EGL_NONE; attribs += 2) v.insert(v.end(), {attribs[0], attribs[1]});
  v.push_back(EGL_NONE);
  return v;
}

// The real calls, counted, with failures and answers a test chooses.
class CountingCalls : public Calls {
 public:
  // Failures and overrides.
  bool no_display = false;
  bool fail_initialize = false;
  std::optional<std::pair<Int, Int>> version;
  std::optional<std::string> extensions;
  bool fail_choose = false;
  bool zero_configs = false;
  bool fail_config_attrib = false;
  std::set<int> failing_context_versions;
  int fail_srgb_surfaces = 0;  // this many sRGB window surfaces fail
  bool fail_surfaces = false;  // every window surface fails
  Int fake_error = 0x3003;     // EGL_BAD_ALLOC, reported for the injected failures

  // What happened.
  int displays_initialized = 0;
  int terminated = 0;
  int contexts_made = 0;
  int contexts_destroyed = 0;
  int surfaces_made = 0;
  int surfaces_destroyed = 0;
  int get_display_calls = 0;
  std::vector<Int> config_attribs;
  std::vector<int> context_versions_tried;
  std::vector<std::vector<Int>> surface_attribs;
  std::vector<Int> swap_intervals;

  Display GetPlatformDisplay(Platform platform, void* native_display) override {
    ++get_display_calls;
    platform_ = platform;
    if (no_display) return EGL_NO_DISPLAY;
    return Calls::GetPlatformDisplay(platform, native_display);
  }
  bool Initialize(Display d, Int* major, Int* minor) override {
    if (fail_initialize) return Injected();
    if (!Calls::Initialize(d, major, minor)) return false;
    // The display has just loaded Mesa's driver, which its eglTerminate would unload with the
    // allocations the driver's globals still hold; it stays loaded (testing/gpu/keep_loaded.h).
    gputest::KeepLoadedModules();
    ++displays_initialized;
    if (version) std::tie(*major, *minor) = *version;
    return true;
  }
  Int GetError() override {
    Int real = Calls::GetError();
    if (injected_) {
      injected_ = false;
      return fake_error;
    }
    return real;
  }
  const char* QueryExtensions(Display d) override {
    return extensions ? extensions->c_str() : Calls::QueryExtensions(d);
  }
  bool ChooseConfig(Display d, const Int* attribs, Config* config, Int* count) override {
    config_attribs = Copy(attribs);
    if (fail_choose) return Injected();
    // Mesa's surfaceless display has no window configs; the same config for pbuffers stands in,
    // so that the context is made with a config as on a window system.
    std::vector<Int> real = config_attribs;
    for (size_t i = 0; i + 1 < real.size(); i += 2) {
      if (real[i] == EGL_SURFACE_TYPE && platform_ == Platform::kSurfaceless) real[i + 1] = EGL_PBUFFER_BIT;
    }
    if (!Calls::ChooseConfig(d, real.data(), config, count)) return false;
    if (zero_configs) *count = 0;
    return true;
  }
  bool GetConfigAttrib(Display d, Config c, Int attribute, Int* value) override {
    if (fail_config_attrib) return Injected();
    return Calls::GetConfigAttrib(d, c, attribute, value);
  }
  ContextHandle CreateContext(Display d, Config c, const Int* attribs) override {
    EXPECT_EQ(attribs[0], EGL_CONTEXT_CLIENT_VERSION);
    context_versions_tried.push_back(attribs[1]);
    if (failing_context_versions.contains(attribs[1])) {
      Injected();
      return EGL_NO_CONTEXT;
    }
    ContextHandle ctx = Calls::CreateContext(d, c, attribs);
    if (ctx != EGL_NO_CONTEXT) ++contexts_made;
    return ctx;
  }
  Surface CreateWindowSurface(Display d, Config c, uintptr_t native_window, const Int* attribs) override {
    surface_attribs.push_back(Copy(attribs));
    if (fail_surfaces || (attribs[0] == EGL_GL_COLORSPACE_KHR && fail_srgb_surfaces > 0)) {
      if (!fail_surfaces) --fail_srgb_surfaces;
      Injected();
      return EGL_NO_SURFACE;
    }
    Surface s = Calls::CreateWindowSurface(d, c, native_window, attribs);
    if (s != EGL_NO_SURFACE) ++surfaces_made;
    return s;
  }
  bool SwapInterval(Display d, Int interval) override {
    swap_intervals.push_back(interval);
    return Calls::SwapInterval(d, interval);
  }
  bool DestroySurface(Display d, Surface s) override {
    ++surfaces_destroyed;
    return Calls::DestroySurface(d, s);
  }
  bool DestroyContext(Display d, ContextHandle ctx) override {
    ++contexts_destroyed;
    return Calls::DestroyContext(d, ctx);
  }
  bool Terminate(Display d) override {
    ++terminated;
    return Calls::Terminate(d);
  }

  // Everything made is released and the display terminated once per initialisation.
  void ExpectAllReleased() const {
    EXPECT_EQ(contexts_destroyed, contexts_made);
    EXPECT_EQ(surfaces_destroyed, surfaces_made);
    EXPECT_EQ(terminated, displays_initialized);
  }

 private:
  bool Injected() {
    injected_ = true;
    return false;
  }
  bool injected_ = false;
  Platform platform_ = Platform::kWayland;
};

}  // namespace teglo::app::egl
