/*
 * Builds an offscreen colour target and the pass that copies it to the output with the sRGB curve
 * applied. New makes a framebuffer and a nearest-filtered texture with no storage yet. Refresh
 * gives the texture storage for the viewport and attaches it, so it must succeed before a frame
 * renders into Framebuffer(). Blit draws the texture as a full-screen triangle strip through a
 * fragment program that encodes r, g and b. The program and quad are created on the first Blit and
 * flagged by blitted_, which Release uses to know what exists to delete.
 */
#include "teglo/gpu/opengl/srgb.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "teglo/base/fatal.h"

namespace teglo::gpu::opengl {
namespace {

// Positions and uvs pass through unchanged; Blit names pos and uv in that order and feeds
// attribute slots 0 and 1 to match.
constexpr std::string_view kBlitVertex = R"(#version 100
precision highp float;
attribute vec2 pos;
attribute vec2 uv;
varying vec2 vUV;
void main() {
  vUV = uv;
  gl_Position = vec4(pos, 0.0, 1.0);
}
)";

// The channels are encoded as stored (premultiplied), alpha passes unchanged.
constexpr std::string_view kBlitFragment = R"(#version 100
precision mediump float;
uniform sampler2D tex;
varying vec2 vUV;
float encode(float c) {
  if (c < 0.0031308) {
    return c * 12.92;
  }
  return 1.055 * pow(c, 0.41666) - 0.055;
}
void main() {
  vec4 c = texture2D(tex, vUV);
  gl_FragColor = vec4(encode(c.r), encode(c.g), encode(c.b), c.a);
}
)";

// x, y, u, v of the full-screen strip: top left, top right, bottom left, bottom right.
constexpr std::array<float, 16> kQuad = {-1, 1, 0, 1, 1, 1, 1, 1, -1, -1, 0, 0, 1, -1, 1, 0};

}  // namespace

Result<std::unique_ptr<SRGBFBO>> SRGBFBO::New(gl::Functions& f, GlState& state) {
  gl::Version v = TEGLO_TRY(gl::ParseGLVersion(f.GetString(GL_VERSION)));
  std::vector<std::string> exts = SplitExtensions(f.GetString(GL_EXTENSIONS));
  std::unique_ptr<SRGBFBO> s(new SRGBFBO(f, state));
  // Without an sRGB texture format the texture holds linear 8-bit values; the blit encodes them all
  // the same.
  auto srgba = SRGBATripleFor(v, exts);
  s->format_ = srgba ? *srgba : TextureTriple{GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE};
  // Both objects start without storage; Refresh attaches the texture once it has a size.
  s->fbo_ = f.CreateFramebuffer();
  s->tex_ = f.CreateTexture();
  // The texture is bound to unit 0 through the mirror so the TexParameteri calls below apply to
  // it; nearest filtering suits a copy at the same size.
  state.BindTexture(f, 0, s->tex_);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  f.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  return s;
}

SRGBFBO::~SRGBFBO() { Release(); }

Status SRGBFBO::Refresh(image::Point viewport) {
  // viewport_ starts at 0x0 and zero sides are rejected here, so the first valid call never
  // matches the cache and always allocates.
  if (viewport.X == 0 || viewport.Y == 0) return Fail("srgb: zero-sized framebuffer");
  if (viewport == viewport_) return {};
  gl::Functions& f = *c_;
  viewport_ = viewport;
  auto w = static_cast<int>(viewport.X), h = static_cast<int>(viewport.Y);
  state_->BindTexture(f, 0, tex_);
  f.TexImage2D(GL_TEXTURE_2D, 0, format_.internal_format, w, h, format_.format, format_.typ);
  state_->BindFramebuffer(f, GL_FRAMEBUFFER, fbo_);
  f.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
  gl::Enum status = f.CheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    gl::Enum err = f.GetError();
    return Fail(
        fmt::format("sRGB framebuffer incomplete ({}x{}), status: {:#x} error: {:x}", w, h, status, err));
  }
  return {};
}

void SRGBFBO::Blit() {
  gl::Functions& f = *c_;
  GlState& m = *state_;
  // The sampler is set to unit 0 only once, because a uniform's value stays with its program.
  if (!blitted_) {
    const std::string_view attribs[] = {"pos", "uv"};
    auto prog = gl::CreateProgram(f, kBlitVertex, kBlitFragment, attribs);
    if (!prog) Fatal(prog.error().Text());
    prog_ = *prog;
    m.UseProgram(f, prog_);
    f.Uniform1i(f.GetUniformLocation(prog_, "tex"), 0);
    quad_ = f.CreateBuffer();
    m.BindBuffer(f, GL_ARRAY_BUFFER, quad_);
    // 16 floats make 64 bytes: four vertices of x, y, u, v.
    f.BufferData(GL_ARRAY_BUFFER, sizeof kQuad, GL_STATIC_DRAW,
                 {reinterpret_cast<const uint8_t*>(kQuad.data()), sizeof kQuad});
    blitted_ = true;
  }
  m.UseProgram(f, prog_);
  m.BindTexture(f, 0, tex_);
  // The stride is 16 bytes, four floats per vertex, and uv starts at byte 8, right after x and y.
  m.VertexAttribPointer(f, quad_, 0, 2, GL_FLOAT, false, 16, 0);
  m.VertexAttribPointer(f, quad_, 1, 2, GL_FLOAT, false, 16, 8);
  m.SetVertexAttribArray(f, 0, true);
  m.SetVertexAttribArray(f, 1, true);
  f.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  // The offscreen content is not needed after the blit: a tiled GPU need not write it back.
  m.BindFramebuffer(f, GL_FRAMEBUFFER, fbo_);
  f.InvalidateFramebuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0);
}

void SRGBFBO::Release() {
  // A null c_ marks the object as released, so the destructor does nothing after an explicit
  // Release.
  if (c_ == nullptr) return;
  gl::Functions& f = *c_;
  state_->DeleteFramebuffer(f, fbo_);
  state_->DeleteTexture(f, tex_);
  // The quad and program exist only after a Blit has run.
  if (blitted_) {
    state_->DeleteBuffer(f, quad_);
    state_->DeleteProgram(f, prog_);
    blitted_ = false;
  }
  c_ = nullptr;
}

}  // namespace teglo::gpu::opengl
