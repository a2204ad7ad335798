/*
 * Checks the EGL layer in two parts: the decision functions against fixed tables with no display,
 * and real contexts on Mesa's surfaceless display. The context tests go through CountingCalls, so
 * each test can force a failure or override the version or the extension list. It then checks what
 * was called, in what order, and that everything made was released.
 */
#include "teglo/app/egl/egl.h"
#include "teglo/app/egl/counting_calls.h"

#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/gpu/keep_loaded.h"

namespace teglo::app::egl {
namespace {

// Appends the EGL_NONE that ConfigAttributes adds after its pairs, so the expected lists can be
// written without it.
std::vector<Int> Terminated(std::vector<Int> v) {
  v.push_back(EGL_NONE);
  return v;
}

TEST(EglDecisionTest, ExtensionListIsSplitAtSpaces) {
  EXPECT_EQ(SplitExtensions("EGL_A EGL_B EGL_KHR_gl_colorspace"),
            (std::vector<std::string>{"EGL_A", "EGL_B", "EGL_KHR_gl_colorspace"}));
  // An empty string gives no names, not one empty name.
  EXPECT_EQ(SplitExtensions(""), std::vector<std::string>{});
  // Drivers end the list with a space; no empty names come out of it.
  EXPECT_EQ(SplitExtensions("EGL_A  EGL_B "), (std::vector<std::string>{"EGL_A", "EGL_B"}));
  std::vector<std::string> list = SplitExtensions("EGL_KHR_gl_colorspace_x EGL_B");
  // Lookup is by whole name: a name that only starts with the wanted one does not count.
  EXPECT_FALSE(HasExtension(list, "EGL_KHR_gl_colorspace"));
  EXPECT_TRUE(HasExtension(list, "EGL_B"));
}

TEST(EglDecisionTest, SRGBByVersionOrColourSpaceExtension) {
  const std::vector<std::string> none;
  const std::vector<std::string> colorspace = {"EGL_EXT_x", "EGL_KHR_gl_colorspace"};
  // 1.3 with the extension and 1.4 without it cover both sides of the version test, and 2.0 covers
  // the major check.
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
  // The alpha pair goes after the caveat pair and before the final EGL_NONE.
  std::vector<Int> with_alpha = base;
  with_alpha.insert(with_alpha.end(), {EGL_ALPHA_SIZE, 8});
  EXPECT_EQ(ConfigAttributes(false), Terminated(base));
  EXPECT_EQ(ConfigAttributes(true), Terminated(with_alpha));
  EXPECT_EQ(SurfaceAttributes(false), (std::vector<Int>{EGL_NONE}));
  EXPECT_EQ(SurfaceAttributes(true),
            (std::vector<Int>{EGL_GL_COLORSPACE_KHR, EGL_GL_COLORSPACE_SRGB_KHR, EGL_NONE}));
}

// Real contexts on llvmpipe through Mesa's surfaceless display.
TEST(EglContextTest, SurfacelessContextIsMadeCurrentAndReleased) {
  CountingCalls calls;
  std::vector<std::string> loaded;
  {
    // EGL_DEFAULT_DISPLAY is passed as the native display, since no window system is involved.
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    // Taken right after New, once the display has loaded its driver, to compare against at the
    // end.
    loaded = gputest::LoadedModules();
    Context& c = **ctx;
    EXPECT_EQ(c.ClientVersion(), 3);
    // The first version succeeded, so version 2 was never tried.
    EXPECT_EQ(calls.context_versions_tried, std::vector<int>{3});
    EXPECT_TRUE(c.Surfaceless());
    EXPECT_FALSE(c.HasSurface());
    EXPECT_TRUE(c.HasConfig());
    // Mesa's display is EGL 1.5: sRGB, so the config asks for alpha too.
    EXPECT_TRUE(c.SRGB());
    // config_attribs holds what Context asked for, recorded before CountingCalls swaps the window
    // bit for the pbuffer one.
    EXPECT_EQ(calls.config_attribs, ConfigAttributes(true));
    ASSERT_TRUE(c.MakeCurrent().has_value());
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
    c.ReleaseCurrent();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    const gpu::driver::API api = c.API();  // a value: the reference below must not outlive it
    ASSERT_TRUE(std::holds_alternative<gpu::driver::OpenGL>(api));
    const auto& gl = std::get<gpu::driver::OpenGL>(api);
    // API returns a default OpenGL value, so the flags are false and the context pointer is null.
    EXPECT_FALSE(gl.es);
    EXPECT_EQ(gl.context, nullptr);
    EXPECT_FALSE(gl.shared);
    auto target = c.RenderTarget();
    ASSERT_TRUE(std::holds_alternative<gpu::driver::OpenGLRenderTarget>(target));
    EXPECT_EQ(std::get<gpu::driver::OpenGLRenderTarget>(target).v, 0u);
    c.Release();
    c.Release();  // repeatable
    // The second Release terminates nothing, because display_ is already null.
    EXPECT_EQ(calls.terminated, 1);
  }
  // The destructor has run outside the scope, and its Release must not count again.
  calls.ExpectAllReleased();
  // The terminated display took none of what it loaded along: Mesa's driver stays, so
  // LeakSanitizer still finds what the driver's globals hold (testing/gpu/keep_loaded.h).
  EXPECT_EQ(gputest::UnloadedSince(loaded), std::vector<std::string>{});
}

TEST(EglContextTest, OldDisplayWithoutColourSpaceGetsNoAlphaAndNoSRGB) {
  CountingCalls calls;
  // EGL 1.4 without the colour-space extension gives no sRGB, so the config carries no alpha pair.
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
  // Not scoped, so this context is released by its destructor when the test ends.
  auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, with_ext);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  EXPECT_TRUE((*ctx)->SRGB());
  EXPECT_EQ(with_ext.config_attribs, ConfigAttributes(true));
}

TEST(EglContextTest, ContextVersionFallsBackToTwo) {
  CountingCalls calls;
  // CountingCalls fails version 3 with an injected error, so New goes on to version 2.
  calls.failing_context_versions = {3};
  {
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    EXPECT_EQ((*ctx)->ClientVersion(), 2);
    EXPECT_EQ(calls.context_versions_tried, (std::vector<int>{3, 2}));
    // A version 2 context still becomes current without a surface.
    ASSERT_TRUE((*ctx)->MakeCurrent().has_value());
  }
  calls.ExpectAllReleased();
}

TEST(EglContextTest, NoConfigWithTheNoConfigExtensionMakesAContextWithoutOne) {
  CountingCalls calls;
  // ChooseConfig succeeds but reports a count of 0, which the no-config extension allows.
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
         // This list lacks EGL_KHR_no_config_context, so zero configs is an error.
         c.extensions = "EGL_KHR_surfaceless_context";
       },
       "eglChooseConfig returned no configs"},
      {"visual id", [](CountingCalls& c) { c.fail_config_attrib = true; },
       "newContext: eglGetConfigAttrib for _EGL_NATIVE_VISUAL_ID failed"},
      {"both versions", [](CountingCalls& c) { c.failing_context_versions = {3, 2}; },
       "eglCreateContext failed: 0x3003"},
  };
  // Each case gets fresh calls, and only the message prefix is compared: the no-display case
  // injects nothing, so it reports the real error code rather than fake_error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCalls calls;
    c.setup(calls);
    auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().Text().substr(0, c.want.size()), c.want) << ctx.error().Text();
    // Failures after eglInitialize terminate the display once, and earlier ones leave every count
    // at 0.
    calls.ExpectAllReleased();
  }
  // Without a display the default display was tried as well.
  CountingCalls calls;
  calls.no_display = true;
  EXPECT_FALSE(Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls).has_value());
  // Once for the native display and once for the default one.
  EXPECT_EQ(calls.get_display_calls, 2);
}

TEST(EglContextTest, MakeCurrentWithoutSurfaceNeedsSurfacelessSupport) {
  CountingCalls calls;
  // The override drops EGL_KHR_surfaceless_context, while the real version still turns sRGB on.
  calls.extensions = "EGL_KHR_gl_colorspace";
  auto ctx = Context::New(Platform::kSurfaceless, EGL_DEFAULT_DISPLAY, calls);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
  EXPECT_FALSE((*ctx)->Surfaceless());
  // With no surface and no surfaceless support, the call fails before eglMakeCurrent is reached.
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
  // The retry switched srgb_ off before the error was formatted, so the message shows false.
  EXPECT_TRUE(st.error().Text().ends_with(" (sRGB=false)")) << st.error().Text();
  // Both attempts were made, sRGB first, each recorded with its attributes.
  EXPECT_EQ(calls.surface_attribs, (std::vector<std::vector<Int>>{SurfaceAttributes(true), SurfaceAttributes(false)}));
  EXPECT_FALSE((*ctx)->SRGB());
  EXPECT_FALSE((*ctx)->HasSurface());
}

}  // namespace
}  // namespace teglo::app::egl
