/*
 * Tests NewWaylandEGLContext against a running weston, with a bare Host client standing in for the
 * window and CountingCalls recording every EGL call made. The fixture starts weston for each test
 * and connects one Host to it. The tests check the attributes chosen, the swap interval, that no
 * context is left current, and that the resize function is installed once and removed on release.
 * They also cover drawing and presenting across resizes, the fallback to a linear surface when the
 * sRGB one fails, and that a failure after the display is initialized releases everything while
 * leaving the connection usable.
 */
#include "teglo/app/wayland/egl_context.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>
#include <wayland-client.h>

#include "teglo/app/egl/counting_calls.h"
#include "testing/gpu/keep_loaded.h"
#include "testing/wl_test_compositor/fixture.h"

namespace teglo::app::wayland {
namespace {

using egl::CountingCalls;
using zorvik::testing::WestonServer;

// A bare client of weston: its connection and one surface (no role; EGL frames still attach and
// commit on it), standing in for the window.
class Host final : public EGLWindowHost {
 public:
  // One round trip delivers the announced globals; only wl_compositor is bound, at the lower of
  // the announced version and 4. If connecting fails, every pointer stays null and ok() is false.
  explicit Host(const std::string& socket) {
    display_ = wl_display_connect(socket.c_str());
    if (display_ == nullptr) return;
    wl_registry* registry = wl_display_get_registry(display_);
    // Captureless lambdas convert to the listener's function pointers; the user data is this Host.
    static const wl_registry_listener kListener = {
        .global =
            [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
              auto* self = static_cast<Host*>(data);
              if (std::string_view(interface) == wl_compositor_interface.name) {
                self->compositor_ = static_cast<wl_compositor*>(
                    wl_registry_bind(r, name, &wl_compositor_interface, std::min(version, 4u)));
              }
            },
        .global_remove = [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(registry, &kListener, this);
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    // The surface is made only when the compositor was bound, so ok() covers both the connection
    // and the bind.
    if (compositor_ != nullptr) surface_ = wl_compositor_create_surface(compositor_);
  }
  // Released in reverse order of creation: surface, compositor, then the connection.
  ~Host() override {
    if (surface_ != nullptr) wl_surface_destroy(surface_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (display_ != nullptr) wl_display_disconnect(display_);
  }
  bool ok() const { return surface_ != nullptr; }

  wl_display* Display() override { return display_; }
  // With hide_surface set, both Init and Refresh fail with "wayland: no surface".
  wl_surface* Surface() override { return hide_surface ? nullptr : surface_; }
  int WidthPx() override { return width; }
  int HeightPx() override { return height; }
  // Counts removals too, since Release installs an empty function.
  void SetEGLResize(std::function<void(int, int)> r) override {
    ++resize_sets;
    resize = std::move(r);
  }

  // 64x48 pixels, so the pixel read at (32, 24) is the centre of the surface.
  int width = 64;
  int height = 48;
  bool hide_surface = false;
  std::function<void(int, int)> resize;
  int resize_sets = 0;

 private:
  wl_display* display_ = nullptr;
  wl_compositor* compositor_ = nullptr;
  wl_surface* surface_ = nullptr;
};

class WaylandEGLContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    weston_ = WestonServer::Start({}, &error);
    ASSERT_NE(weston_, nullptr) << error;
    host_ = std::make_unique<Host>(weston_->socket_path());
    ASSERT_TRUE(host_->ok()) << "no wl_compositor from weston";
  }

  // The colour space of the current draw surface.
  static EGLint CurrentColorSpace() {
    EGLint v = 0;
    eglQuerySurface(eglGetCurrentDisplay(), eglGetCurrentSurface(EGL_DRAW), EGL_GL_COLORSPACE_KHR, &v);
    return v;
  }
  static EGLint CurrentWidth() {
    EGLint v = 0;
    eglQuerySurface(eglGetCurrentDisplay(), eglGetCurrentSurface(EGL_DRAW), EGL_WIDTH, &v);
    return v;
  }

  std::unique_ptr<WestonServer> weston_;
  std::unique_ptr<Host> host_;
};

TEST_F(WaylandEGLContextTest, DrawsAndPresentsOnAnSRGBSurfaceAndFollowsResizes) {
  CountingCalls calls;
  std::vector<std::string> loaded;
  {
    // The scope ends the context before ExpectAllReleased checks that its destructor released
    // everything.
    auto ctx = NewWaylandEGLContext(*host_, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    // Snapshot of the loaded modules once the display is up, compared with what remains after the
    // teardown.
    loaded = gputest::LoadedModules();
    GPUContext& c = **ctx;
    // weston's display is EGL 1.5 on Mesa: sRGB config and surface, vsync off, not left current.
    EXPECT_EQ(calls.config_attribs, egl::ConfigAttributes(true));
    EXPECT_EQ(calls.surface_attribs, std::vector<std::vector<egl::Int>>{egl::SurfaceAttributes(true)});
    EXPECT_EQ(calls.swap_intervals, std::vector<egl::Int>{0});
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(host_->resize_sets, 1);
    ASSERT_TRUE(host_->resize);

    ASSERT_TRUE(c.Lock().has_value());
    EXPECT_EQ(CurrentColorSpace(), EGL_GL_COLORSPACE_SRGB_KHR);
    auto target = c.RenderTarget();
    ASSERT_TRUE(target.has_value());
    // Framebuffer 0 is the surface's default framebuffer.
    EXPECT_EQ(std::get<gpu::driver::OpenGLRenderTarget>(*target).v, 0u);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    uint8_t px[4] = {};
    glReadPixels(32, 24, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 0);
    EXPECT_EQ(px[2], 0);
    ASSERT_TRUE(c.Present().has_value());
    EXPECT_EQ(CurrentWidth(), 64);

    // The window reports a new size through the resize function; the next frame has it.
    host_->resize(120, 80);
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(c.Present().has_value());
    EXPECT_EQ(CurrentWidth(), 120);
    // Refresh sizes the native window from the window's own size.
    host_->width = 90;
    ASSERT_TRUE(c.Refresh().has_value());
    glClear(GL_COLOR_BUFFER_BIT);
    ASSERT_TRUE(c.Present().has_value());
    EXPECT_EQ(CurrentWidth(), 90);
    // Refresh fails while the surface is hidden; restoring it afterwards lets Unlock and Release
    // run normally.
    host_->hide_surface = true;
    auto st = c.Refresh();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "wayland: no surface");
    host_->hide_surface = false;

    c.Unlock();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    // Clears the host's resize function and destroys the native window; the second call finds no
    // native window and skips that step.
    c.Release();
    EXPECT_FALSE(host_->resize);
    c.Release();  // repeatable
  }
  calls.ExpectAllReleased();
  // One surface: the sRGB attempt succeeded, so no retry was made.
  EXPECT_EQ(calls.surfaces_made, 1);
  // Nothing the display loaded went with it (testing/gpu/keep_loaded.h).
  EXPECT_EQ(gputest::UnloadedSince(loaded), std::vector<std::string>{});
}

TEST_F(WaylandEGLContextTest, AFailedSRGBSurfaceIsMadeOnceMoreWithoutIt) {
  CountingCalls calls;
  // Only the first sRGB surface fails, so the EGL layer makes a second surface without sRGB, and
  // both attempts are recorded.
  calls.fail_srgb_surfaces = 1;
  {
    auto ctx = NewWaylandEGLContext(*host_, calls);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
    EXPECT_EQ(calls.surface_attribs,
              (std::vector<std::vector<egl::Int>>{egl::SurfaceAttributes(true), egl::SurfaceAttributes(false)}));
    ASSERT_TRUE((*ctx)->Lock().has_value());
    EXPECT_EQ(CurrentColorSpace(), EGL_GL_COLORSPACE_LINEAR_KHR);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_TRUE((*ctx)->Present().has_value());
    (*ctx)->Unlock();
  }
  calls.ExpectAllReleased();
}

// Each case fails after the EGL display is initialized, which displays_initialized == 1 confirms.
TEST_F(WaylandEGLContextTest, FailuresAfterTheDisplayReleaseEverything) {
  struct Case {
    const char* name;
    void (*setup)(CountingCalls&, Host&);
    std::string want;
  } cases[] = {
      {"no surface", [](CountingCalls&, Host& h) { h.hide_surface = true; }, "wayland: no surface"},
      {"window surface", [](CountingCalls& c, Host&) { c.fail_surfaces = true; },
       "newContext: eglCreateWindowSurface failed 0x3003 (sRGB=false)"},
      {"context", [](CountingCalls& c, Host&) { c.failing_context_versions = {3, 2}; },
       "eglCreateContext failed: 0x3003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCalls calls;
    // Reset for every case, since an earlier case may have hidden the surface.
    host_->hide_surface = false;
    host_->resize_sets = 0;
    c.setup(calls, *host_);
    auto ctx = NewWaylandEGLContext(*host_, calls);
    ASSERT_FALSE(ctx.has_value());
    EXPECT_EQ(ctx.error().Text(), c.want);
    calls.ExpectAllReleased();
    EXPECT_EQ(calls.displays_initialized, 1);
    // Zero because Init fails before SetEGLResize, and Release removes the function only once it
    // was installed.
    EXPECT_EQ(host_->resize_sets, 0);
  }
  // The connection is still good for a context afterwards.
  host_->hide_surface = false;
  // A fresh CountingCalls with no failure set, so this context is expected to succeed.
  CountingCalls calls;
  auto ctx = NewWaylandEGLContext(*host_, calls);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Text();
}

}  // namespace
}  // namespace teglo::app::wayland
