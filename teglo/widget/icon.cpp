#include "teglo/widget/icon.h"

#include <memory>

#include "teglo/base/saturate.h"
#include "teglo/f32/color.h"
#include "teglo/op/clip/clip.h"
#include "teglo/widget/iconvg/iconvg.h"

namespace teglo::widget {

namespace {

constexpr float kMaxAspect = 1024;

// Walks the data without drawing, to find what the rasteriser would fail on.
class Check final : public iconvg::Destination {
 public:
  void Reset(const iconvg::Metadata&) override {}
  float Height() const override { return 24; }
  Status StartPath(image::RGBA, f32::Point) override {
    points_ = 1;
    return {};
  }
  void MoveTo(f32::Point) override { ++points_; }
  void LineTo(f32::Point) override { ++points_; }
  void QuadTo(f32::Point, f32::Point) override { points_ += 2; }
  void CubeTo(f32::Point, f32::Point, f32::Point) override { points_ += 3; }
  void ClosePath() override {}
  Status EndPath() override {
    // The rasteriser's outlines count points in 16 bits.
    if (points_ > 32767) return Fail("iconvg: path has too many points");
    return {};
  }

 private:
  size_t points_ = 0;
};

}  // namespace

Result<Icon> NewIcon(std::span<const uint8_t> data) {
  const iconvg::Metadata m = TEGLO_TRY(iconvg::DecodeMetadata(data));
  const float dx = m.ViewBox.Max.X - m.ViewBox.Min.X;
  const float dy = m.ViewBox.Max.Y - m.ViewBox.Min.Y;
  // The image's height is its width times dy / dx: a ratio this far from square would ask for
  // an image of absurd height (or none at all).
  if (dy / dx > kMaxAspect || dx / dy > kMaxAspect) return Fail("iconvg: view box aspect ratio out of range");
  Check check;
  TEGLO_TRY(iconvg::Decode(check, data));
  return Icon(data);
}

const op::paint::ImageOp& Icon::ImageFor(int64_t size, image::NRGBA c) {
  if (size == img_size_ && c == img_color_) return op_;
  op_ = {};
  img_size_ = size;
  img_color_ = c;
  auto m = iconvg::DecodeMetadata(src_);
  if (!m) return op_;
  const float dx = m->ViewBox.Max.X - m->ViewBox.Min.X;
  const float dy = m->ViewBox.Max.Y - m->ViewBox.Min.Y;
  const int64_t height = SaturateCast<int64_t>(static_cast<float>(size) * dy / dx);
  auto img = std::make_shared<image::RGBAImage>(image::Rectangle{{0, 0}, {size, height}});
  iconvg::Rasterizer r(*img);
  iconvg::Palette palette = m->Palette;
  // Drawn opaque, then faded: the renderer decodes image pixels as sRGB, so a translucent colour
  // is applied in linear light (pixel by pixel, edges included) to show as a fill of c shows.
  palette[0] = {c.R, c.G, c.B, 255};
  // NewIcon checked the data; a failure here (FreeType out of memory) leaves what was drawn.
  (void)iconvg::Decode(r, src_, {.Palette = &palette});
  if (c.A != 255) {
    std::span<uint8_t> pix = img->Pix();
    for (size_t i = 0; i + 4 <= pix.size(); i += 4) {
      const image::RGBA f = f32::FadeSRGBPixel({pix[i], pix[i + 1], pix[i + 2], pix[i + 3]}, c.A);
      pix[i] = f.R;
      pix[i + 1] = f.G;
      pix[i + 2] = f.B;
      pix[i + 3] = f.A;
    }
  }
  op_ = op::paint::NewImageOp(std::move(img));
  return op_;
}

layout::Dimensions Icon::Layout(const layout::Context& gtx, image::NRGBA color) {
  int64_t size = gtx.Constraints.Min.X;
  if (size == 0) size = gtx.Dp(unit::Dp(24));
  const image::Point square = gtx.Constraints.Constrain({size, size});
  op::clip::Stack clip = op::clip::Rect{{{0, 0}, square}}.Push(*gtx.Ops);
  const op::paint::ImageOp& img = ImageFor(square.X, color);
  img.Add(*gtx.Ops);
  op::paint::PaintOp{}.Add(*gtx.Ops);
  clip.Pop();
  return {img.Size(), 0};
}

}  // namespace teglo::widget
