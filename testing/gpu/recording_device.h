// RecordingDevice: a decorator over any GPU device (a real back-end on llvmpipe or lavapipe, or a
// NullDevice) that passes every call on and writes it down, so tests see what code above the
// device interface asked for: creations, uploads with their byte counts, load actions, bindings,
// draws and releases, and how many resources are still alive.
//
// Every recorded call is one line of text, objects named by number in creation order:
//   NewTexture SRGBA 16x16 Linear Linear Texture|Framebuffer -> #1
//   Upload #1 (0,0) 3x2 stride 16, 28 bytes
//   BeginRenderPass #1 Clear
//   Release #1
// The texture BeginFrame hands out is named "output" (or keeps its number when the target was a
// texture of this device); a target texture made on the inner device directly stands for the
// window's output and is named "output" too.
//
// It can also report altered capabilities (SetCaps) and make creations fail (SetCreationHook), for
// the paths of code that reacts to a missing feature or a failing back-end.
//
// The recording device must outlive the objects it made. Used from one thread, like any device.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "teglo/gpu/driver/driver.h"

namespace teglo::gputest {

namespace driver = teglo::gpu::driver;

class RecordingDevice final : public driver::Device {
 public:
  // Decides whether a creation goes ahead: called with the line the creation would record (without
  // its result, e.g. "NewFragmentShader blit.frag"); an error is returned by the creation
  // instead of calling the inner device, and recorded as "... -> error: <text>".
  using CreationHook = std::function<Status(std::string_view call)>;

  explicit RecordingDevice(driver::Device& inner);
  ~RecordingDevice() override;

  // Every call so far, in order.
  const std::vector<std::string>& Calls() const { return *calls_; }
  // The same calls, in a record that outlives the device: for code that destroys the device it
  // was handed (a failing renderer creation), the test keeps this and reads it afterwards.
  std::shared_ptr<const std::vector<std::string>> CallLog() const { return calls_; }
  // The calls so far, which are then forgotten.
  std::vector<std::string> TakeCalls();
  // The load action of every BeginRenderPass so far.
  const std::vector<driver::LoadAction>& LoadActions() const { return load_actions_; }
  // Resources made through this device and not released yet (the output texture not counted).
  int Live() const { return live_; }
  // Caps() reports these instead of the inner device's; nullopt restores the inner ones.
  void SetCaps(std::optional<driver::Caps> caps) { caps_ = caps; }
  void SetCreationHook(CreationHook hook) { hook_ = std::move(hook); }

  void BeginCompute() override;
  driver::Texture* BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) override;
  void BeginRenderPass(driver::Texture& texture, driver::LoadDesc desc) override;
  void BindImageTexture(int unit, driver::Texture& texture) override;
  void BindIndexBuffer(driver::Buffer& buffer) override;
  void BindPipeline(driver::Pipeline& pipeline) override;
  void BindProgram(driver::Program& program) override;
  void BindStorageBuffer(int binding, driver::Buffer& buffer) override;
  void BindTexture(int unit, driver::Texture& texture) override;
  void BindUniforms(driver::Buffer& buffer) override;
  void BindVertexBuffer(driver::Buffer& buffer, int offset) override;
  driver::Caps Caps() const override;
  void CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                   image::Rectangle src_rect) override;
  void DispatchCompute(int x, int y, int z) override;
  void DrawArrays(int first, int count) override;
  void DrawElements(int first, int count) override;
  void EndCompute() override;
  void EndFrame() override;
  void EndRenderPass() override;
  bool IsTimeContinuous() override;
  Result<std::unique_ptr<driver::Buffer>> NewBuffer(driver::BufferBinding binding, int size) override;
  Result<std::unique_ptr<driver::Program>> NewComputeProgram(const driver::ShaderSources& src) override;
  Result<std::unique_ptr<driver::FragmentShader>> NewFragmentShader(
      const driver::ShaderSources& src) override;
  Result<std::unique_ptr<driver::Buffer>> NewImmutableBuffer(driver::BufferBinding binding,
                                                             std::span<const uint8_t> data) override;
  Result<std::unique_ptr<driver::Pipeline>> NewPipeline(const driver::PipelineDesc& desc) override;
  Result<std::unique_ptr<driver::Texture>> NewTexture(driver::TextureFormat format, int width, int height,
                                                      driver::TextureFilter min_filter,
                                                      driver::TextureFilter mag_filter,
                                                      driver::BufferBinding binding) override;
  std::unique_ptr<driver::Timer> NewTimer() override;
  Result<std::unique_ptr<driver::VertexShader>> NewVertexShader(const driver::ShaderSources& src) override;
  void PrepareTexture(driver::Texture& texture) override;
  void Release() override;
  void Viewport(int x, int y, int width, int height) override;

  // The wrappers record through these; not for tests.
  void Record(std::string line) { calls_->push_back(std::move(line)); }
  void Released() { --live_; }

 private:
  class RecTexture;
  std::string Next() { return "#" + std::to_string(++next_id_); }
  // Runs the hook; on an error records "<call> -> error: <text>".
  Status Allow(const std::string& call);
  template <class T, class W>
  Result<std::unique_ptr<T>> Made(const std::string& call, Result<std::unique_ptr<T>> made);

  driver::Device& inner_;
  std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
  std::vector<driver::LoadAction> load_actions_;
  std::optional<driver::Caps> caps_;
  CreationHook hook_;
  int next_id_ = 0;
  int live_ = 0;
  std::unique_ptr<RecTexture> output_;
  bool released_ = false;
};

}  // namespace teglo::gputest
