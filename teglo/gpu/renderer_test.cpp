// The renderer end to end on Mesa's software drivers: operation lists recorded with the real op
// API, drawn by the OpenGL back-end on llvmpipe into an sRGB pbuffer (no display server) and by the
// Vulkan back-end on lavapipe (under the validation layer) into an SRGBA texture, read back and
// compared with values worked out from the colour rules and the sRGB encoding, and with goldens
// both devices must match at the kit's default tolerance.
#include "teglo/gpu/renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "teglo/f32/color.h"
#include "teglo/font/builtin/builtin.h"
#include "teglo/gpu/backends/backends.h"
#include "teglo/gpu/gpu.h"
#include "teglo/gpu/test_scenes.h"
#include "teglo/op/clip/clip.h"
#include "teglo/op/clip/path_data_testing.h"
#include "teglo/op/op.h"
#include "teglo/op/paint/paint.h"
#include "teglo/scene/scene.h"
#include "teglo/stroke/stroke.h"
#include "teglo/text/shaper.h"
#include "testing/gpu/headless_egl.h"
#include "testing/gpu/images.h"
#include "testing/gpu/lavapipe.h"
#include "testing/gpu/null_device.h"
#include "testing/gpu/recording_device.h"

// The validation environment of this program is registered in teglo/gpu/vulkan_validation_env.cpp.

namespace teglo::gpu {
namespace {

using gputest::HeadlessEgl;
namespace paint = op::paint;
namespace clip = op::clip;

constexpr image::NRGBA kWhite{255, 255, 255, 255};

// The collection of ops in a window of the given size.
std::unique_ptr<DrawOps> Collected(const op::Ops& ops, image::Point size) {
  auto d = std::make_unique<DrawOps>();
  d->Reset(size);
  d->Collect(ops, size);
  return d;
}

// One byte of the sRGB encoding of a linear value.
int Enc(float linear) { return static_cast<int>(std::lround(f32::LinearToSRGB(linear) * 255)); }

// The byte a colour channel c (sRGB, straight alpha a) gives blended over white.
int OverWhite(uint8_t c, uint8_t a) {
  float al = a / 255.0f;
  return Enc(f32::SRGB8ToLinear(c) * al + (1 - al));
}

std::array<int, 4> Px(const image::RGBAImage& img, int x, int y) {
  image::RGBA p = img.At(x, y);
  return {p.R, p.G, p.B, p.A};
}

// The device a scene renders on: OpenGL ES on llvmpipe into an EGL pbuffer (the window's surface),
// or Vulkan on lavapipe into an SRGBA texture of the device (a Vulkan window's swapchain image
// cannot be made without a display; the swapchain is proven in teglo_gpu_vulkan_test).
enum class Api { kOpenGL, kVulkan };
void PrintTo(Api api, std::ostream* os) { *os << (api == Api::kOpenGL ? "OpenGL" : "Vulkan"); }

std::string ApiName(const ::testing::TestParamInfo<Api>& info) {
  return info.param == Api::kOpenGL ? "OpenGL" : "Vulkan";
}

class RendererTest : public ::testing::TestWithParam<Api> {
 protected:
  bool Vulkan() const { return GetParam() == Api::kVulkan; }

  // The window's context (an EGL pbuffer of w × h, or lavapipe) and the API record it gives.
  driver::API OpenContext(int w, int h, HeadlessEgl::Surface surface) {
    w_ = w;
    h_ = h;
    driver::RegisterBackends();
    if (Vulkan()) {
      auto ctx = gputest::LavapipeContext::New();
      EXPECT_TRUE(ctx.has_value()) << ctx.error().Text();
      if (!ctx) return driver::Vulkan{};
      vk_ = std::move(*ctx);
      return vk_->API();
    }
    auto egl = HeadlessEgl::New({.surface = surface, .width = w, .height = h});
    EXPECT_TRUE(egl.has_value()) << egl.error().Text();
    if (!egl) return driver::OpenGL{};
    egl_ = std::move(*egl);
    EXPECT_TRUE(egl_->MakeCurrent().has_value());
    return egl_->API();
  }
  // On Vulkan, the SRGBA texture the frames render into, made on the device itself.
  void MakeTarget(driver::Device& dev, HeadlessEgl::Surface surface) {
    if (!Vulkan() || surface == HeadlessEgl::Surface::kNone) return;
    auto tex = dev.NewTexture(driver::TextureFormat::kSRGBA, w_, h_, driver::TextureFilter::kNearest,
                              driver::TextureFilter::kNearest,
                              driver::BufferBinding::kTexture | driver::BufferBinding::kFramebuffer);
    ASSERT_TRUE(tex.has_value()) << tex.error().Text();
    target_ = std::move(*tex);
  }
  void Open(int w, int h, HeadlessEgl::Surface surface = HeadlessEgl::Surface::kSRGB) {
    driver::API api = OpenContext(w, h, surface);
    if (HasFailure()) return;
    if (!Vulkan()) {
      auto g = New(api);
      ASSERT_TRUE(g.has_value()) << g.error().Text();
      gpu_ = std::move(*g);
      return;
    }
    // What New does, with the target texture made on the device before the renderer takes it.
    auto dev = driver::NewDevice(api);
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    dev_ = dev->get();
    MakeTarget(*dev_, surface);
    auto g = NewWithDevice(std::move(*dev));
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    gpu_ = std::move(*g);
  }
  // The renderer on a RecordingDevice over the real device, reporting caps when given.
  void OpenRecorded(int w, int h, std::optional<driver::Caps> caps = std::nullopt,
                    HeadlessEgl::Surface surface = HeadlessEgl::Surface::kSRGB) {
    driver::API api = OpenContext(w, h, surface);
    if (HasFailure()) return;
    auto dev = driver::NewDevice(api);
    ASSERT_TRUE(dev.has_value()) << dev.error().Text();
    inner_ = std::move(*dev);
    dev_ = inner_.get();
    MakeTarget(*dev_, surface);
    auto rec = std::make_unique<gputest::RecordingDevice>(*inner_);
    rec_ = rec.get();
    if (caps) rec->SetCaps(caps);
    auto g = NewWithDevice(std::move(rec));
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    gpu_ = std::move(*g);
  }
  // The real device's capabilities on this test's API.
  driver::Caps RealCaps() {
    driver::API api = OpenContext(8, 8, HeadlessEgl::Surface::kSRGB);
    auto dev = driver::NewDevice(api);
    EXPECT_TRUE(dev.has_value()) << dev.error().Text();
    driver::Caps c = dev ? (*dev)->Caps() : driver::Caps{};
    if (dev) (*dev)->Release();
    Close();
    return c;
  }
  // Everything released in order: the target before its device, the device before its context.
  void Close() {
    target_.reset();
    if (gpu_) gpu_->Release();
    gpu_.reset();
    inner_.reset();
    rec_ = nullptr;
    dev_ = nullptr;
    if (egl_) egl_->ExpectNoErrors("teardown");
    egl_.reset();
    if (vk_) {
      vk_.reset();
      std::string log = gputest::VulkanValidation::TakeLog();
      EXPECT_EQ(log.find("Validation Error"), std::string::npos) << log;
    }
  }
  void TearDown() override { Close(); }
  // The recorded calls since the last take that start with prefix.
  std::vector<std::string> Take(std::string_view prefix = "") {
    std::vector<std::string> out;
    for (auto& c : rec_->TakeCalls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  static size_t Count(const std::vector<std::string>& calls, std::string_view prefix) {
    return static_cast<size_t>(std::ranges::count_if(calls, [&](const std::string& c) { return c.starts_with(prefix); }));
  }
  // The frame's render target: the pbuffer's default framebuffer, or the Vulkan target texture.
  driver::RenderTarget Target() {
    if (Vulkan()) return target_.get();
    auto target = egl_->RenderTarget();
    EXPECT_TRUE(target.has_value());
    return target ? *target : driver::RenderTarget{};
  }
  image::RGBAImage Draw(const op::Ops& ops) {
    gpu_->Clear(kWhite);
    EXPECT_TRUE(gpu_->Frame(ops, Target(), {w_, h_}).has_value());
    if (Vulkan()) return gputest::ReadOutput(*dev_, *target_, w_, h_);
    egl_->ExpectNoErrors("frame");
    return egl_->ReadSurface();
  }

  std::unique_ptr<HeadlessEgl> egl_;
  std::unique_ptr<gputest::LavapipeContext> vk_;
  std::unique_ptr<driver::Device> inner_;   // the real device under rec_
  driver::Device* dev_ = nullptr;           // the real device
  std::unique_ptr<driver::Texture> target_;  // Vulkan: the frame's output
  gputest::RecordingDevice* rec_ = nullptr;
  std::unique_ptr<GPU> gpu_;
  int w_ = 0, h_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Api, RendererTest, ::testing::Values(Api::kOpenGL, Api::kVulkan), ApiName);

// Scenes of the OpenGL device alone: its sRGB emulation on a linear window surface.
using RendererGlTest = RendererTest;
INSTANTIATE_TEST_SUITE_P(Api, RendererGlTest, ::testing::Values(Api::kOpenGL), ApiName);

#define EXPECT_PX_NEAR(img, x, y, r, g, b, a)                                                   \
  do {                                                                                          \
    auto px_ = Px(img, x, y);                                                                   \
    std::array<int, 4> want_{r, g, b, a};                                                       \
    for (int c_ = 0; c_ < 4; ++c_)                                                              \
      EXPECT_NEAR(px_[c_], want_[c_], 1) << "pixel (" << (x) << "," << (y) << ") channel " << c_; \
  } while (0)

// An empty list draws only the clear; Profile stays empty.
TEST_P(RendererTest, EmptyListIsTheClear) {
  Open(16, 8);
  op::Ops ops;
  auto img = Draw(ops);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_PX_NEAR(img, x, y, 255, 255, 255, 255);
  EXPECT_EQ(gpu_->Profile(), "");
}

// A translucent full-window paint blends over the clear in linear light.
TEST_P(RendererTest, TranslucentFullWindowPaint) {
  Open(8, 8);
  op::Ops ops;
  paint::Fill(ops, {255, 0, 0, 128});
  auto img = Draw(ops);
  int g = OverWhite(0, 128);
  EXPECT_PX_NEAR(img, 0, 0, 255, g, g, 255);
  EXPECT_PX_NEAR(img, 7, 7, 255, g, g, 255);
}

// The same scene on a linear window surface (the device's sRGB emulation) and into a texture of
// the device: a translucent full-window paint, an opaque rectangle and a top-left pixel.
void CheckScene(const image::RGBAImage& img) {
  int g = OverWhite(0, 128);
  EXPECT_PX_NEAR(img, 0, 0, 0, 0, 255, 255);
  EXPECT_PX_NEAR(img, 1, 0, 255, g, g, 255);
  EXPECT_PX_NEAR(img, 5, 5, 0, 0, 0, 255);
  EXPECT_PX_NEAR(img, 9, 5, 255, g, g, 255);
  EXPECT_PX_NEAR(img, 5, 7, 255, g, g, 255);
}
void RecordScene(op::Ops& ops) {
  paint::Fill(ops, {255, 0, 0, 128});
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(3, 2, 9, 7)}.Op());
  paint::FillShape(ops, {0, 0, 255, 255}, clip::Rect{image::Rect(0, 0, 1, 1)}.Op());
}

TEST_P(RendererGlTest, SceneOnLinearSurface) {
  Open(12, 8, HeadlessEgl::Surface::kLinear);
  op::Ops ops;
  RecordScene(ops);
  CheckScene(Draw(ops));
}

TEST_P(RendererTest, SceneIntoTextureTarget) {
  OpenRecorded(12, 8, std::nullopt, HeadlessEgl::Surface::kNone);
  auto tex = rec_->NewTexture(driver::TextureFormat::kSRGBA, 12, 8, driver::TextureFilter::kNearest,
                              driver::TextureFilter::kNearest,
                              driver::BufferBinding::kTexture | driver::BufferBinding::kFramebuffer);
  ASSERT_TRUE(tex.has_value()) << tex.error().Text();
  op::Ops ops;
  RecordScene(ops);
  gpu_->Clear(kWhite);
  ASSERT_TRUE(gpu_->Frame(ops, tex->get(), {12, 8}).has_value());
  CheckScene(gputest::ReadOutput(*rec_, **tex, 12, 8));
  tex->reset();
}

// An opaque full-window colour becomes the clear: no image operation, the clear colour set, and
// whatever was painted beneath is gone.
TEST_P(RendererTest, OpaqueFullWindowPaintBecomesAClear) {
  op::Ops ops;
  paint::FillShape(ops, {0, 0, 255, 255}, clip::Rect{image::Rect(0, 0, 4, 4)}.Op());
  paint::Fill(ops, {0, 255, 0, 255});
  auto d = Collected(ops, {800, 600});
  EXPECT_TRUE(d->image_ops.empty());
  EXPECT_TRUE(d->clear);
  EXPECT_EQ(d->clear_color, (f32::RGBA{0, 1, 0, 1}));

  op::Ops ops2;
  paint::Fill(ops2, {255, 255, 255, 254});
  auto d2 = Collected(ops2, {800, 600});
  ASSERT_EQ(d2->image_ops.size(), 1u);
  EXPECT_EQ(d2->image_ops[0].clip, image::Rect(0, 0, 800, 600));
  EXPECT_FALSE(d2->clear);

  Open(8, 8);
  auto img = Draw(ops);
  EXPECT_PX_NEAR(img, 0, 0, 0, 255, 0, 255);
  EXPECT_PX_NEAR(img, 7, 7, 0, 255, 0, 255);
}

// A pixel-aligned rectangle has exact edges, and a shape at the top left lands at the top left
// of the picture.
TEST_P(RendererTest, PixelAlignedRectangleAndOrientation) {
  Open(16, 12);
  op::Ops ops;
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(3, 2, 9, 7)}.Op());
  paint::FillShape(ops, {255, 0, 0, 255}, clip::Rect{image::Rect(0, 0, 1, 1)}.Op());
  auto img = Draw(ops);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      if (x == 0 && y == 0) {
        EXPECT_PX_NEAR(img, x, y, 255, 0, 0, 255);
      } else if (x >= 3 && x < 9 && y >= 2 && y < 7) {
        EXPECT_PX_NEAR(img, x, y, 0, 0, 0, 255);
      } else {
        EXPECT_PX_NEAR(img, x, y, 255, 255, 255, 255);
      }
    }
  }
}

// A transform's whole-pixel translation moves the rectangle.
TEST_P(RendererTest, TranslatedRectangle) {
  Open(16, 16);
  op::Ops ops;
  {
    auto t = op::Affine(f32::AffineId().Offset({5, 3})).Push(ops);
    paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(0, 0, 4, 4)}.Op());
    t.Pop();
  }
  auto img = Draw(ops);
  EXPECT_PX_NEAR(img, 4, 3, 255, 255, 255, 255);
  EXPECT_PX_NEAR(img, 5, 3, 0, 0, 0, 255);
  EXPECT_PX_NEAR(img, 8, 6, 0, 0, 0, 255);
  EXPECT_PX_NEAR(img, 9, 6, 255, 255, 255, 255);
  EXPECT_PX_NEAR(img, 5, 7, 255, 255, 255, 255);
}

// A horizontal gradient from x = 0 to x = 20 ramps in linear light across pixel centres, then
// clamps to the second colour.
TEST_P(RendererTest, HorizontalGradientRampsThenClamps) {
  Open(32, 4);
  op::Ops ops;
  paint::LinearGradientOp{{0, 0}, {0, 0, 0, 255}, {20, 0}, {255, 255, 255, 255}}.Add(ops);
  paint::PaintOp{}.Add(ops);
  auto img = Draw(ops);
  for (int x = 0; x < 32; ++x) {
    float t = std::clamp((x + 0.5f) / 20.0f, 0.0f, 1.0f);
    int v = Enc(t);
    EXPECT_PX_NEAR(img, x, 2, v, v, v, 255);
  }
}

// A gradient painted under a transform, with and without a clip under the same transform: each
// whole pixel's centre mapped back into the space the gradient was given in, its position between
// the stops there (clamped), and the colour that gives in linear light, sRGB-encoded.
TEST_P(RendererTest, GradientFollowsTranslationRotationScaleAndShear) {
  struct Case {
    const char* name;
    f32::Affine2D t;
    std::optional<image::Rectangle> area;  // a rectangle clip under t
  };
  const f32::Affine2D translated = f32::AffineId().Offset({3.5f, -2.25f});
  const f32::Affine2D rotated = f32::AffineId().Rotate({24, 24}, 0.5f);
  const f32::Affine2D scaled = f32::AffineId().Scale({}, {2, 2}).Offset({-3.25f, 1.5f});
  // Rotated, then scaled unevenly: the gradient's lines of equal colour are not perpendicular to
  // its stops on the screen.
  const f32::Affine2D sheared = f32::AffineId().Rotate({}, 0.6f).Scale({}, {1.8f, 0.7f}).Offset({10.5f, 2});
  const Case cases[] = {
      {"translated", translated, std::nullopt},
      {"rotated", rotated, std::nullopt},
      {"scaled", scaled, std::nullopt},
      {"sheared", sheared, std::nullopt},
      {"rotated in a rotated clip", rotated, image::Rect(2, 4, 40, 36)},
      {"scaled in a scaled clip", scaled, image::Rect(3, 1, 22, 20)},
      {"sheared in a sheared clip", sheared, image::Rect(0, 0, 20, 30)},
  };
  // Stops neither axis-aligned nor at the origin, a ramp shorter than the window: both clamped
  // ends show.
  const paint::LinearGradientOp grad{{4, 6}, {20, 120, 220, 255}, {22, 14}, {240, 80, 40, 255}};
  constexpr int kSize = 48;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(kSize, kSize);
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
    auto img = Draw(ops);
    Close();
    const f32::Affine2D inv = c.t.Invert();
    const f32::Point d = grad.Stop2.Sub(grad.Stop1);
    auto inside = [&](int x, int y) {  // all four corners map back into the clip
      for (int k = 0; k < 4; ++k) {
        f32::Point q = inv.Transform({static_cast<float>(x + k % 2), static_cast<float>(y + k / 2)});
        if (q.X < c.area->Min.X || q.X > c.area->Max.X || q.Y < c.area->Min.Y || q.Y > c.area->Max.Y) return false;
      }
      return true;
    };
    int checked = 0, worst = 0;
    std::string where;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        if (c.area && !inside(x, y)) continue;
        f32::Point q = inv.Transform({x + 0.5f, y + 0.5f});
        double u = (double{q.X - grad.Stop1.X} * d.X + double{q.Y - grad.Stop1.Y} * d.Y) /
                   (double{d.X} * d.X + double{d.Y} * d.Y);
        u = std::clamp(u, 0.0, 1.0);
        auto want = [&](uint8_t a, uint8_t b) {
          return Enc(static_cast<float>(f32::SRGB8ToLinear(a) * (1 - u) + f32::SRGB8ToLinear(b) * u));
        };
        const std::array<int, 4> wanted{want(grad.Color1.R, grad.Color2.R), want(grad.Color1.G, grad.Color2.G),
                                        want(grad.Color1.B, grad.Color2.B), 255};
        const std::array<int, 4> got = Px(img, x, y);
        for (size_t k = 0; k < 4; ++k) {
          int e = std::abs(got[k] - wanted[k]);
          if (e > worst) {
            worst = e;
            where = "(" + std::to_string(x) + "," + std::to_string(y) + ") channel " + std::to_string(k) + ": " +
                    std::to_string(got[k]) + " for " + std::to_string(wanted[k]);
          }
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 100);  // enough whole pixels inside the clip to judge
    EXPECT_LE(worst, 1) << where;
  }
}

// A 2 × 2 image scaled to 8 × 8 with both filters: two operations of one image identity, told
// apart by the filter (two cache keys).
TEST(Collection, ImageFiltersAreSeparateKeys) {
  auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 2, 2));
  auto set = [&](int x, int y, uint8_t v) {
    pic->Set(x, y, {v, v, v, 255});
  };
  set(0, 0, 0), set(1, 0, 255), set(0, 1, 255), set(1, 1, 0);
  paint::ImageOp img_op = paint::NewImageOp(pic);
  op::Ops ops;
  auto scaled = [&](image::Point at, paint::ImageFilter f) {
    auto t = op::Affine(f32::AffineId().Scale({}, {4, 4}).Offset({float(at.X), float(at.Y)})).Push(ops);
    paint::ImageOp o = img_op;
    o.Filter = f;
    o.Add(ops);
    paint::PaintOp{}.Add(ops);
    t.Pop();
  };
  scaled({0, 0}, paint::ImageFilter::kNearest);
  scaled({8, 0}, paint::ImageFilter::kLinear);
  auto d = Collected(ops, {16, 8});
  ASSERT_EQ(d->image_ops.size(), 2u);
  EXPECT_EQ(d->image_ops[0].material.data.filter, ImageFilter::kNearest);
  EXPECT_EQ(d->image_ops[1].material.data.filter, ImageFilter::kLinear);
  EXPECT_EQ(d->image_ops[0].material.data.handle, d->image_ops[1].material.data.handle);

  // A scaled image is clipped by its transformed rectangle, which needs a coverage mask: its
  // pixels are checked once masks are drawn.
  ASSERT_NE(d->image_ops[0].path, nullptr);
  EXPECT_TRUE(d->image_ops[0].path->path);
  EXPECT_EQ(d->image_ops[0].clip, image::Rect(0, 0, 8, 8));
  EXPECT_EQ(d->image_ops[1].clip, image::Rect(8, 0, 16, 8));
}

// Coverage, against the exact area of polygon ∩ pixel.

using Poly = std::vector<f32::Point>;

// The polygon's part on the side of the line a·p ≤ c (one step of Sutherland–Hodgman).
Poly ClipHalf(const Poly& in, f32::Point a, float c) {
  Poly out;
  for (size_t i = 0; i < in.size(); ++i) {
    f32::Point p = in[i], q = in[(i + 1) % in.size()];
    double dp = a.X * p.X + a.Y * p.Y - c, dq = a.X * q.X + a.Y * q.Y - c;
    if (dp <= 0) out.push_back(p);
    if ((dp < 0) != (dq < 0) && dp != dq) {
      auto t = static_cast<float>(dp / (dp - dq));
      out.push_back({p.X + (q.X - p.X) * t, p.Y + (q.Y - p.Y) * t});
    }
  }
  return out;
}

double Area(const Poly& p) {
  double a = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const f32::Point& u = p[i];
    const f32::Point& v = p[(i + 1) % p.size()];
    a += double{u.X} * v.Y - double{v.X} * u.Y;
  }
  return std::abs(a) / 2;
}

// The area of a convex polygon inside pixel (x, y).
double PixelArea(const Poly& convex, int x, int y) {
  Poly p = ClipHalf(convex, {-1, 0}, -static_cast<float>(x));
  p = ClipHalf(p, {1, 0}, static_cast<float>(x + 1));
  p = ClipHalf(p, {0, -1}, -static_cast<float>(y));
  p = ClipHalf(p, {0, 1}, static_cast<float>(y + 1));
  return p.size() < 3 ? 0 : Area(p);
}

// The coverage a black fill over white left at a pixel: 1 − the linear value.
double Coverage(const image::RGBAImage& img, int x, int y) {
  return 1.0 - f32::SRGB8ToLinear(img.At(x, y).G);
}

op::clip::PathSpec Polygon(op::Ops& ops, const Poly& pts) {
  clip::Path p;
  p.Begin(ops);
  p.MoveTo(pts[0]);
  for (size_t i = 1; i < pts.size(); ++i) p.LineTo(pts[i]);
  p.Close();
  return p.End();
}

constexpr image::NRGBA kBlack{0, 0, 0, 255};

// A rectangle clip under a rotation is stencilled into a mask: every pixel's coverage is the
// area of the rotated rectangle inside it.
TEST_P(RendererTest, RotatedRectangleClipCoverage) {
  Open(32, 32);
  op::Ops ops;
  f32::Affine2D rot = f32::AffineId().Rotate({0, 0}, 0.5f).Offset({16, 4});
  {
    auto t = op::Affine(rot).Push(ops);
    paint::FillShape(ops, kBlack, clip::Rect{image::Rect(0, 0, 20, 12)}.Op());
    t.Pop();
  }
  auto img = Draw(ops);
  Poly quad;
  for (f32::Point c : {f32::Point{0, 0}, f32::Point{20, 0}, f32::Point{20, 12}, f32::Point{0, 12}})
    quad.push_back(rot.Transform(c));
  double worst = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) worst = std::max(worst, std::abs(Coverage(img, x, y) - PixelArea(quad, x, y)));
  EXPECT_LT(worst, 0.03);
}

// A concave outline (an arrow head) filled through its mask: per pixel, the area of the union of
// its two convex halves.
TEST_P(RendererTest, ConcavePolygonCoverage) {
  Open(32, 32);
  op::Ops ops;
  // (2,2) → (30,16) → (2,30) → (12,16): concave at (12,16); halves above and below y = 16.
  Poly upper{{2, 2}, {30, 16}, {12, 16}};
  Poly lower{{12, 16}, {30, 16}, {2, 30}};
  auto spec = Polygon(ops, {{2, 2}, {30, 16}, {2, 30}, {12, 16}});
  paint::FillShape(ops, kBlack, clip::Outline{spec}.Op());
  auto img = Draw(ops);
  double worst = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      worst = std::max(worst, std::abs(Coverage(img, x, y) - PixelArea(upper, x, y) - PixelArea(lower, x, y)));
  EXPECT_LT(worst, 0.03);
}

// A disc's coverage sums to its area; a horizontal stroke's to its width in every column it
// fully spans.
TEST_P(RendererTest, DiscAndStrokeSums) {
  Open(48, 48);
  op::Ops ops;
  paint::FillShape(ops, kBlack, clip::Ellipse{image::Rect(4, 4, 24, 24)}.Op(ops));
  {
    clip::Path p;
    p.Begin(ops);
    p.MoveTo({4, 36.3f});
    p.LineTo({44, 36.3f});
    auto spec = p.End();
    paint::FillShape(ops, kBlack, clip::Stroke{spec, 3}.Op());
  }
  auto img = Draw(ops);
  double disc = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) disc += Coverage(img, x, y);
  EXPECT_NEAR(disc, 3.14159265 * 100, 0.01 * 3.14159265 * 100);
  // Columns away from the round caps.
  for (int x = 8; x < 40; ++x) {
    double col = 0;
    for (int y = 30; y < 48; ++y) col += Coverage(img, x, y);
    EXPECT_NEAR(col, 3.0, 0.05) << "column " << x;
  }
}

// Coverage is a sum, per pixel, of the signed areas of every segment above it: a column under
// many short segments (a stroke's flattened curves) adds many small widths, each addition rounded
// to the mask's format. A rectangle whose top is 400 straight pieces, 50 to a pixel column: inside
// it every pixel is wholly covered and below it nothing is, to the last step of the output.
TEST_P(RendererTest, ManyShortSegmentsAddUpExactly) {
  Open(16, 16);
  op::Ops ops;
  clip::Path p;
  p.Begin(ops);
  p.MoveTo({4, 3});
  for (int i = 1; i <= 400; ++i) p.LineTo({4 + 0.02f * static_cast<float>(i), 3});
  p.LineTo({12, 9});
  p.LineTo({4, 9});
  p.Close();
  paint::FillShape(ops, kBlack, clip::Outline{p.End()}.Op());
  auto img = Draw(ops);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool inside = x >= 4 && x < 12 && y >= 3 && y < 9;
      EXPECT_EQ(img.At(x, y), (inside ? image::RGBA{0, 0, 0, 255} : image::RGBA{255, 255, 255, 255}))
          << "pixel " << x << "," << y;
    }
  }
}

// Curved outlines against their exact area. A path is filled by summing, per pixel, the signed
// area below each of its segments; outside the shape these sums cancel only when every one of them
// is exact, and a segment whose area comes out wrong in a pixel leaves coverage down the whole
// column below it. The reference is the outline's own quadratic segments (cubics cut as the
// renderer cuts them, a stroke outlined by the stroker), flattened finely in double precision, with
// the exact area below each flat piece in every pixel it crosses; a pixel's coverage is the
// magnitude of the sum, at most 1.
class ExactCoverage {
 public:
  ExactCoverage(int w, int h) : w_(w), h_(h), cell_(Index(w, h)), carry_(Index(w, h)) {}

  // The filled outline of path data (gaps close contours as lines), moved by offset.
  void Outline(std::span<const uint8_t> path, f32::Point offset = {}) {
    const f32::Affine2D t = f32::AffineId().Offset(offset);
    std::vector<stroke::QuadSegment> pieces;
    for (const scene::Segment& s : scene::Segments(path)) {
      switch (s.cmd.Op()) {
        case scene::SegmentOp::kLine:
        case scene::SegmentOp::kGap: {
          const f32::Point a = s.cmd.PointAt(0), b = s.cmd.PointAt(1);
          Quad(stroke::QuadSegment{a, stroke::Midpoint(a, b), b}.Transform(t));
          break;
        }
        case scene::SegmentOp::kQuad:
          Quad(stroke::QuadSegment{s.cmd.PointAt(0), s.cmd.PointAt(1), s.cmd.PointAt(2)}.Transform(t));
          break;
        case scene::SegmentOp::kCubic:
          pieces.clear();
          stroke::SplitCubic(s.cmd.PointAt(0), s.cmd.PointAt(1), s.cmd.PointAt(2), s.cmd.PointAt(3), pieces);
          for (const stroke::QuadSegment& q : pieces) Quad(q.Transform(t));
          break;
      }
    }
  }
  // The outline of the stroke of path data.
  void Stroke(std::span<const uint8_t> path, float width) {
    stroke::StrokeQuads outline;
    stroke::Stroker().Stroke({width}, path, outline);
    for (const stroke::StrokeQuad& q : outline) Quad(q.Quad);
  }

  std::vector<double> Coverage() const {
    std::vector<double> out(Index(w_, h_));
    for (int x = 0; x < w_; ++x) {
      double below = 0;  // the widths of the pieces wholly above this pixel
      for (int y = 0; y < h_; ++y) {
        below += carry_[Index(x, y)];
        out[Index(x, y)] = std::min(std::abs(below + cell_[Index(x, y)]), 1.0);
      }
    }
    return out;
  }

 private:
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(w_) + static_cast<size_t>(x);
  }

  // Pieces short enough that the flat path strays from the curve by a ten-thousandth of a pixel.
  void Quad(const stroke::QuadSegment& q) {
    double bend =
        std::hypot(double{q.From.X} - 2.0 * q.Ctrl.X + q.To.X, double{q.From.Y} - 2.0 * q.Ctrl.Y + q.To.Y);
    int n = std::max(1, static_cast<int>(std::ceil(std::sqrt(bend / 4e-4))));
    double px = q.From.X, py = q.From.Y;
    for (int i = 1; i <= n; ++i) {
      double t = static_cast<double>(i) / n, u = 1 - t;
      double x = i == n ? q.To.X : u * u * q.From.X + 2 * u * t * q.Ctrl.X + t * t * q.To.X;
      double y = i == n ? q.To.Y : u * u * q.From.Y + 2 * u * t * q.Ctrl.Y + t * t * q.To.Y;
      Line(px, py, x, y);
      px = x;
      py = y;
    }
  }

  // The integral of clamp(s, 0, 1) over s from 0 to z.
  static double Ramp(double z) { return z <= 0 ? 0 : z >= 1 ? z - 0.5 : 0.5 * z * z; }

  // A line's signed area below it (towards +y), positive where it runs to +x: in each column it
  // crosses, exactly per pixel in the rows it passes through, and its signed width in every pixel
  // under those.
  void Line(double xa, double ya, double xb, double yb) {
    if (xa == xb) return;
    const double sign = xb > xa ? 1 : -1;
    const double lo = std::min(xa, xb), hi = std::max(xa, xb);
    auto y_at = [&](double x) { return ya + (yb - ya) * (x - xa) / (xb - xa); };
    for (int col = std::max(0, static_cast<int>(std::floor(lo)));
         col < std::min(w_, static_cast<int>(std::ceil(hi))); ++col) {
      const double x0 = std::max(lo, static_cast<double>(col)), x1 = std::min(hi, col + 1.0);
      if (x1 <= x0) continue;
      const double y0 = y_at(x0), y1 = y_at(x1), width = sign * (x1 - x0);
      const int top = static_cast<int>(std::floor(std::min(y0, y1)));
      const int bottom = static_cast<int>(std::floor(std::max(y0, y1)));
      for (int row = std::max(top, 0); row <= std::min(bottom, h_ - 1); ++row) {
        // The share of the pixel's height below the line at x is clamp(row + 1 − y(x), 0, 1).
        const double u0 = row + 1 - y0, u1 = row + 1 - y1;
        const double share = std::abs(u1 - u0) < 1e-12 ? std::clamp(0.5 * (u0 + u1), 0.0, 1.0)
                                                       : (Ramp(u1) - Ramp(u0)) / (u1 - u0);
        cell_[Index(col, row)] += share * width;
      }
      if (bottom + 1 < h_) carry_[Index(col, std::max(bottom + 1, 0))] += width;
    }
  }

  int w_, h_;
  std::vector<double> cell_;   // the areas of pieces passing through a pixel
  std::vector<double> carry_;  // widths starting to count in full from this pixel down
};

// Points of a shape drawn in units of a canvas: turned by quarter turns (clockwise on screen)
// about the canvas's centre, then scaled to pixels and offset.
struct Canvas {
  float size;      // the canvas is size × size units
  int turns;       // quarter turns
  float scale;     // pixels per unit
  f32::Point off;  // pixels
  f32::Point operator()(float x, float y) const {
    const float c = size / 2;
    f32::Point p{x - c, y - c};
    for (int i = 0; i < turns; ++i) p = {-p.Y, p.X};
    return {(p.X + c) * scale + off.X, (p.Y + c) * scale + off.Y};
  }
};

// Four cubics around (cx, cy), clockwise on screen from the rightmost point, closed.
void CircleTo(clip::Path& p, const Canvas& at, float cx, float cy, float r) {
  const float k = 0.5522847f * r;
  p.MoveTo(at(cx + r, cy));
  p.CubeTo(at(cx + r, cy + k), at(cx + k, cy + r), at(cx, cy + r));
  p.CubeTo(at(cx - k, cy + r), at(cx - r, cy + k), at(cx - r, cy));
  p.CubeTo(at(cx - r, cy - k), at(cx - k, cy - r), at(cx, cy - r));
  p.CubeTo(at(cx + k, cy - r), at(cx + r, cy - k), at(cx + r, cy));
  p.Close();
}

// Fills the path in black and returns the exact coverage of its outline in a w × h frame.
std::vector<double> FillInBlack(op::Ops& ops, const clip::PathSpec& spec, int w, int h) {
  paint::FillShape(ops, kBlack, clip::Outline{spec}.Op());
  ExactCoverage exact(w, h);
  exact.Outline(clip::PathDataOf(spec));
  return exact.Coverage();
}

// Near the exact area in every pixel: within a step of the 8-bit output where its steps are
// coarsest (next to white, 0.009 of coverage).
constexpr double kCoverageTolerance = 0.008;

// A drawn frame against the exact coverage of the path it filled in black over white: near it in
// every pixel, and white in every pixel outside the path (nothing of it, but for the rounding of the
// reference's own sums).
void ExpectExactCoverage(const image::RGBAImage& img, const std::vector<double>& want, int w, int h) {
  double worst = 0;
  int worst_x = 0, worst_y = 0, tinted_outside = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double exact = want[static_cast<size_t>(y * w + x)];
      const double diff = std::abs(Coverage(img, x, y) - exact);
      if (diff > worst) std::tie(worst, worst_x, worst_y) = std::tuple(diff, x, y);
      if (exact < 1e-9 && img.At(x, y) != image::RGBA{255, 255, 255, 255}) ++tinted_outside;
    }
  }
  EXPECT_LT(worst, kCoverageTolerance) << "at pixel " << worst_x << "," << worst_y;
  EXPECT_EQ(tinted_outside, 0);
}

// A top of two cubics whose control points rise above their common start, like a controller's
// silhouette: the first leaves the start upwards, the last comes back to just past it, and the
// closing line runs back over the overlap.
void ArchOverItsStart(clip::Path& p, const Canvas& at) {
  p.MoveTo(at(20, 8));
  p.CubeTo(at(27, 7.19f), at(33, 10), at(36, 13));
  p.LineTo(at(36, 32));
  p.LineTo(at(4, 32));
  p.LineTo(at(4, 13));
  p.CubeTo(at(7, 10), at(13, 7.19f), at(20.4f, 8));
  p.Close();
}

// Closed paths whose curves bulge past their ends, turned to bulge in every direction, filled and
// stroked at the scales of common window sizes and densities, against the exact area.
TEST_P(RendererTest, CurvesBulgingPastTheirEndsCoverTheirExactArea) {
  constexpr int kSize = 128;
  Open(kSize, kSize);
  struct Case {
    const char* name;
    bool turn;    // drawn in all four quarter turns
    float width;  // stroke width in units; 0 fills
    void (*shape)(clip::Path&, const Canvas&);
  };
  const Case cases[] = {
      {"cubics over their start", true, 0, ArchOverItsStart},
      // One quadratic whose top lies between its ends.
      {"quadratic arch", true, 0,
       [](clip::Path& p, const Canvas& at) {
         p.MoveTo(at(4, 12));
         p.QuadTo(at(20, 4), at(36, 12));
         p.LineTo(at(36, 32));
         p.LineTo(at(4, 32));
         p.Close();
       }},
      // A cubic that turns back past its start in x as well: split where x turns.
      {"hook", true, 0,
       [](clip::Path& p, const Canvas& at) {
         p.MoveTo(at(10, 30));
         p.CubeTo(at(0, 4), at(30, -2), at(34, 20));
         p.LineTo(at(34, 34));
         p.Close();
       }},
      {"disc", false, 0, [](clip::Path& p, const Canvas& at) { CircleTo(p, at, 20, 20, 12.3f); }},
      // A stroked circle: nothing of it inside its hole.
      {"ring", false, 1.6f, [](clip::Path& p, const Canvas& at) { CircleTo(p, at, 20, 20, 12.3f); }},
      {"stroked arch", true, 2.2f, ArchOverItsStart},
  };
  for (const Case& c : cases) {
    for (float scale : {1.0f, 1.2366f, 1.5f, 2.0f, 2.5f, 3.0f}) {
      for (int turns = 0; turns < (c.turn ? 4 : 1); ++turns) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << " at " << scale << " px per unit, " << turns << " quarter turns");
        const Canvas at{40, turns, scale, {1.3f, 0.45f}};
        op::Ops ops;
        clip::Path p;
        p.Begin(ops);
        c.shape(p, at);
        clip::PathSpec spec = p.End();
        const std::vector<uint8_t> data = clip::PathDataOf(spec);
        ExactCoverage exact(kSize, kSize);
        if (c.width > 0) {
          paint::FillShape(ops, kBlack, clip::Stroke{spec, c.width * scale}.Op());
          exact.Stroke(data, c.width * scale);
        } else {
          paint::FillShape(ops, kBlack, clip::Outline{spec}.Op());
          exact.Outline(data);
        }
        ExpectExactCoverage(Draw(ops), exact.Coverage(), kSize, kSize);
      }
    }
  }
}

// Outlines on whole and on half pixels, as one-pixel borders around whole pixels and centred on
// them give them: the rows a segment's curve passes through end a pixel below its lowest point,
// and the rows below start there, on a line of pixel centres or of pixel edges; each pixel on it
// must be counted by exactly one of the two. One counted twice or not at all shows in the square
// hole under the inner contour's top (its winding is undone there) or as a gap under the arched
// top of the outer one.
TEST_P(RendererTest, EdgesOnWholeAndHalfPixelsCountEachRowOnce) {
  constexpr int kSize = 24;
  Open(kSize, kSize);
  for (const float shift : {0.0f, 0.5f}) {
    SCOPED_TRACE(shift);
    auto at = [shift](float x, float y) { return f32::Point{x + shift, y + shift}; };
    op::Ops ops;
    clip::Path p;
    p.Begin(ops);
    p.MoveTo(at(2, 4));
    p.QuadTo(at(11, 0), at(20, 4));
    p.LineTo(at(20, 20));
    p.LineTo(at(2, 20));
    p.Close();
    // The hole, counter-clockwise on screen.
    p.MoveTo(at(6, 8));
    p.LineTo(at(6, 16));
    p.LineTo(at(16, 16));
    p.LineTo(at(16, 8));
    p.Close();
    const std::vector<double> want = FillInBlack(ops, p.End(), kSize, kSize);
    ExpectExactCoverage(Draw(ops), want, kSize, kSize);
  }
}

// The controller silhouette of the gamepad picture with its top's curves rising above their common
// start: an area summed wrongly under them runs its colour down whole pixel columns under the arch
// between the grips (five of them at 2 pixels per unit).
TEST_P(RendererTest, ControllerSilhouetteCoversItsExactArea) {
  constexpr float kScale = 2;
  constexpr int kW = 750, kH = 610;
  Open(kW, kH);
  constexpr float kCubics[][6] = {
      {230, 45.19f, 281.3f, 62.09f, 311.3f, 68.09f},
      {316.1f, 69.05f, 319.16f, 74.84f, 322.16f, 78.84f},
      {331.16f, 90.84f, 334.6f, 104.9f, 339, 117.5f},
      {351, 151.5f, 372.07f, 170, 366.88f, 209.06f},
      {361.69f, 248.12f, 358, 285, 341.54f, 293.96f},
      {325.08f, 302.92f, 297.1f, 273.33f, 289.1f, 261.33f},
      {285.1f, 255.33f, 284.43f, 242.54f, 278.43f, 240.04f},
      {264.03f, 234.04f, 228.34f, 227.72f, 216.34f, 225.52f},
      {204.34f, 223.32f, 196.61f, 224.7f, 186.61f, 224.7f},
      {175.39f, 224.7f, 167.66f, 223.32f, 155.66f, 225.52f},
      {143.66f, 227.72f, 107.97f, 234.04f, 93.57f, 240.04f},
      {87.57f, 242.54f, 86.9f, 255.33f, 82.9f, 261.33f},
      {74.9f, 273.33f, 46.92f, 302.92f, 30.46f, 293.96f},
      {14, 285, 10.31f, 248.12f, 5.12f, 209.06f},
      {-0.07f, 170, 21, 151.5f, 33, 117.5f},
      {37.4f, 104.9f, 40.84f, 90.84f, 49.84f, 78.84f},
      {52.84f, 74.84f, 55.9f, 69.05f, 60.7f, 68.09f},
      {90.7f, 62.09f, 142, 45.19f, 186.2f, 46},
  };
  // As the picture places it: its offset in units, then its scale.
  auto at = [](float x, float y) { return f32::Point{(x + 0.5294f) * kScale, (y - 1.5881f) * kScale}; };
  op::Ops ops;
  clip::Path p;
  p.Begin(ops);
  p.MoveTo(at(185.8f, 46));
  for (const auto& c : kCubics) p.CubeTo(at(c[0], c[1]), at(c[2], c[3]), at(c[4], c[5]));
  p.Close();
  const std::vector<double> want = FillInBlack(ops, p.End(), kW, kH);
  ExpectExactCoverage(Draw(ops), want, kW, kH);
}

// Glyph outlines, the paths drawn most: small quadratics bent tightly, each line of text one path
// placed at a fractional offset.
TEST_P(RendererTest, GlyphOutlinesCoverTheirExactArea) {
  constexpr int kW = 160, kH = 76;
  Open(kW, kH);
  text::Shaper shaper =
      text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Regular()));
  text::Parameters params;
  params.PxPerEm = text::Fixed::FromInt(14);
  params.MaxWidth = 150;
  shaper.LayoutString(params, "The quick brown fox jumps over the lazy dog. Zorvik draws text.");
  std::vector<text::Glyph> glyphs;
  while (auto g = shaper.NextGlyph()) glyphs.push_back(*g);
  ASSERT_FALSE(glyphs.empty());
  op::Ops ops;
  // Each line is painted over what is there: where two covered one pixel, it shows 1 − (1 − a)(1 − b).
  std::vector<double> exact(static_cast<size_t>(kW * kH), 0);
  for (size_t start = 0; start < glyphs.size();) {
    size_t end = start;
    while (end < glyphs.size() && glyphs[end].Y == glyphs[start].Y) ++end;
    std::span<const text::Glyph> run(glyphs.data() + start, end - start);
    const f32::Point at{5.3f + run[0].X.Float(), 4.6f + static_cast<float>(run[0].Y)};
    clip::PathSpec spec = shaper.Shape(run);
    auto t = op::Affine(f32::AffineId().Offset(at)).Push(ops);
    paint::FillShape(ops, kBlack, clip::Outline{spec}.Op());
    t.Pop();
    ExactCoverage line(kW, kH);
    line.Outline(clip::PathDataOf(spec), at);
    const std::vector<double> cov = line.Coverage();
    for (size_t i = 0; i < exact.size(); ++i) exact[i] = 1 - (1 - exact[i]) * (1 - cov[i]);
    start = end;
  }
  ExpectExactCoverage(Draw(ops), exact, kW, kH);
}

// Nested path clips give the product of their masks; a path inside a pixel-aligned rectangle
// clip uses the path's mask alone, cut at the rectangle.
TEST_P(RendererTest, NestedPathClipsMultiply) {
  Open(32, 32);
  op::Ops ops;
  Poly a{{1, 3}, {29, 1}, {27, 25}, {3, 29}};  // a skewed quadrilateral
  Poly b{{6.5f, -2}, {34, 14.25f}, {6.5f, 30.5f}};  // a triangle across it
  {
    auto s1 = clip::Outline{Polygon(ops, a)}.Op().Push(ops);
    auto s2 = clip::Outline{Polygon(ops, b)}.Op().Push(ops);
    paint::Fill(ops, kBlack);
    s2.Pop();
    s1.Pop();
  }
  auto img = Draw(ops);
  double worst = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      worst = std::max(worst, std::abs(Coverage(img, x, y) - PixelArea(a, x, y) * PixelArea(b, x, y)));
  EXPECT_LT(worst, 0.03);

  op::Ops ops2;
  {
    auto r = clip::Rect{image::Rect(0, 0, 16, 32)}.Push(ops2);
    auto s = clip::Outline{Polygon(ops2, b)}.Op().Push(ops2);
    paint::Fill(ops2, kBlack);
    s.Pop();
    r.Pop();
  }
  auto d = Collected(ops2, {32, 32});
  ASSERT_EQ(d->image_ops.size(), 1u);
  EXPECT_EQ(d->image_ops[0].clip, image::Rect(6, 0, 16, 31));
  auto img2 = Draw(ops2);
  worst = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      double want = x < 16 ? PixelArea(b, x, y) : 0;
      worst = std::max(worst, std::abs(Coverage(img2, x, y) - want));
    }
  EXPECT_LT(worst, 0.03);
}

// An image at a half-pixel offset covers its edge columns by half; a scaled image keeps exact
// blocks with the nearest filter and ramps with the linear one.
TEST_P(RendererTest, ImagesOffsetAndScaled) {
  auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 2, 2));
  pic->Set(0, 0, {0, 0, 0, 255});
  pic->Set(1, 0, {255, 255, 255, 255});
  pic->Set(0, 1, {255, 255, 255, 255});
  pic->Set(1, 1, {0, 0, 0, 255});
  paint::ImageOp img_op = paint::NewImageOp(pic);
  Open(24, 8);
  op::Ops ops;
  auto draw = [&](f32::Affine2D t, paint::ImageFilter f) {
    auto st = op::Affine(t).Push(ops);
    paint::ImageOp o = img_op;
    o.Filter = f;
    o.Add(ops);
    paint::PaintOp{}.Add(ops);
    st.Pop();
  };
  draw(f32::AffineId().Scale({}, {4, 4}), paint::ImageFilter::kNearest);
  draw(f32::AffineId().Scale({}, {4, 4}).Offset({8, 0}), paint::ImageFilter::kLinear);
  auto black = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 3, 2));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) black->Set(x, y, {0, 0, 0, 255});
  auto black_op = paint::NewImageOp(black);
  {
    auto st = op::Affine(f32::AffineId().Offset({18.5f, 3})).Push(ops);
    black_op.Add(ops);
    paint::PaintOp{}.Add(ops);
    st.Pop();
  }
  auto img = Draw(ops);
  // Nearest: four exact blocks (compared in linear light, where the mask's edge rows are
  // within 1/1000 of full coverage; a byte near black is 13 times more sensitive).
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double v = ((x < 4) != (y < 4)) ? 1 : 0;
      EXPECT_NEAR(f32::SRGB8ToLinear(img.At(x, y).R), v, 0.002) << x << "," << y;
    }
  // Linear (in linear light, for the reason above): pixel x of the scaled copy samples texel-centre coordinate (x + 0.5) / 4 − 0.5,
  // clamped at the edges; sRGB textures filter in linear light. Rows 0 and 7 lie past the outer
  // texel centres, so they take one row alone.
  for (int x = 0; x < 8; ++x) {
    float w = std::clamp((x + 0.5f) / 4.0f - 0.5f, 0.0f, 1.0f);
    EXPECT_NEAR(f32::SRGB8ToLinear(img.At(8 + x, 0).R), w, 0.005) << x;
    EXPECT_NEAR(f32::SRGB8ToLinear(img.At(8 + x, 7).R), 1 - w, 0.005) << x;
  }
  // The 3 × 2 black image at x = 18.5: columns 18 and 21 half covered, 19 and 20 full.
  for (int y = 3; y < 5; ++y) {
    EXPECT_NEAR(Coverage(img, 18, y), 0.5, 0.02);
    EXPECT_NEAR(Coverage(img, 19, y), 1.0, 0.02);
    EXPECT_NEAR(Coverage(img, 20, y), 1.0, 0.02);
    EXPECT_NEAR(Coverage(img, 21, y), 0.5, 0.02);
    EXPECT_NEAR(Coverage(img, 22, y), 0.0, 0.02);
  }
  EXPECT_NEAR(Coverage(img, 19, 2), 0.0, 0.02);
  EXPECT_NEAR(Coverage(img, 19, 5), 0.0, 0.02);
}

// Opacity layers.

// An opacity layer over two overlapping opaque rectangles is composited once: where they overlap
// only the upper one shows, at the layer's opacity.
TEST_P(RendererTest, OpacityLayerCompositesOnce) {
  OpenRecorded(16, 16);
  op::Ops ops;
  {
    auto w = ops.Write(op::kTypePushOpacityLen);
    w[0] = static_cast<uint8_t>(op::OpType::kPushOpacity);
    float half = 0.5f;
    std::memcpy(&w[1], &half, 4);
  }
  paint::FillShape(ops, {255, 0, 0, 255}, clip::Rect{image::Rect(2, 2, 10, 10)}.Op());
  paint::FillShape(ops, {0, 0, 255, 255}, clip::Rect{image::Rect(6, 6, 14, 14)}.Op());
  ops.Write(op::kTypePopOpacityLen)[0] = static_cast<uint8_t>(op::OpType::kPopOpacity);
  auto img = Draw(ops);
  int h = Enc(0.5f);
  EXPECT_PX_NEAR(img, 3, 3, 255, h, h, 255);
  EXPECT_PX_NEAR(img, 8, 8, h, h, 255, 255);
  EXPECT_PX_NEAR(img, 12, 12, h, h, 255, 255);
  EXPECT_PX_NEAR(img, 12, 3, 255, 255, 255, 255);
  EXPECT_PX_NEAR(img, 1, 1, 255, 255, 255, 255);
  auto calls = Take();
  // One layer page: made once, cleared to transparent, drawn into, prepared, then sampled by
  // one blit with the layer's opacity in the final pass.
  EXPECT_EQ(Count(calls, "NewTexture SRGBA"), 1u);
  EXPECT_EQ(Count(calls, "BeginRenderPass"), 2u);
  EXPECT_EQ(Count(calls, "DrawArrays"), 3u);
}

void PushOpacity(op::Ops& ops, float a) {
  auto w = ops.Write(op::kTypePushOpacityLen);
  w[0] = static_cast<uint8_t>(op::OpType::kPushOpacity);
  std::memcpy(&w[1], &a, 4);
}
void PopOpacity(op::Ops& ops) { ops.Write(op::kTypePopOpacityLen)[0] = static_cast<uint8_t>(op::OpType::kPopOpacity); }

// A layer nested in another is drawn on a page of its own first; the outer page then holds the
// inner layer's rectangle, and the window the outer one's.
TEST_P(RendererTest, NestedLayersOnTheirOwnPages) {
  OpenRecorded(16, 16);
  op::Ops ops;
  PushOpacity(ops, 0.5f);
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(0, 0, 8, 16)}.Op());
  PushOpacity(ops, 0.5f);
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(4, 0, 12, 16)}.Op());
  PopOpacity(ops);
  PopOpacity(ops);
  auto img = Draw(ops);
  // Outer only: 1 − 0.5; inner over outer inside the outer page: 0.5 black over black = black
  // (alpha 1) → 0.5; inner alone: alpha 0.5 in the outer page → 0.25 covered in the window.
  EXPECT_NEAR(Coverage(img, 2, 5), 0.5, 0.01);
  EXPECT_NEAR(Coverage(img, 6, 5), 0.5, 0.01);
  EXPECT_NEAR(Coverage(img, 10, 5), 0.25, 0.01);
  EXPECT_NEAR(Coverage(img, 14, 5), 0.0, 0.01);
  auto passes = Take("BeginRenderPass");
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_NE(passes[0], passes[1]) << "the nested layer shares its parent's page";
  EXPECT_TRUE(passes[2].starts_with("BeginRenderPass output"));
}

// Frames and resources, seen through the recording device.

// Clear before a frame clears the window in the final pass; a frame without it keeps the window.
TEST_P(RendererTest, LoadActionsFollowClear) {
  OpenRecorded(8, 8);
  op::Ops ops;
  auto target = Target();
  gpu_->Clear({255, 0, 0, 255});
  ASSERT_TRUE(gpu_->Frame(ops, target, {8, 8}).has_value());
  auto calls = Take("BeginRenderPass");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("BeginRenderPass output Clear")) << calls[0];
  ASSERT_TRUE(gpu_->Frame(ops, target, {8, 8}).has_value());
  calls = Take("BeginRenderPass");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "BeginRenderPass output Keep");
  EXPECT_EQ(gpu_->Profile(), "");
}

// Two operations through the same clip path share its mask, which is bound once.
TEST_P(RendererTest, MaskBoundOnceForConsecutiveMaskedOperations) {
  OpenRecorded(32, 32);
  op::Ops ops;
  {
    auto s = clip::Ellipse{image::Rect(2, 2, 30, 30)}.Push(ops);
    paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(0, 0, 16, 32)}.Op());
    paint::FillShape(ops, {0, 0, 255, 255}, clip::Rect{image::Rect(16, 0, 32, 32)}.Op());
    s.Pop();
  }
  auto img = Draw(ops);
  auto calls = Take();
  EXPECT_EQ(Count(calls, "BindTexture 1 "), 1u);
  EXPECT_EQ(Count(calls, "DrawElements"), 2u);  // the ellipse stencilled once: its curves' rows, then below
  EXPECT_NEAR(Coverage(img, 8, 16), 1.0, 0.01);
  EXPECT_EQ(Px(img, 24, 16)[2], 255);
  // Inside the disc the mask is 1 up to the rounding of the coverage sum (no more than a half-float
  // step at 1, 2^-10), on both devices: what shows of the white under the blue is below that step.
  EXPECT_LT(f32::SRGB8ToLinear(static_cast<uint8_t>(Px(img, 24, 16)[0])), 1.0f / 1024);
}

// Paths and images not drawn in a frame are released at its end; the same list again creates
// and releases nothing; a re-recorded list rebuilds only the paths written into it, not those
// replayed from a kept recording.
TEST_P(RendererTest, CachesAcrossFrames) {
  OpenRecorded(32, 32);
  Take();  // the renderer's own buffers and pipelines
  op::Ops kept;
  op::MacroOp m = op::Record(kept);
  paint::FillShape(kept, {0, 0, 0, 255}, clip::Ellipse{image::Rect(0, 0, 10, 10)}.Op(kept));
  op::CallOp kept_call = m.Stop();
  auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 4, 4));
  auto img_op = paint::NewImageOp(pic);
  auto record = [&](op::Ops& ops) {
    ops.Reset();
    kept_call.Add(ops);
    paint::FillShape(ops, {0, 0, 0, 255}, clip::Ellipse{image::Rect(12, 12, 30, 30)}.Op(ops));
    img_op.Add(ops);
    paint::PaintOp{}.Add(ops);
  };
  op::Ops ops;
  record(ops);
  Draw(ops);
  auto calls = Take();
  EXPECT_EQ(Count(calls, "NewImmutableBuffer Vertices"), 2u);
  EXPECT_EQ(Count(calls, "NewTexture SRGBA 4x4"), 1u);
  size_t live = static_cast<size_t>(rec_->Live());

  Draw(ops);
  calls = Take();
  EXPECT_EQ(Count(calls, "New"), 0u) << "the same list again made resources";
  EXPECT_EQ(Count(calls, "Release"), 0u);

  record(ops);
  Draw(ops);
  calls = Take();
  EXPECT_EQ(Count(calls, "NewImmutableBuffer Vertices"), 1u) << "only the re-recorded path is rebuilt";
  EXPECT_EQ(Count(calls, "NewTexture"), 0u);
  EXPECT_EQ(Count(calls, "Release"), 1u);  // the old recording's path buffer
  EXPECT_EQ(static_cast<size_t>(rec_->Live()), live);

  op::Ops empty;
  Draw(empty);
  calls = Take();
  EXPECT_EQ(Count(calls, "Release"), 3u);  // both path buffers and the image texture
  Draw(empty);
  calls = Take();
  EXPECT_EQ(Count(calls, "Release"), 0u);
  EXPECT_EQ(Count(calls, "New"), 0u);
}

// With pages of at most 64 × 64: a clip path wider than a page is dropped with what it clips,
// a layer wider than a page is drawn into the window at its opacity without a page, and the rest
// of the frame draws.
TEST_P(RendererTest, OversizeClipAndLayerAreDroppedAndFolded) {
  driver::Caps caps = RealCaps();
  caps.max_texture_size = 64;
  OpenRecorded(96, 32, caps);
  op::Ops ops;
  // Dropped: a rounded area 90 pixels wide.
  {
    auto s = clip::Ellipse{image::Rect(2, 2, 92, 12)}.Push(ops);
    paint::Fill(ops, {0, 0, 0, 255});
    s.Pop();
  }
  // Folded: a layer of opacity 0.5, 80 pixels wide, over two overlapping rectangles.
  PushOpacity(ops, 0.5f);
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(0, 16, 50, 24)}.Op());
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(30, 16, 80, 24)}.Op());
  PopOpacity(ops);
  // Drawn: a small disc and a small layer.
  {
    auto s = clip::Ellipse{image::Rect(84, 20, 94, 30)}.Push(ops);
    paint::Fill(ops, {0, 0, 0, 255});
    s.Pop();
  }
  PushOpacity(ops, 0.5f);
  paint::FillShape(ops, {0, 0, 0, 255}, clip::Rect{image::Rect(2, 26, 10, 30)}.Op());
  PopOpacity(ops);
  auto img = Draw(ops);
  for (int x = 0; x < 92; x += 7) EXPECT_NEAR(Coverage(img, x, 7), 0.0, 0.01) << x;
  EXPECT_NEAR(Coverage(img, 10, 20), 0.5, 0.01);
  EXPECT_NEAR(Coverage(img, 40, 20), 0.75, 0.01);  // the overlap: 0.5 over 0.5, not composited
  EXPECT_NEAR(Coverage(img, 70, 20), 0.5, 0.01);
  EXPECT_NEAR(Coverage(img, 89, 25), 1.0, 0.01);
  EXPECT_NEAR(Coverage(img, 5, 28), 0.5, 0.01);
  auto calls = Take("NewTexture");
  for (const auto& c : calls) EXPECT_EQ(c.find("x64 "), std::string::npos) << c;
}

// Goldens: small scenes compared with the PNGs in teglo/gpu/testdata (reviewed by eye), which
// the Vulkan renderer must match as well.

std::string Golden(std::string_view name) { return std::string(TEGLO_GPU_TESTDATA "/") + std::string(name) + ".png"; }

void NestedClipsScene(op::Ops& ops) {
  auto rot = op::Affine(f32::AffineId().Rotate({32, 32}, 0.3f)).Push(ops);
  auto s1 = clip::Rect{image::Rect(10, 10, 54, 54)}.Push(ops);
  rot.Pop();
  auto s2 = clip::Ellipse{image::Rect(4, 16, 60, 48)}.Push(ops);
  paint::LinearGradientOp{{0, 0}, {20, 120, 220, 255}, {64, 0}, {240, 80, 40, 255}}.Add(ops);
  paint::PaintOp{}.Add(ops);
  s2.Pop();
  s1.Pop();
}

void RotatedImageScene(op::Ops& ops, const paint::ImageOp& img) {
  auto t = op::Affine(f32::AffineId().Scale({}, {3, 3}).Rotate({0, 0}, 0.4f).Offset({26, 4})).Push(ops);
  img.Add(ops);
  paint::PaintOp{}.Add(ops);
  t.Pop();
}

void StrokesScene(op::Ops& ops) {
  clip::Path p;
  p.Begin(ops);
  p.MoveTo({6, 50});
  p.QuadTo({20, 0}, {34, 40});
  p.CubeTo({40, 60}, {56, 10}, {60, 30});
  auto curve = p.End();
  paint::FillShape(ops, {30, 30, 160, 255}, clip::Stroke{curve, 3}.Op());
  clip::Path q;
  q.Begin(ops);
  q.MoveTo({4, 6});
  q.LineTo({30, 14});
  q.LineTo({8, 24});
  auto poly = q.End();
  paint::FillShape(ops, {200, 40, 40, 255}, clip::Stroke{poly, 1.5f}.Op());
  paint::FillShape(ops, {20, 140, 60, 200}, clip::Stroke{clip::Ellipse{image::Rect(36, 36, 60, 60)}.Path(ops), 2}.Op());
}

void NestedLayersScene(op::Ops& ops) {
  PushOpacity(ops, 0.7f);
  paint::FillShape(ops, {220, 30, 30, 255}, clip::Rect{image::Rect(4, 4, 40, 40)}.Op());
  PushOpacity(ops, 0.5f);
  paint::FillShape(ops, {30, 30, 220, 255}, clip::Ellipse{image::Rect(20, 20, 60, 60)}.Op(ops));
  paint::FillShape(ops, {30, 180, 30, 255}, clip::Rect{image::Rect(30, 10, 50, 50)}.Op());
  PopOpacity(ops);
  PopOpacity(ops);
}

std::shared_ptr<image::RGBAImage> Checker() {
  auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 8, 8));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      bool on = ((x / 2) + (y / 2)) % 2 == 0;
      pic->Set(x, y, on ? image::RGBA{230, 180, 20, 255} : image::RGBA{20, 60, 120, 255});
    }
  return pic;
}

// The scene the Vulkan back-end's swapchain test shows in a window, against the same golden.
TEST_P(RendererTest, GoldenWindowScene) {
  Open(64, 48);
  op::Ops ops;
  testscenes::Window(ops);
  EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("swapchain_frame")));
}

TEST_P(RendererTest, GoldenNestedClips) {
  Open(64, 64);
  op::Ops ops;
  NestedClipsScene(ops);
  EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("nested_clips")));
}

TEST_P(RendererTest, GoldenRotatedImage) {
  Open(64, 64);
  op::Ops ops;
  RotatedImageScene(ops, paint::NewImageOp(Checker()));
  EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("rotated_image")));
}

TEST_P(RendererTest, GoldenStrokes) {
  Open(64, 64);
  op::Ops ops;
  StrokesScene(ops);
  EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("strokes")));
}

TEST_P(RendererTest, GoldenNestedLayers) {
  Open(64, 64);
  op::Ops ops;
  NestedLayersScene(ops);
  EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("nested_layers")));
}

// A paragraph in the built-in font: every glyph's outline in one clip path, filled.
void ParagraphScene(op::Ops& ops, text::Shaper& shaper) {
  text::Parameters params;
  params.PxPerEm = text::Fixed::FromInt(14);
  params.MaxWidth = 150;
  shaper.LayoutString(params, "The quick brown fox jumps over the lazy dog. Zorvik draws text.");
  std::vector<text::Glyph> glyphs;
  while (auto g = shaper.NextGlyph()) glyphs.push_back(*g);
  ASSERT_FALSE(glyphs.empty());
  // One run per line, placed at its first glyph.
  for (size_t start = 0; start < glyphs.size();) {
    size_t end = start;
    while (end < glyphs.size() && glyphs[end].Y == glyphs[start].Y) ++end;
    std::span<const text::Glyph> run(glyphs.data() + start, end - start);
    auto t = op::Affine(f32::AffineId().Offset({5 + run[0].X.Float(), 4 + static_cast<float>(run[0].Y)})).Push(ops);
    paint::FillShape(ops, {20, 20, 20, 255}, clip::Outline{shaper.Shape(run)}.Op());
    t.Pop();
    start = end;
  }
}

TEST_P(RendererTest, GoldenParagraph) {
  Open(160, 76);
  text::Shaper shaper = text::NewShaper(text::NoSystemFonts(), text::WithCollection(font::builtin::Regular()));
  op::Ops ops;
  ParagraphScene(ops, shaper);
  EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("paragraph")));
}

// Many small clipped shapes and layers: with pages of at most 64 × 64 they spread over several
// stencil, intersection and layer pages, and the picture stays the same.
void ManyShapesScene(op::Ops& ops) {
  for (int i = 0; i < 24; ++i) {
    int x = (i % 6) * 20, y = (i / 6) * 20;
    bool layer = i % 3 == 0;
    if (layer) PushOpacity(ops, 0.6f);
    auto rot = op::Affine(f32::AffineId().Rotate({x + 10.0f, y + 10.0f}, 0.2f * i)).Push(ops);
    auto c1 = clip::Rect{image::Rect(x + 2, y + 2, x + 18, y + 18)}.Push(ops);
    rot.Pop();
    auto c2 = clip::Ellipse{image::Rect(x + 1, y + 1, x + 19, y + 19)}.Push(ops);
    paint::Fill(ops, {static_cast<uint8_t>(40 + 9 * i), 90, static_cast<uint8_t>(230 - 8 * i), 255});
    c2.Pop();
    c1.Pop();
    if (layer) PopOpacity(ops);
  }
}

TEST_P(RendererTest, GoldenManyPagesAtMaxTextureSize64) {
  {
    Open(120, 80);
    op::Ops ops;
    ManyShapesScene(ops);
    EXPECT_TRUE(gputest::CompareGolden(Draw(ops), Golden("many_shapes")));
    Close();
  }
  driver::Caps caps = RealCaps();
  caps.max_texture_size = 64;
  OpenRecorded(120, 80, caps);
  op::Ops ops;
  ManyShapesScene(ops);
  auto img = Draw(ops);
  auto calls = Take();
  EXPECT_TRUE(gputest::CompareGolden(img, Golden("many_shapes")));
  // Pages: every stencil, intersection and layer texture at most 64 wide, several of each.
  size_t float_pages = Count(calls, "NewTexture Float"), layer_pages = Count(calls, "NewTexture SRGBA");
  EXPECT_GE(float_pages, 4u);
  EXPECT_GE(layer_pages, 2u);
  for (const auto& c : calls) {
    if (!c.starts_with("NewTexture")) continue;
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(c.c_str(), "NewTexture %*s %dx%d", &w, &h), 2) << c;
    EXPECT_LE(w, 64) << c;
    EXPECT_LE(h, 64) << c;
  }
}

// The texture cache: get marks entries used, frame drops the rest, a duplicate put stops.
TEST(TextureCacheDeathTest, DuplicatePutStops) {
  TextureCache c;
  c.Put({ImageFilter::kNearest, 7}, {});
  EXPECT_DEATH(c.Put({ImageFilter::kNearest, 7}, {}), "key exists, \\{1 7\\}");
}

TEST(TextureCache, EntriesLiveWhileUsed) {
  TextureCache c;
  c.Put({ImageFilter::kLinear, 1}, {});
  c.Put({ImageFilter::kNearest, 1}, {});
  EXPECT_EQ(c.Size(), 2u);
  c.Frame();
  EXPECT_NE(c.Get({ImageFilter::kLinear, 1}), nullptr);
  c.Frame();
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_EQ(c.Get({ImageFilter::kNearest, 1}), nullptr);
  c.Frame();
  EXPECT_EQ(c.Size(), 0u);
}

// Collection rules that need no pixels.
TEST(Collection, TransformsClipsAndLayers) {
  // clipSpaceTransform.
  auto cs = ClipSpaceTransform(image::Rect(0, 0, 800, 600), {800, 600});
  EXPECT_EQ(cs.scale, (f32::Point{1, 1}));
  EXPECT_EQ(cs.offset, (f32::Point{0, 0}));
  cs = ClipSpaceTransform(image::Rect(0, 0, 400, 300), {800, 600});
  EXPECT_EQ(cs.scale, (f32::Point{0.5f, 0.5f}));
  EXPECT_EQ(cs.offset, (f32::Point{-0.5f, -0.5f}));

  // transformOffset truncates toward zero.
  auto [t, off] = TransformOffset(f32::AffineId().Offset({-5.5f, 3.25f}));
  EXPECT_EQ(off, image::Pt(-5, 3));
  EXPECT_EQ(t.Elems()[2], -0.5f);
  EXPECT_EQ(t.Elems()[5], 0.25f);

  // A 10 × 10 image under (5.5, 3): off (5, 3), a temporary clip, bounds (5,3)-(16,13).
  auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 10, 10));
  op::Ops ops;
  {
    auto tr = op::Affine(f32::AffineId().Offset({5.5f, 3})).Push(ops);
    paint::NewImageOp(pic).Add(ops);
    paint::PaintOp{}.Add(ops);
    tr.Pop();
  }
  auto d = Collected(ops, {800, 600});
  ASSERT_EQ(d->image_ops.size(), 1u);
  EXPECT_EQ(d->image_ops[0].clip, image::Rect(5, 3, 16, 13));
  ASSERT_NE(d->image_ops[0].path, nullptr);
  EXPECT_TRUE(d->image_ops[0].path->path);
  EXPECT_EQ(d->image_ops[0].path->off, image::Pt(5, 3));
  EXPECT_EQ(d->path_ops.size(), 1u);

  // A paint outside its clip is dropped and leaves the layer's clip as it was; an unbalanced
  // pop is ignored; a layer left open closes at the operation count; a load of an unknown id
  // gives the identity and opaque black.
  op::Ops o3;
  o3.Write(op::kTypePopOpacityLen)[0] = static_cast<uint8_t>(op::OpType::kPopOpacity);
  {
    auto w = o3.Write(op::kTypePushOpacityLen);
    w[0] = static_cast<uint8_t>(op::OpType::kPushOpacity);
    float half = 0.5f;
    std::memcpy(&w[1], &half, 4);
  }
  paint::FillShape(o3, {1, 2, 3, 255}, clip::Rect{image::Rect(10, 10, 20, 20)}.Op());
  {
    auto s = clip::Rect{image::Rect(0, 0, 5, 5)}.Push(o3);
    paint::FillShape(o3, {1, 2, 3, 255}, clip::Rect{image::Rect(6, 6, 9, 9)}.Op());
    s.Pop();
  }
  {
    auto w = o3.Write(op::kTypeLoadLen);
    w[0] = static_cast<uint8_t>(op::OpType::kLoad);
    w[1] = 42;
  }
  paint::PaintOp{}.Add(o3);
  auto d3 = Collected(o3, {100, 100});
  ASSERT_EQ(d3->layers.size(), 1u);
  EXPECT_EQ(d3->layers[0].clip, image::Rect(0, 0, 100, 100));  // the full-window paint after the load
  EXPECT_EQ(d3->layers[0].op_start, 0);
  EXPECT_EQ(d3->layers[0].op_end, 2);
  ASSERT_EQ(d3->image_ops.size(), 2u);
  EXPECT_EQ(d3->image_ops[1].material.color, (f32::RGBA{0, 0, 0, 1}));
  EXPECT_EQ(d3->image_ops[1].path, nullptr);
}

// Materials: the colour conversion, an image's source rectangle under a clip, the gradient's
// coordinate along its stops.
TEST(Collection, Materials) {
  EXPECT_EQ(f32::LinearFromSRGB({255, 0, 0, 128}), (f32::RGBA{128 / 255.0f, 0, 0, 128 / 255.0f}));

  // A 100 × 50 image at offset (10, 20), clipped to (60,20)-(110,70): source (50,0)-(100,50).
  auto pic = std::make_shared<image::RGBAImage>(image::Rect(0, 0, 100, 50));
  op::Ops ops;
  {
    auto t = op::Offset({10, 20}).Push(ops);
    auto c = clip::Rect{image::Rect(50, 0, 200, 200)}.Push(ops);
    paint::NewImageOp(pic).Add(ops);
    paint::PaintOp{}.Add(ops);
    c.Pop();
    t.Pop();
  }
  auto d = Collected(ops, {800, 600});
  ASSERT_EQ(d->image_ops.size(), 1u);
  EXPECT_EQ(d->image_ops[0].clip, image::Rect(60, 20, 110, 70));
  auto e = d->image_ops[0].material.uv_trans.Elems();
  EXPECT_FLOAT_EQ(e[0], 0.5f);
  EXPECT_FLOAT_EQ(e[2], 0.5f);
  EXPECT_FLOAT_EQ(e[4], 1.0f);
  EXPECT_FLOAT_EQ(e[5], 0.0f);

  // A gradient from (0,0) to (100,0) over (0,0)-(200,10): 0 at the left, 1 at x = 100, 2 at the
  // right edge.
  f32::Affine2D g = GradientSpaceTransform(image::Rect(0, 0, 200, 10), {}, {0, 0}, {100, 0});
  EXPECT_NEAR(g.Transform({0, 0.5f}).X, 0, 1e-6);
  EXPECT_NEAR(g.Transform({0.5f, 0.5f}).X, 1, 1e-6);
  EXPECT_NEAR(g.Transform({1, 0.5f}).X, 2, 1e-6);
}

// A device without sRGB support cannot host the renderer.
TEST(RendererNew, MissingFeatureFails) {
  auto dev = std::make_unique<gputest::NullDevice>(
      driver::Caps{.features = driver::kFeatureFloatRenderTargets, .max_texture_size = 4096});
  auto g = NewWithDevice(std::move(dev));
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Text(), "no available GPU driver");

}

// Creation brackets its work in one frame, also when it fails: BeginFrame and EndFrame once
// each, and the device released after the frame ended.
TEST(RendererNew, FailingCreationEndsItsFrameOnce) {
  for (driver::Features missing : {driver::kFeatureSRGB, driver::kFeatureFloatRenderTargets}) {
    gputest::NullDevice inner;
    auto rec = std::make_unique<gputest::RecordingDevice>(inner);
    driver::Caps caps = gputest::NullCaps();
    caps.features = driver::Features{caps.features.bits & ~missing.bits};
    rec->SetCaps(caps);
    auto log = rec->CallLog();
    auto g = NewWithDevice(std::move(rec));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().Text(), "no available GPU driver");
    EXPECT_EQ(*log, (std::vector<std::string>{"BeginFrame none clear false viewport (0,0)", "EndFrame",
                                              "Release device"}));
  }
}

}  // namespace
}  // namespace teglo::gpu
