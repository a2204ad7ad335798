// NullDevice: a GPU device that draws nothing, for bookkeeping tests of code above the device
// interface (caches that must release what a frame did not use, creation order, failure paths).
//
// Its resources are inert except for their bytes: a texture keeps 4 bytes a pixel in memory and a
// buffer its contents, so Upload followed by ReadPixels or Download gives back what was written.
// Draws and binds do nothing. BeginFrame with a window target (a GL framebuffer or a Vulkan
// image) hands out an output texture of the viewport's size that, like every back-end's, must
// not be released; with a texture target it returns that texture; with no target, none.
//
// Put a RecordingDevice (recording_device.h) over it to see the calls.
#pragma once

#include <memory>

#include "teglo/gpu/driver/driver.h"

namespace teglo::gputest {

namespace driver = teglo::gpu::driver;

// The capabilities a NullDevice reports unless told otherwise: top-left origin, sRGB and float
// render targets, 4096-pixel textures.
driver::Caps NullCaps();

class NullDevice final : public driver::Device {
 public:
  explicit NullDevice(driver::Caps caps = NullCaps());
  ~NullDevice() override;

  void BeginCompute() override {}
  driver::Texture* BeginFrame(driver::RenderTarget target, bool clear, image::Point viewport) override;
  void BeginRenderPass(driver::Texture&, driver::LoadDesc) override {}
  void BindImageTexture(int, driver::Texture&) override {}
  void BindIndexBuffer(driver::Buffer&) override {}
  void BindPipeline(driver::Pipeline&) override {}
  void BindProgram(driver::Program&) override {}
  void BindStorageBuffer(int, driver::Buffer&) override {}
  void BindTexture(int, driver::Texture&) override {}
  void BindUniforms(driver::Buffer&) override {}
  void BindVertexBuffer(driver::Buffer&, int) override {}
  driver::Caps Caps() const override { return caps_; }
  void CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                   image::Rectangle src_rect) override;
  void DispatchCompute(int, int, int) override {}
  void DrawArrays(int, int) override {}
  void DrawElements(int, int) override {}
  void EndCompute() override {}
  void EndFrame() override {}
  void EndRenderPass() override {}
  bool IsTimeContinuous() override { return true; }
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
  void PrepareTexture(driver::Texture&) override {}
  void Release() override;
  void Viewport(int, int, int, int) override {}

 private:
  class NullTexture;

  driver::Caps caps_;
  std::unique_ptr<NullTexture> output_;
};

}  // namespace teglo::gputest
