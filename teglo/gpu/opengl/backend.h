// The OpenGL (ES) back-end of the GPU device interface: the back-end record with its live state
// mirror, the saved state of a shared context, and its textures, buffers and timers. Every GL state
// change goes through the mirror (state.h) and every GL call through the function table
// (teglo/gl). The device's creation, frames, shaders, pipelines and draws complete it.
//
// One thread: the one where the device's GL context is current.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "teglo/base/error.h"
#include "teglo/gl/gl.h"
#include "teglo/gpu/driver/driver.h"
#include "teglo/gpu/opengl/state.h"

namespace teglo::gpu::opengl {

namespace driver = teglo::gpu::driver;

// The three GL values that define a texture's storage.
struct TextureTriple {
  gl::Enum internal_format = 0;
  gl::Enum format = 0;
  gl::Enum typ = 0;
  friend bool operator==(const TextureTriple&, const TextureTriple&) = default;
};

class Backend;
class Pipeline;  // the back-end's pipelines
class SRGBFBO;   // the sRGB emulation framebuffer

class Texture final : public driver::Texture {
 public:
  ~Texture() override;
  // Reads src into pixels, rows stride bytes apart (0: packed). pixels must hold w × h × 4 bytes
  // and, with a stride, every row at it: "unexpected RGBA size"; a stride that is not a multiple of
  // 4 likewise.
  Status ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) override;
  // Stops with "texture not created by NewTexture" for the frame's output texture.
  void Release() override;
  // Needs w × h × 4 bytes and, with a stride (0: packed; else a multiple of 4), every row at it:
  // "size <needed> larger than data <given>".
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels, int stride) override;

  // The texture's framebuffer, made on first use as a render target, copy source or read-back.
  gl::Framebuffer EnsureFBO();

  gl::Texture obj{};
  gl::Framebuffer fbo{};
  bool has_fbo = false;
  TextureTriple triple{};
  int width = 0;
  int height = 0;
  bool mipmap = false;
  driver::BufferBinding bindings = driver::BufferBinding::kNone;
  bool foreign = false;  // the output texture of a frame: not ours to release

 private:
  friend class Backend;
  explicit Texture(Backend& b) : backend_(&b) {}
  Backend* backend_;
  bool released_ = false;
};

class Buffer final : public driver::Buffer {
 public:
  ~Buffer() override;
  // Needs the mapping entry points (OpenGL ES 3) for a GL buffer; may fail with kContentLost.
  Status Download(std::span<uint8_t> data) override;
  void Release() override;
  void Upload(std::span<const uint8_t> data) override;

  bool has_buffer = false;
  gl::Buffer obj{};
  driver::BufferBinding typ = driver::BufferBinding::kNone;
  int size = 0;
  bool immutable = false;
  std::vector<uint8_t> data;  // the main-memory copy of a uniform buffer

 private:
  friend class Backend;
  explicit Buffer(Backend& b) : backend_(&b) {}
  Backend* backend_;
};

class Timer final : public driver::Timer {
 public:
  ~Timer() override;
  void Begin() override;
  // Nothing until GL_QUERY_RESULT_AVAILABLE; then the elapsed time.
  std::optional<std::chrono::nanoseconds> Duration() override;
  void End() override;
  void Release() override;

 private:
  friend class Backend;
  Timer(gl::Functions& f, gl::Query q) : funcs_(&f), obj_(q) {}
  gl::Functions* funcs_;
  gl::Query obj_;
  bool released_ = false;
};

// The GL target a buffer of these uses binds to: indices, vertices, uniforms, storage, first match
// wins; none of them stops with "unsupported buffer type".
gl::Enum FirstBufferType(driver::BufferBinding typ);

// "glGetError: 0x…" for a pending GL error, else nothing.
Status GlErr(gl::Functions& f);

class Backend {
 public:
  // The back-end on the current context: the GL version, whether it is OpenGL ES, whether the
  // context is shared with foreign code, and the storage formats for float, single-channel and
  // sRGB textures. An unshared context's state is read once here to seed the mirror.
  Backend(std::unique_ptr<gl::Functions> funcs, gl::Version version, bool shared, TextureTriple float_triple,
          TextureTriple alpha_triple, TextureTriple srgba_triple);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  gl::Functions& Funcs() { return *funcs_; }
  GlState& State() { return glstate_; }
  gl::Version Version() const { return glver_; }

  // The context's state as GL has it now (what a shared context's frame saves).
  GlState QueryState();
  // Drives the live mirror (and with it GL) to dst, sending only what differs.
  void RestoreState(const GlState& dst);

  Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat format, int width, int height,
                                                      driver::TextureFilter min_filter,
                                                      driver::TextureFilter mag_filter,
                                                      driver::BufferBinding binding);
  Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding typ, int size);
  Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding typ,
                                                             std::span<const uint8_t> data);
  std::unique_ptr<driver::Timer> NewTimer();
  bool IsTimeContinuous();
  void BindTexture(int unit, driver::Texture& tex);
  void PrepareTexture(driver::Texture&) {}
  void CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                   image::Rectangle src_rect);

  // A texture record for a framebuffer the back-end does not own (the frame's output).
  std::unique_ptr<Texture> NewForeignTexture(gl::Framebuffer fbo, int width, int height);

 private:
  friend class Texture;
  friend class Buffer;

  struct FrameBindings {
    Pipeline* pipeline = nullptr;  // the bound pipeline; none at a frame's start
    driver::Buffer* buffer = nullptr;
    int offset = 0;
  };

  std::unique_ptr<gl::Functions> funcs_;
  bool clear_ = false;
  GlState glstate_{};
  FrameBindings state_{};
  GlState saved_state_{};
  bool shared_ctx_ = false;
  gl::Version glver_{};
  bool gles_ = false;
  driver::Caps feats_{};
  TextureTriple float_triple_{};
  TextureTriple alpha_triple_{};  // chosen at creation; read by no operation
  TextureTriple srgba_triple_{};
  std::array<driver::Buffer*, 32> storage_{};
  gl::Framebuffer output_fbo_{};
  SRGBFBO* srgb_fbo_ = nullptr;  // the sRGB emulation framebuffer while in use
  gl::VertexArray vert_array_{};
};

}  // namespace teglo::gpu::opengl
