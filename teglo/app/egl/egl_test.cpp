#include "teglo/app/egl/egl.h"

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace teglo::app::egl {
namespace {

std::vector<Int> Terminated(std::vector<Int> v) {
  v.push_back(EGL_NONE);
  return v;
}

TEST(EglDecisionTest, ExtensionListIsSplitAtSpaces) {
  EXPECT_EQ(SplitExtensions("EGL_A EGL_B EGL_KHR_gl_colorspace"),
            (std::vector<std::string>{"EGL_A", "EGL_B", "EGL_KHR_gl_colorspace"}));
  EXPECT_EQ(SplitExtensions(""), std::vector<std::string>{});
  // Drivers end the list with a space; no empty names come out of it.
  EXPECT_EQ(SplitExtensions("EGL_A  EGL_B "), (std::vector<std::string>{"EGL_A", "EGL_B"}));
  std::vector<std::string> list = SplitExtensions("EGL_KHR_gl_colorspace_x EGL_B");
  EXPECT_FALSE(HasExtension(list, "EGL_KHR_gl_colorspace"));
  EXPECT_TRUE(HasExtension(list, "EGL_B"));
}

TEST(EglDecisionTest, SRGBByVersionOrColourSpaceExtension) {
  const std::vector<std::string> none;
  const std::vector<std::string> colorspace = {"EGL_EXT_x", "EGL_KHR_gl_colorspace"};
  struct Case {
    int major, minor;
    bool with_extension;
    bool want;
  } cases[] = {
      {1, 4, false, false}, {1, 4, true, true}, {1, 5, false, true}, {1, 6, false, true},
      {2, 0, false, true},  {1, 0, false, false}, {1, 3, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WantsSRGB(c.major, c.minor, c.with_extension ? colorspace : none), c.want)
        << c.major << "." << c.minor << " extension " << c.with_extension;
  }
}

TEST(EglDecisionTest, ConfigAndSurfaceAttributes) {
  const std::vector<Int> base = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                                 EGL_BLUE_SIZE,       8,                  EGL_GREEN_SIZE,   8,
                                 EGL_RED_SIZE,        8,                  EGL_CONFIG_CAVEAT, EGL_NONE};
  std::vector<Int> with_alpha = base;
  with_alpha.insert(with_alpha.end(), {EGL_ALPHA_SIZE, 8});
  EXPECT_EQ(ConfigAttributes(false), Terminated(base));
  EXPECT_EQ(ConfigAttributes(true), Terminated(with_alpha));
  EXPECT_EQ(SurfaceAttributes(false), (std::vector<Int>{EGL_NONE}));
  EXPECT_EQ(SurfaceAttributes(true),
            (std::vector<Int>{EGL_GL_COLORSPACE_KHR, EGL_GL_COLORSPACE_SRGB_KHR, EGL_NONE}));
}

std::vector<Int> Copy(const Int* attribs) {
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
    if (no_display) return EGL_NO_DISPLAY;
    return Calls::GetPlatformDisplay(platform, native_display);
  }
  bool Initialize(Display d, Int* major, Int* minor) override {
    if (fail_initialize) return Injected();
    if (!Calls::Initialize(d, major, minor)) return false;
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
      if (real[i] == EGL_SURFACE_TYPE) real[i + 1] = EGL_PBUFFER_BIT;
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
    if (attribs[0] == EGL_GL_COLORSPACE_KHR && fail_srgb_surfaces > 0) {
      --fail_srgb_surfaces;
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
};

// Real contexts on llvmpipe through Mesa's surfaceless display.
TEST(EglContextTest, SurfacelessContextIsMadeCurrentAndReleased) {
  CountingCalls calls;
  {
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    Context& c = **ctx;
    EXPECT_EQ(c.ClientVersion(), 3);
    EXPECT_EQ(calls.context_versions_tried, std::vector<int>{3});
    EXPECT_TRUE(c.Surfaceless());
    EXPECT_FALSE(c.HasSurface());
    EXPECT_TRUE(c.HasConfig());
    // Mesa's display is EGL 1.5: sRGB, so the config asks for alpha too.
    EXPECT_TRUE(c.SRGB());
    EXPECT_EQ(calls.config_attribs, ConfigAttributes(true));
    ASSERT_TRUE(c.MakeCurrent().has_value());
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
    c.ReleaseCurrent();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_TRUE(std::holds_alternative<gpu::driver::OpenGL>(c.API()));
    const auto& gl = std::get<gpu::driver::OpenGL>(c.API());
    EXPECT_FALSE(gl.es);
    EXPECT_EQ(gl.context, nullptr);
    EXPECT_FALSE(gl.shared);
    auto target = c.RenderTarget();
    ASSERT_TRUE(std::holds_alternative<gpu::driver::OpenGLRenderTarget>(target));
    EXPECT_EQ(std::get<gpu::driver::OpenGLRenderTarget>(target).v, 0u);
    c.Release();
    c.Release();  // repeatable
    EXPECT_EQ(calls.terminated, 1);
  }
  calls.ExpectAllReleased();
}

TEST(EglContextTest, OldDisplayWithoutColourSpaceGetsNoAlphaAndNoSRGB) {
  CountingCalls calls;
  calls.version = {1, 4};
  calls.extensions = "EGL_KHR_surfaceless_context EGL_KHR_no_config_context";
  {
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    EXPECT_FALSE((*ctx)->SRGB());
    EXPECT_EQ(calls.config_attribs, ConfigAttributes(false));
  }
  calls.ExpectAllReleased();
  // The same display with the extension is sRGB again.
  CountingCalls with_ext;
  with_ext.version = {1, 4};
  with_ext.extensions = "EGL_KHR_gl_colorspace EGL_KHR_surfaceless_context";
  auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, with_ext);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  EXPECT_TRUE((*ctx)->SRGB());
  EXPECT_EQ(with_ext.config_attribs, ConfigAttributes(true));
}

TEST(EglContextTest, ContextVersionFallsBackToTwo) {
  CountingCalls calls;
  calls.failing_context_versions = {3};
  {
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    EXPECT_EQ((*ctx)->ClientVersion(), 2);
    EXPECT_EQ(calls.context_versions_tried, (std::vector<int>{3, 2}));
    ASSERT_TRUE((*ctx)->MakeCurrent().has_value());
  }
  calls.ExpectAllReleased();
}

TEST(EglContextTest, NoConfigWithTheNoConfigExtensionMakesAContextWithoutOne) {
  CountingCalls calls;
  calls.zero_configs = true;
  calls.extensions = "EGL_KHR_no_config_context EGL_KHR_surfaceless_context";
  {
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    EXPECT_FALSE((*ctx)->HasConfig());
    EXPECT_EQ((*ctx)->VisualID(), 0);
    ASSERT_TRUE((*ctx)->MakeCurrent().has_value());
  }
  calls.ExpectAllReleased();
}

// Each failure of the constructor, with its text; whatever was made first is released.
TEST(EglContextTest, ConstructionFailuresReleaseEverything) {
  struct Case {
    const char* name;
    void (*setup)(CountingCalls&);
    std::string want;
  } cases[] = {
      {"no display", [](CountingCalls& c) { c.no_display = true; }, "eglGetDisplay failed: 0x"},
      {"initialize", [](CountingCalls& c) { c.fail_initialize = true; }, "eglInitialize failed: 0x3003"},
      {"choose", [](CountingCalls& c) { c.fail_choose = true; }, "eglChooseConfig failed: 0x3003"},
      {"no configs",
       [](CountingCalls& c) {
         c.zero_configs = true;
         c.extensions = "EGL_KHR_surfaceless_context";
       },
       "eglChooseConfig returned no configs"},
      {"visual id", [](CountingCalls& c) { c.fail_config_attrib = true; },
       "newContext: eglGetConfigAttrib for _EGL_NATIVE_VISUAL_ID failed"},
      {"both versions", [](CountingCalls& c) { c.failing_context_versions = {3, 2}; },
       "eglCreateContext failed: 0x3003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCalls calls;
    c.setup(calls);
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().Text().substr(0, c.want.size()), c.want) << ctx.error().Text();
    calls.ExpectAllReleased();
  }
  // Without a display the default display was tried as well.
  CountingCalls calls;
  calls.no_display = true;
  EXPECT_FALSE(Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls).has_value());
  EXPECT_EQ(calls.get_display_calls, 2);
}

TEST(EglContextTest, MakeCurrentWithoutSurfaceNeedsSurfacelessSupport) {
  CountingCalls calls;
  calls.extensions = "EGL_KHR_gl_colorspace";
  auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  EXPECT_FALSE((*ctx)->Surfaceless());
  auto st = (*ctx)->MakeCurrent();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "no surface created yet EGL_KHR_surfaceless_context is not supported");
}

TEST(EglContextTest, WindowSurfaceFailureNamesTheFinalSRGBFlag) {
  // Mesa's surfaceless display makes no window surfaces: the sRGB attempt fails, the plain one
  // too, and sRGB stays off for the context afterwards.
  CountingCalls calls;
  auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  ASSERT_TRUE((*ctx)->SRGB());
  auto st = (*ctx)->CreateSurface(1);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with("newContext: eglCreateWindowSurface failed 0x")) << st.error().Text();
  EXPECT_TRUE(st.error().Text().ends_with(" (sRGB=false)")) << st.error().Text();
  EXPECT_EQ(calls.surface_attribs, (std::vector<std::vector<Int>>{SurfaceAttributes(true), SurfaceAttributes(false)}));
  EXPECT_FALSE((*ctx)->SRGB());
  EXPECT_FALSE((*ctx)->HasSurface());
}

}  // namespace
}  // namespace teglo::app::egl
