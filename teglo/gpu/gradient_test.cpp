// A linear gradient painted under a rotation, a scale or a shear, with and without a clip, on
// llvmpipe: every pixel centre is mapped back into the space the gradient was recorded in, its
// position between the two stops worked out there, and the colour that gives (interpolated in
// linear light, then sRGB-encoded) compared with the pixel read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "teglo/f32/color.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "testing/gpu/headless_egl.h"

namespace teglo::gpu {
namespace {

using gputest::HeadlessEgl;
namespace paint = op::paint;
namespace clip = op::clip;

constexpr int kSize = 48;

struct GradientCase {
  std::string name;
  f32::Affine2D t;                       // the transform the gradient is painted under
  std::optional<image::Rectangle> area;  // a rectangle clip under the same transform
};

// The expected colour of the pixel whose centre is p (window pixels): its gradient position in
// the recorded space, clamped to the stops, between the two colours in linear light.
std::array<int, 3> Expected(const f32::Affine2D& inv, const paint::LinearGradientOp& g, f32::Point p) {
  f32::Point q = inv.Transform(p);
  f32::Point d = g.Stop2.Sub(g.Stop1);
  double u = (double{q.X - g.Stop1.X} * d.X + double{q.Y - g.Stop1.Y} * d.Y) / (double{d.X} * d.X + double{d.Y} * d.Y);
  u = std::clamp(u, 0.0, 1.0);
  auto channel = [&](uint8_t a, uint8_t b) {
    double lin = f32::SRGB8ToLinear(a) * (1 - u) + f32::SRGB8ToLinear(b) * u;
    return static_cast<int>(std::lround(f32::LinearToSRGB(static_cast<float>(lin)) * 255));
  };
  return {channel(g.Color1.R, g.Color2.R), channel(g.Color1.G, g.Color2.G), channel(g.Color1.B, g.Color2.B)};
}

// Whether the whole pixel (x, y) lies inside r under t: its four corners mapped back lie in r.
bool PixelInside(const f32::Affine2D& inv, image::Rectangle r, int x, int y) {
  for (int c = 0; c < 4; ++c) {
    f32::Point q = inv.Transform({static_cast<float>(x + c % 2), static_cast<float>(y + c / 2)});
    if (q.X < r.Min.X || q.X > r.Max.X || q.Y < r.Min.Y || q.Y > r.Max.Y) return false;
  }
  return true;
}

void PrintTo(const GradientCase& c, std::ostream* os) { *os << c.name; }

class GradientTransformTest : public ::testing::TestWithParam<GradientCase> {};

TEST_P(GradientTransformTest, FollowsTheTransform) {
  const GradientCase& c = GetParam();
  auto egl = HeadlessEgl::New({.surface = HeadlessEgl::Surface::kSRGB, .width = kSize, .height = kSize});
  ASSERT_TRUE(egl.has_value()) << egl.error().Text();
  ASSERT_TRUE((*egl)->MakeCurrent().has_value());
  driver::RegisterBackends();
  auto g = New((*egl)->API());
  ASSERT_TRUE(g.has_value()) << g.error().Text();

  // Stops neither axis-aligned nor at the origin, and a ramp shorter than the window so that
  // both clamped ends show.
  const paint::LinearGradientOp grad{{4, 6}, {20, 120, 220, 255}, {22, 14}, {240, 80, 40, 255}};
  op::Ops ops;
  {
    auto t = op::Affine(c.t).Push(ops);
    std::optional<clip::Stack> s;
    if (c.area) s = clip::Rect{*c.area}.Push(ops);
    grad.Add(ops);
    paint::PaintOp{}.Add(ops);
    if (s) s->Pop();
    t.Pop();
  }
  (*g)->Clear({255, 255, 255, 255});
  auto target = (*egl)->RenderTarget();
  ASSERT_TRUE(target.has_value());
  ASSERT_TRUE((*g)->Frame(ops, *target, {kSize, kSize}).has_value());
  (*egl)->ExpectNoErrors("frame");
  image::RGBAImage img = (*egl)->ReadSurface();
  (*g)->Release();

  const f32::Affine2D inv = c.t.Invert();
  int checked = 0, worst = 0;
  std::string where;
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      if (c.area && !PixelInside(inv, *c.area, x, y)) continue;
      auto want = Expected(inv, grad, {x + 0.5f, y + 0.5f});
      image::RGBA got = img.At(x, y);
      std::array<int, 3> have{got.R, got.G, got.B};
      for (int k = 0; k < 3; ++k) {
        int e = std::abs(have[static_cast<size_t>(k)] - want[static_cast<size_t>(k)]);
        if (e > worst) {
          worst = e;
          where = "(" + std::to_string(x) + "," + std::to_string(y) + ") channel " + std::to_string(k) + ": got " +
                  std::to_string(have[static_cast<size_t>(k)]) + " want " + std::to_string(want[static_cast<size_t>(k)]);
        }
      }
      EXPECT_EQ(got.A, 255) << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);  // the clip leaves enough whole pixels to judge
  EXPECT_LE(worst, 1) << "worst " << where;
}

const f32::Affine2D kTranslated = f32::AffineId().Offset({3.5f, -2.25f});
const f32::Affine2D kRotated = f32::AffineId().Rotate({24, 24}, 0.5f);
const f32::Affine2D kScaled = f32::AffineId().Scale({}, {2, 2}).Offset({-3.25f, 1.5f});
// Rotated first, then scaled unevenly: right angles of the recorded space are not right angles
// on the screen, so the gradient's lines of equal colour are not perpendicular to its stops there.
const f32::Affine2D kSheared = f32::AffineId().Rotate({}, 0.6f).Scale({}, {1.8f, 0.7f}).Offset({10.5f, 2});

INSTANTIATE_TEST_SUITE_P(
    Renderer, GradientTransformTest,
    ::testing::Values(GradientCase{"Translated", kTranslated, std::nullopt},
                      GradientCase{"Rotated", kRotated, std::nullopt},
                      GradientCase{"Scaled", kScaled, std::nullopt},
                      GradientCase{"Sheared", kSheared, std::nullopt},
                      GradientCase{"RotatedInsideARotatedClip", kRotated, image::Rect(2, 4, 40, 36)},
                      GradientCase{"ScaledInsideAScaledClip", kScaled, image::Rect(3, 1, 22, 20)},
                      GradientCase{"ShearedInsideAShearedClip", kSheared, image::Rect(0, 0, 20, 30)}),
    [](const ::testing::TestParamInfo<GradientCase>& info) { return info.param.name; });

}  // namespace
}  // namespace teglo::gpu
