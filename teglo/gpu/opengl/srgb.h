// The sRGB emulation framebuffer. The renderer computes in linear colour and expects the output to
// store sRGB-encoded pixels. An OpenGL ES window framebuffer that is not sRGB-encoded cannot be
// switched to it, so the device renders such a frame into this offscreen framebuffer (an sRGB
// texture where the context has one, plain RGBA otherwise) and at the frame's end draws the texture
// onto the output with a small program that applies the sRGB curve.
//
// One thread: the one where the device's GL context is current. Every bind goes through the
// device's state mirror.
#pragma once

#include <memory>

#include "teglo/base/error.h"
#include "teglo/gl/gl.h"
#include "teglo/gpu/opengl/backend.h"
#include "teglo/gpu/opengl/state.h"
#include "teglo/image/image.h"

namespace teglo::gpu::opengl {

class SRGBFBO {
 public:
  // Reads the context's version (its parse error returned) and extensions, makes the framebuffer
  // and the texture (no storage yet).
  static Result<std::unique_ptr<SRGBFBO>> New(gl::Functions& f, GlState& state);
  SRGBFBO(const SRGBFBO&) = delete;
  SRGBFBO& operator=(const SRGBFBO&) = delete;
  ~SRGBFBO();

  // Storage for a frame of viewport's size, allocated again only when the size changed:
  // "srgb: zero-sized framebuffer" for an empty side; "sRGB framebuffer incomplete (WxH), status:
  // 0x… error: …".
  Status Refresh(image::Point viewport);
  gl::Framebuffer Framebuffer() const { return fbo_; }
  // Draws the texture sRGB-encoded onto the bound framebuffer with the viewport that is set, then
  // binds the offscreen framebuffer and invalidates its content. The program and quad are made on
  // the first call; a program that does not build stops.
  void Blit();
  // Deletes every object; once.
  void Release();

  gl::Texture Tex() const { return tex_; }
  TextureTriple Format() const { return format_; }
  image::Point Size() const { return viewport_; }

 private:
  SRGBFBO(gl::Functions& f, GlState& state) : c_(&f), state_(&state) {}

  gl::Functions* c_;
  GlState* state_;
  image::Point viewport_{};
  gl::Framebuffer fbo_{};
  gl::Texture tex_{};
  bool blitted_ = false;
  gl::Buffer quad_{};
  gl::Program prog_{};
  TextureTriple format_{};
};

}  // namespace teglo::gpu::opengl
