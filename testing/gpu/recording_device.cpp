/*
 * Wraps another device, logs each call as a line of text and then forwards it. Every object the
 * inner device makes is wrapped, using Wrapper subclasses or RecTexture, under an id from Next(),
 * so log lines name objects by id; calls that take objects unwrap them with driver::Own before
 * forwarding. Most creation calls first pass Allow, where an optional hook can fail a call by its
 * text before the inner device sees it. Successful creations add to live_, and the first release
 * of each made object calls Released(). The frame's output texture is borrowed from the inner
 * device and wrapped anew by each BeginFrame.
 */
#include "testing/gpu/recording_device.h"

#include <fmt/format.h>

namespace teglo::gputest {
namespace {

// The shared part of every wrapper: the inner object, its name, one recorded release.
template <class Base>
class Wrapper : public Base {
 public:
  // dev_ is a reference, so the recording device must outlive every object it made.
  Wrapper(RecordingDevice& dev, std::unique_ptr<Base> inner, std::string id)
      : dev_(dev), inner_(std::move(inner)), id_(std::move(id)) {}
  // An object dropped without Release is still logged and released once; one already released logs
  // "Release <id> (again)" here as well.
  ~Wrapper() override { ReleaseOnce(); }

  Base& Inner() { return *inner_; }
  const std::string& Id() const { return id_; }

 protected:
  // Only the first call forwards Release and calls Released(); later ones just log "(again)". E.g.
  // Release followed by destruction logs "Release 3", then "Release 3 (again)".
  void ReleaseOnce() {
    if (released_) {
      dev_.Record("Release " + id_ + " (again)");
      return;
    }
    released_ = true;
    dev_.Record("Release " + id_);
    inner_->Release();
    dev_.Released();
  }
  RecordingDevice& dev_;

 private:
  std::unique_ptr<Base> inner_;
  std::string id_;
  bool released_ = false;
};

// Used for programs, shaders and pipelines, which need no method besides Release.
template <class Base>
class RecObject final : public Wrapper<Base> {
 public:
  using Wrapper<Base>::Wrapper;
  ~RecObject() override = default;
  void Release() override { this->ReleaseOnce(); }
};

// Logs each transfer with its byte count, then forwards it unchanged.
class RecBuffer final : public Wrapper<driver::Buffer> {
 public:
  using Wrapper::Wrapper;
  Status Download(std::span<uint8_t> data) override {
    dev_.Record(fmt::format("Download {} {} bytes", Id(), data.size()));
    return Inner().Download(data);
  }
  void Release() override { ReleaseOnce(); }
  void Upload(std::span<const uint8_t> data) override {
    dev_.Record(fmt::format("Upload {} {} bytes", Id(), data.size()));
    Inner().Upload(data);
  }
};

class RecTimer final : public Wrapper<driver::Timer> {
 public:
  using Wrapper::Wrapper;
  void Begin() override {
    dev_.Record("Begin " + Id());
    Inner().Begin();
  }
  // Not logged, since reading a duration does not change the timer.
  std::optional<std::chrono::nanoseconds> Duration() override { return Inner().Duration(); }
  void End() override {
    dev_.Record("End " + Id());
    Inner().End();
  }
  void Release() override { ReleaseOnce(); }
};

// Unwraps an object made by this device through driver::Own, passing it the message shown.
template <class Base>
Base& Inner(Base& obj) {
  return driver::Own<RecObject<Base>>(obj, "recording device: object").Inner();
}

template <class Base>
const std::string& Id(Base& obj) {
  return driver::Own<RecObject<Base>>(obj, "recording device: object").Id();
}

// Formats a colour as "(R,G,B,A)", e.g. "(1,0,0,1)".
std::string Rgba(const f32::RGBA& c) { return fmt::format("({},{},{},{})", c.R, c.G, c.B, c.A); }

}  // namespace

// A texture made through the device (owned), or the frame's output texture (borrowed from the
// inner device until EndFrame).
class RecordingDevice::RecTexture final : public driver::Texture {
 public:
  // own_ is declared before inner_, so it is already filled when inner_ picks own_ or borrowed;
  // reordering the members would break this.
  RecTexture(RecordingDevice& dev, std::unique_ptr<driver::Texture> own, driver::Texture* borrowed,
             std::string id)
      : dev_(dev), own_(std::move(own)), inner_(own_ ? own_.get() : borrowed), id_(std::move(id)) {}
  // Only owned, unreleased textures are released here. The borrowed output is never released,
  // since its inner Release is fatal, and no "(again)" line is logged.
  ~RecTexture() override {
    if (own_ != nullptr && !released_) Release();
  }

  Status ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) override {
    dev_.Record(fmt::format("ReadPixels {} {} stride {}", id_, src.String(), stride));
    return inner_->ReadPixels(src, pixels, stride);
  }
  // Released() is called only for owned textures, because the output texture was never added to
  // live_.
  void Release() override {
    if (released_) {
      dev_.Record("Release " + id_ + " (again)");
      return;
    }
    dev_.Record("Release " + id_);
    released_ = true;
    // The output texture's inner Release is the back-end's own fatal stop.
    inner_->Release();
    if (own_ != nullptr) dev_.Released();
  }
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels, int stride) override {
    dev_.Record(fmt::format("Upload {} {} {}x{} stride {}, {} bytes", id_, offset.String(), size.X, size.Y,
                            stride, pixels.size()));
    inner_->Upload(offset, size, pixels, stride);
  }

  driver::Texture& Inner() { return *inner_; }
  const std::string& Id() const { return id_; }

 private:
  RecordingDevice& dev_;
  std::unique_ptr<driver::Texture> own_;
  driver::Texture* inner_;
  std::string id_;
  bool released_ = false;
};

RecordingDevice::RecordingDevice(driver::Device& inner) : inner_(inner) {}

// Destroys only the output wrapper; a borrowed RecTexture releases nothing on destruction.
RecordingDevice::~RecordingDevice() { output_.reset(); }

// Hands over every line recorded so far and leaves the record empty.
std::vector<std::string> RecordingDevice::TakeCalls() {
  std::vector<std::string> out;
  out.swap(*calls_);
  return out;
}

// With no hook every call is allowed. A failure is logged as "<call> -> error: <text>" and
// returned, and TEGLO_TRY in the caller then returns before the inner device is asked.
Status RecordingDevice::Allow(const std::string& call) {
  if (!hook_) return {};
  Status s = hook_(call);
  if (!s) Record(call + " -> error: " + s.error().Text());
  return s;
}

// Ids are taken only on success, so a failed creation leaves the numbering unchanged; the log line
// ties the call to the id.
template <class T, class W>
Result<std::unique_ptr<T>> RecordingDevice::Made(const std::string& call, Result<std::unique_ptr<T>> made) {
  if (!made) {
    Record(call + " -> error: " + made.error().Text());
    return Fail(std::move(made).error());
  }
  std::string id = Next();
  Record(call + " -> " + id);
  ++live_;
  return std::make_unique<W>(*this, std::move(*made), id);
}

void RecordingDevice::BeginCompute() {
  Record("BeginCompute");
  inner_.BeginCompute();
}

driver::Texture* RecordingDevice::BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) {
  Record(
      fmt::format("BeginFrame {} clear {} viewport {}", driver::TypeName(target), clear, viewport.String()));
  RecTexture* own_target = nullptr;
  // A wrapper made by this device is unwrapped before the target goes to the inner device.
  if (auto* t = std::get_if<driver::Texture*>(&target); t != nullptr && *t != nullptr) {
    // A texture of the inner device itself stands for the window's output and passes through.
    own_target = dynamic_cast<RecTexture*>(*t);
    if (own_target != nullptr) target = &own_target->Inner();
  }
  driver::Texture* out = inner_.BeginFrame(target, clear, viewport);
  if (out == nullptr) return nullptr;
  // When the inner device hands back the caller's own texture, the caller's wrapper is returned,
  // not a new output wrapper.
  if (own_target != nullptr && out == &own_target->Inner()) return own_target;
  // Each frame replaces the previous output wrapper; all of them carry the id "output".
  output_ = std::make_unique<RecTexture>(*this, nullptr, out, "output");
  return output_.get();
}

void RecordingDevice::BeginRenderPass(driver::Texture& texture, driver::LoadDesc desc) {
  auto& t = driver::Own<RecTexture>(texture, "recording device: texture");
  if (desc.action == driver::LoadAction::kClear) {
    Record(fmt::format("BeginRenderPass {} Clear {}", t.Id(), Rgba(desc.clear_color)));
  } else {
    Record(fmt::format("BeginRenderPass {} {}", t.Id(), driver::Name(desc.action)));
  }
  // Every load action is kept in order besides being logged, with the clear colour shown only for
  // kClear.
  load_actions_.push_back(desc.action);
  inner_.BeginRenderPass(t.Inner(), desc);
}

void RecordingDevice::BindImageTexture(int unit, driver::Texture& texture) {
  auto& t = driver::Own<RecTexture>(texture, "recording device: texture");
  Record(fmt::format("BindImageTexture {} {}", unit, t.Id()));
  inner_.BindImageTexture(unit, t.Inner());
}

void RecordingDevice::BindIndexBuffer(driver::Buffer& buffer) {
  auto& b = driver::Own<RecBuffer>(buffer, "recording device: buffer");
  Record("BindIndexBuffer " + b.Id());
  inner_.BindIndexBuffer(b.Inner());
}

void RecordingDevice::BindPipeline(driver::Pipeline& pipeline) {
  Record("BindPipeline " + Id(pipeline));
  inner_.BindPipeline(Inner(pipeline));
}

void RecordingDevice::BindProgram(driver::Program& program) {
  Record("BindProgram " + Id(program));
  inner_.BindProgram(Inner(program));
}

void RecordingDevice::BindStorageBuffer(int binding, driver::Buffer& buffer) {
  auto& b = driver::Own<RecBuffer>(buffer, "recording device: buffer");
  Record(fmt::format("BindStorageBuffer {} {}", binding, b.Id()));
  inner_.BindStorageBuffer(binding, b.Inner());
}

void RecordingDevice::BindTexture(int unit, driver::Texture& texture) {
  auto& t = driver::Own<RecTexture>(texture, "recording device: texture");
  Record(fmt::format("BindTexture {} {}", unit, t.Id()));
  inner_.BindTexture(unit, t.Inner());
}

void RecordingDevice::BindUniforms(driver::Buffer& buffer) {
  auto& b = driver::Own<RecBuffer>(buffer, "recording device: buffer");
  Record("BindUniforms " + b.Id());
  inner_.BindUniforms(b.Inner());
}

void RecordingDevice::BindVertexBuffer(driver::Buffer& buffer, int offset) {
  auto& b = driver::Own<RecBuffer>(buffer, "recording device: buffer");
  Record(fmt::format("BindVertexBuffer {} {}", b.Id(), offset));
  inner_.BindVertexBuffer(b.Inner(), offset);
}

// A caps override, when set, hides the inner device's caps.
driver::Caps RecordingDevice::Caps() const { return caps_ ? *caps_ : inner_.Caps(); }

void RecordingDevice::CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                                  image::Rectangle src_rect) {
  auto& d = driver::Own<RecTexture>(dst, "recording device: texture");
  auto& s = driver::Own<RecTexture>(src, "recording device: texture");
  Record(fmt::format("CopyTexture {} {} {} {}", d.Id(), dst_origin.String(), s.Id(), src_rect.String()));
  inner_.CopyTexture(d.Inner(), dst_origin, s.Inner(), src_rect);
}

void RecordingDevice::DispatchCompute(int x, int y, int z) {
  Record(fmt::format("DispatchCompute {} {} {}", x, y, z));
  inner_.DispatchCompute(x, y, z);
}

void RecordingDevice::DrawArrays(int first, int count) {
  Record(fmt::format("DrawArrays {} {}", first, count));
  inner_.DrawArrays(first, count);
}

void RecordingDevice::DrawElements(int first, int count) {
  Record(fmt::format("DrawElements {} {}", first, count));
  inner_.DrawElements(first, count);
}

void RecordingDevice::EndCompute() {
  Record("EndCompute");
  inner_.EndCompute();
}

void RecordingDevice::EndFrame() {
  Record("EndFrame");
  inner_.EndFrame();
}

void RecordingDevice::EndRenderPass() {
  Record("EndRenderPass");
  inner_.EndRenderPass();
}

bool RecordingDevice::IsTimeContinuous() { return inner_.IsTimeContinuous(); }

Result<std::unique_ptr<driver::Buffer>> RecordingDevice::NewBuffer(driver::BufferBinding binding, int size) {
  std::string call = fmt::format("NewBuffer {} {}", driver::Name(binding), size);
  TEGLO_TRY(Allow(call));
  return Made<driver::Buffer, RecBuffer>(call, inner_.NewBuffer(binding, size));
}

Result<std::unique_ptr<driver::Program>> RecordingDevice::NewComputeProgram(
    const driver::ShaderSources& src) {
  std::string call = fmt::format("NewComputeProgram {}", src.name);
  TEGLO_TRY(Allow(call));
  return Made<driver::Program, RecObject<driver::Program>>(call, inner_.NewComputeProgram(src));
}

Result<std::unique_ptr<driver::FragmentShader>> RecordingDevice::NewFragmentShader(
    const driver::ShaderSources& src) {
  std::string call = fmt::format("NewFragmentShader {}", src.name);
  TEGLO_TRY(Allow(call));
  return Made<driver::FragmentShader, RecObject<driver::FragmentShader>>(call, inner_.NewFragmentShader(src));
}

Result<std::unique_ptr<driver::Buffer>> RecordingDevice::NewImmutableBuffer(driver::BufferBinding binding,
                                                                            std::span<const uint8_t> data) {
  std::string call = fmt::format("NewImmutableBuffer {} {} bytes", driver::Name(binding), data.size());
  TEGLO_TRY(Allow(call));
  return Made<driver::Buffer, RecBuffer>(call, inner_.NewImmutableBuffer(binding, data));
}

// The caller's desc holds this device's shader wrappers; the copy swaps in the inner shaders, and
// the log names them by id or "none".
Result<std::unique_ptr<driver::Pipeline>> RecordingDevice::NewPipeline(const driver::PipelineDesc& desc) {
  driver::PipelineDesc inner = desc;
  std::string vs = "none", fs = "none";
  if (desc.vertex_shader != nullptr) {
    vs = Id(*desc.vertex_shader);
    inner.vertex_shader = &Inner(*desc.vertex_shader);
  }
  if (desc.fragment_shader != nullptr) {
    fs = Id(*desc.fragment_shader);
    inner.fragment_shader = &Inner(*desc.fragment_shader);
  }
  std::string call =
      fmt::format("NewPipeline {} {} {} {} blend {} {} {}", vs, fs, driver::Name(desc.pixel_format),
                  driver::Name(desc.topology), desc.blend.enable ? "on" : "off",
                  driver::Name(desc.blend.src_factor), driver::Name(desc.blend.dst_factor));
  TEGLO_TRY(Allow(call));
  return Made<driver::Pipeline, RecObject<driver::Pipeline>>(call, inner_.NewPipeline(inner));
}

// Follows Made, written out because RecTexture's constructor also takes the borrowed pointer, here
// null.
Result<std::unique_ptr<driver::Texture>> RecordingDevice::NewTexture(driver::TextureFormat format, int width,
                                                                     int height,
                                                                     driver::TextureFilter min_filter,
                                                                     driver::TextureFilter mag_filter,
                                                                     driver::BufferBinding binding) {
  std::string call = fmt::format("NewTexture {} {}x{} {} {} {}", driver::Name(format), width, height,
                                 driver::Name(min_filter), driver::Name(mag_filter), driver::Name(binding));
  TEGLO_TRY(Allow(call));
  auto made = inner_.NewTexture(format, width, height, min_filter, mag_filter, binding);
  if (!made) {
    Record(call + " -> error: " + made.error().Text());
    return Fail(std::move(made).error());
  }
  std::string id = Next();
  Record(call + " -> " + id);
  ++live_;
  return std::make_unique<RecTexture>(*this, std::move(*made), nullptr, id);
}

// Does not go through Allow and cannot fail, so every call takes an id and adds to live_.
std::unique_ptr<driver::Timer> RecordingDevice::NewTimer() {
  std::string id = Next();
  Record("NewTimer -> " + id);
  ++live_;
  return std::make_unique<RecTimer>(*this, inner_.NewTimer(), id);
}

Result<std::unique_ptr<driver::VertexShader>> RecordingDevice::NewVertexShader(
    const driver::ShaderSources& src) {
  std::string call = fmt::format("NewVertexShader {}", src.name);
  TEGLO_TRY(Allow(call));
  return Made<driver::VertexShader, RecObject<driver::VertexShader>>(call, inner_.NewVertexShader(src));
}

void RecordingDevice::PrepareTexture(driver::Texture& texture) {
  auto& t = driver::Own<RecTexture>(texture, "recording device: texture");
  Record("PrepareTexture " + t.Id());
  inner_.PrepareTexture(t.Inner());
}

// Runs only once; the output wrapper is dropped before the inner device is released.
void RecordingDevice::Release() {
  if (released_) return;
  released_ = true;
  Record("Release device");
  output_.reset();
  inner_.Release();
}

void RecordingDevice::Viewport(int x, int y, int width, int height) {
  Record(fmt::format("Viewport {} {} {} {}", x, y, width, height));
  inner_.Viewport(x, y, width, height);
}

}  // namespace teglo::gputest
