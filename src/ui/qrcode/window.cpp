#include "src/ui/qrcode/window.h"

#include "src/crypto/crypto.h"
#include "teglo/f32/f32.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"

namespace zorvik::ui::qrcode {

namespace {

namespace layout = teglo::layout;
namespace op = teglo::op;
// The side of the code when the space given to it has no width at all.
constexpr teglo::unit::Dp kFallbackSide{200};

}  // namespace

QRCodeState::~QRCodeState() { ForgetImage(); }

void QRCodeState::Update(const layout::Context& gtx) {
  if (DoneClick.Clicked(gtx)) done_ = true;
}

void QRCodeState::ForgetImage() {
  op_ = {};
  if (copy_ != nullptr) {
    std::span<uint8_t> pix = copy_->Pix();
    crypto::Cleanse(pix.data(), pix.size());
  }
  copy_.reset();
  shown_.reset();
}

const op::paint::ImageOp& QRCodeState::ImageOpFor(const std::shared_ptr<const teglo::image::Image>& img) {
  if (img == shown_) return op_;
  ForgetImage();
  shown_ = img;
  // A copy of the window's own, which it can wipe: the renderer draws an RGBA image as it is, where
  // it would otherwise make a copy that nothing here could reach.
  const teglo::image::Rectangle r = img->Bounds();
  copy_ = std::make_shared<teglo::image::RGBAImage>(teglo::image::Rectangle{{}, r.Size()});
  for (int64_t y = r.Min.Y; y < r.Max.Y; ++y) {
    for (int64_t x = r.Min.X; x < r.Max.X; ++x) copy_->Set(x - r.Min.X, y - r.Min.Y, img->At(x, y));
  }
  op_ = op::paint::NewImageOp(copy_);
  return op_;
}

layout::Dimensions LayoutQRImage(const layout::Context& gtx, const op::paint::ImageOp* img) {
  const teglo::image::Point max = gtx.Constraints.Max;
  int64_t side = max.Y > 0 && max.Y < max.X ? max.Y : max.X;
  if (side <= 0) side = gtx.Dp(kFallbackSide);
  if (img != nullptr && img->Size().X > 0) {
    const int64_t w = img->Size().X;
    const float scale = static_cast<float>(side) / static_cast<float>(w);
    op::TransformStack t = op::Affine(teglo::f32::Affine2D{}.Scale({0, 0}, {scale, scale})).Push(*gtx.Ops);
    img->Add(*gtx.Ops);
    op::clip::Stack c = op::clip::Rect{{{0, 0}, {w, w}}}.Push(*gtx.Ops);
    op::paint::PaintOp{}.Add(*gtx.Ops);
    c.Pop();
    t.Pop();
  }
  return {{side, side}};
}

}  // namespace zorvik::ui::qrcode
