// The GL function table on llvmpipe: loading (the real libraries and, through the lookup seam,
// absent libraries and symbols), the wrappers that do more than forward, the shader utilities and
// the version parser. Suites whose name ends in Es2 run again in the .es2 variant.
// The test calls a few GL functions directly (the kit links the library).
#define GL_GLES_PROTOTYPES 1
#include "teglo/gl/gl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/gpu/counting_gl.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::gl {
namespace {

using gputest::HeadlessEgl;

// A context current on this thread and the system library's table.
class GlEs2 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto egl = HeadlessEgl::New();
    ASSERT_TRUE(egl.has_value()) << egl.error().Text();
    egl_ = std::move(*egl);
    ASSERT_TRUE(egl_->MakeCurrent().has_value());
    auto f = NewFunctions(nullptr, false);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    f_ = std::move(*f);
  }
  void TearDown() override {
    if (egl_) egl_->ExpectNoErrors();
  }
  std::unique_ptr<HeadlessEgl> egl_;
  std::unique_ptr<Functions> f_;
};

TEST_F(GlEs2, LoadingFillsEveryRequiredSlot) {
  std::vector<std::string> missing;
#define TEGLO_CHECK_SLOT(type, name) \
  if (f_->e.name == nullptr) missing.push_back(#name);
  TEGLO_GL_REQUIRED(TEGLO_CHECK_SLOT)
#undef TEGLO_CHECK_SLOT
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first " << missing[0];
  // The library has the OpenGL ES 3.2 entry points whichever version the context has.
  EXPECT_NE(f_->e.glTexStorage2D, nullptr);
  EXPECT_NE(f_->e.glInvalidateFramebuffer, nullptr);
  EXPECT_NE(f_->e.glBeginQuery, nullptr);
  // The table's calls reach the context.
  EXPECT_EQ(f_->GetString(GL_VERSION), egl_->Version());
}

TEST_F(GlEs2, GetStringOfANullAnswerIsEmpty) {
  EXPECT_EQ(f_->GetString(0x1234), "");  // not a string name: GL answers null
  EXPECT_EQ(f_->GetError(), static_cast<Enum>(GL_INVALID_ENUM));
  egl_->TakeDebugMessages();  // the error made on purpose
  EXPECT_FALSE(f_->GetString(GL_RENDERER).empty());
}

TEST_F(GlEs2, NamesAndQueriesThroughTheScratchArrays) {
  Texture a = f_->CreateTexture(), b = f_->CreateTexture();
  EXPECT_TRUE(a.Valid());
  EXPECT_FALSE(a.Equal(b));
  f_->ActiveTexture(GL_TEXTURE1);
  f_->BindTexture(GL_TEXTURE_2D, b);
  EXPECT_EQ(f_->GetBinding(GL_TEXTURE_BINDING_2D), Object{b.v});
  EXPECT_EQ(f_->GetInteger(GL_ACTIVE_TEXTURE), GL_TEXTURE1);
  f_->ActiveTexture(GL_TEXTURE0);
  f_->Viewport(1, 2, 30, 40);
  EXPECT_EQ(f_->GetInteger4(GL_VIEWPORT), (std::array<int, 4>{1, 2, 30, 40}));
  f_->ClearColor(0.25f, 0.5f, 0.75f, 1);
  EXPECT_EQ(f_->GetFloat4(GL_COLOR_CLEAR_VALUE), (std::array<float, 4>{0.25f, 0.5f, 0.75f, 1}));
  EXPECT_FALSE(f_->IsEnabled(GL_BLEND));
  f_->Enable(GL_BLEND);
  EXPECT_TRUE(f_->IsEnabled(GL_BLEND));
  f_->Disable(GL_BLEND);
  f_->DeleteTexture(a);
  f_->DeleteTexture(b);
  EXPECT_EQ(f_->GetBinding(GL_TEXTURE_BINDING_2D), Object{});  // deleting unbinds
  EXPECT_FALSE(Uniform{}.Valid());
  EXPECT_TRUE(Uniform{0}.Valid());
}

// Lookups over the real library with names hidden or replaced.
Lookup Edited(const Lookup& real, std::map<std::string, void*> edits) {
  return [real, edits = std::move(edits)](const char* name) -> void* {
    if (auto it = edits.find(name); it != edits.end()) return it->second;
    return real(name);
  };
}

std::vector<std::string> discarded;
void GL_APIENTRY FakeDiscard(GLenum target, GLsizei n, const GLenum* attachments) {
  discarded.push_back(fmt::format("{:#x} {} {:#x}", target, n, attachments[0]));
}

TEST(GlLoad, LibrariesAndSymbolsThroughTheLookup) {
  // Only the second library present: everything comes from it.
  const std::string_view second_only[] = {"libteglo-absent-gles.so.2", "libGLESv2.so.2"};
  auto lookup = OpenLibraries(second_only);
  ASSERT_TRUE(lookup.has_value()) << lookup.error().Text();
  auto f = Functions::Load(*lookup);
  ASSERT_TRUE(f.has_value()) << f.error().Text();

  // Both present: a name the first has is taken from it. The OpenGL ES 1 library has
  // glActiveTexture but not glAttachShader.
  const std::string_view both[] = {"libGLESv1_CM.so.1", "libGLESv2.so.2"};
  auto ordered = OpenLibraries(both);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().Text();
  void* gles1 = dlopen("libGLESv1_CM.so.1", RTLD_NOW);
  void* gles2 = dlopen("libGLESv2.so.2", RTLD_NOW);
  ASSERT_NE(gles1, nullptr);
  ASSERT_NE(dlsym(gles1, "glActiveTexture"), dlsym(gles2, "glActiveTexture"));
  auto g = Functions::Load(*ordered);
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(reinterpret_cast<void*>((*g)->e.glActiveTexture), dlsym(gles1, "glActiveTexture"));
  EXPECT_EQ(reinterpret_cast<void*>((*g)->e.glAttachShader), dlsym(gles2, "glAttachShader"));

  // Invalidation falls back to the extension's name, or stays empty and does nothing.
  auto with_ext =
      Functions::Load(Edited(*lookup, {{"glInvalidateFramebuffer", nullptr},
                                       {"glDiscardFramebufferEXT", reinterpret_cast<void*>(FakeDiscard)}}));
  ASSERT_TRUE(with_ext.has_value());
  (*with_ext)->InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
  EXPECT_EQ(discarded, (std::vector<std::string>{"0x8d40 1 0x8ce0"}));
  auto without = Functions::Load(Edited(*lookup, {{"glInvalidateFramebuffer", nullptr}}));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ((*without)->e.glInvalidateFramebuffer, nullptr);
  (*without)->InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);  // nothing, no crash
  // An optional entry missing is no error; the query entry falls back to its EXT name.
  auto queries = Functions::Load(Edited(*lookup, {{"glBeginQuery", nullptr}, {"glMapBufferRange", nullptr}}));
  ASSERT_TRUE(queries.has_value());
  EXPECT_EQ((*queries)->e.glMapBufferRange, nullptr);
  EXPECT_EQ((*queries)->e.glBeginQuery, nullptr);  // the library exports no glBeginQueryEXT

  // Two required names missing: the error names the later one.
  auto two = Functions::Load(Edited(*lookup, {{"glViewport", nullptr}, {"glBindBuffer", nullptr}}));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Text(), "gl: failed to load symbol \"glViewport\"");

  // No library at all.
  const std::string_view none[] = {"libteglo-absent-a.so", "libteglo-absent-b.so"};
  auto no_lib = OpenLibraries(none);
  ASSERT_FALSE(no_lib.has_value());
  EXPECT_EQ(no_lib.error().Text(),
            "gl: no OpenGL implementation could be loaded (tried [\"libteglo-absent-a.so\" "
            "\"libteglo-absent-b.so\"])");
  EXPECT_EQ(QuotedList(kLibraryNames), "[\"libGLESv2.so.2\" \"libGLESv2.so.3.0\"]");
}

TEST(GlLoad, AForeignContextStops) {
  int ctx = 0;
  EXPECT_DEATH((void)NewFunctions(&ctx, true), "^non-nil context\n");
}

TEST(GlVersion, ParseGLVersion) {
  struct Case {
    std::string_view text;
    Version want;
  };
  const Case ok[] = {
      {"OpenGL ES 3.2 Mesa 22.3.6", {3, 2, true}},
      {"OpenGL ES 2.0 Mesa 22.3.6", {2, 0, true}},
      {"WebGL 1.0 (OpenGL ES 2.0 Chromium)", {2, 0, true}},
      {"WebGL 2.0", {3, 0, true}},
      {"4.6.0 NVIDIA 535.54", {4, 6, false}},
      {"3.3 (Core Profile) Mesa 22.3.6", {3, 3, false}},
  };
  for (const auto& c : ok) {
    auto v = ParseGLVersion(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Text();
    EXPECT_EQ(*v, c.want) << c.text;
  }
  for (std::string_view bad : {"OpenGL 4.6", "", "ES 3.2", "OpenGL ES x.y"}) {
    auto v = ParseGLVersion(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().Text(), fmt::format("failed to parse OpenGL ES version ({})", bad));
  }
}

constexpr std::string_view kVertex =
    "attribute vec2 pos;\nvoid main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
constexpr std::string_view kFragment =
    "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";

// A log-length query that answers 0, as a driver with nothing to say does.
void GL_APIENTRY NoShaderLog(GLuint s, GLenum pname, GLint* out) {
  gputest::RealGl().glGetShaderiv(s, pname, out);
  if (pname == GL_INFO_LOG_LENGTH) *out = 0;
}
void GL_APIENTRY NoProgramLog(GLuint p, GLenum pname, GLint* out) {
  gputest::RealGl().glGetProgramiv(p, pname, out);
  if (pname == GL_INFO_LOG_LENGTH) *out = 0;
}

size_t Count(const std::vector<std::string>& calls, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

TEST_F(GlEs2, ShaderAndProgramFailuresDeleteTheFailedObject) {
  gputest::CountGlCalls(*f_);
  // A compile error: the driver's log, trimmed, without GL's closing zero byte.
  auto s = CreateShader(*f_, GL_FRAGMENT_SHADER, "void main() { undefined_name; }\n");
  ASSERT_FALSE(s.has_value());
  const std::string& text = s.error().Text();
  EXPECT_TRUE(text.starts_with("shader compilation failed: ")) << text;
  EXPECT_GT(text.size(), std::string_view("shader compilation failed: ").size());
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
  auto calls = gputest::TakeGlCalls();
  EXPECT_EQ(Count(calls, "glDeleteShader("), 1u);

  // The vertex shader is deleted too when the fragment shader fails.
  const std::string_view attribs[] = {"pos"};
  auto p = CreateProgram(*f_, kVertex, "not a shader", attribs);
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().Text().starts_with("shader compilation failed: ")) << p.error().Text();
  EXPECT_EQ(Count(gputest::TakeGlCalls(), "glDeleteShader("), 2u);

  // A link error: the fragment stage reads a varying no vertex stage writes.
  auto link = CreateProgram(*f_, kVertex,
                            "precision mediump float;\nvarying vec4 v;\nvoid main() { gl_FragColor = v; }\n",
                            attribs);
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().Text().starts_with("program link failed: ")) << link.error().Text();
  calls = gputest::TakeGlCalls();
  EXPECT_EQ(Count(calls, "glDeleteProgram("), 1u);
  EXPECT_EQ(Count(calls, "glDeleteShader("), 2u);

  // Empty logs end the text after the colon and blank.
  f_->e.glGetShaderiv = NoShaderLog;
  auto quiet = CreateShader(*f_, GL_VERTEX_SHADER, "nonsense");
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().Text(), "shader compilation failed: ");
  f_->e.glGetShaderiv = gputest::RealGl().glGetShaderiv;
  f_->e.glGetProgramiv = NoProgramLog;
  auto quiet_link = CreateProgram(
      *f_, kVertex, "precision mediump float;\nvarying vec4 v;\nvoid main() { gl_FragColor = v; }\n",
      attribs);
  ASSERT_FALSE(quiet_link.has_value());
  EXPECT_EQ(quiet_link.error().Text(), "program link failed: ");
  egl_->TakeDebugMessages();  // the compiler's reports of the failures made on purpose
}

TEST_F(GlEs2, ProgramBindsAttributesInOrderAndDropsItsShaders) {
  gputest::CountGlCalls(*f_);
  const std::string_view attribs[] = {"unused", "pos"};
  auto p = CreateProgram(*f_, kVertex, kFragment, attribs);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto calls = gputest::TakeGlCalls();
  EXPECT_EQ(Count(calls, "glBindAttribLocation("), 2u);
  EXPECT_EQ(Count(calls, "glDeleteShader("), 2u);
  EXPECT_EQ(Count(calls, "glDeleteProgram("), 0u);
  EXPECT_EQ(glGetAttribLocation(p->v, "pos"), 1);
  EXPECT_EQ(f_->GetProgrami(*p, GL_ATTACHED_SHADERS), 2);  // still attached, only our names dropped
  EXPECT_EQ(f_->GetProgramInfoLog(*p).find('\0'), std::string::npos);
  f_->DeleteProgram(*p);
}

// Compute shaders need OpenGL ES 3.1: this suite runs on the ES 3.2 context only.
class Gl : public GlEs2 {};

TEST_F(Gl, ComputePrograms) {
  gputest::CountGlCalls(*f_);
  auto p = CreateComputeProgram(*f_,
                                "#version 310 es\nlayout(local_size_x = 1) in;\n"
                                "layout(std430, binding = 0) buffer B { uint v[]; } b;\n"
                                "void main() { b.v[0] = 7u; }\n");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  auto calls = gputest::TakeGlCalls();
  EXPECT_EQ(Count(calls, "glCreateShader(0x91b9)"), 1u);
  EXPECT_EQ(Count(calls, "glBindAttribLocation("), 0u);
  EXPECT_EQ(Count(calls, "glDeleteShader("), 1u);
  f_->DeleteProgram(*p);
  auto bad = CreateComputeProgram(*f_, "#version 310 es\nvoid main() { x; }\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("shader compilation failed: ")) << bad.error().Text();
  egl_->TakeDebugMessages();
}

}  // namespace
}  // namespace teglo::gl
