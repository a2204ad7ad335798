// Icon through the frame harness: its sizes, its one cached image, the aspect ratio of its view
// box, the colour conversion of translucent colours, the built-in toggle icons' rasters, and the
// view boxes it refuses.
#include "teglo/widget/icon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "teglo/f32/color.h"
#include "teglo/op/reader.h"
#include "teglo/widget/iconvg/iconvg.h"
#include "teglo/widget/material_icons.h"
#include "testing/teglo_frame_harness.h"

namespace teglo::widget {
namespace {

// What an icon recorded: its clip and the image op's pixels and handle.
struct Recorded {
  image::Rectangle clip{};
  std::shared_ptr<const image::RGBAImage> pixels;
  std::shared_ptr<const op::ImageHandle> handle;
};

Recorded Read(const op::Ops& ops) {
  op::Reader r;
  r.Reset(ops);
  Recorded got;
  while (std::optional<op::EncodedOp> e = r.Decode()) {
    switch (static_cast<op::OpType>(e->data[0])) {
      case op::OpType::kClip:
        got.clip = op::ClipOp::Decode(e->data).Bounds;
        break;
      case op::OpType::kImage:
        got.pixels = std::get<std::shared_ptr<const image::RGBAImage>>(e->refs[0]);
        got.handle = std::get<std::shared_ptr<const op::ImageHandle>>(e->refs[1]);
        break;
      default:
        break;
    }
  }
  return got;
}

// A 24 × 24 view box filled whole.
std::vector<uint8_t> Square(f32::Rectangle vb = {{0, 0}, {24, 24}}) {
  widget::iconvg::Encoder e;
  e.SetViewBox(vb);
  e.StartPath(0, vb.Min);
  e.LineTo({vb.Max.X, vb.Min.Y});
  e.LineTo(vb.Max);
  e.LineTo({vb.Min.X, vb.Max.Y});
  e.ClosePathEndPath();
  return e.Bytes();
}

struct Frame {
  testing::FrameHarness h;
  layout::Dimensions Layout(Icon& icon, layout::Constraints cs, image::NRGBA c = {0, 0, 0, 255}) {
    return h.Layout({200, 200}, {1, 1}, [&](layout::Context gtx) {
      gtx.Constraints = cs;
      return icon.Layout(gtx, c);
    });
  }
};

TEST(IconTest, Sizes) {
  const std::vector<uint8_t> data = Square();
  auto icon = NewIcon(data);
  ASSERT_TRUE(icon.has_value()) << icon.error().Text();
  struct Case {
    layout::Constraints cs;
    int64_t want;
  };
  for (const Case& c :
       std::vector<Case>{{{{0, 0}, {100, 100}}, 24}, {{{0, 0}, {16, 16}}, 16}, {{{40, 0}, {100, 100}}, 40}}) {
    Frame f;
    EXPECT_EQ(f.Layout(*icon, c.cs), (layout::Dimensions{{c.want, c.want}, 0}));
    const Recorded r = Read(f.h.ops());
    EXPECT_EQ(r.clip, image::Rect(0, 0, c.want, c.want));
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(r.pixels->Bounds(), image::Rect(0, 0, c.want, c.want));
  }
  // 24 dp at 2 pixels per dp.
  testing::FrameHarness h;
  const layout::Dimensions d = h.Layout({200, 200}, {2, 2}, [&](layout::Context gtx) {
    gtx.Constraints.Min = {};
    return icon->Layout(gtx, {0, 0, 0, 255});
  });
  EXPECT_EQ(d.Size, (image::Point{48, 48}));
}

// One image per icon: the same size and colour draw the same image op; any other size or colour,
// even an alpha one step off, makes a new one.
TEST(IconTest, CachesOneImage) {
  const std::vector<uint8_t> data = Square();
  auto icon = NewIcon(data);
  ASSERT_TRUE(icon.has_value());
  const layout::Constraints cs{{0, 0}, {100, 100}};
  Frame f;
  f.Layout(*icon, cs, {10, 20, 30, 200});
  const auto first = Read(f.h.ops()).handle;
  f.Layout(*icon, cs, {10, 20, 30, 200});
  EXPECT_EQ(Read(f.h.ops()).handle, first);
  f.Layout(*icon, cs, {10, 20, 30, 201});
  const auto second = Read(f.h.ops()).handle;
  EXPECT_NE(second, first);
  f.Layout(*icon, {{0, 0}, {20, 20}}, {10, 20, 30, 201});
  EXPECT_NE(Read(f.h.ops()).handle, second);
  f.Layout(*icon, {{0, 0}, {20, 20}}, {10, 20, 30, 201});
  EXPECT_EQ(Read(f.h.ops()).pixels->Bounds().Dx(), 20);
}

// A view box twice as wide as high in an exact 24 × 24: the image and the dimensions are 24 × 12,
// the clip the whole square.
TEST(IconTest, WideViewBox) {
  const std::vector<uint8_t> data = Square({{0, 0}, {48, 24}});
  auto icon = NewIcon(data);
  ASSERT_TRUE(icon.has_value());
  Frame f;
  EXPECT_EQ(f.Layout(*icon, layout::Constraints::Exact({24, 24})), (layout::Dimensions{{24, 12}, 0}));
  const Recorded r = Read(f.h.ops());
  EXPECT_EQ(r.clip, image::Rect(0, 0, 24, 24));
  EXPECT_EQ(r.pixels->Bounds(), image::Rect(0, 0, 24, 12));
}

// An opaque colour is used as it is; a translucent one is premultiplied in linear light (the
// sRGB table) and encoded back to sRGB, since the renderer decodes image pixels as sRGB:
// channel = sRGB(table[c] × a/255) × 255 + 0.5, truncated.
TEST(IconTest, ColourConversion) {
  const std::vector<uint8_t> data = Square();
  auto icon = NewIcon(data);
  ASSERT_TRUE(icon.has_value());
  auto want = [](uint8_t c, uint8_t a) {
    return static_cast<uint8_t>(f32::LinearToSRGB(f32::SRGB8ToLinear(c) * (static_cast<float>(a) / 255)) * 255 + 0.5f);
  };
  struct Case {
    image::NRGBA in;
    image::RGBA out;
  };
  for (const Case& c : std::vector<Case>{
           {{200, 100, 50, 255}, {200, 100, 50, 255}},
           {{200, 100, 50, 128}, {want(200, 128), want(100, 128), want(50, 128), 128}},
           {{255, 255, 255, 1}, {want(255, 1), want(255, 1), want(255, 1), 1}},
           {{188, 0, 255, 254}, {want(188, 254), 0, want(255, 254), 254}},
       }) {
    Frame f;
    f.Layout(*icon, layout::Constraints::Exact({8, 8}), c.in);
    const Recorded r = Read(f.h.ops());
    ASSERT_TRUE(r.pixels);
    EXPECT_EQ(r.pixels->At(4, 4), c.out);
    EXPECT_EQ(r.pixels->At(0, 7), c.out);
  }
  // Spelled out for one colour: table[200] = 0.5776; × 128/255 = 0.2899; sRGB 0.5748 × 255 + 0.5 = 147.1.
  EXPECT_EQ(want(200, 128), 147);
}

// What NewIcon refuses: a view box without width or height (its image would have no aspect
// ratio, or an infinite height), an absurd aspect ratio, malformed data and gradients.
TEST(IconTest, RefusedData) {
  auto box = [](f32::Rectangle vb) {
    widget::iconvg::Encoder e;
    e.SetViewBox(vb);
    return e.Bytes();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string want;
  };
  std::vector<uint8_t> gradient = Square();
  gradient.insert(gradient.end(), {0x98, 0x03, 0x00, 0x80, 0x00, 0xc0, 0x80, 0x80, 0xe1});
  std::vector<uint8_t> cut = Square();
  cut.pop_back();
  for (const Case& c : std::vector<Case>{
           {"zero width", box({{5, 0}, {5, 24}}), "iconvg: invalid view box"},
           {"zero height", box({{0, 7}, {24, 7}}), "iconvg: invalid view box"},
           {"2048 times taller", box({{0, 0}, {1.0f / 64, 32}}),
            "iconvg: view box aspect ratio out of range"},
           {"not IconVG", {'P', 'N', 'G'}, "iconvg: invalid magic identifier"},
           {"cut short", cut, "iconvg: truncated instructions"},
           {"gradient", gradient, "iconvg: gradient paint is not supported"},
       }) {
    SCOPED_TRACE(c.name);
    auto icon = NewIcon(c.data);
    ASSERT_FALSE(icon.has_value());
    EXPECT_EQ(icon.error().Text(), c.want);
  }
}

// The alpha of a 24 × 24 raster of icon data in black.
image::RGBAImage Raster(std::span<const uint8_t> data) {
  auto icon = NewIcon(data);
  EXPECT_TRUE(icon.has_value()) << icon.error().Text();
  Frame f;
  f.Layout(*icon, layout::Constraints::Exact({24, 24}));
  return *Read(f.h.ops()).pixels;
}

// The share of pixels in [x0, x1) × [y0, y1) that are at least half covered.
double Covered(const image::RGBAImage& img, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += img.At(x, y).A >= 128;
  return static_cast<double>(n) / ((x1 - x0) * (y1 - y0));
}

// The pixels whose centres lie at a distance from the icon's centre (12, 12) within [r0, r1).
double RingCovered(const image::RGBAImage& img, double r0, double r1) {
  int n = 0, all = 0;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) {
      const double d = std::hypot(x + 0.5 - 12, y + 0.5 - 12);
      if (d < r0 || d >= r1) continue;
      ++all;
      n += img.At(x, y).A >= 128;
    }
  }
  return static_cast<double>(n) / all;
}

// The built-in icons decode, and their rasters have the artwork's shape: the checked box a
// filled square (3..21) with a tick cut out, the empty box a 2-unit frame, the radio buttons a
// ring of radius 8 to 10, the checked one with a disc of radius 5 inside.
TEST(IconTest, BuiltInToggleIcons) {
  const image::RGBAImage checked = Raster(icons::CheckBoxChecked());
  EXPECT_GT(Covered(checked, 3, 3, 21, 21), 0.75);
  EXPECT_EQ(checked.At(10, 15).A, 0) << "the tick is cut out of the box";
  EXPECT_EQ(Covered(checked, 0, 0, 24, 2), 0);
  EXPECT_EQ(Covered(checked, 0, 22, 24, 24), 0);

  const image::RGBAImage empty = Raster(icons::CheckBoxUnchecked());
  EXPECT_EQ(Covered(empty, 5, 5, 19, 19), 0) << "hollow";
  EXPECT_EQ(Covered(empty, 3, 6, 5, 18), 1) << "left side";
  EXPECT_EQ(Covered(empty, 19, 6, 21, 18), 1) << "right side";
  EXPECT_EQ(Covered(empty, 6, 3, 18, 5), 1) << "top";
  EXPECT_EQ(Covered(empty, 6, 19, 18, 21), 1) << "bottom";

  const image::RGBAImage off = Raster(icons::RadioUnchecked());
  EXPECT_EQ(RingCovered(off, 0, 7.5), 0);
  EXPECT_EQ(RingCovered(off, 8.5, 9.5), 1);
  EXPECT_EQ(RingCovered(off, 10.5, 100), 0);

  const image::RGBAImage on = Raster(icons::RadioChecked());
  EXPECT_EQ(RingCovered(on, 0, 4.5), 1);
  EXPECT_EQ(RingCovered(on, 5.5, 7.5), 0);
  EXPECT_EQ(RingCovered(on, 8.5, 9.5), 1);
  EXPECT_EQ(RingCovered(on, 10.5, 100), 0);

  for (auto data : {icons::CheckBoxChecked(), icons::CheckBoxUnchecked(), icons::RadioChecked(),
                    icons::RadioUnchecked()}) {
    auto m = widget::iconvg::DecodeMetadata(data);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->ViewBox, (f32::Rectangle{{0, 0}, {24, 24}}));
  }
}

}  // namespace
}  // namespace teglo::widget
