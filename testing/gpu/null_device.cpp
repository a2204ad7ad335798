/*
 * Implements a device whose resources keep only bytes in host memory. Buffers hold a byte vector
 * and textures 4 bytes a pixel in rows, while programs, shaders, pipelines and timers have empty
 * bodies. The device keeps only its caps and the output texture it hands out from BeginFrame for
 * window targets, which is rebuilt when the viewport size changes. Misuse, such as touching a
 * released resource, a rectangle outside a texture or releasing the output texture, stops the
 * process with Fatal instead of returning an error.
 */
#include "testing/gpu/null_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace teglo::gputest {
namespace {

// The size is fixed when the buffer is made; Release empties the store and marks it unusable.
class NullBuffer final : public driver::Buffer {
 public:
  explicit NullBuffer(std::vector<uint8_t> store) : store_(std::move(store)) {}
  ~NullBuffer() override { Release(); }

  // Copies the smaller of the two sizes from byte 0: a 16-byte buffer into an 8-byte span copies 8
  // bytes, and into a 32-byte span copies 16 and leaves the rest of the span as it was.
  Status Download(std::span<uint8_t> data) override {
    if (released_) Fatal("null device: Download of a released buffer");
    std::memcpy(data.data(), store_.data(), std::min(data.size(), store_.size()));
    return {};
  }
  // Can run more than once, and the destructor runs it too, so an explicit Release followed by
  // destruction is fine.
  void Release() override {
    released_ = true;
    store_.clear();
  }
  void Upload(std::span<const uint8_t> data) override {
    if (released_) Fatal("null device: Upload of a released buffer");
    // Writes start at byte 0; a shorter upload leaves the tail unchanged, and a longer one is
    // fatal.
    if (data.size() > store_.size()) Fatal("buffer size overflow");
    std::memcpy(store_.data(), data.data(), data.size());
  }

 private:
  std::vector<uint8_t> store_;
  bool released_ = false;
};

// Release does nothing, so any number of releases, including the destructor's, is accepted.
template <class Base>
class NullObject final : public Base {
 public:
  ~NullObject() override { Release(); }
  void Release() override {}
};

class NullTimer final : public driver::Timer {
 public:
  ~NullTimer() override { Release(); }
  void Begin() override {}
  // Nothing is ever measured.
  std::optional<std::chrono::nanoseconds> Duration() override { return std::nullopt; }
  void End() override {}
  void Release() override {}
};

}  // namespace

// Four bytes a pixel in memory, rows of 4 × width bytes.
class NullDevice::NullTexture final : public driver::Texture {
 public:
  // All pixels start as zero bytes; e.g. 3x2 gives 24 bytes. The product is taken in size_t, not
  // int.
  NullTexture(int width, int height, bool output)
      : width_(width),
        height_(height),
        output_(output),
        pix_(static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {}
  // The output texture skips Release here, because its Release is fatal.
  ~NullTexture() override {
    if (!output_) Release();
  }

  // Row y of src is copied, Dx*4 bytes, to pixels at y*stride. E.g. src (1,1)-(3,2) with stride 16
  // copies 8 bytes from pixel (1,1) into pixels[0..8).
  Status ReadPixels(image::Rectangle src, std::span<uint8_t> pixels, int stride) override {
    CheckInside(src, "ReadPixels");
    auto row = static_cast<size_t>(src.Dx()) * 4;
    for (int64_t y = 0; y < src.Dy(); ++y) {
      auto at = static_cast<size_t>(y) * static_cast<size_t>(stride);
      // Each destination row must fit in the span, or the call is fatal.
      if (at + row > pixels.size()) Fatal("null device: ReadPixels past the end of the pixels");
      std::memcpy(pixels.data() + at, Pixel(src.Min.X, src.Min.Y + y), row);
    }
    return {};
  }
  void Release() override {
    // Only textures from NewTexture may be released; the one BeginFrame hands out may not.
    if (output_) Fatal("null device: the frame's output texture cannot be released");
    released_ = true;
    pix_.clear();
  }
  // Mirrors ReadPixels: source row y at y*stride goes to texture row offset.Y+y, with the same
  // checks on the rectangle and the span.
  void Upload(image::Point offset, image::Point size, std::span<const uint8_t> pixels, int stride) override {
    CheckInside({offset, offset.Add(size)}, "Upload");
    auto row = static_cast<size_t>(size.X) * 4;
    for (int64_t y = 0; y < size.Y; ++y) {
      auto at = static_cast<size_t>(y) * static_cast<size_t>(stride);
      if (at + row > pixels.size()) Fatal("null device: Upload past the end of the pixels");
      std::memcpy(Pixel(offset.X, offset.Y + y), pixels.data() + at, row);
    }
  }

  int Width() const { return width_; }
  int Height() const { return height_; }
  // Byte offset (y*width + x)*4, e.g. pixel (1,1) of a 3-wide texture is at byte 16; callers check
  // the point with CheckInside first.
  uint8_t* Pixel(int64_t x, int64_t y) {
    return pix_.data() + (static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 4;
  }

 private:
  void CheckInside(image::Rectangle r, std::string_view op) const {
    if (released_) Fatal(fmt::format("null device: {} of a released texture", op));
    // A rectangle with negative width or height is rejected as well as one reaching past an edge.
    if (r.Min.X < 0 || r.Min.Y < 0 || r.Max.X > width_ || r.Max.Y > height_ || r.Dx() < 0 || r.Dy() < 0) {
      Fatal(fmt::format("null device: {} of {} outside the {}x{} texture", op, r.String(), width_, height_));
    }
  }

  int width_;
  int height_;
  bool output_;
  bool released_ = false;
  std::vector<uint8_t> pix_;
};

driver::Caps NullCaps() {
  return {.bottom_left_origin = false,
          .features = driver::kFeatureSRGB | driver::kFeatureFloatRenderTargets,
          .max_texture_size = 4096};
}

NullDevice::NullDevice(driver::Caps caps) : caps_(caps) {}

NullDevice::~NullDevice() { Release(); }

// The clear flag is ignored. A texture target comes back as is, no target gives null, and a window
// target gets the output texture. E.g. two frames at 800x600 share one texture, and a frame at
// 1024x768 replaces it; the old one's destructor skips the fatal Release.
driver::Texture* NullDevice::BeginFrame(driver::RenderTarget target, bool, image::Point viewport) {
  if (auto* t = std::get_if<driver::Texture*>(&target)) return *t;
  if (std::holds_alternative<std::monostate>(target)) return nullptr;
  auto w = static_cast<int>(viewport.X);
  auto h = static_cast<int>(viewport.Y);
  if (output_ == nullptr || output_->Width() != w || output_->Height() != h) {
    output_ = std::make_unique<NullTexture>(w, h, true);
  }
  return output_.get();
}

// Goes through a host copy: ReadPixels into a tightly packed buffer, then Upload. A negative
// height is clamped to 0 for the allocation, and the rectangle check in ReadPixels then stops the
// call.
void NullDevice::CopyTexture(driver::Texture& dst, image::Point dst_origin, driver::Texture& src,
                             image::Rectangle src_rect) {
  auto row = static_cast<size_t>(src_rect.Dx()) * 4;
  std::vector<uint8_t> pix(row * static_cast<size_t>(std::max<int64_t>(src_rect.Dy(), 0)));
  (void)src.ReadPixels(src_rect, pix, static_cast<int>(row));
  dst.Upload(dst_origin, src_rect.Size(), pix, static_cast<int>(row));
}

Result<std::unique_ptr<driver::Buffer>> NullDevice::NewBuffer(driver::BufferBinding, int size) {
  // Size 0 makes an empty buffer; only a negative size fails.
  if (size < 0) return Fail(fmt::format("null device: buffer size {}", size));
  return std::make_unique<NullBuffer>(std::vector<uint8_t>(static_cast<size_t>(size)));
}

Result<std::unique_ptr<driver::Program>> NullDevice::NewComputeProgram(const driver::ShaderSources&) {
  return std::make_unique<NullObject<driver::Program>>();
}

Result<std::unique_ptr<driver::FragmentShader>> NullDevice::NewFragmentShader(const driver::ShaderSources&) {
  return std::make_unique<NullObject<driver::FragmentShader>>();
}

Result<std::unique_ptr<driver::Buffer>> NullDevice::NewImmutableBuffer(driver::BufferBinding,
                                                                       std::span<const uint8_t> data) {
  return std::make_unique<NullBuffer>(std::vector<uint8_t>(data.begin(), data.end()));
}

Result<std::unique_ptr<driver::Pipeline>> NullDevice::NewPipeline(const driver::PipelineDesc&) {
  return std::make_unique<NullObject<driver::Pipeline>>();
}

Result<std::unique_ptr<driver::Texture>> NullDevice::NewTexture(driver::TextureFormat format, int width,
                                                                int height, driver::TextureFilter,
                                                                driver::TextureFilter,
                                                                driver::BufferBinding) {
  // Output textures come only from BeginFrame. A size of zero is allowed, and only negative sizes
  // fail.
  if (format == driver::TextureFormat::kOutput) return Fail("unsupported texture format");
  if (width < 0 || height < 0) return Fail(fmt::format("null device: texture size {}x{}", width, height));
  return std::make_unique<NullTexture>(width, height, false);
}

std::unique_ptr<driver::Timer> NullDevice::NewTimer() { return std::make_unique<NullTimer>(); }

Result<std::unique_ptr<driver::VertexShader>> NullDevice::NewVertexShader(const driver::ShaderSources&) {
  return std::make_unique<NullObject<driver::VertexShader>>();
}

// Drops the output texture, if any; running it again, as the destructor does, is harmless.
void NullDevice::Release() { output_.reset(); }

}  // namespace teglo::gputest
