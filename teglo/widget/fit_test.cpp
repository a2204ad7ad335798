// Fit's rules as a table, Image's size and transform through the operation reader, and a pixel
// probe on llvmpipe that shows the image's pixels scaled to screen pixels before the fit.
#include "teglo/widget/fit.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "teglo/op/reader.h"
#include "teglo/widget/widget_testing.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

using layout::Constraints;
using layout::Dimensions;
using layout::Direction;

// One row of the table: a mode, the constraints and placement it is given, the widget's
// dimensions, and the dimensions and transform Scale must return.
struct FitCase {
  const char* name;
  Fit fit;
  Constraints cs;
  Direction position;
  Dimensions widget;
  Dimensions want;
  std::array<float, 6> want_transform;  // sx, hx, ox, hy, sy, oy
};

TEST(FitTest, Table) {
  const Constraints upto200{{0, 0}, {200, 200}};
  // In the "contain centred" row, 100 × 50 is doubled to 200 × 100, and kCenter in exactly 200 ×
  // 200 moves it down by 50, so the baseline is 10 × 2 + 50 = 70. In "fill", x is scaled by 2 and
  // y by 4, so the baseline 10 becomes 40. In "unscaled clamped and placed", kSE puts 100 × 50 at
  // (100, 150), giving a baseline of 160. A zero axis takes the unscaled path, so "zero height"
  // under kFill is only clamped to 200 × 200 and centred at (50, 100).
  const std::vector<FitCase> cases = {
      {"contain",
       Fit::kContain,
       upto200,
       Direction::kNW,
       {{100, 50}, 10},
       {{200, 100}, 20},
       {2, 0, 0, 0, 2, 0}},
      {"contain centred",
       Fit::kContain,
       Constraints::Exact({200, 200}),
       Direction::kCenter,
       {{100, 50}, 10},
       {{200, 200}, 70},
       {2, 0, 0, 0, 2, 50}},
      {"cover",
       Fit::kCover,
       upto200,
       Direction::kCenter,
       {{100, 50}, 0},
       {{200, 200}, 0},
       {4, 0, -100, 0, 4, 0}},
      {"cover NW", Fit::kCover, upto200, Direction::kNW, {{100, 50}, 0}, {{200, 200}, 0}, {4, 0, 0, 0, 4, 0}},
      {"fill", Fit::kFill, upto200, Direction::kNW, {{100, 50}, 10}, {{200, 200}, 40}, {2, 0, 0, 0, 4, 0}},
      {"scale down keeps a fitting widget",
       Fit::kScaleDown,
       upto200,
       Direction::kNW,
       {{100, 50}, 10},
       {{100, 50}, 10},
       {1, 0, 0, 0, 1, 0}},
      {"scale down a large one",
       Fit::kScaleDown,
       upto200,
       Direction::kNW,
       {{400, 100}, 0},
       {{200, 50}, 0},
       {0.5f, 0, 0, 0, 0.5f, 0}},
      {"unscaled clamped and placed",
       Fit::kUnscaled,
       Constraints::Exact({200, 200}),
       Direction::kSE,
       {{100, 50}, 10},
       {{200, 200}, 160},
       {1, 0, 100, 0, 1, 150}},
      {"unscaled larger than the maximum",
       Fit::kUnscaled,
       upto200,
       Direction::kCenter,
       {{300, 50}, 0},
       {{200, 50}, 0},
       {1, 0, -50, 0, 1, 0}},
      {"zero width is never scaled",
       Fit::kCover,
       upto200,
       Direction::kNW,
       {{0, 50}, 0},
       {{0, 50}, 0},
       {1, 0, 0, 0, 1, 0}},
      {"zero height is never scaled",
       Fit::kFill,
       Constraints::Exact({200, 200}),
       Direction::kCenter,
       {{100, 0}, 0},
       {{200, 200}, 100},
       {1, 0, 50, 0, 1, 100}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Dimensions and all six transform elements are compared for exact equality; each expected
    // value here is exactly representable as a float.
    const Fitted got = Scale(c.fit, c.cs, c.position, c.widget);
    EXPECT_EQ(got.Dims, c.want);
    EXPECT_EQ(got.Transform.Elems(), c.want_transform);
  }
}

// The transform an image recorded, and the number of image operations.
struct Drawn {
  std::optional<f32::Affine2D> transform;
  int images = 0;
};
// Walks the recorded operations in order, reading each one's type from its first byte. Only the
// first transform is kept, and images are counted so a test can check that exactly one was drawn.
Drawn ReadImage(const op::Ops& ops) {
  op::Reader r;
  r.Reset(ops);
  Drawn d;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    const auto t = static_cast<op::OpType>(e->data[0]);
    if (t == op::OpType::kTransform && !d.transform) d.transform = op::DecodeTransform(e->data).t;
    if (t == op::OpType::kImage) ++d.images;
  }
  return d;
}

std::shared_ptr<image::RGBAImage> Picture(image::Point size) {
  return std::make_shared<image::RGBAImage>(image::Rectangle{{0, 0}, size});
}

// An image's widget size is its pixels times Scale in dp; Scale 0 draws as 1.
TEST(ImageTest, ScaleZeroDrawsAsOne) {
  const op::paint::ImageOp src = op::paint::NewImageOp(Picture({30, 20}));
  std::vector<std::pair<Dimensions, Drawn>> got;
  for (float scale : {0.0f, 1.0f, 2.0f}) {
    testing::FrameHarness h;
    // The expected sizes show the layout running at 1.5 pixels per dp: 30 × 20 image pixels at 1
    // dp each are 45 × 30 screen pixels, and at Scale 2 they are 90 × 60.
    const Dimensions d = h.Layout({300, 300}, {1.5f, 1.5f}, [&](layout::Context gtx) {
      // With a zero minimum, the unscaled fit's Constrain keeps the image's own size; any larger
      // minimum would grow the reported dimensions.
      gtx.Constraints.Min = {};
      return Image{.Src = src, .Scale = scale}.Layout(gtx);
    });
    got.emplace_back(d, ReadImage(h.ops()));
  }
  EXPECT_EQ(got[0].first, (Dimensions{{45, 30}, 0}));
  EXPECT_EQ(got[1].first, (Dimensions{{45, 30}, 0}));
  EXPECT_EQ(got[2].first, (Dimensions{{90, 60}, 0}));
  ASSERT_TRUE(got[0].second.transform && got[1].second.transform && got[2].second.transform);
  // The transform is the pixel-to-screen scale alone: 1.5 = 1 × 1.5 at Scale 0 or 1, and 3 = 2 ×
  // 1.5 at Scale 2. There is no fit offset, since kNW places the image at the origin.
  EXPECT_EQ(got[0].second.transform->Elems(), (std::array<float, 6>{1.5f, 0, 0, 0, 1.5f, 0}));
  EXPECT_EQ(got[1].second.transform->Elems(), got[0].second.transform->Elems());
  EXPECT_EQ(got[2].second.transform->Elems(), (std::array<float, 6>{3, 0, 0, 0, 3, 0}));
  EXPECT_EQ(got[0].second.images, 1);
}

// A 4 × 2 image, red on its left half and blue on its right, at 2 dp per pixel and 2 pixels per
// dp is a 16 × 8 widget; Contain into exactly 32 × 32 doubles it to 32 × 16, centred at y = 8. Each
// image pixel thus covers 8 × 8 screen pixels from (0, 8); fitting before scaling would put the
// picture elsewhere and at another size.
TEST(ImageTest, PixelsAreScaledThenFitted) {
  widgettest::Renderer gpu;
  // The target is larger than the 32 × 32 layout area, so a probe at x = 33 sees what lies beyond
  // the clip.
  ASSERT_TRUE(gpu.Open(40, 40));
  auto pic = Picture({4, 2});
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      pic->Set(x, y, x < 2 ? image::RGBA{255, 0, 0, 255} : image::RGBA{0, 0, 255, 255});
  op::paint::ImageOp src = op::paint::NewImageOp(pic);
  // Nearest filtering keeps the red–blue edge sharp, so columns 15 and 16 land on either side of
  // it.
  src.Filter = op::paint::ImageFilter::kNearest;
  testing::FrameHarness h;
  const Dimensions d = h.Layout({32, 32}, {2, 2}, [&](layout::Context gtx) {
    return Image{.Src = src, .Fit = Fit::kContain, .Position = Direction::kCenter, .Scale = 2}.Layout(gtx);
  });
  // The baseline is the centring offset: the image's baseline before the fit is 0, and the 32 × 16
  // result sits at y = (32 − 16) / 2 = 8.
  EXPECT_EQ(d, (Dimensions{{32, 32}, 8}));
  const image::RGBAImage img = gpu.Draw(h.ops());
  const image::RGBA red{255, 0, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
  struct Probe {
    int x, y;
    image::RGBA want;
  };
  // Inside the picture, x = 0..15 is red and x = 16..31 is blue, from y = 8 to y = 23. Rows 7 and
  // 24, x = 33 and the corners lie outside it and must show white.
  for (const Probe& p : std::vector<Probe>{{1, 9, red},
                                           {15, 9, red},
                                           {15, 22, red},
                                           {16, 9, blue},
                                           {31, 23, blue},
                                           {8, 7, white},
                                           {8, 24, white},
                                           {33, 16, white},
                                           {1, 1, white},
                                           {30, 30, white},
                                           {0, 16, red}}) {
    EXPECT_TRUE(widgettest::Near(img.At(p.x, p.y), p.want))
        << "(" << p.x << "," << p.y << ") is " << int(img.At(p.x, p.y).R) << "," << int(img.At(p.x, p.y).G)
        << "," << int(img.At(p.x, p.y).B);
  }
}

}  // namespace
}  // namespace teglo::widget
