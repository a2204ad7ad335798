// The OpenGL device on llvmpipe: creation against what the driver reports, frames on linear and
// sRGB pbuffers standing in for the window surface (the sRGB emulation), pipelines of the real
// shader module, uniforms and draws, a shared context's state, misuse and release. Suites whose
// name ends in Es2 run again in the .es2 variant (an OpenGL ES 2.0 context) and the creation test
// a third time with GL_EXT_color_buffer_half_float hidden as well.
#define GL_GLES_PROTOTYPES 1
#include <GLES3/gl31.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "teglo/gl/gl.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/opengl/backend.h"
#include "teglo/gpu/opengl/foreign_state_test.h"
#include "teglo/gpu/opengl/pipeline.h"
#include "teglo/gpu/opengl/srgb.h"
#include "teglo/gpu/shaders/shaders.h"
#include "teglo/gpu/shaders/uniforms.h"
#include "testing/gpu/counting_gl.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::gpu::opengl {
namespace {

using driver::BufferBinding;
using gputest::HeadlessEgl;
using gputest::TakeGlCalls;
using shaders::Bytes;
using Calls = std::vector<std::string>;

size_t Count(const Calls& calls, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t end = s.find(' ', at);
    out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

bool Has(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& e : list) {
    if (e == name) return true;
  }
  return false;
}

// The sRGB curve as GL applies it, its inverse, and the emulation shader's form of it (exponent
// written 0.41666).
double Encode(double c) { return c < 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }
double Decode(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }
double ShaderEncode(double c) { return c < 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 0.41666) - 0.055; }
int Byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// A pipeline of the module with its two shaders.
struct Pipe {
  std::unique_ptr<driver::VertexShader> vs;
  std::unique_ptr<driver::FragmentShader> fs;
  std::unique_ptr<driver::Pipeline> pipeline;
};

// A context current on this thread, a pbuffer of the kind standing in for the window surface, and
// the device on it.
class OpenGlDeviceEs2 : public ::testing::Test {
 protected:
  void Open(HeadlessEgl::Surface surface, int w = 16, int h = 16, bool shared = false) {
    auto egl = HeadlessEgl::New({.surface = surface, .width = w, .height = h});
    ASSERT_TRUE(egl.has_value()) << egl.error().Text();
    egl_ = std::move(*egl);
    ASSERT_TRUE(egl_->MakeCurrent().has_value());
    auto f = gl::NewFunctions(nullptr, false);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    auto dev = NewBackend(std::move(*f), shared);
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    dev_ = std::move(*dev);
    es3_ = dev_->Version().major >= 3;
    TakeProbeMessages();
  }
  // The float probe's refused candidates are reported by the driver as incomplete framebuffers;
  // nothing else may be reported while the device is made.
  void TakeProbeMessages() {
    for (const std::string& m : egl_->TakeDebugMessages()) {
      EXPECT_NE(m.find("FBO incomplete"), std::string::npos) << m;
    }
  }
  void TearDown() override {
    if (dev_) dev_->Release();
    dev_.reset();
    if (!egl_) return;
    // Quiet: no message of any kind from the frames, draws and releases.
    for (const std::string& m : egl_->TakeDebugMessages()) ADD_FAILURE() << "GL_KHR_debug: " << m;
    egl_->ExpectNoErrors();
  }

  gl::Functions& F() { return dev_->Funcs(); }
  GlState& M() { return dev_->State(); }

  driver::Texture* Frame(bool clear, int w, int h) {
    return dev_->BeginFrame(driver::OpenGLRenderTarget{0}, clear, {w, h});
  }

  Pipe NewPipe(const driver::ShaderSources& vs, const driver::ShaderSources& fs, driver::BlendDesc blend = {},
               driver::VertexLayout layout = shaders::QuadLayout(),
               driver::Topology topology = driver::Topology::kTriangleStrip) {
    Pipe p;
    auto v = dev_->NewVertexShader(vs);
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    auto f = dev_->NewFragmentShader(fs);
    EXPECT_TRUE(f.has_value()) << f.error().Text();
    if (!v || !f) return p;
    p.vs = std::move(*v);
    p.fs = std::move(*f);
    auto pl = dev_->NewPipeline({.vertex_shader = p.vs.get(),
                                 .fragment_shader = p.fs.get(),
                                 .vertex_layout = std::move(layout),
                                 .blend = blend,
                                 .topology = topology});
    EXPECT_TRUE(pl.has_value()) << pl.error().Text();
    if (pl) p.pipeline = std::move(*pl);
    return p;
  }

  std::unique_ptr<driver::Buffer> Vertices(std::span<const float> v) {
    auto b = dev_->NewImmutableBuffer(BufferBinding::kVertices,
                                      {reinterpret_cast<const uint8_t*>(v.data()), v.size() * 4});
    EXPECT_TRUE(b.has_value());
    return b ? std::move(*b) : nullptr;
  }

  template <class T>
  std::unique_ptr<driver::Buffer> UniformsOf(const T& record) {
    auto b = dev_->NewBuffer(BufferBinding::kUniforms, sizeof(T));
    EXPECT_TRUE(b.has_value());
    if (!b) return nullptr;
    (*b)->Upload(Bytes(record));
    return std::move(*b);
  }

  std::unique_ptr<driver::Texture> NewTex(driver::TextureFormat format, int w, int h) {
    auto t = dev_->NewTexture(format, w, h, driver::TextureFilter::kNearest, driver::TextureFilter::kNearest,
                              BufferBinding::kTexture | BufferBinding::kFramebuffer);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }

  // Draws the quad with a colour blit: premultiplied colour over the clip-space rectangle the
  // transform (scale x, scale y, offset x, offset y) makes of it; fbo 1 inside a texture.
  void BlitColor(const Pipe& p, std::array<float, 4> color, shaders::Vec4 transform, float fbo) {
    auto quad = Vertices(shaders::kQuadVertices);
    shaders::BlitColUniforms u;
    u.blit.transform = transform;
    u.blit.opacity = 1;
    u.blit.fbo = fbo;
    u.color.color = color;
    auto ub = UniformsOf(u);
    dev_->BindPipeline(*p.pipeline);
    dev_->BindUniforms(*ub);
    dev_->BindVertexBuffer(*quad, 0);
    dev_->DrawArrays(0, 4);
  }

  // The pbuffer, top-down; the output framebuffer is bound through the mirror.
  image::RGBAImage Output() {
    M().BindFramebuffer(F(), GL_FRAMEBUFFER, {});
    return egl_->ReadSurface();
  }

  std::unique_ptr<HeadlessEgl> egl_;
  std::unique_ptr<Backend> dev_;
  bool es3_ = false;
};

class OpenGlDevice : public OpenGlDeviceEs2 {};

std::array<int, 4> Pixel(const image::RGBAImage& img, int x, int y) {
  auto p = img.Pix().subspan(static_cast<size_t>(y) * img.Stride() + static_cast<size_t>(x) * 4, 4);
  return {p[0], p[1], p[2], p[3]};
}

// Creation.

// The candidates the float probe tries, by the driver's version and extensions.
std::vector<TextureTriple> FloatCandidates(int major, const std::vector<std::string>& exts) {
  std::vector<TextureTriple> c;
  if (major >= 3 && Has(exts, "GL_EXT_color_buffer_float") && Has(exts, "GL_EXT_float_blend")) {
    c.push_back({GL_R32F, GL_RED, GL_FLOAT});
  }
  if (major >= 3) c.push_back({GL_R16F, GL_RED, GL_HALF_FLOAT});
  if (Has(exts, "GL_OES_texture_half_float") || Has(exts, "GL_EXT_color_buffer_half_float")) {
    c.push_back({GL_LUMINANCE, GL_LUMINANCE, gl::HALF_FLOAT_OES});
    c.push_back({GL_RGBA, GL_RGBA, gl::HALF_FLOAT_OES});
  }
  if (Has(exts, "GL_OES_texture_float") || Has(exts, "GL_EXT_color_buffer_float")) {
    c.push_back({GL_RGBA, GL_RGBA, GL_FLOAT});
  }
  return c;
}

// The test's own completeness probe of one candidate, with raw GL.
GLenum Completeness(TextureTriple t) {
  GLuint tex = 0, fbo = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(t.internal_format), 256, 256, 0, t.format, t.typ,
               nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &tex);
  while (glGetError() != GL_NO_ERROR) {
  }
  return status;
}

TEST_F(OpenGlDeviceEs2, CreationFollowsWhatTheDriverReports) {
  auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 16, .height = 16});
  ASSERT_TRUE(egl.has_value());
  egl_ = std::move(*egl);
  ASSERT_TRUE(egl_->MakeCurrent().has_value());
  std::string version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  std::vector<std::string> exts = Split(reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)));
  int major = 0, minor = 0;
  ASSERT_EQ(std::sscanf(version.c_str(), "OpenGL ES %d.%d", &major, &minor), 2) << version;
  // The driver's answer, probed here independently.
  std::optional<TextureTriple> want_float;
  std::string attempts;
  for (TextureTriple c : FloatCandidates(major, exts)) {
    GLenum status = Completeness(c);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
      want_float = c;
      break;
    }
    attempts += fmt::format("{}({:#x}, {:#x}, {:#x}): {:#x}", attempts.empty() ? "" : " ", c.internal_format,
                            c.format, c.typ, status);
  }
  const char* override = std::getenv("MESA_EXTENSION_OVERRIDE");
  if (override != nullptr &&
      std::string_view(override).find("-GL_EXT_color_buffer_half_float") != std::string::npos) {
    // The variant that hides half-float rendering: nothing is renderable, and there were attempts.
    ASSERT_FALSE(want_float.has_value());
    ASSERT_FALSE(attempts.empty());
  }
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);

  // The probe leaves the bindings as it found them.
  GLuint tex = 0, fbo = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  auto f = gl::NewFunctions(nullptr, false);
  ASSERT_TRUE(f.has_value());
  auto dev = NewBackend(std::move(*f), false);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  dev_ = std::move(*dev);
  TakeProbeMessages();
  GLint bound_tex = 0, bound_fbo = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound_tex);
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound_fbo);
  EXPECT_EQ(static_cast<GLuint>(bound_tex), tex);
  EXPECT_EQ(static_cast<GLuint>(bound_fbo), fbo);

  EXPECT_EQ(dev_->Version(), (gl::Version{major, minor, true}));
  driver::Caps caps = dev_->Caps();
  EXPECT_TRUE(caps.bottom_left_origin);
  EXPECT_EQ(caps.max_texture_size, max_size);
  bool srgb = major >= 3 || Has(exts, "GL_EXT_sRGB");
  bool timers = Has(exts, "GL_EXT_disjoint_timer_query") || Has(exts, "GL_EXT_disjoint_timer_query_webgl2");
  EXPECT_EQ(caps.features.Has(driver::kFeatureSRGB), srgb);
  EXPECT_EQ(caps.features.Has(driver::kFeatureFloatRenderTargets), want_float.has_value());
  EXPECT_EQ(caps.features.Has(driver::kFeatureTimers), timers);
  EXPECT_FALSE(caps.features.Has(driver::kFeatureCompute));
  if (want_float) {
    EXPECT_EQ(dev_->FloatTriple(), *want_float);
  }
  if (major >= 3) {
    EXPECT_EQ(dev_->SRGBATriple(), (TextureTriple{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE}));
    EXPECT_EQ(dev_->AlphaTriple(), (TextureTriple{GL_R8, GL_RED, GL_UNSIGNED_BYTE}));
  } else {
    if (srgb) {
      EXPECT_EQ(dev_->SRGBATriple(),
                (TextureTriple{gl::SRGB_ALPHA_EXT, gl::SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE}));
    }
    EXPECT_EQ(dev_->AlphaTriple(), (TextureTriple{GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE}));
  }
  // The probe's error names every attempt, in order.
  auto probe = FloatTripleFor(F(), dev_->Version(), SplitExtensions(F().GetString(GL_EXTENSIONS)));
  if (want_float) {
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(*probe, *want_float);
  } else {
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().Text(),
              fmt::format("floating point fbos not supported (attempted [{}])", attempts));
  }
  TakeProbeMessages();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &tex);
}

// Registration fills the OpenGL slot; the device comes from the window's API record.
TEST_F(OpenGlDeviceEs2, TheRegistryMakesTheDevice) {
  auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear});
  ASSERT_TRUE(egl.has_value());
  egl_ = std::move(*egl);
  ASSERT_TRUE(egl_->MakeCurrent().has_value());
  driver::RegisterBackends();
  auto dev = driver::NewDevice(egl_->API());
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  TakeProbeMessages();
  EXPECT_TRUE((*dev)->Caps().bottom_left_origin);
  EXPECT_NE(dynamic_cast<Backend*>(dev->get()), nullptr);
  (*dev)->Release();
}

// The extension list keeps empty items and compares whole items.
TEST(OpenGlExtensions, SplitAtEveryBlankAndCompareWholeItems) {
  EXPECT_EQ(SplitExtensions("A  B "), (std::vector<std::string>{"A", "", "B", ""}));
  EXPECT_EQ(SplitExtensions(""), (std::vector<std::string>{""}));
  auto exts = SplitExtensions("GL_EXT_disjoint_timer_query_webgl2 GL_OES_texture_float");
  EXPECT_TRUE(HasExtension(exts, "GL_EXT_disjoint_timer_query_webgl2"));
  EXPECT_FALSE(HasExtension(exts, "GL_EXT_disjoint_timer_query"));
  EXPECT_FALSE(HasExtension(exts, "GL_OES_texture"));
  EXPECT_TRUE(SRGBATripleFor({3, 0, true}, {}).has_value());
  EXPECT_EQ(SRGBATripleFor({2, 0, true}, exts).error().Text(), "no sRGB texture formats found");
}

// Frames and the sRGB emulation.

struct SurfaceCase {
  HeadlessEgl::Surface surface;
  const char* name;
};

void PrintTo(const SurfaceCase& c, std::ostream* os) { *os << c.name; }

class OpenGlFramesEs2 : public OpenGlDeviceEs2, public ::testing::WithParamInterface<SurfaceCase> {};

// A translucent colour over a white clear reads back as the sRGB encoding of the linear result,
// whether the pbuffer encodes it itself or the emulation does.
TEST_P(OpenGlFramesEs2, TranslucentColourOverWhiteIsStoredSRGBEncoded) {
  Open(GetParam().surface, 8, 8);
  if (!es3_ && GetParam().surface == HeadlessEgl::Surface::kSRGB) {
    GTEST_SKIP() << "OpenGL ES 2 cannot tell an sRGB window surface; it always emulates";
  }
  gputest::CountGlCalls(F());
  driver::Texture* out = Frame(true, 8, 8);
  ASSERT_NE(out, nullptr);
  bool emulated = !es3_ || GetParam().surface == HeadlessEgl::Surface::kLinear;
  EXPECT_EQ(dev_->Emulation() != nullptr, emulated);
  if (!emulated) {
    EXPECT_EQ(Count(TakeGlCalls(), "glGenFramebuffers"), 0u);
  }
  dev_->BeginRenderPass(*out, {driver::LoadAction::kClear, {1, 1, 1, 1}});
  dev_->Viewport(0, 0, 8, 8);
  Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0],
                   {true, driver::BlendFactor::kOne, driver::BlendFactor::kOneMinusSrcAlpha});
  const double straight[3] = {0.2, 0.6, 0.9}, alpha = 0.5;
  BlitColor(
      p, {float(straight[0] * alpha), float(straight[1] * alpha), float(straight[2] * alpha), float(alpha)},
      {1, 1, 0, 0}, 0);
  dev_->EndFrame();
  bool srgb_storage = dev_->Emulation() == nullptr || dev_->Emulation()->Format().internal_format != GL_RGBA;
  if (!es3_ && !HasExtension(SplitExtensions(F().GetString(GL_EXTENSIONS)), "GL_EXT_sRGB")) {
    // No sRGB texture on this context: the emulation still runs, on plain RGBA storage.
    EXPECT_EQ(dev_->Emulation()->Format(), (TextureTriple{GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE}));
  }
  auto img = Output();
  auto px = Pixel(img, 4, 4);
  for (int c = 0; c < 3; ++c) {
    double lin = straight[c] * alpha + (1 - alpha);
    int direct = Byte(Encode(lin));
    int want = direct;
    if (emulated) {
      // The emulation rounds twice: into its texture, then on the way out.
      want =
          srgb_storage ? Byte(ShaderEncode(Decode(direct / 255.0))) : Byte(ShaderEncode(Byte(lin) / 255.0));
    }
    EXPECT_NEAR(px[static_cast<size_t>(c)], want, 1) << "channel " << c;
    EXPECT_NEAR(px[static_cast<size_t>(c)], direct, 1) << "channel " << c;
  }
  EXPECT_EQ(px[3], 255);
}

INSTANTIATE_TEST_SUITE_P(Surfaces, OpenGlFramesEs2,
                         ::testing::Values(SurfaceCase{HeadlessEgl::Surface::kLinear, "Linear"},
                                           SurfaceCase{HeadlessEgl::Surface::kSRGB, "SRGB"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The emulation's storage follows the frame's size, is invalidated after each blit, goes with an
// empty frame and comes back with the next one.
TEST_F(OpenGlDeviceEs2, EmulationStorageFollowsTheFrameSize) {
  Open(HeadlessEgl::Surface::kLinear, 32, 32);
  gputest::CountGlCalls(F());
  struct Step {
    int w, h;
    bool emulated;
    size_t allocations, checks, new_fbos, deleted_fbos;
  };
  const Step steps[] = {
      {20, 16, true, 1, 1, 1, 0},  // made, storage allocated
      {20, 16, true, 0, 0, 0, 0},  // the same size: nothing
      {20, 17, true, 1, 1, 0, 0},  // one row more: allocated and checked again
      {0, 0, false, 0, 0, 0, 1},   // empty: released
      {20, 0, false, 0, 0, 0, 0},  // one side empty: no emulation, no stop
      {0, 20, false, 0, 0, 0, 0},  //
      {20, 16, true, 1, 1, 1, 0},  // made again
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(fmt::format("{}x{}", s.w, s.h));
    driver::Texture* out = Frame(false, s.w, s.h);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dev_->Emulation() != nullptr, s.emulated);
    dev_->Viewport(0, 0, s.w, s.h);
    dev_->EndFrame();
    Calls calls = TakeGlCalls();
    EXPECT_EQ(Count(calls, "glTexImage2D"), s.allocations);
    EXPECT_EQ(Count(calls, "glCheckFramebufferStatus"), s.checks);
    EXPECT_EQ(Count(calls, "glGenFramebuffers"), s.new_fbos);
    EXPECT_EQ(Count(calls, "glDeleteFramebuffers"), s.deleted_fbos);
    if (s.new_fbos == 0) {
      // An unshared frame reads no GL state but the output's colour encoding (on OpenGL ES 3, for a
      // frame that is not empty).
      size_t encoding = Count(calls, "glGetFramebufferAttachmentParameteriv(0x8d40, 0x405, 0x8210");
      EXPECT_EQ(encoding, es3_ && s.w > 0 && s.h > 0 ? 1u : 0u);
      EXPECT_EQ(Count(calls, "glGet") + Count(calls, "glIs"), encoding);
    }
    if (s.emulated) {
      // Blitted, then the offscreen content invalidated (where the context can).
      auto draw = std::find(calls.begin(), calls.end(), "glDrawArrays(5, 0, 4)");
      ASSERT_NE(draw, calls.end());
      if (F().e.glInvalidateFramebuffer != nullptr) {
        EXPECT_NE(std::find(draw, calls.end(), "glInvalidateFramebuffer(0x8d40, 1, p)"), calls.end());
      }
    }
    egl_->ExpectNoErrors(fmt::format("{}x{}", s.w, s.h));
  }
}

// A render pass binds its texture's framebuffer and clears, invalidates or keeps its content.
TEST_F(OpenGlDeviceEs2, RenderPassLoadActions) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  auto tex = NewTex(driver::TextureFormat::kRGBA8, 4, 4);
  Frame(true, 8, 8);
  gputest::CountGlCalls(F());
  dev_->BeginRenderPass(*tex, {driver::LoadAction::kClear, {0.25f, 0.5f, 0.75f, 1}});
  Calls calls = TakeGlCalls();
  EXPECT_EQ(M().draw_fbo, dynamic_cast<Texture&>(*tex).fbo);
  EXPECT_EQ(Count(calls, "glClearColor(0.25, 0.5, 0.75, 1)"), 1u);
  EXPECT_EQ(Count(calls, "glClear(0x4000)"), 1u);
  std::vector<uint8_t> px(4 * 4 * 4);
  ASSERT_TRUE(tex->ReadPixels(image::Rect(0, 0, 4, 4), px, 0).has_value());
  EXPECT_EQ(px[0], 64);
  EXPECT_EQ(px[1], 128);
  TakeGlCalls();
  dev_->BeginRenderPass(*tex, {driver::LoadAction::kInvalidate, {}});
  calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glInvalidateFramebuffer(0x8d40, 1, p)"),
            F().e.glInvalidateFramebuffer != nullptr ? 1u : 0u);
  EXPECT_EQ(Count(calls, "glClear"), 0u);
  dev_->BeginRenderPass(*tex, {driver::LoadAction::kKeep, {}});
  EXPECT_EQ(TakeGlCalls(), Calls{});
  dev_->EndFrame();
}

// With no target and an empty viewport, framebuffer 0 is bound and has an output texture.
TEST_F(OpenGlDeviceEs2, NoTargetAndAnEmptyViewportBindFramebufferZero) {
  Open(HeadlessEgl::Surface::kLinear);
  driver::Texture* out = Frame(true, 8, 8);
  ASSERT_NE(out, nullptr);
  dev_->EndFrame();  // the emulation framebuffer is bound now
  out = dev_->BeginFrame(std::monostate{}, false, {0, 0});
  ASSERT_NE(out, nullptr);
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(dev_->Emulation(), nullptr);
  dev_->EndFrame();
}

// A frame that does not clear composes over the previous output; one that clears replaces it.
TEST_F(OpenGlDeviceEs2, ANonClearingFrameComposesOverThePreviousOutput) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0]);
  driver::Texture* out = Frame(true, 8, 8);
  dev_->BeginRenderPass(*out, {driver::LoadAction::kClear, {1, 0, 0, 1}});
  dev_->Viewport(0, 0, 8, 8);
  dev_->EndFrame();
  EXPECT_FALSE(M().blend.enable);
  EXPECT_EQ(Pixel(Output(), 1, 6), (std::array<int, 4>{255, 0, 0, 255}));

  // Opaque blue over the top half only.
  out = Frame(false, 8, 8);
  ASSERT_NE(dev_->Emulation(), nullptr);
  dev_->Viewport(0, 0, 8, 8);
  BlitColor(p, {0, 0, 1, 1}, {1, 0.5f, 0, -0.5f}, 0);
  dev_->EndFrame();
  EXPECT_EQ(M().blend, (BlendState{true, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA}));
  auto img = Output();
  EXPECT_EQ(Pixel(img, 1, 1), (std::array<int, 4>{0, 0, 255, 255}));
  EXPECT_EQ(Pixel(img, 1, 6), (std::array<int, 4>{255, 0, 0, 255}));

  // A clearing frame replaces everything, blending off.
  out = Frame(true, 8, 8);
  dev_->BeginRenderPass(*out, {driver::LoadAction::kClear, {0, 1, 0, 1}});
  dev_->EndFrame();
  EXPECT_FALSE(M().blend.enable);
  EXPECT_EQ(Pixel(Output(), 1, 1), (std::array<int, 4>{0, 255, 0, 255}));
}

// A device texture as the frame's target: the frame renders into its framebuffer, upright.
TEST_F(OpenGlDevice, ATextureTargetRendersIntoItsFramebuffer) {
  Open(HeadlessEgl::Surface::kLinear);
  if (!es3_) GTEST_SKIP();
  auto tex = NewTex(driver::TextureFormat::kSRGBA, 8, 8);
  Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0]);
  driver::Texture* out = dev_->BeginFrame(tex.get(), true, {8, 8});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(dev_->Emulation(), nullptr);  // an sRGB texture encodes itself
  auto& own = dynamic_cast<Texture&>(*tex);
  EXPECT_EQ(dynamic_cast<Texture&>(*out).fbo, own.fbo);
  EXPECT_EQ(M().draw_fbo, own.fbo);
  dev_->BeginRenderPass(*out, {driver::LoadAction::kClear, {0, 0, 0, 0}});
  dev_->Viewport(0, 0, 8, 8);
  BlitColor(p, {1, 0, 0, 1}, {1, 0.5f, 0, -0.5f}, 1);
  dev_->EndFrame();
  std::vector<uint8_t> px(8 * 8 * 4);
  ASSERT_TRUE(tex->ReadPixels(image::Rect(0, 0, 8, 8), px, 0).has_value());
  EXPECT_EQ(px[(1 * 8 + 3) * 4], 255);    // row 1: red
  EXPECT_EQ(px[(6 * 8 + 3) * 4 + 3], 0);  // row 6: untouched
}

// Pipelines of the module.

TEST_F(OpenGlDeviceEs2, EveryBlitMaterialDrawsUprightIntoATextureAndTheOutput) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  auto source = NewTex(driver::TextureFormat::kRGBA8, 2, 1);  // red | blue
  const uint8_t texels[] = {255, 0, 0, 255, 0, 0, 255, 255};
  source->Upload({0, 0}, {2, 1}, texels, 0);
  auto target = NewTex(driver::TextureFormat::kRGBA8, 8, 8);
  auto quad = Vertices(shaders::kQuadVertices);
  for (int material = 0; material < shaders::kMaterials; ++material) {
    Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[material]);
    for (bool into_texture : {true, false}) {
      SCOPED_TRACE(fmt::format("material {} into {}", material, into_texture ? "a texture" : "the output"));
      driver::Texture* out = Frame(true, 8, 8);
      driver::Texture& dst = into_texture ? *target : *out;
      dev_->BeginRenderPass(dst, {driver::LoadAction::kClear, {0, 0, 0, 1}});
      dev_->Viewport(0, 0, 8, 8);
      // The quad over pixel rows 0 and 1, the whole width; a colour, a red-to-blue gradient along
      // x, or the red | blue texture.
      shaders::BlitLinearGradientUniforms g;  // the largest record; the colour sits where the gradient's
      shaders::BlitColUniforms c;             // second half would
      shaders::BlitUniforms& b = material == 0 ? c.blit : g.blit;
      b.transform = {1, 0.25f, 0, -0.75f};
      b.uv_transform_r1 = {1, 0, 0, 0};
      b.uv_transform_r2 = {0, 1, 0, 0};
      b.opacity = 1;
      b.fbo = into_texture ? 1 : 0;
      c.color.color = {0, 1, 0, 1};
      g.gradient.color1 = {1, 0, 0, 1};
      g.gradient.color2 = {0, 0, 1, 1};
      auto ub = material == 0 ? UniformsOf(c) : UniformsOf(g);
      dev_->BindPipeline(*p.pipeline);
      dev_->BindUniforms(*ub);
      dev_->BindTexture(0, *source);
      dev_->BindVertexBuffer(*quad, 0);
      dev_->DrawArrays(0, 4);
      dev_->EndFrame();
      // Top down: a texture's topmost pixel line is the first in memory.
      image::RGBAImage img(image::Rect(0, 0, 8, 8));
      if (into_texture) {
        ASSERT_TRUE(target->ReadPixels(image::Rect(0, 0, 8, 8), img.Pix(), static_cast<int>(img.Stride()))
                        .has_value());
      } else {
        img = Output();
      }
      for (int y : {0, 1}) {
        auto left = Pixel(img, 0, y), right = Pixel(img, 7, y);
        if (material == 0) {
          EXPECT_EQ(left, (std::array<int, 4>{0, 255, 0, 255})) << "row " << y;
        } else {
          // Red at the left end, blue at the right (sRGB-encoded in the output, which lifts the
          // small share of the other colour).
          EXPECT_GT(left[0] - left[2], 100) << "row " << y;
          EXPECT_GT(right[2] - right[0], 100) << "row " << y;
          if (material == 2) {
            EXPECT_EQ(left, (std::array<int, 4>{255, 0, 0, 255})) << "row " << y;
          }
        }
      }
      for (int y = 2; y < 8; ++y)
        EXPECT_EQ(Pixel(img, 4, y), (std::array<int, 4>{0, 0, 0, 255})) << "row " << y;
    }
  }
}

TEST_F(OpenGlDeviceEs2, PipelineInputChecksAndLinkFailure) {
  Open(HeadlessEgl::Surface::kLinear);
  auto vs = dev_->NewVertexShader(shaders::kBlitVert);
  auto fs = dev_->NewFragmentShader(shaders::kBlitFrag[0]);
  ASSERT_TRUE(vs && fs);
  ASSERT_EQ(shaders::kBlitVert.inputs.size(), 2u);
  gputest::CountGlCalls(F());
  driver::VertexLayout one = shaders::QuadLayout();
  one.inputs.pop_back();
  auto r =
      dev_->NewPipeline({.vertex_shader = vs->get(), .fragment_shader = fs->get(), .vertex_layout = one});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "opengl: got 1 inputs, expected 2");
  driver::VertexLayout wide = shaders::QuadLayout();
  wide.inputs[0].size = 3;
  r = dev_->NewPipeline({.vertex_shader = vs->get(), .fragment_shader = fs->get(), .vertex_layout = wide});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), fmt::format("opengl: data size mismatch for \"{}\": got 3 expected 2",
                                          shaders::kBlitVert.inputs[0].name));
  // Both linked programs are gone again.
  EXPECT_EQ(Count(TakeGlCalls(), "glDeleteProgram"), 2u);

  // A fragment stage reading a varying the vertex stage does not write.
  driver::ShaderSources bad{.name = "bad.frag",
                            .glsl100es =
                                "precision mediump float; varying vec3 nowhere;"
                                " void main() { gl_FragColor = vec4(nowhere, 1.0); }"};
  auto bfs = dev_->NewFragmentShader(bad);
  ASSERT_TRUE(bfs.has_value()) << bfs.error().Text();
  r = dev_->NewPipeline(
      {.vertex_shader = vs->get(), .fragment_shader = bfs->get(), .vertex_layout = shaders::QuadLayout()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("opengl: program link failed: ")) << r.error().Text();
  EXPECT_EQ(Count(TakeGlCalls(), "glDeleteProgram"), 1u);

  // A compile failure comes back as the table's text.
  auto cf = dev_->NewFragmentShader({.name = "broken.frag", .glsl100es = "void main() { nonsense; }"});
  ASSERT_FALSE(cf.has_value());
  EXPECT_TRUE(cf.error().Text().starts_with("shader compilation failed: ")) << cf.error().Text();
  egl_->TakeDebugMessages();  // the compiler's report of the failure on purpose
}

// Uniforms and samplers the linker does not know get no GL call; every live one is sent at every bind.
TEST_F(OpenGlDeviceEs2, RemovedUniformsAndSamplersAreSkipped) {
  Open(HeadlessEgl::Surface::kLinear);
  std::vector<driver::UniformLocation> locs(shaders::kBlitVert.uniforms.locations.begin(),
                                            shaders::kBlitVert.uniforms.locations.end());
  locs.push_back({"_vert.gone", driver::DataType::kFloat, 4, 0});
  driver::ShaderSources vert = shaders::kBlitVert;
  vert.uniforms.locations = locs;
  std::vector<driver::ResourceBinding> samplers(shaders::kBlitFrag[2].textures.begin(),
                                                shaders::kBlitFrag[2].textures.end());
  ASSERT_EQ(samplers.size(), 1u);
  samplers.push_back({"gone", 1});
  driver::ShaderSources frag = shaders::kBlitFrag[2];
  frag.textures = samplers;
  gputest::CountGlCalls(F());
  Pipe p = NewPipe(vert, frag);
  ASSERT_NE(p.pipeline, nullptr);
  Calls calls = TakeGlCalls();
  // Only the sampler the program has, set to its unit 0.
  ASSERT_EQ(Count(calls, "glUniform1i"), 1u);
  EXPECT_TRUE(std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
                return c.starts_with("glUniform1i") && c.ends_with(", 0)");
              }) != calls.end());
  auto& pipe = dynamic_cast<Pipeline&>(*p.pipeline);
  ASSERT_EQ(pipe.prog.vert_uniforms.locs.size(), locs.size());
  EXPECT_FALSE(pipe.prog.vert_uniforms.locs.back().uniform.Valid());

  shaders::BlitTexUniforms u;
  auto ub = UniformsOf(u);
  TakeGlCalls();
  for (int bind = 0; bind < 2; ++bind) {
    dev_->BindPipeline(*p.pipeline);
    dev_->BindUniforms(*ub);
    calls = TakeGlCalls();
    // transform and the two texture-coordinate rows; opacity and fbo.
    EXPECT_EQ(Count(calls, "glUniform4f"), 3u);
    EXPECT_EQ(Count(calls, "glUniform1f"), 2u);
    EXPECT_EQ(Count(calls, "glUniform"), 5u);
  }
}

// DrawElements reads 16-bit indices from the byte offset of the first index.
TEST_F(OpenGlDeviceEs2, DrawElementsStartsAtTheFirstIndexTimesTwo) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0], {}, shaders::QuadLayout(),
                   driver::Topology::kTriangles);
  // Two quads: the left and the right half.
  const float verts[] = {-1, -1, 0, 0, 0, -1, 0, 0, -1, 1, 0, 0, 0, 1, 0, 0,
                         0,  -1, 0, 0, 1, -1, 0, 0, 0,  1, 0, 0, 1, 1, 0, 0};
  const uint16_t indices[] = {0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 7};
  auto vb = Vertices(verts);
  auto ib = dev_->NewImmutableBuffer(BufferBinding::kIndices,
                                     {reinterpret_cast<const uint8_t*>(indices), sizeof indices});
  ASSERT_TRUE(ib.has_value());
  auto target = NewTex(driver::TextureFormat::kRGBA8, 8, 8);
  Frame(true, 8, 8);
  dev_->BeginRenderPass(*target, {driver::LoadAction::kClear, {0, 0, 0, 0}});
  dev_->Viewport(0, 0, 8, 8);
  shaders::BlitColUniforms u;
  u.blit.transform = {1, 1, 0, 0};
  u.blit.opacity = 1;
  u.blit.fbo = 1;
  u.color.color = {1, 1, 1, 1};
  auto ub = UniformsOf(u);
  dev_->BindPipeline(*p.pipeline);
  dev_->BindUniforms(*ub);
  dev_->BindVertexBuffer(*vb, 0);
  dev_->BindIndexBuffer(**ib);
  gputest::CountGlCalls(F());
  dev_->DrawElements(6, 6);
  EXPECT_EQ(Count(TakeGlCalls(), "glDrawElements(4, 6, 0x1403, p)"), 1u);
  dev_->EndFrame();
  std::vector<uint8_t> px(8 * 8 * 4);
  ASSERT_TRUE(target->ReadPixels(image::Rect(0, 0, 8, 8), px, 0).has_value());
  EXPECT_EQ(px[(4 * 8 + 1) * 4], 0);    // left half: not drawn
  EXPECT_EQ(px[(4 * 8 + 6) * 4], 255);  // right half: the second quad
}

// A pipeline without vertex inputs leaves the attribute state as the previous draw set it.
TEST_F(OpenGlDeviceEs2, APipelineWithoutInputsKeepsTheAttributeState) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  Pipe blit = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0]);
  driver::ShaderSources point_vs{.name = "point.vert",
                                 .glsl100es = "void main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); }"};
  driver::ShaderSources white_fs{
      .name = "white.frag",
      .glsl100es = "precision mediump float; void main() { gl_FragColor = vec4(1.0); }"};
  Pipe none = NewPipe(point_vs, white_fs, {}, {}, driver::Topology::kTriangles);
  ASSERT_NE(none.pipeline, nullptr);
  Frame(true, 8, 8);
  dev_->Viewport(0, 0, 8, 8);
  BlitColor(blit, {1, 1, 1, 1}, {1, 1, 0, 0}, 0);
  GlState before = M();
  EXPECT_TRUE(before.vert_attribs[0].enabled && before.vert_attribs[1].enabled);
  gputest::CountGlCalls(F());
  dev_->BindPipeline(*none.pipeline);
  dev_->DrawArrays(0, 3);
  Calls calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glVertexAttribPointer"), 0u);
  EXPECT_EQ(Count(calls, "glEnableVertexAttribArray"), 0u);
  EXPECT_EQ(Count(calls, "glDisableVertexAttribArray"), 0u);
  EXPECT_EQ(M().vert_attribs, before.vert_attribs);
  GLint enabled = 0;
  glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
  EXPECT_EQ(enabled, GL_TRUE);
  dev_->EndFrame();
}

// One path covered: the stencil pass accumulates coverage into a float texture, the cover pass
// masks a colour with it.
TEST_F(OpenGlDevice, StencilThenCoverGivesAPartialMask) {
  Open(HeadlessEgl::Surface::kLinear, 16, 16);
  if (!es3_) GTEST_SKIP();
  auto mask = NewTex(driver::TextureFormat::kFloat, 16, 16);
  auto target = NewTex(driver::TextureFormat::kRGBA8, 16, 16);
  // Both parts of the stencil program: the rows the segments pass through, the rows below them.
  Pipe stencil[shaders::kStencilParts] = {
      NewPipe(shaders::kStencilVert[0], shaders::kStencilFrag[0],
              {true, driver::BlendFactor::kOne, driver::BlendFactor::kOne}, shaders::PathLayout(),
              driver::Topology::kTriangles),
      NewPipe(shaders::kStencilVert[1], shaders::kStencilFrag[1],
              {true, driver::BlendFactor::kOne, driver::BlendFactor::kOne}, shaders::PathLayout(),
              driver::Topology::kTriangles)};
  Pipe cover = NewPipe(shaders::kCoverVert, shaders::kCoverFrag[0]);
  // A triangle as three line segments, each a quadratic with its control point halfway.
  const float tri[3][2] = {{2.3f, 1.7f}, {13.6f, 4.2f}, {5.1f, 12.8f}};
  std::vector<float> verts;
  std::vector<uint16_t> indices;
  for (int i = 0; i < 3; ++i) {
    const float* a = tri[i];
    const float* b = tri[(i + 1) % 3];
    auto base = static_cast<uint16_t>(verts.size() / 8);
    for (float corner : {0.5f, 0.75f, 0.0f, 0.25f}) {
      verts.insert(verts.end(),
                   {corner, 12.8f, a[0], a[1], (a[0] + b[0]) / 2, (a[1] + b[1]) / 2, b[0], b[1]});
    }
    for (int k : {0, 1, 2, 2, 1, 3}) indices.push_back(static_cast<uint16_t>(base + k));
  }
  auto vb = Vertices(verts);
  auto ib = dev_->NewImmutableBuffer(BufferBinding::kIndices,
                                     {reinterpret_cast<const uint8_t*>(indices.data()), indices.size() * 2});
  ASSERT_TRUE(ib.has_value());
  auto quad = Vertices(shaders::kQuadVertices);

  Frame(true, 16, 16);
  dev_->BeginRenderPass(*mask, {driver::LoadAction::kClear, {0, 0, 0, 0}});
  dev_->Viewport(0, 0, 16, 16);
  shaders::StencilUniforms su;
  su.transform = {2.0f / 16, 2.0f / 16, -1, -1};
  auto sub = UniformsOf(su);
  for (const Pipe& part : stencil) {
    dev_->BindPipeline(*part.pipeline);
    dev_->BindUniforms(*sub);
    dev_->BindVertexBuffer(*vb, 0);
    dev_->BindIndexBuffer(**ib);
    dev_->DrawElements(0, static_cast<int>(indices.size()));
  }
  dev_->PrepareTexture(*mask);

  dev_->BeginRenderPass(*target, {driver::LoadAction::kClear, {0, 0, 0, 0}});
  shaders::CoverColUniforms cu;
  cu.cover.transform = {1, 1, 0, 0};
  cu.cover.uv_cover_transform = {1, 1, 0, 0};
  cu.cover.fbo = 1;
  cu.color.color = {1, 1, 1, 1};
  auto cub = UniformsOf(cu);
  dev_->BindPipeline(*cover.pipeline);
  dev_->BindUniforms(*cub);
  dev_->BindTexture(1, *mask);
  dev_->BindVertexBuffer(*quad, 0);
  dev_->DrawArrays(0, 4);
  dev_->EndFrame();
  std::vector<uint8_t> px(16 * 16 * 4);
  ASSERT_TRUE(target->ReadPixels(image::Rect(0, 0, 16, 16), px, 0).has_value());
  int full = 0, empty = 0, partial = 0;
  for (size_t i = 0; i < 16 * 16; ++i) {
    uint8_t a = px[i * 4 + 3];
    (a == 255 ? full : a == 0 ? empty : partial)++;
  }
  EXPECT_GT(full, 10);
  EXPECT_GT(empty, 10);
  EXPECT_GT(partial, 5);
  EXPECT_EQ(px[(6 * 16 + 6) * 4 + 3], 255);  // inside the triangle
  EXPECT_EQ(px[(14 * 16 + 14) * 4 + 3], 0);  // outside
}

// A shared context: the foreign state is read at the frame's start and put back at its end.
TEST_F(OpenGlDeviceEs2, ASharedDeviceLeavesTheForeignStateAsItFoundIt) {
  Open(HeadlessEgl::Surface::kLinear, 16, 16, /*shared=*/true);
  Foreign foreign = SetForeignState(/*with_program=*/true);
  if (es3_) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
    glPixelStorei(GL_PACK_ROW_LENGTH, 9);
  }
  Seen before = Read(es3_);
  ASSERT_NE(before.prog, 0);
  ASSERT_NE(before.src_rgb, before.src_a);
  driver::Texture* out = Frame(true, 16, 16);
  // Objects of the device's own, made inside the frame, and a draw with them.
  auto source = NewTex(driver::TextureFormat::kRGBA8, 2, 2);
  const uint8_t texels[16] = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  source->Upload({0, 0}, {2, 2}, texels, 8);
  Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[2],
                   {true, driver::BlendFactor::kOne, driver::BlendFactor::kOneMinusSrcAlpha});
  auto quad = Vertices(shaders::kQuadVertices);
  shaders::BlitTexUniforms u;
  u.blit.transform = {1, 1, 0, 0};
  u.blit.uv_transform_r1 = {1, 0, 0, 0};
  u.blit.uv_transform_r2 = {0, 1, 0, 0};
  u.blit.opacity = 1;
  auto ub = UniformsOf(u);
  dev_->BeginRenderPass(*out, {driver::LoadAction::kClear, {0, 0, 0, 1}});
  dev_->Viewport(0, 0, 16, 16);
  dev_->BindPipeline(*p.pipeline);
  dev_->BindUniforms(*ub);
  dev_->BindTexture(0, *source);
  dev_->BindTexture(1, *source);
  dev_->BindVertexBuffer(*quad, 0);
  dev_->DrawArrays(0, 4);
  dev_->EndFrame();
  EXPECT_EQ(Read(es3_), before);
  // The frame did draw.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  EXPECT_EQ(Pixel(egl_->ReadSurface(), 8, 8), (std::array<int, 4>{255, 0, 0, 255}));
  glBindFramebuffer(GL_FRAMEBUFFER, foreign.fbo);
  p = {};
  quad.reset();
  ub.reset();
  source.reset();
  glUseProgram(0);
  foreign.Delete();
}

// Misuse stops the program with the fixed texts.
TEST_F(OpenGlDeviceEs2, MisuseStops) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  Pipe blit = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0]);
  Pipe odd = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0],
                     {true, static_cast<driver::BlendFactor>(7), driver::BlendFactor::kOne});
  ASSERT_NE(odd.pipeline, nullptr);
  auto quad = Vertices(shaders::kQuadVertices);
  auto short_ub = dev_->NewBuffer(BufferBinding::kUniforms, 48);
  // Long enough for the vertex stage's block (and the fragment stage's 16-byte block size), but
  // the colour lies at bytes 112 to 128.
  auto mid_ub = dev_->NewBuffer(BufferBinding::kUniforms, 64);
  ASSERT_TRUE(short_ub && mid_ub);
  int vert_block = shaders::kBlitVert.uniforms.size;
  ASSERT_GT(vert_block, 48);
  ASSERT_LE(vert_block, 64);
  driver::Texture* out = Frame(true, 8, 8);
  EXPECT_DEATH(dev_->DrawArrays(0, 4), "^opengl: draw without a bound pipeline\n");
  EXPECT_DEATH(dev_->BindUniforms(**short_ub), "^opengl: BindUniforms without a bound pipeline\n");
  EXPECT_DEATH(out->Release(), "^texture not created by NewTexture\n");
  EXPECT_DEATH(dev_->BindPipeline(*odd.pipeline), "^unsupported blend factor\n");
  EXPECT_DEATH(dev_->BindUniforms(*quad), "^not a uniform buffer\n");
  EXPECT_DEATH(dev_->BindVertexBuffer(**short_ub, 0), "^not a vertex buffer\n");
  EXPECT_DEATH(dev_->BindIndexBuffer(*quad), "^not an index buffer\n");
  EXPECT_DEATH(dev_->BindStorageBuffer(0, *quad), "^not a shader storage buffer\n");
  auto plain = NewTex(driver::TextureFormat::kRGBA8, 2, 2);
  EXPECT_DEATH(dev_->BindImageTexture(0, *plain), "^unsupported access bits\n");
  dev_->BindPipeline(*blit.pipeline);
  EXPECT_DEATH(dev_->BindUniforms(**short_ub),
               fmt::format("^uniform buffer too small, got 48 need {}\n", vert_block));
  EXPECT_DEATH(dev_->BindUniforms(**mid_ub), "^uniform buffer too small, got 64 need 128\n");
  dev_->EndFrame();
  EXPECT_DEATH(dev_->BeginFrame(driver::VulkanRenderTarget{}, true, {8, 8}),
               "^opengl: invalid render target type: driver::VulkanRenderTarget\n");
}

TEST_F(OpenGlDevice, ComputeProgramsFailWithTheRecordsName) {
  Open(HeadlessEgl::Surface::kLinear);
  auto p = dev_->NewComputeProgram(shaders::kBlitVert);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("blit.vert: ")) << p.error().Text();
  egl_->TakeDebugMessages();
  while (glGetError() != GL_NO_ERROR) {
  }
}

// The compute operations on a program of our own (the module has no compute text for OpenGL): the
// storage buffer is bound at its slot for the dispatch and the results are visible after it.
TEST_F(OpenGlDevice, DispatchBindsTheStorageBuffers) {
  Open(HeadlessEgl::Surface::kNone);
  if (dev_->Version().major == 3 && dev_->Version().minor < 1) GTEST_SKIP() << "compute needs OpenGL ES 3.1";
  auto prog = gl::CreateComputeProgram(F(), R"(#version 310 es
layout(local_size_x = 4) in;
layout(std430, binding = 2) buffer Out { uint v[]; } outs;
void main() { outs.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u + 1u; }
)");
  ASSERT_TRUE(prog.has_value()) << prog.error().Text();
  Program program(*dev_, *prog);
  auto buf = dev_->NewBuffer(BufferBinding::kShaderStorageRead | BufferBinding::kShaderStorageWrite, 32);
  ASSERT_TRUE(buf.has_value());
  dev_->BeginCompute();
  dev_->BindProgram(program);
  dev_->BindStorageBuffer(2, **buf);
  gputest::CountGlCalls(F());
  dev_->DispatchCompute(2, 1, 1);
  Calls calls = TakeGlCalls();
  gl::Buffer obj = dynamic_cast<Buffer&>(**buf).obj;
  EXPECT_EQ(calls, (Calls{fmt::format("glBindBufferBase(0x90d2, 2, {})", obj.v), "glDispatchCompute(2, 1, 1)",
                          "glMemoryBarrier(0xffffffff)"}));
  dev_->EndCompute();
  std::array<uint32_t, 8> out{};
  ASSERT_TRUE((*buf)->Download({reinterpret_cast<uint8_t*>(out.data()), 32}).has_value());
  EXPECT_EQ(out, (std::array<uint32_t, 8>{1, 4, 7, 10, 13, 16, 19, 22}));
}

// Release deletes every object the device made: nothing of any kind is left in the context.
TEST_F(OpenGlDeviceEs2, ReleaseFreesEveryObject) {
  Open(HeadlessEgl::Surface::kLinear, 8, 8);
  {
    Pipe p = NewPipe(shaders::kBlitVert, shaders::kBlitFrag[0]);
    driver::Texture* out = Frame(true, 8, 8);
    ASSERT_NE(dev_->Emulation(), nullptr);
    dev_->BeginRenderPass(*out, {driver::LoadAction::kClear, {0, 0, 0, 1}});
    dev_->Viewport(0, 0, 8, 8);
    BlitColor(p, {1, 1, 1, 1}, {1, 1, 0, 0}, 0);
    dev_->EndFrame();
  }
  dev_->Release();
  // A program that was current stays alive until another one is.
  glUseProgram(0);
  for (GLuint name = 1; name < 64; ++name) {
    EXPECT_FALSE(glIsTexture(name)) << name;
    EXPECT_FALSE(glIsFramebuffer(name)) << name;
    EXPECT_FALSE(glIsBuffer(name)) << name;
    EXPECT_FALSE(glIsProgram(name)) << name;
    EXPECT_FALSE(glIsShader(name)) << name;
    if (es3_) {
      EXPECT_FALSE(glIsVertexArray(name)) << name;
    }
  }
  egl_->ExpectNoErrors();
}

// Desktop GL, which the ES library never reports: the table answers a desktop version string.
const GLubyte* (*real_get_string)(GLenum) = nullptr;

TEST_F(OpenGlDevice, DesktopBranchesMakeTheirCalls) {
  auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 8, .height = 8});
  ASSERT_TRUE(egl.has_value());
  egl_ = std::move(*egl);
  ASSERT_TRUE(egl_->MakeCurrent().has_value());
  if (egl_->Major() < 3) GTEST_SKIP() << "needs vertex array objects";
  // Off at first, where the context knows the switch at all (GL_EXT_sRGB_write_control).
  glDisable(gl::FRAMEBUFFER_SRGB);
  while (glGetError() != GL_NO_ERROR) {
  }
  egl_->TakeDebugMessages();
  auto f = gl::NewFunctions(nullptr, false);
  ASSERT_TRUE(f.has_value());
  real_get_string = (*f)->e.glGetString;
  (*f)->e.glGetString = [](GLenum name) -> const GLubyte* {
    if (name == GL_VERSION) return reinterpret_cast<const GLubyte*>("4.6.0 Test");
    return real_get_string(name);
  };
  gputest::CountGlCalls(**f);
  auto dev = NewBackend(std::move(*f), false);
  ASSERT_TRUE(dev.has_value()) << dev.error().Text();
  dev_ = std::move(*dev);
  EXPECT_EQ(dev_->Version(), (gl::Version{4, 6, false}));
  Calls calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glIsEnabled(0x8db9)"), 1u);  // the desktop entry of the state read

  for (int frame = 0; frame < 2; ++frame) {
    Frame(true, 8, 8);
    dev_->EndFrame();
    calls = TakeGlCalls();
    EXPECT_EQ(dev_->Emulation(), nullptr);
    EXPECT_EQ(Count(calls, "glGetFramebufferAttachmentParameteriv"), 0u);
    EXPECT_EQ(Count(calls, "glEnable(0x8db9)"), frame == 0 ? 1u : 0u);
    EXPECT_EQ(Count(calls, "glGenVertexArrays"), frame == 0 ? 1u : 0u);
    EXPECT_EQ(Count(calls, "glBindVertexArray"), frame == 0 ? 1u : 0u);
  }
  EXPECT_TRUE(M().srgb);
  EXPECT_TRUE(M().vert_array.Valid());
  auto vs = dev_->NewVertexShader(shaders::kBlitVert);
  ASSERT_FALSE(vs.has_value());
  EXPECT_EQ(vs.error().Text(), "opengl: shader \"blit.vert\" has no GLSL 1.50 text");
  dev_->Release();
  EXPECT_EQ(Count(TakeGlCalls(), "glDeleteVertexArrays"), 1u);
  // The desktop-only enumerants are errors on this OpenGL ES context.
  egl_->TakeDebugMessages();
  while (glGetError() != GL_NO_ERROR) {
  }
}

}  // namespace
}  // namespace teglo::gpu::opengl
