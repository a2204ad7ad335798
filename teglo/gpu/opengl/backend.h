// The OpenGL (ES) back-end of the GPU device interface: the device with its live state mirror, the
// saved state of a shared context, its frames and sRGB handling, textures, buffers, timers,
// shaders, pipelines and draws. Every GL state change goes through the mirror (state.h) and every
// GL call through the function table (teglo/gl).
//
// One thread: the one where the device's GL context is current.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
class Pipeline;  // the back-end's pipelines (pipeline.h)
class SRGBFBO;   // the sRGB emulation framebuffer (srgb.h)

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

// The OpenGL (ES) device. Made on the context current on the calling thread (NewBackend); used on
// that thread only.
class Backend final : public driver::Device {
 public:
  // The back-end on the current context: the GL version, whether it is OpenGL ES, whether the
  // context is shared with foreign code, and the storage formats for float, single-channel and
  // sRGB textures. An unshared context's state is read once here to seed the mirror. Capabilities
  // are set by NewBackend.
  Backend(std::unique_ptr<gl::Functions> funcs, gl::Version version, bool shared, TextureTriple float_triple,
          TextureTriple alpha_triple, TextureTriple srgba_triple);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend() override;

  gl::Functions& Funcs() { return *funcs_; }
  GlState& State() { return glstate_; }
  gl::Version Version() const { return glver_; }
  TextureTriple FloatTriple() const { return float_triple_; }
  TextureTriple AlphaTriple() const { return alpha_triple_; }
  TextureTriple SRGBATriple() const { return srgba_triple_; }
  // The sRGB emulation framebuffer of the current frame, or null while the output takes sRGB
  // itself (or the frame is empty).
  const SRGBFBO* Emulation() const { return srgb_fbo_.get(); }

  // The context's state as GL has it now (what a shared context's frame saves).
  GlState QueryState();
  // Drives the live mirror (and with it GL) to dst, sending only what differs.
  void RestoreState(const GlState& dst);

  // Frames (device.cpp).
  driver::Caps Caps() const override { return feats_; }
  // Stops with "opengl: invalid render target type: <type>" for a target that is not GL's, or with
  // the emulation framebuffer's error.
  driver::Texture* BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) override;
  void EndFrame() override;
  void BeginRenderPass(driver::Texture& texture, driver::LoadDesc desc) override;
  void EndRenderPass() override {}
  void Viewport(int x, int y, int width, int height) override;
  void Release() override;

  // Textures, buffers and timers (backend.cpp).
  Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat format, int width, int height,
                                                      driver::TextureFilter min_filter,
                                                      driver::TextureFilter mag_filter,
                                                      driver::BufferBinding binding) override;
  Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding typ, int size) override;
  Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding typ,
                                                             std::span<const uint8_t> data) override;
  std::unique_ptr<driver::Timer> NewTimer() override;
  bool IsTimeContinuous() override;
  void BindTexture(int unit, driver::Texture& tex) override;
  void PrepareTexture(driver::Texture&) override {}
  void CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                   image::Rectangle src_rect) override;

  // Shaders, pipelines, uniforms and draws (pipeline.cpp). A desktop context has no shader text in
  // the module: its shaders fail with "opengl: shader "<name>" has no GLSL 1.50 text".
  Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(const driver::ShaderSources& src) override;
  Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& src) override;
  Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& desc) override;
  void BindPipeline(driver::Pipeline& pipeline) override;
  // Both stages' uniforms from buf's main-memory bytes, one glUniform call per live uniform.
  void BindUniforms(driver::Buffer& buf) override;
  void BindVertexBuffer(driver::Buffer& buf, int offset) override;
  void BindIndexBuffer(driver::Buffer& buf) override;
  void DrawArrays(int first, int count) override;
  void DrawElements(int first, int count) override;
  // The same factor pair for colour and alpha; "unsupported blend factor" for another value.
  void BlendFunc(driver::BlendFactor src, driver::BlendFactor dst);
  void SetBlend(bool enable);

  // Compute: present as the interface has it, never announced. The calls need OpenGL ES 3.1.
  Result<std::unique_ptr<driver::Program>> NewComputeProgram(const driver::ShaderSources& src) override;
  void BindProgram(driver::Program& program) override;
  void BindStorageBuffer(int binding, driver::Buffer& buf) override;
  void BindImageTexture(int unit, driver::Texture& tex) override;
  void DispatchCompute(int x, int y, int z) override;
  void BeginCompute() override;
  void EndCompute() override {}

  // A texture record for a framebuffer the back-end does not own (the frame's output).
  std::unique_ptr<Texture> NewForeignTexture(gl::Framebuffer fbo, int width, int height);

 private:
  friend class Texture;
  friend class Buffer;
  friend Result<std::unique_ptr<Backend>> NewBackend(std::unique_ptr<gl::Functions> funcs, bool shared);

  struct FrameBindings {
    Pipeline* pipeline = nullptr;  // the bound pipeline; none at a frame's start
    Buffer* buffer = nullptr;      // the bound vertex buffer
    int offset = 0;                // bytes into it
  };

  void ClearOutput(float r, float g, float b, float a);
  void SetupVertexArrays();
  Pipeline& BoundPipeline(const char* op);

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
  std::array<Buffer*, 32> storage_{};
  gl::Framebuffer output_fbo_{};
  std::unique_ptr<SRGBFBO> srgb_fbo_;  // the sRGB emulation framebuffer while in use
  gl::VertexArray vert_array_{};
  std::unique_ptr<Texture> output_;  // the current frame's output texture
  bool released_ = false;
};

// Creation on the current context's table: extensions, version (its error returned), the float,
// sRGB and single-channel formats, the capabilities. A missing float or sRGB format only drops
// its capability.
Result<std::unique_ptr<Backend>> NewBackend(std::unique_ptr<gl::Functions> funcs, bool shared);
// The registry's constructor: the system's OpenGL ES library on the context current on the
// calling thread.
Result<std::unique_ptr<driver::Device>> NewOpenGLDevice(const driver::OpenGL& api);

// GL_EXTENSIONS split at every single blank (empty items kept), and the exact-item test.
std::vector<std::string> SplitExtensions(std::string_view text);
bool HasExtension(std::span<const std::string> exts, std::string_view name);

// The storage formats: the first renderable float candidate, probed on a 256 × 256 texture ("floating
// point fbos not supported (attempted [...])"); sRGB ("no sRGB texture formats found"); single-channel.
Result<TextureTriple> FloatTripleFor(gl::Functions& f, gl::Version v, std::span<const std::string> exts);
Result<TextureTriple> SRGBATripleFor(gl::Version v, std::span<const std::string> exts);
TextureTriple AlphaTripleFor(gl::Version v);

}  // namespace teglo::gpu::opengl
