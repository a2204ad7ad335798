// A capture back-end that captures: a scripted BGRA screen the test paints, with every capture
// ability of the screen interface (capture into a buffer, capture only if changed, truthful
// damage), "no change", empty images, errors and resizes.
//
//   testing::SyntheticCapture screen(1920, 1080);
//   screen.Paint({0, 0, 300, 200}, 0xFF336699);    // damage covers what changed
//   screen.fail_next = Error(screen::kErrStreamNotReady);
//   screen.empty_next = true;
//   screen.Resize(1280, 720);
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <optional>
#include <vector>

#include "src/screen/screen.h"
#include "testing/desktop_standins.h"

namespace zorvik::testing {

class SyntheticCapture : public CaptureWithAbilities,
                         public screen::RegionCapturerInto,
                         public screen::ChangeReportingCapturer,
                         public screen::DamageReporter {
 public:
  SyntheticCapture(int width, int height) { Resize(width, height); }

  // Fills a rectangle (clipped to the screen) with one colour; it counts as changed.
  void Paint(screen::Rect r, uint32_t bgra) {
    std::lock_guard lock(mu_);
    const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int x1 = std::min(r.x + r.w, width_), y1 = std::min(r.y + r.h, height_);
    if (x0 >= x1 || y0 >= y1) return;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) std::memcpy(&pixels_[(static_cast<size_t>(y) * width_ + x) * 4], &bgra, 4);
    }
    pending_.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  // Copies a picture of packed BGRA rows (w × 4 bytes each) to (x, y), clipped to the screen; it
  // counts as changed.
  void Draw(int x, int y, int w, int h, std::span<const uint8_t> bgra) {
    std::lock_guard lock(mu_);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
    if (x0 >= x1 || y0 >= y1 || bgra.size() < static_cast<size_t>(w) * h * 4) return;
    for (int row = y0; row < y1; ++row) {
      std::memcpy(&pixels_[(static_cast<size_t>(row) * width_ + x0) * 4],
                  &bgra[(static_cast<size_t>(row - y) * w + (x0 - x)) * 4], static_cast<size_t>(x1 - x0) * 4);
    }
    pending_.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  // A new screen size, all of it changed (black).
  void Resize(int width, int height) {
    std::lock_guard lock(mu_);
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<size_t>(width) * height * 4, 0);
    pending_.clear();
    resized_ = true;
  }

  Result<screen::Size> ScreenSize() override {
    std::lock_guard lock(mu_);
    ++size_queries;
    if (size_error) return Fail(*size_error);
    return screen::Size{width_, height_};
  }
  Result<screen::Image> CaptureRegion(const screen::Rect& r) override {
    screen::PixelBuffer none;
    return CaptureRegionInto(none, r);
  }
  Result<screen::Image> CaptureRegionInto(screen::PixelBuffer& buf, const screen::Rect& r) override {
    std::lock_guard lock(mu_);
    ZORVIK_TRY_ASSIGN(std::optional<screen::Image> img, CaptureLocked(buf, r, false));
    return std::move(*img);
  }
  Result<std::optional<screen::Image>> CaptureRegionIntoIfChanged(screen::PixelBuffer& buf,
                                                                  const screen::Rect& r) override {
    std::lock_guard lock(mu_);
    return CaptureLocked(buf, r, true);
  }
  // What changed between the previous capture and the last one.
  screen::DamageReport Damage() override {
    std::lock_guard lock(mu_);
    return last_damage_;
  }

  // The screen as packed BGRA rows.
  std::vector<uint8_t> Pixels() const {
    std::lock_guard lock(mu_);
    return pixels_;
  }
  int Captures() const {
    std::lock_guard lock(mu_);
    return captures_;
  }

  // Set by the test, read under the back-end's lock at the next capture.
  std::optional<Error> fail_next;   // the next capture fails with it
  bool empty_next = false;          // the next capture gives an empty image
  std::optional<Error> size_error;  // ScreenSize fails while set
  int size_queries = 0;

 private:
  Result<std::optional<screen::Image>> CaptureLocked(screen::PixelBuffer& buf, const screen::Rect& r, bool if_changed) {
    if (fail_next) {
      Error e = std::move(*fail_next);
      fail_next.reset();
      return Fail(std::move(e));
    }
    if (if_changed && !resized_ && pending_.empty() && !empty_next) return std::optional<screen::Image>();
    ++captures_;
    last_damage_ = resized_ ? screen::DamageReport{} : screen::DamageReport{pending_, true};
    pending_.clear();
    resized_ = false;
    screen::Image img;
    if (empty_next) {
      empty_next = false;
      return std::optional<screen::Image>(std::move(img));
    }
    const int w = std::min(r.w, width_), h = std::min(r.h, height_);
    img.width = w;
    img.height = h;
    img.stride = w * 4;
    const size_t n = static_cast<size_t>(img.stride) * h;
    if (buf.capacity() >= n) {
      img.pix = std::move(buf);
      img.pix.Resize(n);
    } else {
      img.pix = screen::PixelBuffer(n);
    }
    for (int y = 0; y < h; ++y) {
      std::memcpy(img.pix.data() + static_cast<size_t>(y) * img.stride, &pixels_[static_cast<size_t>(y) * width_ * 4],
                  img.stride);
    }
    return std::optional<screen::Image>(std::move(img));
  }

  mutable std::mutex mu_;
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
  std::vector<screen::Rect> pending_;  // changed since the last capture
  bool resized_ = true;
  screen::DamageReport last_damage_;
  int captures_ = 0;
};

}  // namespace zorvik::testing
