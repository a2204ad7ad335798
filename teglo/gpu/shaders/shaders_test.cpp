// The shader module: its reflection against the uniform records and vertex layouts, every program
// compiled and linked on llvmpipe (OpenGL ES 3, and OpenGL ES 2 in the .es2 variant), and what the
// programs draw: materials, orientation, masks and the stencil program's signed-area coverage.
#include "teglo/gpu/shaders/shaders.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "teglo/f32/f32.h"
#include "teglo/gpu/shaders/uniforms.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::gpu::shaders {
namespace {

using gputest::HeadlessEgl;

struct Member {
  std::string name;
  size_t offset;
  int components;
};

struct StageRecord {
  const driver::ShaderSources* stage;
  std::vector<Member> uniforms;                       // expected, from the C++ records
  int span;                                           // bytes from the lowest member to the end of the last
  std::vector<std::pair<std::string, int>> inputs;    // name, components, by location
  std::vector<std::pair<std::string, int>> textures;  // name, binding
};

std::vector<StageRecord> Records() {
  const std::vector<std::pair<std::string, int>> quad = {{"pos", 2}, {"uv", 2}};
  const std::vector<Member> blit_vert = {{"_vert.transform", offsetof(BlitUniforms, transform), 4},
                                         {"_vert.uvTransformR1", offsetof(BlitUniforms, uv_transform_r1), 4},
                                         {"_vert.uvTransformR2", offsetof(BlitUniforms, uv_transform_r2), 4},
                                         {"_vert.opacity", offsetof(BlitUniforms, opacity), 1},
                                         {"_vert.fbo", offsetof(BlitUniforms, fbo), 1}};
  const std::vector<Member> cover_vert = {
      {"_vert.transform", offsetof(CoverUniforms, transform), 4},
      {"_vert.uvCoverTransform", offsetof(CoverUniforms, uv_cover_transform), 4},
      {"_vert.uvTransformR1", offsetof(CoverUniforms, uv_transform_r1), 4},
      {"_vert.uvTransformR2", offsetof(CoverUniforms, uv_transform_r2), 4},
      {"_vert.fbo", offsetof(CoverUniforms, fbo), 1}};
  const std::vector<Member> stencil_vert = {{"_vert.transform", offsetof(StencilUniforms, transform), 4},
                                            {"_vert.pathOffset", offsetof(StencilUniforms, path_offset), 2}};
  const std::vector<std::pair<std::string, int>> path = {
      {"corner", 1}, {"maxy", 1}, {"from", 2}, {"ctrl", 2}, {"to", 2}};
  constexpr size_t kBlitColor = offsetof(BlitColUniforms, color) + offsetof(ColorUniforms, color);
  constexpr size_t kBlitGradient = offsetof(BlitLinearGradientUniforms, gradient);
  constexpr size_t kCoverColor = offsetof(CoverColUniforms, color) + offsetof(ColorUniforms, color);
  constexpr size_t kCoverGradient = offsetof(CoverLinearGradientUniforms, gradient);
  constexpr size_t kColor2 = offsetof(GradientUniforms, color2);
  return {
      {&kBlitVert, blit_vert, 56, quad, {}},
      {&kBlitFrag[0], {{"_frag.color", kBlitColor, 4}}, 16, {}, {}},
      {&kBlitFrag[1],
       {{"_frag.color1", kBlitGradient, 4}, {"_frag.color2", kBlitGradient + kColor2, 4}},
       32,
       {},
       {}},
      {&kBlitFrag[2], {}, 0, {}, {{"tex", 0}}},
      {&kCoverVert, cover_vert, 68, quad, {}},
      {&kCoverFrag[0], {{"_frag.color", kCoverColor, 4}}, 16, {}, {{"cover", 1}}},
      {&kCoverFrag[1],
       {{"_frag.color1", kCoverGradient, 4}, {"_frag.color2", kCoverGradient + kColor2, 4}},
       32,
       {},
       {{"cover", 1}}},
      {&kCoverFrag[2], {}, 0, {}, {{"tex", 0}, {"cover", 1}}},
      {&kStencilVert[0], stencil_vert, 24, path, {}},
      {&kStencilFrag[0], {}, 0, {}, {}},
      {&kStencilVert[1], stencil_vert, 24, path, {}},
      {&kStencilFrag[1], {}, 0, {}, {}},
      {&kIntersectVert,
       {{"_vert.uvTransform", offsetof(IntersectUniforms, uv_transform), 4},
        {"_vert.subUVTransform", offsetof(IntersectUniforms, sub_uv_transform), 4}},
       32,
       quad,
       {}},
      {&kIntersectFrag, {}, 0, {}, {{"cover", 0}}},
  };
}

TEST(ShaderModule, ReflectionMatchesTheUniformRecordsAndLayouts) {
  auto records = Records();
  for (const auto& rec : records) {
    const driver::ShaderSources& st = *rec.stage;
    SCOPED_TRACE(std::string(st.name));
    ASSERT_EQ(st.uniforms.locations.size(), rec.uniforms.size());
    for (size_t i = 0; i < rec.uniforms.size(); ++i) {
      const auto& got = st.uniforms.locations[i];
      EXPECT_EQ(got.name, rec.uniforms[i].name);
      EXPECT_EQ(got.type, driver::DataType::kFloat);
      EXPECT_EQ(static_cast<size_t>(got.offset), rec.uniforms[i].offset) << got.name;
      EXPECT_EQ(got.size, rec.uniforms[i].components) << got.name;
    }
    EXPECT_EQ(st.uniforms.size, rec.span);
    // The stage's push range stays within the 128 bytes every Vulkan device offers.
    if (!rec.uniforms.empty()) {
      EXPECT_LE(rec.uniforms[0].offset + static_cast<size_t>(st.uniforms.size), 128u);
    }
    ASSERT_EQ(st.inputs.size(), rec.inputs.size());
    for (size_t i = 0; i < rec.inputs.size(); ++i) {
      EXPECT_EQ(st.inputs[i].name, rec.inputs[i].first);
      EXPECT_EQ(st.inputs[i].location, static_cast<int>(i));
      EXPECT_EQ(st.inputs[i].size, rec.inputs[i].second);
      EXPECT_EQ(st.inputs[i].type, driver::DataType::kFloat);
    }
    ASSERT_EQ(st.textures.size(), rec.textures.size());
    for (size_t i = 0; i < rec.textures.size(); ++i) {
      EXPECT_EQ(st.textures[i].name, rec.textures[i].first);
      EXPECT_EQ(st.textures[i].binding, rec.textures[i].second);
    }
    EXPECT_FALSE(st.spirv.empty());
    EXPECT_EQ(st.spirv[0], 0x07230203u);  // the SPIR-V magic number
    EXPECT_EQ(std::string_view(st.glsl100es).substr(0, 12), "#version 100");
    EXPECT_TRUE(st.glsl150.empty());
    EXPECT_TRUE(st.dxbc.empty());
    EXPECT_TRUE(st.metallib.empty());
  }
}

TEST(ShaderModule, VertexLayoutsMatchTheVertexStages) {
  for (const auto& prog : Programs()) {
    SCOPED_TRACE(std::string(prog.name));
    driver::VertexLayout layout = prog.path_layout ? PathLayout() : QuadLayout();
    const auto& inputs = prog.vertex->inputs;
    ASSERT_EQ(layout.inputs.size(), inputs.size());
    int end = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
      EXPECT_EQ(layout.inputs[i].size, inputs[i].size) << inputs[i].name;
      EXPECT_EQ(layout.inputs[i].offset, end) << inputs[i].name;  // packed in location order
      end += 4 * inputs[i].size;
    }
    EXPECT_EQ(layout.stride, end);
    // Every stage's uniforms fall inside the program's largest record.
    for (const auto* st : {prog.vertex, &prog.fragments[0], &prog.fragments.back()}) {
      for (const auto& u : st->uniforms.locations)
        EXPECT_LE(u.offset + 4 * u.size, prog.record_size) << u.name;
    }
  }
  EXPECT_EQ(sizeof(kQuadVertices), 64u);
  EXPECT_EQ(kPathVertexStride, 32);
}

// A GL program made of two stages of the module, with the attribute locations of the reflection.
struct GlProgram {
  GLuint program = 0;
  std::string log;

  GlProgram(const driver::ShaderSources& vs, const driver::ShaderSources& fs) {
    GLuint shaders[2] = {Compile(GL_VERTEX_SHADER, vs), Compile(GL_FRAGMENT_SHADER, fs)};
    if (shaders[0] == 0 || shaders[1] == 0) return;
    program = glCreateProgram();
    for (GLuint s : shaders) {
      glAttachShader(program, s);
      glDeleteShader(s);
    }
    for (const auto& in : vs.inputs) {
      glBindAttribLocation(program, static_cast<GLuint>(in.location), std::string(in.name).c_str());
    }
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok == 0) {
      char buf[4096] = {};
      glGetProgramInfoLog(program, sizeof buf, nullptr, buf);
      log += "link: " + std::string(buf);
      glDeleteProgram(program);
      program = 0;
    }
  }
  ~GlProgram() {
    if (program != 0) glDeleteProgram(program);
  }

  GLuint Compile(GLenum type, const driver::ShaderSources& src) {
    GLuint s = glCreateShader(type);
    const char* text = src.glsl100es.data();
    auto len = static_cast<GLint>(src.glsl100es.size());
    glShaderSource(s, 1, &text, &len);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
      char buf[4096] = {};
      glGetShaderInfoLog(s, sizeof buf, nullptr, buf);
      log += std::string(src.name) + ": " + buf;
      glDeleteShader(s);
      return 0;
    }
    return s;
  }

  // Sets a stage's uniforms from a record, the way the OpenGL back-end replays a uniform buffer.
  void SetUniforms(const driver::ShaderSources& st, std::span<const uint8_t> record) const {
    for (const auto& u : st.uniforms.locations) {
      GLint loc = glGetUniformLocation(program, std::string(u.name).c_str());
      if (loc < 0) continue;
      float v[4] = {};
      std::memcpy(v, record.data() + u.offset, 4 * static_cast<size_t>(u.size));
      switch (u.size) {
        case 1:
          glUniform1f(loc, v[0]);
          break;
        case 2:
          glUniform2f(loc, v[0], v[1]);
          break;
        case 3:
          glUniform3f(loc, v[0], v[1], v[2]);
          break;
        default:
          glUniform4f(loc, v[0], v[1], v[2], v[3]);
          break;
      }
    }
  }
  void BindSamplers(const driver::ShaderSources& st) const {
    for (const auto& t : st.textures) {
      glUniform1i(glGetUniformLocation(program, std::string(t.name).c_str()), t.binding);
    }
  }
};

// The active uniforms of a linked program other than samplers, by name.
std::map<std::string, GLenum> ActiveUniforms(GLuint program) {
  GLint count = 0;
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  std::map<std::string, GLenum> out;
  for (GLint i = 0; i < count; ++i) {
    char name[256] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
    if (type != GL_SAMPLER_2D) out[name] = type;
  }
  return out;
}

struct Pair {
  const Program* program;
  size_t fragment;
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.program->name << " fragment " << p.fragment; }

std::string PairName(const ::testing::TestParamInfo<Pair>& info) {
  return std::string(info.param.program->name) + std::to_string(info.param.fragment);
}

std::vector<Pair> AllPairs() {
  std::vector<Pair> out;
  for (const auto& p : Programs()) {
    for (size_t i = 0; i < p.fragments.size(); ++i) out.push_back({&p, i});
  }
  return out;
}

class GlesPrograms : public ::testing::TestWithParam<Pair> {};

// Every vertex and fragment pair compiles and links; every reflected uniform resolves to a
// location unless the linker dropped it, every active uniform is a reflected one, every sampler
// resolves, and the attributes sit at the reflected locations.
TEST_P(GlesPrograms, CompileLinkAndResolve) {
  auto egl = HeadlessEgl::New();
  ASSERT_TRUE(egl.has_value()) << egl.error().Text();
  ASSERT_TRUE((*egl)->MakeCurrent().has_value());
  const auto& vs = *GetParam().program->vertex;
  const auto& fs = GetParam().program->fragments[GetParam().fragment];
  GlProgram prog(vs, fs);
  ASSERT_NE(prog.program, 0u) << (*egl)->Version() << "\n" << prog.log;
  auto active = ActiveUniforms(prog.program);
  int resolved = 0;
  for (const auto* st : {&vs, &fs}) {
    for (const auto& u : st->uniforms.locations) {
      std::string name(u.name);
      GLint loc = glGetUniformLocation(prog.program, name.c_str());
      if (loc >= 0) {
        ++resolved;
        auto it = active.find(name);
        ASSERT_NE(it, active.end()) << name;
        GLenum want[] = {0, GL_FLOAT, GL_FLOAT_VEC2, GL_FLOAT_VEC3, GL_FLOAT_VEC4};
        EXPECT_EQ(it->second, want[u.size]) << name;
      } else {
        EXPECT_EQ(active.count(name), 0u) << name << " is active but does not resolve";
      }
    }
    for (const auto& t : st->textures) {
      EXPECT_GE(glGetUniformLocation(prog.program, std::string(t.name).c_str()), 0) << t.name;
    }
  }
  EXPECT_EQ(static_cast<size_t>(resolved), active.size())
      << "an active uniform is missing from the reflection";
  // Active attributes sit at their reflected locations (the linker drops uv where the fragment
  // stage ignores the coordinate).
  std::map<std::string, int> locations;
  for (const auto& in : vs.inputs) locations[std::string(in.name)] = in.location;
  GLint attributes = 0;
  glGetProgramiv(prog.program, GL_ACTIVE_ATTRIBUTES, &attributes);
  EXPECT_GE(attributes, 1);
  for (GLint i = 0; i < attributes; ++i) {
    char name[64] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveAttrib(prog.program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
    ASSERT_EQ(locations.count(name), 1u) << name;
    EXPECT_EQ(glGetAttribLocation(prog.program, name), locations[name]) << name;
  }
  (*egl)->ExpectNoErrors();
}

INSTANTIATE_TEST_SUITE_P(Module, GlesPrograms, ::testing::ValuesIn(AllPairs()), PairName);

// Drawing with the programs on OpenGL ES 3.

// A texture with a framebuffer around it.
struct Target {
  GLuint tex = 0, fbo = 0;
  int w, h;

  Target(int width, int height, GLenum internal, GLenum format, GLenum type) : w(width), h(height) {
    // The texture unit's binding is the sampler's business: keep it.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format, type, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  ~Target() {
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
  }
  // Red channel of every pixel, GL's first line first (the renderer's top line inside a texture).
  std::vector<float> Red() const {
    std::vector<float> rgba(static_cast<size_t>(w * h * 4));
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, rgba.data());
    std::vector<float> red(static_cast<size_t>(w * h));
    for (size_t i = 0; i < red.size(); ++i) red[i] = rgba[4 * i];
    return red;
  }
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> rgba(static_cast<size_t>(w * h * 4));
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    return rgba;
  }
};

GLuint Buffer(GLenum target, const void* data, size_t size) {
  GLuint b = 0;
  glGenBuffers(1, &b);
  glBindBuffer(target, b);
  glBufferData(target, static_cast<GLsizeiptr>(size), data, GL_STATIC_DRAW);
  return b;
}

// A texture sampled with the nearest texel, bound at the unit.
GLuint Sampled(GLenum unit, int w, int h, GLenum internal, GLenum format, GLenum type, const void* data) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glActiveTexture(unit);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format, type, data);
  return tex;
}

// Draws the shared quad with a program whose vertex stage has the quad layout.
void DrawQuad() {
  GLuint vb = Buffer(GL_ARRAY_BUFFER, kQuadVertices.data(), sizeof(kQuadVertices));
  for (GLuint i = 0; i < 2; ++i) {
    glEnableVertexAttribArray(i);
    glVertexAttribPointer(i, 2, GL_FLOAT, GL_FALSE, 16, reinterpret_cast<const void*>(uintptr_t{8} * i));
  }
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDeleteBuffers(1, &vb);
}

class GlesDraw : public ::testing::Test {
 protected:
  void SetUp() override {
    auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 8, .height = 8});
    ASSERT_TRUE(egl.has_value()) << egl.error().Text();
    egl_ = std::move(*egl);
    ASSERT_TRUE(egl_->MakeCurrent().has_value());
    if (egl_->Major() < 3) GTEST_SKIP() << "draw tests need OpenGL ES 3";
  }
  void TearDown() override {
    if (egl_) egl_->ExpectNoErrors();
  }
  std::unique_ptr<HeadlessEgl> egl_;
};

// clipSpaceTransform: the quad onto the pixel rectangle r of a viewport, the top line at y = -1.
Vec4 ClipTransform(image::Rectangle r, float vw, float vh) {
  float sx = static_cast<float>(r.Dx()) / vw, sy = static_cast<float>(r.Dy()) / vh;
  return {sx, sy, static_cast<float>(r.Min.X) * 2 / vw - 1 + sx,
          static_cast<float>(r.Min.Y) * 2 / vh - 1 + sy};
}

TEST_F(GlesDraw, BlitColourKeepsPixelRowZeroOnTopOfTheOutputAndOfATexture) {
  GlProgram prog(kBlitVert, kBlitFrag[0]);
  ASSERT_NE(prog.program, 0u) << prog.log;
  glUseProgram(prog.program);
  BlitColUniforms u;
  u.blit.transform = ClipTransform(image::Rect(0, 0, 8, 3), 8, 8);  // rows 0 to 2
  u.blit.opacity = 0.5f;
  u.color.color = {1, 0, 0, 1};
  // Into the output (framebuffer 0): rows 0 to 2 are the top of the surface.
  u.blit.fbo = 0;
  prog.SetUniforms(kBlitVert, Bytes(u));
  prog.SetUniforms(kBlitFrag[0], Bytes(u));
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, 8, 8);
  glClearColor(0, 0, 0, 0);
  glClear(GL_COLOR_BUFFER_BIT);
  DrawQuad();
  auto surface = egl_->ReadSurface();
  for (int y = 0; y < 8; ++y) {
    image::RGBA want = y < 3 ? image::RGBA{128, 0, 0, 128} : image::RGBA{};
    EXPECT_EQ(surface.At(4, y), want) << "row " << y;
  }
  // Into a texture: rows 0 to 2 are texture rows 0 to 2, where coordinate v = 0 samples.
  Target target(8, 8, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
  u.blit.fbo = 1;
  prog.SetUniforms(kBlitVert, Bytes(u));
  DrawQuad();
  auto bytes = target.Bytes();
  for (int y = 0; y < 8; ++y)
    EXPECT_EQ(bytes[static_cast<size_t>((y * 8 + 4) * 4)], y < 3 ? 128 : 0) << "row " << y;
}

TEST_F(GlesDraw, BlitGradientAndTextureFollowTheCoordinateTransform) {
  Target target(8, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
  {
    GlProgram prog(kBlitVert, kBlitFrag[1]);
    ASSERT_NE(prog.program, 0u) << prog.log;
    glUseProgram(prog.program);
    BlitLinearGradientUniforms u;
    u.blit.transform = {1, 1, 0, 0};
    u.blit.uv_transform_r1 = {1, 0, 0, 0};  // identity: coordinate = uv
    u.blit.uv_transform_r2 = {0, 1, 0, 0};
    u.blit.opacity = 1;
    u.blit.fbo = 1;
    u.gradient.color1 = {1, 0, 0, 1};
    u.gradient.color2 = {0, 0, 1, 1};
    prog.SetUniforms(kBlitVert, Bytes(u));
    prog.SetUniforms(kBlitFrag[1], Bytes(u));
    DrawQuad();
    auto bytes = target.Bytes();
    for (int x = 0; x < 8; ++x) {
      float t = (static_cast<float>(x) + 0.5f) / 8;
      EXPECT_NEAR(bytes[static_cast<size_t>(x * 4)], 255 * (1 - t), 1.5) << x;
      EXPECT_NEAR(bytes[static_cast<size_t>(x * 4 + 2)], 255 * t, 1.5) << x;
    }
  }
  // The texture variant samples texel (x, y) at coordinate ((x + 0.5) / w, (y + 0.5) / h); a
  // transform swapping u and v mirrors the picture about the diagonal.
  const uint8_t texels[] = {10, 0, 0, 255, 20, 0, 0, 255, 30, 0, 0, 255, 40, 0, 0, 255};  // 2 × 2
  GLuint tex = Sampled(GL_TEXTURE0, 2, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, texels);
  Target square(2, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
  GlProgram prog(kBlitVert, kBlitFrag[2]);
  ASSERT_NE(prog.program, 0u) << prog.log;
  glUseProgram(prog.program);
  prog.BindSamplers(kBlitFrag[2]);
  BlitTexUniforms u;
  u.blit.transform = {1, 1, 0, 0};
  u.blit.uv_transform_r1 = {0, 1, 0, 0};  // coordinate = (v, u)
  u.blit.uv_transform_r2 = {1, 0, 0, 0};
  u.blit.opacity = 1;
  u.blit.fbo = 1;
  prog.SetUniforms(kBlitVert, Bytes(u));
  DrawQuad();
  auto bytes = square.Bytes();
  EXPECT_EQ(bytes[0], 10);   // (0,0) <- (0,0)
  EXPECT_EQ(bytes[4], 30);   // (1,0) <- (0,1)
  EXPECT_EQ(bytes[8], 20);   // (0,1) <- (1,0)
  EXPECT_EQ(bytes[12], 40);  // (1,1) <- (1,1)
  glDeleteTextures(1, &tex);
}

TEST_F(GlesDraw, CoverMasksWithTheCoverageMagnitudeAndIntersectTakesIt) {
  // A 4 × 1 mask of coverage values, some negative (the other winding direction) and above 1.
  const float coverage[] = {0, 0.5f, -0.25f, 2};
  GLuint mask = Sampled(GL_TEXTURE1, 4, 1, GL_R32F, GL_RED, GL_FLOAT, coverage);
  const int want[] = {0, 128, 64, 255};
  {
    Target target(4, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
    GlProgram prog(kCoverVert, kCoverFrag[0]);
    ASSERT_NE(prog.program, 0u) << prog.log;
    glUseProgram(prog.program);
    prog.BindSamplers(kCoverFrag[0]);
    CoverColUniforms u;
    u.cover.transform = {1, 1, 0, 0};
    u.cover.uv_cover_transform = {1, 1, 0, 0};
    u.cover.fbo = 1;
    u.color.color = {1, 1, 1, 1};
    prog.SetUniforms(kCoverVert, Bytes(u));
    prog.SetUniforms(kCoverFrag[0], Bytes(u));
    DrawQuad();
    auto bytes = target.Bytes();
    for (int x = 0; x < 4; ++x) EXPECT_NEAR(bytes[static_cast<size_t>(x * 4 + 1)], want[x], 1) << x;
  }
  {
    // Intersect reads the mask at binding 0 through both coordinate transforms: here the
    // sub-transform mirrors x, the outer one is the identity.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, mask);
    Target target(4, 1, GL_R32F, GL_RED, GL_FLOAT);
    GlProgram prog(kIntersectVert, kIntersectFrag);
    ASSERT_NE(prog.program, 0u) << prog.log;
    glUseProgram(prog.program);
    prog.BindSamplers(kIntersectFrag);
    IntersectUniforms u;
    u.uv_transform = {1, 1, 0, 0};
    u.sub_uv_transform = {-1, 1, 1, 0};
    prog.SetUniforms(kIntersectVert, Bytes(u));
    DrawQuad();
    auto red = target.Red();
    const float mirrored[] = {2, 0.25f, 0.5f, 0};
    for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(red[static_cast<size_t>(x)], mirrored[x]) << x;
  }
  glDeleteTextures(1, &mask);
}

// Path vertices of the stencil program: one quad of four vertices per x-monotonic quadratic
// segment, maxy holding the lowest point of the segment's contour.
struct Path {
  std::vector<float> verts;
  std::vector<uint16_t> indices;

  void Quad(f32::Point from, f32::Point ctrl, f32::Point to, float maxy) {
    auto base = static_cast<uint16_t>(verts.size() / 8);
    for (float corner : {0.5f, 0.75f, 0.0f, 0.25f}) {
      verts.insert(verts.end(), {corner, maxy, from.X, from.Y, ctrl.X, ctrl.Y, to.X, to.Y});
    }
    for (int i : {0, 1, 2, 2, 1, 3}) indices.push_back(static_cast<uint16_t>(base + i));
  }
  void Line(f32::Point from, f32::Point to, float maxy) { Quad(from, (from + to) * 0.5f, to, maxy); }
};

// Renders the path's coverage into a w × h float texture, the path offset by offset: both parts of
// the stencil program, the rows each segment's curve passes through and the rows below them.
std::vector<float> Stencil(const Path& path, int w, int h, f32::Point offset) {
  Target target(w, h, GL_R16F, GL_RED, GL_HALF_FLOAT);
  StencilUniforms u;
  u.transform = {2.0f / static_cast<float>(w), 2.0f / static_cast<float>(h), -1, -1};
  u.path_offset[0] = offset.X;
  u.path_offset[1] = offset.Y;
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE);
  GLuint vb = Buffer(GL_ARRAY_BUFFER, path.verts.data(), path.verts.size() * 4);
  GLuint ib = Buffer(GL_ELEMENT_ARRAY_BUFFER, path.indices.data(), path.indices.size() * 2);
  auto layout = PathLayout();
  for (size_t i = 0; i < layout.inputs.size(); ++i) {
    glEnableVertexAttribArray(static_cast<GLuint>(i));
    glVertexAttribPointer(static_cast<GLuint>(i), layout.inputs[i].size, GL_FLOAT, GL_FALSE, layout.stride,
                          reinterpret_cast<const void*>(static_cast<uintptr_t>(layout.inputs[i].offset)));
  }
  for (int part = 0; part < kStencilParts; ++part) {
    GlProgram prog(kStencilVert[part], kStencilFrag[part]);
    EXPECT_NE(prog.program, 0u) << prog.log;
    glUseProgram(prog.program);
    prog.SetUniforms(kStencilVert[part], Bytes(u));
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(path.indices.size()), GL_UNSIGNED_SHORT, nullptr);
  }
  glDisable(GL_BLEND);
  glDeleteBuffers(1, &vb);
  glDeleteBuffers(1, &ib);
  return target.Red();
}

// The area of a polygon inside the unit pixel at (px, py): the polygon clipped to the square by
// each of its four sides in turn, then the shoelace formula.
double PixelArea(std::vector<std::pair<double, double>> poly, double px, double py) {
  auto clip = [&](auto inside, auto cross) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < poly.size(); ++i) {
      auto a = poly[i], b = poly[(i + 1) % poly.size()];
      if (inside(a)) out.push_back(a);
      if (inside(a) != inside(b)) out.push_back(cross(a, b));
    }
    poly = out;
  };
  auto at_x = [](double x) {
    return [x](auto a, auto b) {
      double t = (x - a.first) / (b.first - a.first);
      return std::pair{x, a.second + t * (b.second - a.second)};
    };
  };
  auto at_y = [](double y) {
    return [y](auto a, auto b) {
      double t = (y - a.second) / (b.second - a.second);
      return std::pair{a.first + t * (b.first - a.first), y};
    };
  };
  clip([&](auto p) { return p.first >= px; }, at_x(px));
  clip([&](auto p) { return p.first <= px + 1; }, at_x(px + 1));
  clip([&](auto p) { return p.second >= py; }, at_y(py));
  clip([&](auto p) { return p.second <= py + 1; }, at_y(py + 1));
  double area = 0;
  for (size_t i = 0; i < poly.size(); ++i) {
    auto a = poly[i], b = poly[(i + 1) % poly.size()];
    area += a.first * b.second - b.first * a.second;
  }
  return std::abs(area) / 2;
}

TEST_F(GlesDraw, StencilWritesTheSignedAreaOfEachPixel) {
  // A triangle with slanted edges, given 1 pixel up and left of where it lands: the path offset
  // moves it back. Drawn clockwise on screen (its top edge runs to +x), its coverage is positive.
  const std::vector<std::pair<double, double>> tri = {{2.3, 1.7}, {13.6, 4.2}, {5.1, 12.8}};
  Path path;
  float maxy = 12.8f - 1;
  for (size_t i = 0; i < tri.size(); ++i) {
    auto a = tri[i], b = tri[(i + 1) % tri.size()];
    path.Line({static_cast<float>(a.first - 1), static_cast<float>(a.second - 1)},
              {static_cast<float>(b.first - 1), static_cast<float>(b.second - 1)}, maxy);
  }
  auto cov = Stencil(path, 16, 16, {1, 1});
  double total = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      double want = PixelArea(tri, x, y);
      EXPECT_NEAR(cov[static_cast<size_t>(y * 16 + x)], want, 2e-3) << "pixel " << x << "," << y;
      total += cov[static_cast<size_t>(y * 16 + x)];
    }
  }
  EXPECT_NEAR(total, 0.5 * std::abs((13.6 - 2.3) * (12.8 - 1.7) - (5.1 - 2.3) * (4.2 - 1.7)), 0.02);

  // The same outline the other way round covers negatively: the sign follows the x direction.
  Path back;
  for (size_t i = tri.size(); i > 0; --i) {
    auto a = tri[i % tri.size()], b = tri[i - 1];
    back.Line({static_cast<float>(a.first), static_cast<float>(a.second)},
              {static_cast<float>(b.first), static_cast<float>(b.second)}, 12.8f);
  }
  auto neg = Stencil(back, 16, 16, {0, 0});
  EXPECT_NEAR(neg[static_cast<size_t>(6 * 16 + 6)], -1, 2e-3);
  EXPECT_NEAR(neg[static_cast<size_t>(2 * 16 + 3)], -PixelArea(tri, 3, 2), 2e-3);
}

TEST_F(GlesDraw, StencilCoversACurvedOutline) {
  // Four quadrant arcs around (8, 8) with radius r, each one quadratic with its control point at
  // the corner of the bounding square (each is monotonic in x). The region's area is the inner
  // diamond plus 2/3 of each arc's triangle: 2r² + 4 · (2/3) · (r²/2) = 10r²/3.
  const float r = 5.5f, c = 8;
  Path path;
  float maxy = c + r;
  path.Quad({c + r, c}, {c + r, c + r}, {c, c + r}, maxy);
  path.Quad({c, c + r}, {c - r, c + r}, {c - r, c}, maxy);
  path.Quad({c - r, c}, {c - r, c - r}, {c, c - r}, maxy);
  path.Quad({c, c - r}, {c + r, c - r}, {c + r, c}, maxy);
  auto cov = Stencil(path, 16, 16, {0, 0});
  double total = 0;
  for (float v : cov) {
    total += std::abs(v);
    EXPECT_LE(std::abs(v), 1 + 2e-3);
  }
  EXPECT_NEAR(total, 10 * r * r / 3, 0.01 * 10 * r * r / 3);
  EXPECT_NEAR(std::abs(cov[8 * 16 + 8]), 1, 2e-3);   // the centre
  EXPECT_NEAR(std::abs(cov[7 * 16 + 12]), 1, 2e-3);  // inside, near the right arc
  EXPECT_NEAR(cov[0], 0, 1e-3);                      // a corner outside
  EXPECT_NEAR(cov[15 * 16 + 15], 0, 1e-3);
  // On the right arc's edge pixel the share is strictly between 0 and 1.
  float edge = std::abs(cov[8 * 16 + 13]);
  EXPECT_GT(edge, 0.05f);
  EXPECT_LT(edge, 0.95f);
}

}  // namespace
}  // namespace teglo::gpu::shaders
