// The OpenGL back-end on llvmpipe: the state mirror (exact GL calls per step through the counting
// table), saving and restoring a shared context's state, textures, buffers and timers. Suites whose
// name ends in Es2 run again in the .es2 variant, on an OpenGL ES 2.0 context.
// The tests set foreign state and read GL back with direct calls (the kit links the library).
#define GL_GLES_PROTOTYPES 1
#include <GLES3/gl31.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "teglo/gl/gl.h"
#include "teglo/gpu/opengl/backend.h"
#include "teglo/gpu/opengl/foreign_state_test.h"
#include "teglo/gpu/opengl/state.h"
#include "testing/gpu/counting_gl.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::gpu::opengl {
namespace {

using gputest::HeadlessEgl;
using gputest::TakeGlCalls;
using Calls = std::vector<std::string>;

// Matches whole space-separated tokens, so a name that is only a prefix of a listed extension does
// not count. For "GL_A GL_B" and "GL_B": the first pass compares [0, 4) "GL_A" and moves `at` to
// 5; the second finds no space, clamps `end` to 9 and compares "GL_B". The loop stops once `at`
// passes the end, at size + 1.
bool HasExtension(const std::string& list, std::string_view name) {
  size_t at = 0;
  while (at <= list.size()) {
    // After the last token `find` returns npos; `min` clamps it to the string's end so the last
    // token is still compared.
    size_t end = std::min(list.find(' ', at), list.size());
    if (std::string_view(list).substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

// A context current on this thread and a back-end on it, its table counted. The formats are the
// ones the device picks on llvmpipe: OpenGL ES 3 has sized sRGB and half-float red formats; its
// OpenGL ES 2 has half-float luminance and no sRGB textures.
class OpenGlEs2 : public ::testing::Test {
 protected:
  // An ASSERT failing here ends the test before its body runs. The back-end made here is not
  // shared, and its function table is counted from the start.
  void SetUp() override {
    auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kLinear, .width = 16, .height = 16});
    ASSERT_TRUE(egl.has_value()) << egl.error().Text();
    egl_ = std::move(*egl);
    ASSERT_TRUE(egl_->MakeCurrent().has_value());
    backend_ = NewBackend(false);
    ASSERT_NE(backend_, nullptr);
    f_ = &backend_->Funcs();
    // From here every call through `f_` is recorded. Tests call TakeGlCalls() first to drop what
    // came before the step they check.
    gputest::CountGlCalls(*f_);
  }
  void TearDown() override {
    // Checked only when SetUp got as far as making the context.
    if (egl_) egl_->ExpectNoErrors();
  }

  // Besides returning the back-end, sets `es3_` and `extensions_` on the fixture from the
  // context's version and extension strings. On failure it reports through a non-fatal EXPECT and
  // returns nullptr, so callers must check the result.
  std::unique_ptr<Backend> NewBackend(bool shared) {
    auto f = gl::NewFunctions(nullptr, false);
    EXPECT_TRUE(f.has_value()) << f.error().Text();
    if (!f) return nullptr;
    auto v = gl::ParseGLVersion((*f)->GetString(GL_VERSION));
    EXPECT_TRUE(v.has_value());
    if (!v) return nullptr;
    // Any 3.x version counts, so the OpenGL ES 3.2 that llvmpipe gives takes the OpenGL ES 3
    // paths.
    es3_ = v->major >= 3;
    extensions_ = (*f)->GetString(GL_EXTENSIONS);
    // Each triple is internal format, format, type, in the order glTexImage2D takes them.
    TextureTriple srgba{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
    TextureTriple fl{GL_R16F, GL_RED, GL_HALF_FLOAT};
    TextureTriple alpha{GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    // With srgba cleared, the format test below adds kSRGBA only on OpenGL ES 3.
    if (!es3_) {
      srgba = {};  // llvmpipe's OpenGL ES 2 has no GL_EXT_sRGB
      fl = {GL_LUMINANCE, GL_LUMINANCE, gl::HALF_FLOAT_OES};
      alpha = {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE};
    }
    // The triples are passed as float, alpha, sRGB, not in the order they are declared above.
    return std::make_unique<Backend>(std::move(*f), *v, shared, fl, alpha, srgba);
  }

  // Bound for texturing and as a framebuffer, so read-backs work. Returns nullptr, after a
  // non-fatal failure, when the back-end refuses.
  std::unique_ptr<driver::Texture> NewTex(driver::TextureFormat format, int w, int h,
                                          driver::TextureFilter min = driver::TextureFilter::kNearest) {
    auto t = backend_->NewTexture(format, w, h, min, driver::TextureFilter::kNearest,
                                  driver::BufferBinding::kTexture | driver::BufferBinding::kFramebuffer);
    EXPECT_TRUE(t.has_value()) << t.error().Text();
    return t ? std::move(*t) : nullptr;
  }

  // The mirror by reference: steps change the back-end's own copy.
  GlState& M() { return backend_->State(); }

  std::unique_ptr<HeadlessEgl> egl_;
  std::unique_ptr<Backend> backend_;
  // Points into `backend_`, so it is valid only while that back-end lives.
  gl::Functions* f_ = nullptr;
  bool es3_ = false;
  std::string extensions_;
};

// The mirror's edge cases: each step's exact GL calls, on the real driver.
TEST_F(OpenGlEs2, StateSetterSendsOnlyWhatDiffers) {
  // Made through the table directly, not the mirror; the next TakeGlCalls drops their calls, so
  // each step's list starts clean.
  gl::Texture t = f_->CreateTexture(), u = f_->CreateTexture();
  gl::Framebuffer fb = f_->CreateFramebuffer();
  gl::Buffer b = f_->CreateBuffer(), c = f_->CreateBuffer();
  TakeGlCalls();
  // 0xde1 is GL_TEXTURE_2D; the counting table prints enums in hex.
  const std::string t1 = fmt::format("glBindTexture(0xde1, {})", t.v);
  // One step: a label for failures, an action on the mirror, and the exact GL calls it must send,
  // in order.
  struct Step {
    const char* what;
    std::function<void(GlState&, gl::Functions&)> run;
    Calls calls;
  };
  // Each step's expected calls depend on the mirror state the steps before it left. For example,
  // after step 2 unit 0 is active and unit 1 still holds t, so step 3 sends only
  // glActiveTexture(0x84c1). Step 5 must switch back to unit 0 before binding u. The attribute
  // pointer is always sent, but its buffer is bound only when the array binding differs: first c
  // replaces b, then c is already bound.
  std::vector<Step> steps = {
      {"bind t to unit 1",
       [&](GlState& m, gl::Functions& f) { m.BindTexture(f, 1, t); },
       {"glActiveTexture(0x84c1)", t1}},
      {"make unit 0 active",
       [&](GlState& m, gl::Functions& f) { m.ActiveTexture(f, GL_TEXTURE0); },
       {"glActiveTexture(0x84c0)"}},
      {"t to unit 1 again: only the unit changes",
       [&](GlState& m, gl::Functions& f) { m.BindTexture(f, 1, t); },
       {"glActiveTexture(0x84c1)"}},
      {"the unit stays active", [&](GlState& m, gl::Functions& f) { m.BindTexture(f, 1, t); }, {}},
      {"u to unit 0",
       [&](GlState& m, gl::Functions& f) { m.BindTexture(f, 0, u); },
       {"glActiveTexture(0x84c0)", fmt::format("glBindTexture(0xde1, {})", u.v)}},
      {"array buffer",
       [&](GlState& m, gl::Functions& f) { m.BindBuffer(f, GL_ARRAY_BUFFER, b); },
       {fmt::format("glBindBuffer(0x8892, {})", b.v)}},
      {"array buffer again", [&](GlState& m, gl::Functions& f) { m.BindBuffer(f, GL_ARRAY_BUFFER, b); }, {}},
      {"clear colour",
       [&](GlState& m, gl::Functions& f) { m.SetClearColor(f, 0.5f, 0, 0, 1); },
       {"glClearColor(0.5, 0, 0, 1)"}},
      {"same clear colour", [&](GlState& m, gl::Functions& f) { m.SetClearColor(f, 0.5f, 0, 0, 1); }, {}},
      {"viewport",
       [&](GlState& m, gl::Functions& f) { m.SetViewport(f, 0, 0, 7, 9); },
       {"glViewport(0, 0, 7, 9)"}},
      {"same viewport", [&](GlState& m, gl::Functions& f) { m.SetViewport(f, 0, 0, 7, 9); }, {}},
      {"blend on", [&](GlState& m, gl::Functions& f) { m.Set(f, GL_BLEND, true); }, {"glEnable(0xbe2)"}},
      {"blend on again", [&](GlState& m, gl::Functions& f) { m.Set(f, GL_BLEND, true); }, {}},
      {"blend off", [&](GlState& m, gl::Functions& f) { m.Set(f, GL_BLEND, false); }, {"glDisable(0xbe2)"}},
      {"blend factors",
       [&](GlState& m, gl::Functions& f) {
         // 1 is GL_ONE and 0x303 GL_ONE_MINUS_SRC_ALPHA; the colour and alpha pairs are set
         // together in one call.
         m.SetBlendFuncSeparate(f, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
       },
       {"glBlendFuncSeparate(1, 0x303, 1, 0x303)"}},
      {"same blend factors",
       [&](GlState& m, gl::Functions& f) {
         // All four factors match the mirror, so nothing is sent.
         m.SetBlendFuncSeparate(f, GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
       },
       {}},
      {"attribute 2 on",
       [&](GlState& m, gl::Functions& f) { m.SetVertexAttribArray(f, 2, true); },
       {"glEnableVertexAttribArray(2)"}},
      {"attribute 2 on again", [&](GlState& m, gl::Functions& f) { m.SetVertexAttribArray(f, 2, true); }, {}},
      {"attribute pointer: always sent, the buffer bound first",
       [&](GlState& m, gl::Functions& f) { m.VertexAttribPointer(f, c, 2, 2, GL_FLOAT, false, 16, 8); },
       {fmt::format("glBindBuffer(0x8892, {})", c.v), "glVertexAttribPointer(2, 2, 0x1406, 0, 16, p)"}},
      {"the same pointer again",
       [&](GlState& m, gl::Functions& f) { m.VertexAttribPointer(f, c, 2, 2, GL_FLOAT, false, 16, 8); },
       {"glVertexAttribPointer(2, 2, 0x1406, 0, 16, p)"}},
      {"attribute 2 off",
       [&](GlState& m, gl::Functions& f) { m.SetVertexAttribArray(f, 2, false); },
       {"glDisableVertexAttribArray(2)"}},
      {"element buffer",
       [&](GlState& m, gl::Functions& f) { m.BindBuffer(f, GL_ELEMENT_ARRAY_BUFFER, b); },
       {fmt::format("glBindBuffer(0x8893, {})", b.v)}},
  };
  // OpenGL ES 3 has separate read and draw bindings. Binding GL_FRAMEBUFFER (0x8d40) when only the
  // read binding already holds fb still sends one call, since it sets both. Resetting the draw
  // binding alone sends 0x8ca9 and leaves read on fb.
  if (es3_) {
    std::vector<Step> fbs = {
        {"read framebuffer",
         [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_READ_FRAMEBUFFER, fb); },
         {fmt::format("glBindFramebuffer(0x8ca8, {})", fb.v)}},
        {"both after read: one call",
         [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_FRAMEBUFFER, fb); },
         {fmt::format("glBindFramebuffer(0x8d40, {})", fb.v)}},
        {"both again: none",
         [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_FRAMEBUFFER, fb); },
         {}},
        {"draw framebuffer back to 0",
         [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_DRAW_FRAMEBUFFER, {}); },
         {"glBindFramebuffer(0x8ca9, 0)"}},
    };
    // Appended, so these run after the element buffer step with the mirror as the common steps
    // left it.
    steps.insert(steps.end(), fbs.begin(), fbs.end());
  } else {
    // OpenGL ES 2 has one framebuffer binding.
    steps.push_back({"framebuffer",
                     [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_FRAMEBUFFER, fb); },
                     {fmt::format("glBindFramebuffer(0x8d40, {})", fb.v)}});
    // The single binding already holds fb, so the mirror sends nothing.
    steps.push_back({"framebuffer again",
                     [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_FRAMEBUFFER, fb); },
                     {}});
    // Back to the default framebuffer, so later tests start from it.
    steps.push_back({"framebuffer back to 0",
                     [&](GlState& m, gl::Functions& f) { m.BindFramebuffer(f, GL_FRAMEBUFFER, {}); },
                     {"glBindFramebuffer(0x8d40, 0)"}});
  }
  // Row length is OpenGL ES 3 pixel-store state; on OpenGL ES 2 the mirror refuses it (see the
  // misuse test).
  if (es3_) {
    steps.push_back({"unpack row length",
                     [&](GlState& m, gl::Functions& f) { m.PixelStorei(f, GL_UNPACK_ROW_LENGTH, 16); },
                     {"glPixelStorei(0xcf2, 16)"}});
    steps.push_back({"same row length",
                     [&](GlState& m, gl::Functions& f) { m.PixelStorei(f, GL_UNPACK_ROW_LENGTH, 16); },
                     {}});
    // GL's glBindBufferBase also sets the generic binding, so the mirror records both. That is why
    // the next step, binding c to GL_UNIFORM_BUFFER, sends nothing.
    steps.push_back({"indexed uniform binding",
                     [&](GlState& m, gl::Functions& f) { m.BindBufferBase(f, GL_UNIFORM_BUFFER, 1, c); },
                     {fmt::format("glBindBufferBase(0x8a11, 1, {})", c.v)}});
    steps.push_back({"the generic binding it set",
                     [&](GlState& m, gl::Functions& f) { m.BindBuffer(f, GL_UNIFORM_BUFFER, c); },
                     {}});
    // 0x90d2 is GL_SHADER_STORAGE_BUFFER.
    steps.push_back({"generic storage binding",
                     [&](GlState& m, gl::Functions& f) { m.BindBuffer(f, GL_SHADER_STORAGE_BUFFER, b); },
                     {fmt::format("glBindBuffer(0x90d2, {})", b.v)}});
    steps.push_back({"deleting it clears the entries that name it",
                     [&](GlState& m, gl::Functions& f) {
                       // b is held by the storage binding and by the element binding from the
                       // earlier step; c is held by the uniform slots and attribute 2.
                       m.DeleteBuffer(f, b);
                       EXPECT_EQ(m.store_buf, gl::Buffer{});
                       EXPECT_EQ(m.elem_buf, gl::Buffer{});
                       EXPECT_EQ(m.uni_buf, c);  // names another buffer: kept
                       EXPECT_EQ(m.uni_bufs[1], c);
                       EXPECT_EQ(m.vert_attribs[2].obj, c);
                     },
                     {fmt::format("glDeleteBuffers(1, p)")}});
    // The mirror no longer holds b anywhere, so the same name is sent again rather than skipped.
    steps.push_back({"binding the deleted name again reaches GL",
                     [&](GlState& m, gl::Functions& f) { m.BindBuffer(f, GL_SHADER_STORAGE_BUFFER, b); },
                     {fmt::format("glBindBuffer(0x90d2, {})", b.v)}});
  }
  // NaN is unequal to everything, itself included, so a mirror that compares by value never finds
  // a match and both calls reach GL.
  steps.push_back({"a NaN clear colour is sent every time",
                   [&](GlState& m, gl::Functions& f) {
                     float nan = std::numeric_limits<float>::quiet_NaN();
                     m.SetClearColor(f, nan, 0, 0, 1);
                     m.SetClearColor(f, nan, 0, 0, 1);
                   },
                   {"glClearColor(nan, 0, 0, 1)", "glClearColor(nan, 0, 0, 1)"}});
  steps.push_back({"deleting the bound texture clears its unit",
                   [&](GlState& m, gl::Functions& f) {
                     // Only unit 1 held t; deleting does not change the active unit, which is
                     // still unit 0 from the "u to unit 0" step.
                     m.DeleteTexture(f, t);
                     EXPECT_EQ(m.tex_units.binds[1], gl::Texture{});
                     EXPECT_EQ(m.tex_units.binds[0], u);
                     // Needs the switch to unit 1 and then the bind, as in the first step.
                     m.BindTexture(f, 1, t);  // the name again: reaches GL
                   },
                   {"glDeleteTextures(1, p)", "glActiveTexture(0x84c1)", t1}});
  // `s.what` names the failing step in the output.
  for (const auto& s : steps) {
    s.run(M(), *f_);
    EXPECT_EQ(TakeGlCalls(), s.calls) << s.what;
  }
  // The mirror agrees with GL after all of it.
  EXPECT_EQ(backend_->QueryState().tex_units, M().tex_units);
  EXPECT_EQ(backend_->QueryState().blend, M().blend);
  // Deleting through the mirror also clears its entries; t, deleted once already, is bound again
  // at this point.
  M().DeleteTexture(*f_, t);
  M().DeleteTexture(*f_, u);
  M().DeleteFramebuffer(*f_, fb);
  M().DeleteBuffer(*f_, b);
  M().DeleteBuffer(*f_, c);
}

// Each misuse aborts with a message instead of sending GL an error. The cases also give the
// mirror's bounds: texture unit 1, attribute 2 and uniform slot 1 are accepted elsewhere, while
// unit 2, attribute 5, uniform slot 2 and storage slot -1 are refused.
TEST_F(OpenGlEs2, MisuseOfTheMirrorStops) {
  struct Case {
    std::function<void()> run;
    const char* text;
  };
  const Case cases[] = {
      {[&] { M().BindFramebuffer(*f_, GL_TEXTURE_2D, {}); }, "^unknown target\n"},
      {[&] { M().BindBuffer(*f_, GL_COPY_READ_BUFFER, {}); }, "^unknown buffer target\n"},
      {[&] { M().BindBufferBase(*f_, GL_ARRAY_BUFFER, 0, {}); }, "^unknown buffer target\n"},
      {[&] { M().Set(*f_, GL_DEPTH_TEST, true); }, "^unknown enable\n"},
      {[&] { M().PixelStorei(*f_, GL_UNPACK_ALIGNMENT, 1); }, "^unsupported PixelStorei pname\n"},
      {[&] { M().BindTexture(*f_, 2, {}); }, "^opengl: texture unit index 2 beyond the state mirror\n"},
      {[&] { M().SetVertexAttribArray(*f_, 5, true); },
       "^opengl: vertex attribute index 5 beyond the state mirror\n"},
      {[&] { M().BindBufferBase(*f_, GL_UNIFORM_BUFFER, 2, {}); },
       "^opengl: uniform buffer index 2 beyond the state mirror\n"},
      {[&] { M().BindBufferBase(*f_, GL_SHADER_STORAGE_BUFFER, -1, {}); },
       "^opengl: storage buffer index -1 beyond the state mirror\n"},
  };
  // Each case runs in a child process. The leading ^ and trailing newline tie the pattern to the
  // start and end of a line in its output.
  for (const auto& c : cases) EXPECT_DEATH(c.run(), c.text);
}

TEST_F(OpenGlEs2, RestoreStateBringsBackAForeignState) {
  // A second back-end, marked shared, on the same context and thread. Its own state is what is
  // saved and restored.
  auto shared = NewBackend(true);
  gl::Functions& f = shared->Funcs();
  Foreign foreign = SetForeignState();
  // Non-zero row lengths, so the restore has to put them back; only OpenGL ES 3 has them.
  if (es3_) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
    glPixelStorei(GL_PACK_ROW_LENGTH, 9);
  }
  Seen before = Read(es3_);
  // The foreign blend factors differ between colour and alpha, so the restore has to send them
  // separately.
  EXPECT_EQ(before.src_rgb, GL_SRC_ALPHA);
  EXPECT_EQ(before.dst_a, GL_ZERO);
  // A frame: save, draw with state of our own, restore.
  GlState saved = shared->QueryState();
  // The mirror now matches GL, so the setters below compare against the foreign state rather than
  // an assumed one and send every change.
  shared->State() = saved;
  EXPECT_EQ(saved.tex_units.binds[1].v, foreign.tex[1]);
  EXPECT_EQ(saved.tex_units.active, static_cast<gl::Enum>(GL_TEXTURE1));
  // The 4 passed as the foreign attribute's pointer, read back as a buffer offset.
  EXPECT_EQ(saved.vert_attribs[1].offset, 4u);
  GlState& m = shared->State();
  gl::Texture ours = f.CreateTexture();
  m.BindTexture(f, 0, ours);
  m.BindTexture(f, 1, {});
  m.BindFramebuffer(f, GL_FRAMEBUFFER, {});
  m.SetBlendFuncSeparate(f, GL_ONE, GL_ONE, GL_ONE, GL_ONE);
  m.Set(f, GL_BLEND, false);
  gl::Buffer vb = f.CreateBuffer();
  m.SetVertexAttribArray(f, 1, false);
  m.VertexAttribPointer(f, vb, 1, 2, GL_FLOAT, false, 8, 0);
  m.SetViewport(f, 0, 0, 16, 16);
  m.SetClearColor(f, 0, 0, 0, 0);
  if (es3_) {
    m.PixelStorei(f, GL_UNPACK_ROW_LENGTH, 0);
    m.PixelStorei(f, GL_PACK_ROW_LENGTH, 0);
  }
  EXPECT_NE(Read(es3_), before);
  // Must bring back both GL (checked by raw reads) and the mirror (checked against `saved`).
  shared->RestoreState(saved);
  EXPECT_EQ(Read(es3_), before);
  EXPECT_EQ(shared->State(), saved);
  // Our objects are deleted through the mirror; the foreign ones with raw GL, as their owner
  // would.
  m.DeleteTexture(f, ours);
  m.DeleteBuffer(f, vb);
  foreign.Delete();
}

TEST_F(OpenGlEs2, QueryStateReadsTheEs3EntriesOnlyOnEs3) {
  gl::Buffer ub = f_->CreateBuffer();
  gl::Framebuffer fb = f_->CreateFramebuffer();
  if (es3_) {
    // Set with raw GL, so only QueryState can bring them into the mirror.
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, ub.v);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fb.v);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 5);
  }
  // Drops the calls from creating ub and fb.
  TakeGlCalls();
  GlState s = backend_->QueryState();
  auto calls = TakeGlCalls();
  bool asked_row_length = false;
  // 0xcf2 is GL_UNPACK_ROW_LENGTH; it must be asked exactly when the context is OpenGL ES 3.
  for (const auto& c : calls) asked_row_length |= c == "glGetIntegerv(0xcf2, p)";
  EXPECT_EQ(asked_row_length, es3_);
  if (es3_) {
    // glBindBufferBase set the generic uniform binding too, so both entries read back as ub.
    EXPECT_EQ(s.uni_buf, ub);
    EXPECT_EQ(s.uni_bufs[1], ub);
    EXPECT_EQ(s.read_fbo, fb);
    EXPECT_EQ(s.unpack_row_length, 5);
    // llvmpipe gives OpenGL ES 3.2: the storage bindings are read too.
    bool asked_storage = false;
    // 0x90d3 is GL_SHADER_STORAGE_BUFFER_BINDING, read per slot with the indexed query.
    for (const auto& c : calls) asked_storage |= c.starts_with("glGetIntegeri_v(0x90d3");
    EXPECT_TRUE(asked_storage);
    // Undone with raw GL, as it was set; the mirror never held these values.
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, 0);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  } else {
    // OpenGL ES 2 has no indexed query; the OpenGL ES 3 entries must stay at their zero values.
    for (const auto& c : calls) EXPECT_FALSE(c.starts_with("glGetIntegeri_v")) << c;
    EXPECT_EQ(s.vert_array, gl::VertexArray{});
    EXPECT_EQ(s.read_fbo, gl::Framebuffer{});
    EXPECT_EQ(s.uni_buf, gl::Buffer{});
    EXPECT_EQ(s.store_buf, gl::Buffer{});
    EXPECT_EQ(s.pack_row_length, 0);
  }
  // Nothing in this test changed the active unit.
  EXPECT_EQ(s.tex_units.active, static_cast<gl::Enum>(GL_TEXTURE0));
  M().DeleteBuffer(*f_, ub);
  M().DeleteFramebuffer(*f_, fb);
}

// The suites below run on OpenGL ES 3.2 only.
class OpenGl : public OpenGlEs2 {};

// Prefixes end in "(" or in arguments, so a longer function name cannot match: "glTexImage2D("
// does not count glTexImage2DFoo(.
size_t Count(const Calls& calls, std::string_view prefix) {
  size_t n = 0;
  for (const auto& c : calls) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

// Byte i is seed + 7i mod 256; seed 3 gives 3, 10, 17 and so on. Because 7 is odd, any 256
// consecutive bytes are all different, so a byte landing at the wrong offset shows up.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST_F(OpenGlEs2, TextureFormatsAndTheOutputFormatRefused) {
  std::vector<driver::TextureFormat> formats = {driver::TextureFormat::kFloat, driver::TextureFormat::kRGBA8};
  // sRGB only on OpenGL ES 3, where NewBackend kept its triple.
  if (es3_) formats.push_back(driver::TextureFormat::kSRGBA);
  for (auto format : formats) {
    auto tex = NewTex(format, 8, 4);
    ASSERT_NE(tex, nullptr) << driver::Name(format);
    // The back-end's own texture type, so its GL fields can be checked.
    auto& t = driver::Own<Texture>(*tex, "texture");
    EXPECT_TRUE(t.obj.Valid());
    // The framebuffer is made on the first read-back, not at creation.
    EXPECT_FALSE(t.has_fbo);
    auto calls = TakeGlCalls();
    // The closing paren right after the internal format never matches, since the real call has
    // more arguments; the next check matches the full call.
    EXPECT_EQ(
        Count(calls, fmt::format("glTexImage2D(0xde1, 0, {})", gputest::GlArg(t.triple.internal_format))),
        0u);  // the call has more arguments; its internal format is checked below
    EXPECT_EQ(Count(calls, fmt::format("glTexImage2D(0xde1, 0, {}, 8, 4, 0, {}, {}, p)",
                                       gputest::GlArg(t.triple.internal_format),
                                       gputest::GlArg(t.triple.format), gputest::GlArg(t.triple.typ))),
              1u)
        << driver::Name(format);
  }
  TakeGlCalls();
  // The texture name is generated before the format is refused, so it must be deleted again, as
  // the counts below check.
  auto out = backend_->NewTexture(driver::TextureFormat::kOutput, 8, 8, driver::TextureFilter::kNearest,
                                  driver::TextureFilter::kNearest, driver::BufferBinding::kTexture);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "unsupported texture format");
  auto calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glGenTextures("), 1u);
  EXPECT_EQ(Count(calls, "glDeleteTextures("), 1u);  // the half-made texture is gone

  // GL refuses the storage: its error, the texture deleted.
  auto huge = backend_->NewTexture(driver::TextureFormat::kRGBA8, 1 << 20, 1, driver::TextureFilter::kNearest,
                                   driver::TextureFilter::kNearest, driver::BufferBinding::kTexture);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(), "glGetError: 0x501");
  EXPECT_EQ(Count(TakeGlCalls(), "glDeleteTextures("), 1u);
  // Drops the debug output of that error before TearDown checks for errors.
  egl_->TakeDebugMessages();  // the error made on purpose

  // 7 names no filter, so the back-end aborts.
  EXPECT_DEATH(
      (void)backend_->NewTexture(driver::TextureFormat::kRGBA8, 1, 1, static_cast<driver::TextureFilter>(7),
                                 driver::TextureFilter::kNearest, driver::BufferBinding::kTexture),
      "^unsupported texture filter\n");
  // An empty texture makes no complete framebuffer.
  auto empty = NewTex(driver::TextureFormat::kRGBA8, 0, 0);
  ASSERT_NE(empty, nullptr);
  std::vector<uint8_t> none;
  EXPECT_DEATH((void)empty->ReadPixels(image::Rect(0, 0, 0, 0), none, 0),
               "^incomplete framebuffer, status = 0x8cd[67], err = 0\n");
}

TEST_F(OpenGl, MipmappedTexturesGetTheLevelsOfTheirLargerSide) {
  struct Case {
    int w, h, levels;
  };
  // Levels are floor(log2(max(w, h))) + 1: 300 × 200 gives 8 + 1 = 9 (256 ≤ 300 < 512), 256 × 256
  // gives 9, 1 × 1 gives 1, and 3 × 17 gives 4 + 1 = 5 from its height.
  for (Case c : {Case{300, 200, 9}, Case{256, 256, 9}, Case{1, 1, 1}, Case{3, 17, 5}}) {
    auto tex = NewTex(driver::TextureFormat::kSRGBA, c.w, c.h, driver::TextureFilter::kLinearMipmapLinear);
    ASSERT_NE(tex, nullptr);
    GLint levels = 0, min = 0;
    // These read the texture bound to GL_TEXTURE_2D on the active unit, so the test relies on
    // NewTex leaving the new texture bound there.
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_IMMUTABLE_LEVELS, &levels);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
    EXPECT_EQ(levels, c.levels) << c.w << "x" << c.h;
    EXPECT_EQ(min, GL_LINEAR_MIPMAP_LINEAR);
    TakeGlCalls();
    auto px = Pattern(4, 1);
    // Each upload to a mipmapped texture regenerates the chain once.
    tex->Upload({0, 0}, {1, 1}, px, 4);
    EXPECT_EQ(Count(TakeGlCalls(), "glGenerateMipmap(0xde1)"), 1u);
  }
}

// A program that samples a texture across the whole surface.
constexpr std::string_view kSampleVertex =
    "attribute vec2 pos;\nvarying vec2 uv;\n"
    "void main() { uv = pos * 0.5 + 0.5; gl_Position = vec4(pos, 0.0, 1.0); }\n";
// OpenGL ES 2 fragment shaders have no default float precision, hence the precision line.
constexpr std::string_view kSampleFragment =
    "precision mediump float;\nuniform sampler2D tex;\nvarying vec2 uv;\n"
    "void main() { gl_FragColor = texture2D(tex, uv); }\n";

// On OpenGL ES 3 a mipmapped texture has its mip chain; on OpenGL ES 2 it has one level and a plain
// linear minifying filter (the mipmapped one would leave it incomplete, sampling black). Either way
// it samples its colour, magnified and minified.
TEST_F(OpenGlEs2, AMipmappedFilterSamplesOnEveryVersion) {
  // 8 × 8, drawn onto the 16 × 16 surface (magnified) and onto a 4 × 4 part of it (minified).
  auto tex =
      backend_->NewTexture(driver::TextureFormat::kRGBA8, 8, 8, driver::TextureFilter::kLinearMipmapLinear,
                           driver::TextureFilter::kLinear, driver::BufferBinding::kTexture);
  ASSERT_TRUE(tex.has_value()) << tex.error().Text();
  auto calls = TakeGlCalls();
  // 8 × 8 gives log2(8) + 1 = 4 levels with immutable storage. OpenGL ES 2 gets a single
  // glTexImage2D level instead.
  EXPECT_EQ(Count(calls, "glTexStorage2D(0xde1, 4, "), es3_ ? 1u : 0u);
  EXPECT_EQ(Count(calls, "glTexImage2D("), es3_ ? 0u : 1u);
  // 0x2801 is GL_TEXTURE_MIN_FILTER. On OpenGL ES 2 the mipmapped filter is replaced by plain
  // linear, so the one-level texture stays complete.
  EXPECT_EQ(Count(calls, "glTexParameteri(0xde1, 0x2801, 0x2601)"), es3_ ? 0u : 1u) << "GL_LINEAR";
  EXPECT_EQ(Count(calls, "glTexParameteri(0xde1, 0x2801, 0x2703)"), es3_ ? 1u : 0u)
      << "GL_LINEAR_MIPMAP_LINEAR";
  // Every texel has the same colour, so whichever level is sampled returns it; an incomplete
  // texture would sample black instead.
  std::vector<uint8_t> px(8 * 8 * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = 200;
    px[i + 1] = 100;
    px[i + 2] = 50;
    px[i + 3] = 255;
  }
  (*tex)->Upload({0, 0}, {8, 8}, px, 32);
  // No regeneration on OpenGL ES 2, where the texture has one level.
  EXPECT_EQ(Count(TakeGlCalls(), "glGenerateMipmap("), es3_ ? 1u : 0u);

  // "pos" is listed first, so it is expected at location 0, the attribute enabled and pointed at
  // below.
  const std::string_view attribs[] = {"pos"};
  auto prog = gl::CreateProgram(*f_, kSampleVertex, kSampleFragment, attribs);
  ASSERT_TRUE(prog.has_value()) << prog.error().Text();
  M().UseProgram(*f_, *prog);
  f_->Uniform1i(f_->GetUniformLocation(*prog, "tex"), 0);
  backend_->BindTexture(0, **tex);
  const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  gl::Buffer vb = f_->CreateBuffer();
  M().BindBuffer(*f_, GL_ARRAY_BUFFER, vb);
  f_->BufferData(GL_ARRAY_BUFFER, sizeof quad, GL_STATIC_DRAW,
                 {reinterpret_cast<const uint8_t*>(quad), sizeof quad});
  M().SetVertexAttribArray(*f_, 0, true);
  M().VertexAttribPointer(*f_, vb, 0, 2, GL_FLOAT, false, 8, 0);
  M().BindFramebuffer(*f_, GL_FRAMEBUFFER, {});
  // 16 spreads the 8 texels over 16 pixels (magnified); 4 squeezes them into 4 (minified), which
  // uses the mip filter on OpenGL ES 3.
  for (int side : {16, 4}) {
    M().SetViewport(*f_, 0, 0, side, side);
    // A clear to transparent black first, so a pixel that was not drawn cannot pass.
    M().SetClearColor(*f_, 0, 0, 0, 0);
    f_->Clear(GL_COLOR_BUFFER_BIT);
    f_->DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    auto img = egl_->ReadSurface();
    EXPECT_EQ(img.At(1, 15), (image::RGBA{200, 100, 50, 255})) << side;
  }
  // Attribute 0 is turned off again so later drawing does not read the deleted buffer.
  M().SetVertexAttribArray(*f_, 0, false);
  M().DeleteBuffer(*f_, vb);
  M().DeleteProgram(*f_, *prog);
}

TEST_F(OpenGlEs2, StridedUploadsAndReadBacks) {
  // A 10 × 10 region into a 16 × 16 texture from rows 64 bytes apart: row length 16.
  auto tex = NewTex(driver::TextureFormat::kRGBA8, 16, 16);
  ASSERT_NE(tex, nullptr);
  auto& t = driver::Own<Texture>(*tex, "texture");
  // 10 rows 64 bytes apart: 9 × 64 to reach the last row plus 10 × 4 = 40 bytes in it, 616 in all.
  auto src = Pattern(9 * 64 + 40, 3);
  TakeGlCalls();
  // A stride of 64 bytes is 16 RGBA pixels, the row length the mirror sets on OpenGL ES 3.
  tex->Upload({2, 3}, {10, 10}, src, 64);
  auto calls = TakeGlCalls();
  if (es3_) {
    EXPECT_EQ(Count(calls, "glPixelStorei(0xcf2, 16)"), 1u);
    EXPECT_EQ(M().unpack_row_length, 16);
  } else {
    // No row length before OpenGL ES 3: one row at a time.
    EXPECT_EQ(Count(calls, "glPixelStorei("), 0u);
    // One glTexSubImage2D per row, each at x offset 2.
    EXPECT_EQ(Count(calls, "glTexSubImage2D(0xde1, 0, 2, "), 10u);
  }
  // Stride 40 is packed: row length 0.
  auto packed = Pattern(10 * 40, 9);
  // 40 bytes is exactly 10 pixels × 4, so the rows are packed and the row length returns to 0.
  tex->Upload({0, 0}, {10, 1}, packed, 40);
  EXPECT_EQ(M().unpack_row_length, 0);
  EXPECT_FALSE(t.has_fbo);  // made on first read-back

  // Read back into rows 64 bytes apart: row y lands at 64 × y (on OpenGL ES 2 row by row).
  std::vector<uint8_t> back(9 * 64 + 40, 0xEE);
  // Rect takes x0, y0, x1, y1 with the far edges excluded: (2, 3, 12, 13) is the 10 × 10 region
  // uploaded above.
  ASSERT_TRUE(tex->ReadPixels(image::Rect(2, 3, 12, 13), back, 64).has_value());
  EXPECT_TRUE(t.has_fbo);
  for (size_t y = 0; y < 10; ++y) {
    // Only the 40 pixel bytes of each row are compared; the 24 bytes between rows are not checked.
    for (size_t x = 0; x < 40; ++x) ASSERT_EQ(back[y * 64 + x], src[y * 64 + x]) << y << "," << x;
  }
  if (es3_) {
    EXPECT_EQ(M().pack_row_length, 16);
  }
  // A packed read-back.
  std::vector<uint8_t> row(40);
  ASSERT_TRUE(tex->ReadPixels(image::Rect(0, 0, 10, 1), row, 40).has_value());
  EXPECT_EQ(M().pack_row_length, 0);
  EXPECT_EQ(row, std::vector<uint8_t>(packed.begin(), packed.begin() + 40));

  // A stride below 4 × width is valid: the rows overlap in the source.
  auto overlap = Pattern(4 * 4 * 3, 5);  // still w × h × 4 bytes
  // Stride 8 with width 4: each row reads 16 bytes starting 8 bytes after the previous one, so row
  // y is overlap[8y, 8y + 16). The last row ends at 2 × 8 + 16 = 32, within the 48 bytes.
  tex->Upload({0, 0}, {4, 3}, overlap, 8);
  std::vector<uint8_t> got(4 * 4 * 3);
  // Read back packed, at 16 bytes a row, so row y of `got` starts at 16y.
  ASSERT_TRUE(tex->ReadPixels(image::Rect(0, 0, 4, 3), got, 16).has_value());
  for (size_t y = 0; y < 3; ++y) {
    for (size_t x = 0; x < 16; ++x) EXPECT_EQ(got[y * 16 + x], overlap[y * 8 + x]) << y << "," << x;
  }
}

TEST_F(OpenGlEs2, StridedBuffersOneByteShort) {
  auto tex = NewTex(driver::TextureFormat::kRGBA8, 16, 16);
  ASSERT_NE(tex, nullptr);
  // 10 rows 64 bytes apart span 9 × 64 + 40 = 616 bytes, more than 10 × 10 × 4 = 400.
  std::vector<uint8_t> short_src(615);
  // The upload aborts when the data is short; the message gives the span it needed.
  EXPECT_DEATH(tex->Upload({0, 0}, {10, 10}, short_src, 64), "^size 616 larger than data 615\n");
  std::vector<uint8_t> packed_short(399), plenty(1000), exact(616);
  EXPECT_DEATH(tex->Upload({0, 0}, {10, 10}, packed_short, 40), "^size 400 larger than data 399\n");
  // 42 is not a whole number of RGBA pixels, so the upload aborts.
  EXPECT_DEATH(tex->Upload({0, 0}, {10, 10}, plenty, 42),
               "^texture upload stride 42 is not a multiple of 4\n");
  // Read-backs refuse the same short buffer and odd stride with an error instead of aborting.
  auto r = tex->ReadPixels(image::Rect(0, 0, 10, 10), short_src, 64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "unexpected RGBA size");
  auto odd = tex->ReadPixels(image::Rect(0, 0, 10, 10), plenty, 41);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Text(), "unexpected RGBA size");
  // 616 bytes is the exact span, so it is enough.
  EXPECT_TRUE(tex->ReadPixels(image::Rect(0, 0, 10, 10), exact, 64).has_value());
}

TEST_F(OpenGlEs2, CopyTextureCopiesAndReleaseDeletesTheFramebuffer) {
  auto src = NewTex(driver::TextureFormat::kRGBA8, 8, 8);
  auto dst = NewTex(driver::TextureFormat::kRGBA8, 8, 8);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  auto px = Pattern(8 * 8 * 4, 11);
  src->Upload({0, 0}, {8, 8}, px, 32);
  std::vector<uint8_t> zero(8 * 8 * 4, 0);
  dst->Upload({0, 0}, {8, 8}, zero, 32);
  gl::Texture unit0 = M().tex_units.binds[0];
  // Copies Rect(1, 2, 4, 4), 3 × 2 pixels, to (4, 5) in dst.
  backend_->CopyTexture(*dst, {4, 5}, *src, image::Rect(1, 2, 4, 4));
  // The copy may bind textures itself, but leaves unit 0 with what the mirror had before.
  EXPECT_EQ(M().tex_units.binds[0], unit0);  // unit 0 bound back
  std::vector<uint8_t> got(3 * 2 * 4);
  ASSERT_TRUE(dst->ReadPixels(image::Rect(4, 5, 7, 7), got, 12).has_value());
  for (size_t y = 0; y < 2; ++y) {
    // Row y of the copy is source row y + 2, starting 4 bytes in (pixel 1), at 32 bytes a source
    // row.
    for (size_t x = 0; x < 12; ++x) EXPECT_EQ(got[y * 12 + x], px[(y + 2) * 32 + 4 + x]) << y << "," << x;
  }
  TakeGlCalls();
  src->Release();
  auto calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glDeleteFramebuffers("), 1u);
  EXPECT_EQ(Count(calls, "glDeleteTextures("), 1u);
  // A second Release sends no GL calls.
  src->Release();  // once is enough
  EXPECT_TRUE(TakeGlCalls().empty());
}

TEST_F(OpenGlEs2, TheOutputTextureIsNotOursToRelease) {
  // Wraps a texture the back-end did not make; releasing it aborts instead of deleting it.
  auto out = backend_->NewForeignTexture({}, 16, 16);
  EXPECT_DEATH(out->Release(), "^texture not created by NewTexture\n");
}

TEST_F(OpenGlEs2, Buffers) {
  using driver::BufferBinding;
  auto mixed = backend_->NewBuffer(BufferBinding::kUniforms | BufferBinding::kVertices, 64);
  ASSERT_FALSE(mixed.has_value());
  // Uniform buffers may not be combined with any other binding.
  EXPECT_EQ(mixed.error().Text(), "uniforms buffers cannot be bound as anything else");

  // A uniform buffer lives in main memory only.
  TakeGlCalls();
  auto uni = backend_->NewBuffer(BufferBinding::kUniforms, 16);
  ASSERT_TRUE(uni.has_value());
  auto bytes = Pattern(16, 4);
  (*uni)->Upload(std::span(bytes).first(12));
  std::vector<uint8_t> back(16);
  ASSERT_TRUE((*uni)->Download(back).has_value());
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 12),
            std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12));
  EXPECT_EQ(back[12], 0);
  auto& u = driver::Own<Buffer>(**uni, "buffer");
  EXPECT_FALSE(u.has_buffer);
  // Apart from error checks, no GL call is made: the uniform buffer never creates a GL buffer.
  for (const auto& c : TakeGlCalls()) EXPECT_EQ(c, "glGetError()");  // no GL buffer at all

  // A vertex buffer: the whole size re-specifies the store, less updates it.
  auto vb = backend_->NewBuffer(BufferBinding::kVertices, 100);
  ASSERT_TRUE(vb.has_value());
  auto& v = driver::Own<Buffer>(**vb, "buffer");
  auto calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glGenBuffers("), 1u);
  // Creation reserves the whole store; 0x88e8 is GL_DYNAMIC_DRAW.
  EXPECT_EQ(Count(calls, "glBufferData(0x8892, 100, p, 0x88e8)"), 1u);
  auto data = Pattern(100, 1);
  (*vb)->Upload(data);
  calls = TakeGlCalls();
  // An upload of the whole size re-specifies the store with glBufferData; a shorter one updates it
  // from offset 0.
  EXPECT_EQ(Count(calls, "glBufferData(0x8892, 100, p, 0x88e8)"), 1u);
  EXPECT_EQ(Count(calls, "glBufferSubData("), 0u);
  (*vb)->Upload(std::span(data).first(60));
  calls = TakeGlCalls();
  EXPECT_EQ(Count(calls, "glBufferSubData(0x8892, 0, 60, p)"), 1u);
  EXPECT_EQ(Count(calls, "glBufferData("), 0u);
  // The upload leaves the buffer bound to GL_ARRAY_BUFFER in the mirror.
  EXPECT_EQ(M().array_buf, v.obj);
  // Download is checked only on OpenGL ES 3.
  if (es3_) {
    std::vector<uint8_t> down(100);
    ASSERT_TRUE((*vb)->Download(down).has_value());
    EXPECT_EQ(down, data);
  }
  // 101 bytes exceed the 100-byte buffer, both ways.
  EXPECT_DEATH((*vb)->Upload(Pattern(101, 0)), "^buffer size overflow\n");
  std::vector<uint8_t> too_long(101);
  EXPECT_DEATH((void)(*vb)->Download(too_long), "^buffer size overflow\n");

  // Indices win over vertices; an immutable buffer cannot be written again.
  auto ib = backend_->NewImmutableBuffer(BufferBinding::kIndices | BufferBinding::kVertices, Pattern(12, 2));
  ASSERT_TRUE(ib.has_value());
  // The element target 0x8893 wins over vertices; 0x88e4 is GL_STATIC_DRAW.
  EXPECT_EQ(Count(TakeGlCalls(), "glBufferData(0x8893, 12, p, 0x88e4)"), 1u);
  EXPECT_DEATH((*ib)->Upload(Pattern(12, 0)), "^immutable buffer\n");
  EXPECT_DEATH((void)backend_->NewBuffer(driver::BufferBinding::kTexture, 4), "^unsupported buffer type\n");

  (*vb)->Release();
  (*vb)->Release();  // harmless
  // The second Release deletes nothing.
  EXPECT_EQ(Count(TakeGlCalls(), "glDeleteBuffers("), 1u);
  // Deleting the buffer also cleared the array binding the upload left.
  EXPECT_EQ(M().array_buf, gl::Buffer{});
}

TEST_F(OpenGl, TimersBecomeReadyAfterTheWorkFinishes) {
  // The timer needs this extension; the test stops if llvmpipe lacks it.
  ASSERT_TRUE(HasExtension(extensions_, "GL_EXT_disjoint_timer_query"));
  auto timer = backend_->NewTimer();
  timer->Begin();
  M().SetClearColor(*f_, 1, 0, 0, 1);
  f_->Clear(GL_COLOR_BUFFER_BIT);
  timer->End();
  // Waits for the clear to finish, so the query result is ready when Duration asks for it.
  f_->Finish();
  auto d = timer->Duration();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(d->count(), 0);
  TakeGlCalls();
  EXPECT_TRUE(backend_->IsTimeContinuous());
  // Exactly one query, of 0x8fbb, GL_GPU_DISJOINT_EXT.
  EXPECT_EQ(TakeGlCalls(), (Calls{"glGetIntegerv(0x8fbb, p)"}));
  timer->Release();
  // Releasing the timer deletes its GL query.
  EXPECT_EQ(Count(TakeGlCalls(), "glDeleteQueries("), 1u);
}

}  // namespace
}  // namespace teglo::gpu::opengl
