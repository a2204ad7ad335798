// The OpenGL device's creation (version, extensions, storage formats, capabilities) and its frames:
// the output framebuffer, sRGB encoding by the output itself or by the emulation framebuffer, and
// the saved state of a shared context.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "teglo/base/fatal.h"
#include "teglo/gpu/opengl/backend.h"
#include "teglo/gpu/opengl/pipeline.h"
#include "teglo/gpu/opengl/srgb.h"

namespace teglo::gpu::opengl {

// Splits at every single blank, so runs of blanks and a trailing blank leave empty items: "A  B "
// gives {"A", "", "B", ""}, and "" gives one empty item.
std::vector<std::string> SplitExtensions(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) {
      // The last item is whatever follows the final blank, which may be empty.
      out.emplace_back(text.substr(at));
      return out;
    }
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
}

// A whole-item comparison, so "GL_EXT_disjoint_timer_query" does not match
// "GL_EXT_disjoint_timer_query_webgl2" and a prefix never matches.
bool HasExtension(std::span<const std::string> exts, std::string_view name) {
  for (const std::string& e : exts) {
    if (e == name) return true;
  }
  return false;
}

// Any version 3 or later, desktop or ES, gets the core sRGB format without an extension check.
// Below 3, GL_EXT_sRGB's enum serves as both internal format and format.
Result<TextureTriple> SRGBATripleFor(gl::Version v, std::span<const std::string> exts) {
  if (v.major >= 3) return TextureTriple{GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE};
  if (HasExtension(exts, "GL_EXT_sRGB")) {
    return TextureTriple{gl::SRGB_ALPHA_EXT, gl::SRGB_ALPHA_EXT, GL_UNSIGNED_BYTE};
  }
  return Fail("no sRGB texture formats found");
}

// Version below 3 uses luminance storage; 3 and later use a one-channel red format.
TextureTriple AlphaTripleFor(gl::Version v) {
  if (v.major < 3) return {GL_LUMINANCE, GL_LUMINANCE, GL_UNSIGNED_BYTE};
  return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
}

// The candidates are listed in order of preference, and the first one whose 256 × 256 texture
// makes a complete framebuffer wins. A desktop 3+ context always tries R32F first; an ES 3 context
// tries it only with both float extensions.
Result<TextureTriple> FloatTripleFor(gl::Functions& f, gl::Version v, std::span<const std::string> exts) {
  std::vector<TextureTriple> candidates;
  // Coverage masks sum many signed areas per pixel, each addition rounded to the page's format:
  // 32-bit floats where the context blends into them, else half floats, whose rounding a column of
  // many small segments (a stroke's flattened curves) adds up to several 1/255 steps.
  if (v.major >= 3 && (!v.gles || (HasExtension(exts, "GL_EXT_color_buffer_float") &&
                                   HasExtension(exts, "GL_EXT_float_blend")))) {
    candidates.push_back({GL_R32F, GL_RED, GL_FLOAT});
  }
  if (v.major >= 3) candidates.push_back({GL_R16F, GL_RED, GL_HALF_FLOAT});
  if (HasExtension(exts, "GL_OES_texture_half_float") ||
      HasExtension(exts, "GL_EXT_color_buffer_half_float")) {
    candidates.push_back({GL_LUMINANCE, GL_LUMINANCE, gl::HALF_FLOAT_OES});
    candidates.push_back({GL_RGBA, GL_RGBA, gl::HALF_FLOAT_OES});
  }
  if (HasExtension(exts, "GL_OES_texture_float") || HasExtension(exts, "GL_EXT_color_buffer_float")) {
    candidates.push_back({GL_RGBA, GL_RGBA, GL_FLOAT});
  }
  // Plain GL calls: the probe puts back the two bindings it touches and is not part of the mirror.
  gl::Texture tex = f.CreateTexture();
  // The previous binding is read before the probe texture replaces it, and is put back before
  // deletion.
  gl::Texture prev_tex{f.GetBinding(GL_TEXTURE_BINDING_2D).v};
  f.BindTexture(GL_TEXTURE_2D, tex);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  gl::Framebuffer fbo = f.CreateFramebuffer();
  // The same save-before-bind is done for the framebuffer, so the caller's binding survives the
  // probe.
  gl::Framebuffer prev_fbo{f.GetBinding(GL_FRAMEBUFFER_BINDING).v};
  f.BindFramebuffer(GL_FRAMEBUFFER, fbo);
  std::optional<TextureTriple> found;
  std::vector<std::string> attempts;
  for (const TextureTriple& c : candidates) {
    // One texture object is reallocated for each candidate and attached again, so a refused format
    // leaves no object behind.
    f.TexImage2D(GL_TEXTURE_2D, 0, c.internal_format, 256, 256, c.format, c.typ);
    f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gl::Enum status = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
      found = c;
      break;
    }
    // Each refusal is recorded as its three enums and the framebuffer status, all in hex, for the
    // error text.
    attempts.push_back(
        fmt::format("({:#x}, {:#x}, {:#x}): {:#x}", c.internal_format, c.format, c.typ, status));
  }
  // A candidate the context refuses outright leaves an error of the probe's own (GL keeps one flag
  // per error kind, hence the bound).
  for (int i = 0; i < 8 && f.GetError() != GL_NO_ERROR; ++i) {
  }
  // The bindings are restored before deletion, so deleting the probe objects cannot reset a
  // binding the caller relies on.
  f.BindFramebuffer(GL_FRAMEBUFFER, prev_fbo);
  f.DeleteFramebuffer(fbo);
  f.BindTexture(GL_TEXTURE_2D, prev_tex);
  f.DeleteTexture(tex);
  // The result is returned only after cleanup, whether or not a candidate was found.
  if (found) return *found;
  std::string list = "[";
  // The attempts are joined by single blanks; with no candidates at all, the text reads "attempted
  // []".
  for (size_t i = 0; i < attempts.size(); ++i) list += (i == 0 ? "" : " ") + attempts[i];
  list += "]";
  return Fail(fmt::format("floating point fbos not supported (attempted {})", list));
}

namespace {

// Rewrites the table in place for an OpenGL ES 2 context, before anything else uses it.
void FitToEs2(gl::Functions& f, std::span<const std::string> exts) {
  // The OpenGL ES library exports the ES 3 entry points whatever the context's version, and an
  // OpenGL ES 2 context answers each call of one with GL_INVALID_OPERATION. Such a context gets the
  // extension forms it lists, or nothing.
  auto ext = [&](const char* extension, const char* name) {
    // A listed extension gets its suffixed entry point resolved; an unlisted one leaves the slot
    // null.
    return HasExtension(exts, extension) ? f.Resolve(name) : nullptr;
  };
  gl::Functions::Entries& e = f.e;
  e.glInvalidateFramebuffer = reinterpret_cast<PFNGLINVALIDATEFRAMEBUFFERPROC>(
      ext("GL_EXT_discard_framebuffer", "glDiscardFramebufferEXT"));
  const char* timer = "GL_EXT_disjoint_timer_query";
  e.glBeginQuery = reinterpret_cast<PFNGLBEGINQUERYPROC>(ext(timer, "glBeginQueryEXT"));
  e.glDeleteQueries = reinterpret_cast<PFNGLDELETEQUERIESPROC>(ext(timer, "glDeleteQueriesEXT"));
  e.glEndQuery = reinterpret_cast<PFNGLENDQUERYPROC>(ext(timer, "glEndQueryEXT"));
  e.glGenQueries = reinterpret_cast<PFNGLGENQUERIESPROC>(ext(timer, "glGenQueriesEXT"));
  e.glGetQueryObjectuiv = reinterpret_cast<PFNGLGETQUERYOBJECTUIVPROC>(ext(timer, "glGetQueryObjectuivEXT"));
  const char* vao = "GL_OES_vertex_array_object";
  e.glBindVertexArray = reinterpret_cast<PFNGLBINDVERTEXARRAYPROC>(ext(vao, "glBindVertexArrayOES"));
  e.glDeleteVertexArrays = reinterpret_cast<PFNGLDELETEVERTEXARRAYSPROC>(ext(vao, "glDeleteVertexArraysOES"));
  e.glGenVertexArrays = reinterpret_cast<PFNGLGENVERTEXARRAYSPROC>(ext(vao, "glGenVertexArraysOES"));
  e.glMapBufferRange =
      reinterpret_cast<PFNGLMAPBUFFERRANGEPROC>(ext("GL_EXT_map_buffer_range", "glMapBufferRangeEXT"));
  e.glUnmapBuffer = reinterpret_cast<PFNGLUNMAPBUFFERPROC>(ext("GL_OES_mapbuffer", "glUnmapBufferOES"));
  e.glTexStorage2D =
      reinterpret_cast<PFNGLTEXSTORAGE2DPROC>(ext("GL_EXT_texture_storage", "glTexStorage2DEXT"));
  // These entry points get no extension form here, so their slots are cleared outright.
  e.glBindBufferBase = nullptr;
  e.glGetIntegeri_v = nullptr;
  e.glGetUniformBlockIndex = nullptr;
  e.glUniformBlockBinding = nullptr;
  e.glGetStringi = nullptr;
  e.glMemoryBarrier = nullptr;
  e.glDispatchCompute = nullptr;
  e.glBindImageTexture = nullptr;
  e.glBlitFramebuffer = nullptr;
  e.glGetProgramBinary = nullptr;
}

}  // namespace

// The extension list and the version are read first; a version parse failure is the only error
// returned.
Result<std::unique_ptr<Backend>> NewBackend(std::unique_ptr<gl::Functions> funcs, bool shared) {
  gl::Functions& f = *funcs;
  std::vector<std::string> exts = SplitExtensions(f.GetString(GL_EXTENSIONS));
  gl::Version v = TEGLO_TRY(gl::ParseGLVersion(f.GetString(GL_VERSION)));
  // The table is fitted before the float probe, which makes GL calls through it.
  if (v.gles && v.major < 3) FitToEs2(f, exts);
  auto float_triple = FloatTripleFor(f, v, exts);
  auto srgba_triple = SRGBATripleFor(v, exts);
  // A failed float or sRGB probe becomes an all-default triple, and its capability flag below
  // stays unset.
  auto b = std::make_unique<Backend>(std::move(funcs), v, shared, float_triple.value_or(TextureTriple{}),
                                     AlphaTripleFor(v), srgba_triple.value_or(TextureTriple{}));
  driver::Caps& caps = b->feats_;
  caps.bottom_left_origin = true;
  if (srgba_triple) caps.features = caps.features | driver::kFeatureSRGB;
  if (float_triple) caps.features = caps.features | driver::kFeatureFloatRenderTargets;
  // Either extension name grants timers.
  if (HasExtension(exts, "GL_EXT_disjoint_timer_query_webgl2") ||
      HasExtension(exts, "GL_EXT_disjoint_timer_query")) {
    caps.features = caps.features | driver::kFeatureTimers;
  }
  caps.max_texture_size = b->Funcs().GetInteger(GL_MAX_TEXTURE_SIZE);
  return b;
}

// The function table is built from the API record's context and its ES flag. A failure there or in
// NewBackend is returned as is.
Result<std::unique_ptr<driver::Device>> NewOpenGLDevice(const driver::OpenGL& api) {
  auto f = TEGLO_TRY(gl::NewFunctions(api.context, api.es));
  auto b = TEGLO_TRY(NewBackend(std::move(f), api.shared));
  return std::unique_ptr<driver::Device>(std::move(b));
}

// Releases only if Release was not already called, so an explicit Release followed by destruction
// frees nothing twice.
Backend::~Backend() {
  if (!released_) Release();
}

driver::Texture* Backend::BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) {
  gl::Functions& f = *funcs_;
  clear_ = clear;
  // On a shared context the mirror is overwritten with GL's actual state, since foreign code may
  // have changed GL behind it. The copy is what EndFrame restores.
  if (shared_ctx_) {
    glstate_ = QueryState();
    saved_state_ = glstate_;
  }
  // No pipeline or vertex buffer is bound at a frame's start, so a draw before BindPipeline stops.
  state_ = {};
  int width = static_cast<int>(viewport.X), height = static_cast<int>(viewport.Y);
  if (auto* gt = std::get_if<driver::OpenGLRenderTarget>(&target)) {
    output_fbo_ = {gt->v};
  } else if (auto* tp = std::get_if<driver::Texture*>(&target); tp != nullptr && *tp != nullptr) {
    output_fbo_ = driver::Own<Texture>(**tp, "opengl: texture").EnsureFBO();
  } else if (std::holds_alternative<std::monostate>(target)) {
    // No target means the default framebuffer, an invalid handle.
    output_fbo_ = {};
  } else {
    Fatal(fmt::format("opengl: invalid render target type: {}", driver::TypeName(target)));
  }
  // The output is bound first so that the encoding query below reads its attachment.
  glstate_.BindFramebuffer(f, GL_FRAMEBUFFER, output_fbo_);
  gl::Framebuffer render_fbo = output_fbo_;
  if (gles_) {
    // A frame with an empty side draws nothing: it needs no emulation, and asking the emulation for
    // storage of that size would stop the program (a window collapsed to w × 0 is no misuse).
    bool empty = width == 0 || height == 0;
    bool srgb_output = false;
    // OpenGL ES 2 cannot query the encoding, so srgb_output stays false and every non-empty frame
    // is emulated.
    if (!empty && glver_.major >= 3) {
      // The default framebuffer's colour is named GL_BACK; a framebuffer object's colour is its
      // first attachment.
      gl::Enum attachment = output_fbo_.Valid() ? GL_COLOR_ATTACHMENT0 : GL_BACK;
      srgb_output = f.GetFramebufferAttachmentParameteri(
                        GL_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING) != GL_LINEAR;
    }
    // An empty frame, or an output that encodes sRGB itself, drops any emulation framebuffer left
    // from earlier frames.
    if (srgb_output || empty) {
      if (srgb_fbo_) srgb_fbo_.reset();
    } else {
      if (!srgb_fbo_) {
        auto s = SRGBFBO::New(f, glstate_);
        if (!s) Fatal(s.error().Text());
        srgb_fbo_ = std::move(*s);
      }
      // Refresh sizes the emulation storage to the viewport each frame; its failure stops the
      // program.
      if (auto err = srgb_fbo_->Refresh(viewport); !err) Fatal(err.error().Text());
      render_fbo = srgb_fbo_->Framebuffer();
    }
  } else {
    // The desktop path enables sRGB writes and makes its vertex array once. Both go through the
    // mirror, so later frames send nothing for them.
    glstate_.Set(f, gl::FRAMEBUFFER_SRGB, true);
    if (!vert_array_.Valid()) vert_array_ = f.CreateVertexArray();
    glstate_.BindVertexArray(f, vert_array_);
  }
  glstate_.BindFramebuffer(f, GL_FRAMEBUFFER, render_fbo);
  // A non-clearing frame starts the emulation framebuffer transparent, because EndFrame composes
  // it over the previous output.
  if (srgb_fbo_ && !clear_) ClearOutput(0, 0, 0, 0);
  // A fresh foreign record wraps whichever framebuffer is rendered to, replacing the previous
  // frame's.
  output_ = NewForeignTexture(render_fbo, width, height);
  return output_.get();
}

void Backend::EndFrame() {
  gl::Functions& f = *funcs_;
  // The emulation's content goes to the real output. A clearing frame replaces the output with
  // blending off; otherwise premultiplied-over blending keeps the old output under transparent
  // pixels.
  if (srgb_fbo_) {
    glstate_.BindFramebuffer(f, GL_FRAMEBUFFER, output_fbo_);
    if (clear_) {
      SetBlend(false);
    } else {
      BlendFunc(driver::BlendFactor::kOne, driver::BlendFactor::kOneMinusSrcAlpha);
      SetBlend(true);
    }
    srgb_fbo_->Blit();
  }
  // Restoration runs after the blit, so the blit's own state changes are undone as well.
  if (shared_ctx_) RestoreState(saved_state_);
}

void Backend::BeginRenderPass(driver::Texture& texture, driver::LoadDesc desc) {
  gl::Functions& f = *funcs_;
  glstate_.BindFramebuffer(f, GL_FRAMEBUFFER, driver::Own<Texture>(texture, "opengl: texture").EnsureFBO());
  switch (desc.action) {
    case driver::LoadAction::kClear:
      ClearOutput(desc.clear_color.R, desc.clear_color.G, desc.clear_color.B, desc.clear_color.A);
      break;
    case driver::LoadAction::kInvalidate:
      // A context without the entry point gets no invalidate call.
      f.InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
      break;
    case driver::LoadAction::kKeep:
      break;
  }
}

// The clear colour goes through the mirror, so glClearColor is sent only when it changes. Only the
// colour buffer is cleared.
void Backend::ClearOutput(float r, float g, float b, float a) {
  glstate_.SetClearColor(*funcs_, r, g, b, a);
  funcs_->Clear(GL_COLOR_BUFFER_BIT);
}

void Backend::Viewport(int x, int y, int width, int height) {
  glstate_.SetViewport(*funcs_, x, y, width, height);
}

void Backend::Release() {
  // A second Release does nothing.
  if (released_) return;
  released_ = true;
  srgb_fbo_.reset();
  // The vertex array is deleted through the mirror, so the mirror does not keep a deleted binding.
  if (vert_array_.Valid()) glstate_.DeleteVertexArray(*funcs_, vert_array_);
  vert_array_ = {};
  output_.reset();
  state_ = {};
  storage_ = {};
  output_fbo_ = {};
  // After release the device reports no capabilities.
  feats_ = {};
}

}  // namespace teglo::gpu::opengl
